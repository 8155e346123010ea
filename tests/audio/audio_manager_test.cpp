// The audio manager's tone setters (the tone generator's) and the country tone
// table's names. The tests run in a folder holding the phone's WAV/ files.
// test-labels: unit
#include "audio/audio_manager.h"

#include "config/config_providers.h"
#include "esl/esl_object_manager.h"

#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class AudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ESL_Object_Manager::initialize(); }
    void TearDown() override { ESL_Object_Manager::finalize(); }
};

TEST_F(AudioManagerTest, AcceptsOnlyTheTonesTheGeneratorOffers) {
    AudioManager* audio = AudioManager::instance();
    EXPECT_EQ(audio, QD::GetConfigToneProvider());
    const struct {
        int value;
        bool ring, second, click;
    } cases[] = {{-1, false, false, false}, {0, true, true, true},   {3, true, true, true},
                 {4, true, true, false},    {5, false, true, false}, {6, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.ring, audio->SetRingType(AudioManager::RING_INTERNAL, c.value, nullptr, 0));
        EXPECT_EQ(c.ring, audio->SetRingType(AudioManager::RING_EXTERNAL, c.value, nullptr, 0));
        EXPECT_EQ(c.second, audio->SetSecondCallTone(c.value, nullptr, 0));
        EXPECT_EQ(c.click, audio->SetClick(c.value));
        EXPECT_EQ(c.click, audio->SetHoldTone(c.value));
    }
    EXPECT_FALSE(audio->SetRingType(2, 0, nullptr, 0));
    EXPECT_FALSE(audio->SetRingType(-1, 0, nullptr, 0));
    // Last accepted values stay installed in the generator: the custom ring without
    // an image and no second-call tone are silent, the click is "WAV/bleep.wav".
    ToneGenerator* tones = ToneGenerator::instance();
    EXPECT_EQ(0, tones->GetPlayTime(1));
    EXPECT_EQ(0, tones->GetPlayTime(7));
    EXPECT_EQ(160, tones->GetPlayTime(8));

    // A custom image is played, and kept for a later selection without one.
    const std::vector<uint8_t> image = qdtest::wav(7, 1, 8000, 8, 480);
    EXPECT_TRUE(audio->SetRingType(AudioManager::RING_EXTERNAL, 4, image.data(), uint32_t(image.size())));
    EXPECT_TRUE(audio->SetRingType(AudioManager::RING_EXTERNAL, 0, nullptr, 0));
    EXPECT_TRUE(audio->SetRingType(AudioManager::RING_EXTERNAL, 4, nullptr, 0));
    uint8_t frame[160];
    tones->GetTone(1, 1, frame);
    EXPECT_EQ(0, std::memcmp(image.data() + 44 + 160, frame, 160));
    EXPECT_EQ(60, tones->GetPlayTime(1));
    EXPECT_TRUE(audio->SetRingType(AudioManager::RING_INTERNAL, 4, nullptr, 0));
    EXPECT_EQ(0, tones->GetPlayTime(0)); // no custom image for internal calls
    // An image the generator cannot play is refused.
    const char riff[] = "RIFF";
    EXPECT_FALSE(audio->SetRingType(AudioManager::RING_EXTERNAL, 4, riff, 4));
}

TEST_F(AudioManagerTest, CountryTonesByTableRow) {
    AudioManager* audio = AudioManager::instance();
    EXPECT_EQ(600, audio->GetSpecialDialToneLength());
    audio->SetCountryTones(25);
    EXPECT_EQ(4800, audio->GetSpecialDialToneLength());
    audio->SetCountryTones(69); // refused: the tones stay
    EXPECT_EQ(4800, audio->GetSpecialDialToneLength());
    EXPECT_STREQ("Australia", get_country_name(0));
    EXPECT_STREQ("Germany", get_country_name(9));
    EXPECT_STREQ("USA", get_country_name(32));
    EXPECT_STREQ("Taiwan", get_country_name(68));
    EXPECT_STREQ("", get_country_name(69));
    EXPECT_STREQ("", get_country_name(-1));
}

} // namespace
