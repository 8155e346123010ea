// WAV images and files as the tone generator takes them, u-law conversion, the
// tone generator singleton.
// test-labels: unit
#include "audio/audio_manager.h"
#include "audio/tone_generator.h"
#include "audio/wav.h"

#include "config/config_guards.h"
#include "core/program_options.h"

#include "../config/config_fixture.h"
#include "support/traced_sim_root.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The library runs (exceptions carry its strings); traces go to a file.
using WavTest = qdtest::TracedSimRootTest;

using qdtest::put16;
using qdtest::put32;
using qdtest::put_tag;
using qdtest::wav;

TEST_F(WavTest, CheckFormatAcceptsOnlyWhatTheToneGeneratorPlays) {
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
        {"a-law", wav(6, 1, 8000, 8, 100), true},
        {"linear", wav(1, 1, 8000, 16, 100), false},
        {"stereo", wav(7, 2, 8000, 8, 100), false},
        {"16 kHz", wav(7, 1, 16000, 8, 100), false},
        {"no samples", wav(7, 1, 8000, 8, 0), true},
        {"cut in the header", truncated, false},
        {"not RIFF", not_riff, false},
        {"chunk beyond the image", huge_chunk, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.playable, AudioManager::CheckFormat(c.image.data(), uint32_t(c.image.size()))) << c.what;
    EXPECT_FALSE(AudioManager::CheckFormat(nullptr, 100));
}

TEST_F(WavTest, ReaderGivesFormatLengthAndTheSamplesInPortions) {
    const std::string dir = qdtest::make_temp_dir("wav");
    const std::string file = dir + "/tone.wav";
    std::vector<uint8_t> image = wav(7, 1, 8000, 8, 1000, true);
    image.resize(image.size() - 10); // data chunk claims more than the file holds
    qdtest::write_text_file(file, std::string(image.begin(), image.end()));

    WavReader reader(file.c_str());
    EXPECT_EQ(7, reader.format());
    EXPECT_EQ(990u, reader.length());
    std::vector<uint8_t> all;
    uint8_t portion[160];
    size_t n, reads = 0;
    while ((n = reader.Read(portion, sizeof portion)) > 0 && reads++ < 100)
        all.insert(all.end(), portion, portion + n);
    ASSERT_EQ(990u, all.size());
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(uint8_t(i), all[i]) << i;

    qdtest::write_text_file(file, "not a wav file at all");
    EXPECT_THROW(WavReader bad(file.c_str()), ESL_Exception);
    EXPECT_THROW(WavReader missing((dir + "/none.wav").c_str()), ESL_Exception);
    qdtest::remove_tree(dir);
}

// A WAV image with a chosen "fmt " body size and chunks before "fmt " and "data".
struct Image {
    uint16_t format = 7, channels = 1, bits = 8;
    uint32_t rate = 8000;
    uint32_t fmt_body = 16;
    std::vector<std::pair<std::string, uint32_t>> before_fmt, before_data; // tag, body size
    uint32_t data_claim = 0;   // the data chunk's size field
    uint32_t data_bytes = 100; // samples present
    const char* riff = "RIFF";

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> v;
        put_tag(v, riff);
        put32(v, 0);
        put_tag(v, "WAVE");
        auto chunk = [&](const std::string& tag, uint32_t size) {
            put_tag(v, tag.c_str());
            put32(v, size);
            v.insert(v.end(), size + (size & 1u), uint8_t('x'));
        };
        for (const auto& c : before_fmt)
            chunk(c.first, c.second);
        put_tag(v, "fmt ");
        put32(v, fmt_body);
        std::vector<uint8_t> body;
        put16(body, format);
        put16(body, channels);
        put32(body, rate);
        put32(body, rate * channels * bits / 8);
        put16(body, uint16_t(channels * bits / 8));
        put16(body, bits);
        put16(body, 0);
        body.resize(fmt_body, 0);
        v.insert(v.end(), body.begin(), body.end());
        for (const auto& c : before_data)
            chunk(c.first, c.second);
        put_tag(v, "data");
        put32(v, data_claim ? data_claim : data_bytes);
        for (uint32_t i = 0; i < data_bytes; ++i)
            v.push_back(uint8_t(i));
        return v;
    }
};

// Reads the image from memory and from a file; the error text, or "" when accepted.
struct ReadResult {
    std::string memory_error, disk_error;
    uint32_t length = 0;
    int32_t format = 0;
};

ReadResult read_both(const std::vector<uint8_t>& image, const std::string& dir) {
    ReadResult r;
    try {
        WavReader reader(image.data(), int32_t(image.size()));
        r.length = reader.length();
        r.format = reader.format();
    } catch (const ESL_Exception& e) {
        r.memory_error = e.message();
    }
    const std::string file = dir + "/image.wav";
    qdtest::write_text_file(file, std::string(image.begin(), image.end()));
    try {
        WavReader reader(file.c_str());
        EXPECT_EQ(r.length, reader.length());
        EXPECT_EQ(r.format, reader.format());
    } catch (const ESL_Exception& e) {
        r.disk_error = e.message();
    }
    return r;
}

TEST_F(WavTest, ReaderRefusesWhatThePhoneCannotPlayWithItsText) {
    const std::string dir = qdtest::make_temp_dir("wav");
    Image riffx;
    riffx.riff = "RIFX";
    Image pcm;
    pcm.format = 1;
    pcm.bits = 16;
    Image stereo;
    stereo.channels = 2;
    Image wide;
    wide.rate = 16000;
    Image bits16;
    bits16.bits = 16;
    Image long_before_fmt, long_before_data, short_fmt;
    long_before_fmt.before_fmt = {{"junk", 2000}};
    long_before_data.before_data = {{"LIST", 2000}};
    short_fmt.fmt_body = 12;
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::string error; // for both variants
    };
    const std::vector<Case> cases = {
        {"RIFX", riffx.bytes(), "RIFF header id 1481001298 is wrong"},
        {"PCM 16-bit", pcm.bytes(), "unable to use law format tag 1"},
        {"stereo", stereo.bytes(), "unable to use stereo wav"},
        {"16 kHz", wide.bytes(), "unable to use samples rate 16000 Hz"},
        {"16-bit u-law", bits16.bytes(), "unable to use 16 bits per sample"},
        {"2000 bytes before fmt", long_before_fmt.bytes(), "chunk size 2000 too long"},
        {"2000 bytes before data", long_before_data.bytes(), "chunk size 2000 too long"},
        {"12-byte fmt body", short_fmt.bytes(), "format chunk too short [size 12]"},
    };
    for (const Case& c : cases) {
        const ReadResult r = read_both(c.image, dir);
        EXPECT_EQ(c.error, r.memory_error) << c.what;
        EXPECT_EQ(c.error, r.disk_error) << c.what;
    }
    // A header cut off inside the format chunk: each file class's short-read text.
    std::vector<uint8_t> cut = Image().bytes();
    cut.resize(30);
    const ReadResult r = read_both(cut, dir);
    EXPECT_EQ("FMS_MemoryFile: cannot Read 16 bytes", r.memory_error);
    EXPECT_EQ("fread cannot read 16 bytes", r.disk_error);
    const std::string missing = dir + "/none.wav";
    try {
        WavReader reader(missing.c_str());
        ADD_FAILURE() << "a missing file was read";
    } catch (const ESL_Exception& e) {
        EXPECT_EQ("can not open file " + missing, e.message());
    }
    // The 16-bit u-law refusal carries the tag for the caller's log line.
    try {
        std::vector<uint8_t> image = pcm.bytes();
        WavReader reader(image.data(), int32_t(image.size()));
    } catch (const WavFormatException& e) {
        EXPECT_EQ(1, e.format());
    }
    qdtest::remove_tree(dir);
}

TEST_F(WavTest, ReaderAcceptsG711ImagesAndSkipsOtherChunks) {
    const std::string dir = qdtest::make_temp_dir("wav");
    Image ulaw;
    ulaw.fmt_body = 18;
    ulaw.data_bytes = 8000;
    ASSERT_EQ(8046u, ulaw.bytes().size());
    Image alaw;
    alaw.format = 6;
    Image list;
    list.before_data = {{"LIST", 1024}, {"pad ", 3}};
    list.before_fmt = {{"junk", 5}};
    Image oversized;
    oversized.data_claim = 100000;
    oversized.data_bytes = 1000;
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        uint32_t length;
        int32_t format;
    };
    const std::vector<Case> cases = {
        {"8046-byte u-law", ulaw.bytes(), 8000, 7},
        {"A-law", alaw.bytes(), 100, 6},
        {"LIST and odd chunks skipped", list.bytes(), 100, 7},
        {"data claim beyond the image", oversized.bytes(), 1000, 7},
    };
    for (const Case& c : cases) {
        const ReadResult r = read_both(c.image, dir);
        EXPECT_EQ("", r.memory_error) << c.what;
        EXPECT_EQ("", r.disk_error) << c.what;
        EXPECT_EQ(c.length, r.length) << c.what;
        EXPECT_EQ(c.format, r.format) << c.what;
    }
    // Read stops at the remaining count and gives the samples in order.
    const std::vector<uint8_t> image = list.bytes();
    WavReader reader(image.data(), int32_t(image.size()));
    uint8_t buf[64];
    EXPECT_EQ(64u, reader.Read(buf, 64));
    EXPECT_EQ(uint8_t(63), buf[63]);
    EXPECT_EQ(36u, reader.Read(buf, 64));
    EXPECT_EQ(uint8_t(99), buf[35]);
    EXPECT_EQ(0u, reader.Read(buf, 64));
    qdtest::remove_tree(dir);
}

TEST_F(WavTest, FormatChunkReadChecksTheBodySize) {
    struct Case {
        uint32_t body;
        std::string error;
    };
    for (const Case& c : {Case{15, "format chunk too short [size 15]"}, Case{16, ""}, Case{18, ""},
                          Case{19, "format chunk too long [size 19]"}}) {
        std::vector<uint8_t> v;
        put_tag(v, "fmt ");
        put32(v, c.body);
        put16(v, 7);
        put16(v, 1);
        put32(v, 8000);
        v.resize(8 + c.body + 4, 0);
        FMS_MemoryFile file(v.data(), int32_t(v.size()));
        WavFormatChunk fmt;
        std::string error;
        try {
            fmt.Read(file);
        } catch (const ESL_Exception& e) {
            error = e.message();
        }
        EXPECT_EQ(c.error, error) << c.body;
        if (c.error.empty()) {
            EXPECT_EQ(7, fmt.format_tag);
            EXPECT_EQ(8000u, fmt.samples_per_sec);
            EXPECT_EQ(long(8 + c.body), file.Tell());
        }
    }
}

uint32_t at32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

TEST_F(WavTest, WriterLaysOutTheHeaderAndCompletesItOnClose) {
    const std::string dir = qdtest::make_temp_dir("wav");
    const std::string file = dir + "/rec.wav";
    std::vector<uint8_t> samples(1600);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(i * 7);
    {
        WavWriter writer(file.c_str(), 7, 8);
        EXPECT_EQ(800, writer.Write(samples.data(), 800));
        EXPECT_EQ(800, writer.Write(samples.data() + 800, 800));
        writer.Close();
    }
    const std::string text = qdtest::read_text_file(file);
    const std::vector<uint8_t> v(text.begin(), text.end());
    ASSERT_EQ(1646u, v.size());
    EXPECT_EQ("RIFF", text.substr(0, 4));
    EXPECT_EQ(1638u, at32(v, 4));
    EXPECT_EQ("WAVE", text.substr(8, 4));
    EXPECT_EQ("fmt ", text.substr(12, 4));
    EXPECT_EQ(18u, at32(v, 16));
    EXPECT_EQ(7, v[20] | v[21] << 8);
    EXPECT_EQ("data", text.substr(38, 4));
    EXPECT_EQ(1600u, at32(v, 42));
    EXPECT_EQ(samples, std::vector<uint8_t>(v.begin() + 46, v.end()));
    WavReader back(file.c_str());
    EXPECT_EQ(1600u, back.length());

    // The destructor completes a writer that was not closed.
    {
        WavWriter writer(file.c_str(), 6, 8);
        writer.Write(samples.data(), 10);
    }
    WavReader alaw(file.c_str());
    EXPECT_EQ(6, alaw.format());
    EXPECT_EQ(10u, alaw.length());

    // 16-bit PCM: little-endian, 2n bytes for an even count, nothing for an odd one.
    {
        WavWriter writer(file.c_str(), 1, 16);
        const int16_t pcm[4] = {0x0102, -2, 0x7FFF, -32768};
        EXPECT_EQ(0, writer.Write(pcm, 3));
        EXPECT_EQ(8, writer.Write(pcm, 4));
        writer.Close();
    }
    const std::string pcm_text = qdtest::read_text_file(file);
    ASSERT_EQ(54u, pcm_text.size());
    EXPECT_EQ(std::string("\x02\x01\xFE\xFF\xFF\x7F\x00\x80", 8), pcm_text.substr(46));
    EXPECT_EQ(8u, at32(std::vector<uint8_t>(pcm_text.begin(), pcm_text.end()), 42));
    try {
        WavWriter writer(file.c_str(), 1, 12);
        ADD_FAILURE() << "12-bit PCM accepted";
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ("unsupported bits_per_sample value=12 for PCM format", e.message());
    }

    // Into memory: a u-law 8-bit header in the block.
    std::vector<uint8_t> block(46 + 160, 0xEE);
    {
        WavWriter writer(block.data(), int32_t(block.size()));
        EXPECT_EQ(160, writer.Write(samples.data(), 160));
        // Before completion the image already parses, with an empty data chunk.
        WavReader partial(block.data(), int32_t(block.size()));
        EXPECT_EQ(0u, partial.length());
        writer.Close();
    }
    EXPECT_EQ(7, block[20]);
    EXPECT_EQ(8, block[34]);
    EXPECT_EQ(160u, at32(block, 42));
    WavReader image(block.data(), int32_t(block.size()));
    EXPECT_EQ(160u, image.length());
    qdtest::remove_tree(dir);
}

TEST_F(WavTest, MemoryAndDiskFileErrors) {
    std::vector<uint8_t> data(10, 1);
    FMS_MemoryFile file(data.data(), 10);
    auto error_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ESL_Exception& e) {
            return std::string(e.message());
        }
        return std::string();
    };
    EXPECT_EQ("FMS_MemoryFile: Seek error", error_of([&] { file.Seek(10); }));
    EXPECT_EQ("FMS_MemoryFile: Seek error", error_of([&] { file.Seek(-1); }));
    EXPECT_EQ("", error_of([&] { file.Seek(9); }));
    EXPECT_EQ(0, file.RawWrite("ab", 1, 2));
    EXPECT_EQ("FMS_MemoryFile:cannot Write 2 bytes", error_of([&] { file.Write("ab", 2); }));
    file.Seek(7);
    uint8_t buf[8];
    EXPECT_EQ(3, file.RawRead(buf, 4, 2));
    EXPECT_TRUE(file.Eof());
    EXPECT_EQ(0, file.RawRead(buf, 1, 1));

    FMS_File base;
    EXPECT_EQ(0, base.RawRead(buf, 1, 1));
    EXPECT_TRUE(base.Eof());
    EXPECT_EQ(0, base.Tell());

    // A stream whose writes fail: a large write fails at once, a small one at the flush.
    FMS_DiskFile full(std::fopen("/dev/full", "we"));
    const std::vector<uint8_t> big(1 << 20, 0);
    EXPECT_EQ("fwrite error", error_of([&] { full.Write(big.data(), big.size()); }));
    FMS_DiskFile full2(std::fopen("/dev/full", "we"));
    EXPECT_EQ("", error_of([&] { full2.Write("x", 1); }));
    EXPECT_EQ("fflush error", error_of([&] { full2.Flush(); }));
}

using AudioServicesTest = configtest::ConfigTest;

TEST_F(AudioServicesTest, ToneGeneratorIsOneObject) {
    EXPECT_EQ(ToneGenerator::instance(), ToneGenerator::instance());
}

} // namespace
