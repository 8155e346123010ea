// WAV images and files as the tone generator takes them, u-law conversion, the
// tone generator singleton and the choice of the audio capture log.
// test-labels: unit
#include "audio/alog.h"
#include "audio/audio_manager.h"
#include "audio/tone_generator.h"
#include "audio/wav.h"

#include "config/config_guards.h"
#include "core/program_options.h"

#include "../config/config_fixture.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qdtest::put16;
using qdtest::put32;
using qdtest::put_tag;
using qdtest::wav;

TEST(WavTest, CheckFormatAcceptsOnlyWhatTheToneGeneratorPlays) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        bool playable;
    };
    std::vector<uint8_t> truncated = wav(7, 1, 8000, 8, 100);
    truncated.resize(30);
    std::vector<uint8_t> not_riff = wav(7, 1, 8000, 8, 100);
    not_riff[0] = 'X';
    std::vector<uint8_t> huge_chunk = wav(7, 1, 8000, 8, 10, true);
    huge_chunk[40] = 0xff; // LIST chunk size far beyond the image
    huge_chunk[41] = 0xff;
    huge_chunk[42] = 0xff;
    huge_chunk[43] = 0xff;
    const std::vector<Case> cases = {
        {"u-law", wav(7, 1, 8000, 8, 100), true},
        {"u-law after an odd chunk", wav(7, 1, 8000, 8, 100, true), true},
        {"a-law", wav(6, 1, 8000, 8, 100), false},
        {"linear", wav(1, 1, 8000, 16, 100), false},
        {"stereo", wav(7, 2, 8000, 8, 100), false},
        {"16 kHz", wav(7, 1, 16000, 8, 100), false},
        {"no samples", wav(7, 1, 8000, 8, 0), false},
        {"cut in the header", truncated, false},
        {"not RIFF", not_riff, false},
        {"chunk beyond the image", huge_chunk, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.playable, AudioManager::CheckFormat(c.image.data(), uint32_t(c.image.size()))) << c.what;
    EXPECT_FALSE(AudioManager::CheckFormat(nullptr, 100));
}

TEST(WavTest, ReaderGivesFormatLengthAndTheSamplesInPortions) {
    const std::string dir = qdtest::make_temp_dir("wav");
    const std::string file = dir + "/tone.wav";
    std::vector<uint8_t> image = wav(7, 1, 8000, 8, 1000, true);
    image.resize(image.size() - 10); // data chunk claims more than the file holds
    qdtest::write_text_file(file, std::string(image.begin(), image.end()));

    WavReader reader(file.c_str());
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(7, reader.format());
    EXPECT_EQ(990u, reader.length());
    std::vector<uint8_t> all;
    uint8_t portion[160];
    size_t n, reads = 0;
    while ((n = reader.read(portion, sizeof portion)) > 0 && reads++ < 100)
        all.insert(all.end(), portion, portion + n);
    ASSERT_EQ(990u, all.size());
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(uint8_t(i), all[i]) << i;

    qdtest::write_text_file(file, "not a wav file at all");
    WavReader bad(file.c_str());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(0u, bad.read(portion, sizeof portion));
    WavReader missing((dir + "/none.wav").c_str());
    EXPECT_FALSE(missing.ok());
    qdtest::remove_tree(dir);
}

using AudioServicesTest = configtest::ConfigTest;

TEST_F(AudioServicesTest, ToneGeneratorIsOneObject) {
    EXPECT_EQ(ToneGenerator::instance(), ToneGenerator::instance());
    EXPECT_EQ(2, ToneGenerator::CHANNELS);
}

TEST_F(AudioServicesTest, CaptureLogDoesNothingWithoutDebugging) {
    set_unit_test_mode(false);
    ALog* log = ALog::instance();
    EXPECT_FALSE(log->capturing());
    log->capture(0, "abc", 3);
    EXPECT_TRUE(log->captured(0).empty());
}

TEST_F(AudioServicesTest, CaptureLogCapturesWhenDebugSocketsIsSet) {
    set_unit_test_mode(false);
    {
        general_info_WA general;
        general->debug_sockets = true;
    }
    ALog* log = ALog::instance();
    ASSERT_TRUE(log->capturing());
    log->capture(1, "abc", 3);
    log->capture(1, "de", 2);
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}), log->captured(1));
    EXPECT_TRUE(log->captured(0).empty());
}

TEST_F(AudioServicesTest, CaptureLogCapturesInUnitTestMode) {
    set_unit_test_mode(true);
    EXPECT_TRUE(ALog::instance()->capturing());
    set_unit_test_mode(false);
}

} // namespace
