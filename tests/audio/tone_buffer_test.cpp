// Tone buffers: cadence by frame counter, loading WAV files and images, gain,
// copies, and the country call-progress tone table.
// test-labels: unit
#include "audio/country_tones.h"
#include "audio/tone_buffer.h"

#include "config/config_records.h"
#include "core/g711.h"
#include "esl/esl_debug_manager.h"

#include "support/tone_measure.h"
#include "support/traced_sim_root.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using qdtest::wav;

class ToneBufferTest : public qdtest::TracedSimRootTest {
protected:
    // Lets the level-2 traces of the buffers through.
    void trace_level(int level) {
        ESL_Debug_Group_Config c = ToneTraceGroup::instance().config();
        c.max_level = level;
        ESL_Debug_Manager::instance()->set_group_config("ttone", c, false);
    }
    std::string write_wav(const std::string& name, const std::vector<uint8_t>& image) {
        const std::string file = path("/" + name);
        qdtest::write_text_file(file, std::string(image.begin(), image.end()));
        return file;
    }
};

// Offset of the frame in the buffer, or -1 when the frame is off.
long offset_of(const ToneBuffer& b, int32_t frame) {
    const uint8_t* p = b.GetTone(frame);
    return p ? long(p - b.data()) : -1;
}

TEST_F(ToneBufferTest, CadenceByFrameCounter) {
    ToneBuffer continuous;
    ASSERT_TRUE(continuous.SetTone(350, 440, 0, 0, 0, 0, -3, 0x7FFFFFFF, false));
    EXPECT_EQ(1000, continuous.cycle());
    EXPECT_EQ(1000, continuous.play_time());
    for (int32_t n : {0, 1, 49, 50, 51, 1234})
        EXPECT_EQ(long(160 * n % 8000), offset_of(continuous, n)) << n;

    ToneBuffer uk;
    uk.SetTone(400, 450, 400, 200, 400, 2000, -3, -3, false);
    struct Span {
        int32_t from, to;
        bool on;
        long first_offset; // of the span's first frame
    };
    for (const Span& s : {Span{0, 19, true, 0}, Span{20, 29, false, -1}, Span{30, 49, true, 0},
                          Span{50, 149, false, -1}, Span{150, 169, true, 0}, Span{170, 179, false, -1}}) {
        for (int32_t n = s.from; n <= s.to; ++n)
            ASSERT_EQ(s.on, offset_of(uk, n) >= 0) << n;
        EXPECT_EQ(s.first_offset, offset_of(uk, s.from)) << s.from;
    }
    EXPECT_EQ(160, offset_of(uk, 31));

    // Large counters stay inside the buffer.
    for (const ToneBuffer* b : {&continuous, &uk}) {
        for (int32_t n : {0x7FFFFFFF, 0x7FFFFFFE, 107374183}) {
            const long at = offset_of(*b, n);
            EXPECT_TRUE(at == -1 || (at >= 0 && at + 160 <= b->size())) << n << " at " << at;
        }
    }
    ToneBuffer empty;
    for (int32_t n : {0, 5, 0x7FFFFFFF})
        EXPECT_EQ(nullptr, empty.GetTone(n));
}

TEST_F(ToneBufferTest, LoadsFilesAndImagesInWholeFrames) {
    trace_level(2);
    // 1000 data bytes: 960 kept, 120 ms, frame 6 is frame 0 again.
    const std::vector<uint8_t> image = wav(7, 1, 8000, 8, 1000);
    ToneBuffer mem;
    ASSERT_TRUE(mem.LoadMemory(image.data(), int32_t(image.size())));
    EXPECT_EQ(960, mem.size());
    EXPECT_EQ(120, mem.play_time());
    EXPECT_EQ(0, mem.cycle());
    EXPECT_EQ(mem.GetTone(0), mem.GetTone(6));
    EXPECT_EQ(0, std::memcmp(image.data() + 44, mem.data(), 960));
    EXPECT_TRUE(traced("Memory file loaded, PlayTime = 120"));

    // A 2000 ms file with a pause of 4000 ms.
    const std::string file = write_wav("ring.wav", wav(7, 1, 8000, 8, 16000));
    ToneBuffer ring;
    ASSERT_TRUE(ring.LoadFile({file.c_str(), 4000}));
    EXPECT_EQ(2000, ring.play_time());
    EXPECT_EQ(6000, ring.cycle());
    for (int32_t n = 0; n < 300; ++n)
        ASSERT_EQ(n < 100, ring.GetTone(n) != nullptr) << n;
    EXPECT_EQ(ring.data(), ring.GetTone(300));
    EXPECT_TRUE(traced("File " + file + " loaded, PlayTime = 2000"));

    // A-law sources become u-law.
    const std::vector<uint8_t> alaw = wav(6, 1, 8000, 8, 320);
    const std::string alaw_file = write_wav("a.wav", alaw);
    ToneBuffer from_file, from_memory;
    ASSERT_TRUE(from_file.LoadFile({alaw_file.c_str(), 0}));
    ASSERT_TRUE(from_memory.LoadMemory(alaw.data(), int32_t(alaw.size())));
    for (int32_t i = 0; i < 320; ++i) {
        ASSERT_EQ(QD::alaw_to_ulaw(alaw[size_t(44 + i)]), from_file.data()[i]) << i;
        ASSERT_EQ(QD::alaw_to_ulaw(alaw[size_t(44 + i)]), from_memory.data()[i]) << i;
    }
    EXPECT_TRUE(traced("File " + alaw_file + ": converting to u-Law"));
    EXPECT_TRUE(traced("Memory file: converting to u-Law"));
}

TEST_F(ToneBufferTest, NullMissingRefusedAndTinySoundsLeaveTheBufferEmpty) {
    trace_level(2);
    const std::vector<uint8_t> image = wav(7, 1, 8000, 8, 1000);
    ToneBuffer b;
    ASSERT_TRUE(b.LoadMemory(image.data(), int32_t(image.size())));
    EXPECT_TRUE(b.LoadFile({nullptr, 0}));
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(traced("NULL disk file set"));
    ASSERT_TRUE(b.LoadMemory(image.data(), int32_t(image.size())));
    EXPECT_TRUE(b.LoadMemory(nullptr, 0));
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(traced("NULL mem file set"));

    const std::string stereo = write_wav("stereo.wav", wav(7, 2, 8000, 8, 1000));
    const std::string tiny = write_wav("tiny.wav", wav(7, 1, 8000, 8, 100));
    struct Case {
        const char* what;
        bool memory;
        std::vector<uint8_t> image;
        std::string file;
        std::string error;
    };
    std::vector<uint8_t> huge = wav(7, 1, 8000, 8, 1000);
    huge[40] = 0xA0; // data claims 100000 bytes beyond the image: capped, 960 kept
    huge[41] = 0x86;
    huge[42] = 0x01;
    const std::vector<Case> cases = {
        {"missing file", false, {}, path("/none.wav"), "Load Error: can not open file " + path("/none.wav")},
        {"stereo file", false, {}, stereo, "Load Error: unable to use stereo wav"},
        {"100-byte file", false, {}, tiny, "Load Error: "},
        {"100-byte image", true, wav(7, 1, 8000, 8, 100), "", "Load Error: memory image holds no whole frame"},
        {"PCM image", true, wav(1, 1, 8000, 16, 400), "", "Load Error: unable to use law format tag 1"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(b.LoadMemory(image.data(), int32_t(image.size())));
        const int before = traced_count(c.error);
        const bool ok = c.memory ? b.LoadMemory(c.image.data(), int32_t(c.image.size()))
                                 : b.LoadFile({c.file.c_str(), 0});
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(b.empty()) << c.what;
        EXPECT_EQ(nullptr, b.GetTone(0)) << c.what;
        EXPECT_EQ(before + 1, traced_count(c.error)) << c.what << "\n" << trace_text();
    }
    EXPECT_TRUE(b.LoadMemory(huge.data(), int32_t(huge.size())));
    EXPECT_EQ(960, b.size());
}

TEST_F(ToneBufferTest, GainCopiesAndReuse) {
    // Samples of known values as u-law bytes.
    const int16_t values[] = {-20000, -8000, -1000, -3, 0, 5, 1000, 8000, 16000, 20000};
    std::vector<uint8_t> bytes;
    for (int16_t v : values)
        bytes.push_back(QD::linear_to_g711(v, 0));
    bytes.resize(160, 0xFF);
    struct Case {
        int32_t value, shift;
    };
    for (const Case& c : {Case{-6, 2}, Case{3, 1}, Case{9, 3}}) {
        ToneBuffer b;
        b.SetData(bytes.data(), 160, 0);
        b.Gain(c.value, c.shift);
        for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
            const int32_t in = QD::g711_to_linear(bytes[i], 0);
            int32_t want = c.value < 1 ? in >> c.shift : in * (1 << c.shift);
            want = want > 32767 ? 32767 : want < -32767 ? -32767 : want;
            EXPECT_EQ(int(QD::linear_to_g711(want, 0)), int(b.data()[i])) << c.value << " " << values[i];
        }
    }
    ToneBuffer loud;
    loud.SetData(bytes.data(), 160, 0);
    loud.Gain(3, 1);
    EXPECT_EQ(QD::linear_to_g711(32767, 0), loud.data()[9]); // 20000 saturates
    EXPECT_EQ(QD::linear_to_g711(-32767, 0), loud.data()[0]);

    ToneBuffer empty;
    empty.Gain(3, 1);
    EXPECT_TRUE(traced("Gain: Uninitialized data"));

    // SetTone reuses an owned one-second block.
    ToneBuffer tone;
    tone.SetTone(350, 440, 0, 0, 0, 0, -3, -3, false);
    const uint8_t* block = tone.data();
    tone.SetTone(480, 620, 500, 500, 0, 0, -3, -3, false);
    EXPECT_EQ(block, tone.data());
    EXPECT_EQ(480, tone.freq1());
    EXPECT_EQ(1000, tone.cycle());

    // Copies are deep; an empty source copies as empty; self-assignment keeps the data.
    ToneBuffer copy(tone);
    EXPECT_NE(tone.data(), copy.data());
    EXPECT_EQ(0, std::memcmp(tone.data(), copy.data(), 8000));
    EXPECT_EQ(tone.cycle(), copy.cycle());
    copy.Gain(-3, 1);
    EXPECT_NE(0, std::memcmp(tone.data(), copy.data(), 8000));
    copy = empty;
    EXPECT_EQ(nullptr, copy.data());
    ToneBuffer& same = tone;
    tone = same;
    EXPECT_EQ(block, tone.data());
}

TEST_F(ToneBufferTest, SynthesisedLevels) {
    ToneBuffer b;
    b.SetTone(350, 440, 0, 0, 0, 0, -3, 0x7FFFFFFF, false);
    const std::vector<int16_t> s = qdtest::spandsp_decode(b.data(), 8000);
    EXPECT_NEAR(5797, qdtest::sine_amplitude(s, 350), qdtest::ulaw_step_at(5797));
    EXPECT_NEAR(5797, qdtest::sine_amplitude(s, 440), qdtest::ulaw_step_at(5797));

    ToneBuffer twice, once;
    twice.SetTone(425, 425, 0, 0, 0, 0, -3, -3, false);
    once.SetTone(425, 0, 0, 0, 0, 0, -3, -3, false);
    const double p2 = qdtest::goertzel_power(qdtest::spandsp_decode(twice.data(), 8000), 425);
    const double p1 = qdtest::goertzel_power(qdtest::spandsp_decode(once.data(), 8000), 425);
    EXPECT_NEAR(6.0, 10.0 * std::log10(p2 / p1), 0.3);

    ToneBuffer amp;
    amp.SetTone(697, 1209, 0, 0, 0, 0, 7201, 9073, true);
    const std::vector<int16_t> d = qdtest::spandsp_decode(amp.data(), 8000);
    EXPECT_NEAR(7201, qdtest::sine_amplitude(d, 697), qdtest::ulaw_step_at(7201));
    EXPECT_NEAR(9073, qdtest::sine_amplitude(d, 1209), qdtest::ulaw_step_at(9073));
}

// ---- country table ----

using CountryTonesTest = qdtest::TracedSimRootTest;

TEST_F(CountryTonesTest, NamesCodesAndSpotRows) {
    EXPECT_STREQ("Taiwan", get_country_name(68));
    EXPECT_STREQ("", get_country_name(69));
    EXPECT_STREQ("", get_country_name(-1));
    for (int32_t i = 0; i < ceMaxCountries; ++i)
        ASSERT_EQ(country_cfg::CountryName(i), get_country_name(i)) << i; // the same text
    EXPECT_EQ(31, get_country_tones_by_code(44)->index);
    EXPECT_EQ(4, get_country_tones_by_code(1)->index);
    EXPECT_EQ(32, get_country_tones_by_code(999)->index);

    auto same = [](const ToneCadence& c, std::initializer_list<int32_t> v) {
        const int32_t* want = v.begin();
        return c.freq1 == want[0] && c.freq2 == want[1] && c.on1 == want[2] && c.off1 == want[3] &&
               c.on2 == want[4] && c.off2 == want[5];
    };
    EXPECT_TRUE(same(get_country_tones(0)->ringback, {383, 417, 400, 200, 400, 2000}));
    EXPECT_TRUE(same(get_country_tones(10)->dial, {425, 425, 200, 300, 700, 800}));
    EXPECT_TRUE(same(get_country_tones(42)->ringback, {400, 400, 0, 0, 0, 0}));
    EXPECT_TRUE(same(get_country_tones(40)->busy, {375, 475, 1000, 4000, 0, 0}));
    EXPECT_TRUE(same(get_country_tones(26)->fast_busy, {425, 0, 200, 200, 200, 600}));
    EXPECT_TRUE(same(get_country_tones(31)->fast_busy, {400, 0, 400, 350, 225, 525}));
    const CountryToneEntry* usa = get_country_tones(32);
    EXPECT_EQ(1, usa->code);
    EXPECT_TRUE(same(usa->dial, {350, 440, 0, 0, 0, 0}));
    EXPECT_TRUE(same(usa->ringback, {440, 480, 2000, 4000, 0, 0}));
    EXPECT_TRUE(same(usa->busy, {480, 620, 500, 500, 0, 0}));
    EXPECT_TRUE(same(usa->fast_busy, {480, 620, 250, 250, 0, 0}));
    const CountryToneEntry* taiwan = get_country_tones(68);
    EXPECT_TRUE(same(taiwan->busy, {480, 620, 500, 500, 0, 0}));
    EXPECT_TRUE(same(taiwan->fast_busy, {480, 620, 250, 250, 0, 0}));
    EXPECT_TRUE(same(taiwan->ringback, {440, 480, 1000, 2000, 0, 0}));
}

TEST_F(CountryTonesTest, EveryRowIsPlayable) {
    int flagged = 0;
    for (int32_t i = 0; i < ceMaxCountries; ++i) {
        const CountryToneEntry* row = get_country_tones(i);
        EXPECT_EQ(i, row->index);
        EXPECT_EQ(-3, row->level) << i;
        flagged += row->flag;
        EXPECT_EQ(row->flag, get_country_flag(i));
        // The groups the generator plays (the call-waiting group is checked below).
        for (const ToneCadence* c : {&row->dial, &row->special_dial, &row->ringback, &row->busy, &row->fast_busy}) {
            EXPECT_TRUE(c->freq1 > 0 && c->freq1 < 8000 && c->freq2 >= 0 && c->freq2 < 8000) << i;
            EXPECT_TRUE(c->on1 >= 0 && c->off1 >= 0 && c->on2 >= 0 && c->off2 >= 0) << i;
        }
    }
    EXPECT_EQ(18, flagged);
}

TEST_F(CountryTonesTest, CallWaitingGroupOfEveryRow) {
    // index, the group {frequency 1, frequency 2, on1, off1, on2, off2}; Taiwan's
    // row has none.
    struct Row {
        int32_t index;
        ToneCadence call_waiting;
    };
    const Row rows[] = {
        {0, 440, 440, 200, 6000, 0, 0}, // Australia
        {1, 450, 450, 200, 6000, 0, 0}, // Austria
        {2, 450, 450, 200, 6000, 0, 0}, // Belgium
        {3, 450, 450, 200, 6000, 0, 0}, // Brazil
        {4, 440, 440, 200, 6000, 0, 0}, // Canada
        {5, 450, 450, 200, 6000, 0, 0}, // CzechRepublic
        {6, 450, 450, 200, 6000, 0, 0}, // Denmark
        {7, 450, 450, 200, 6000, 0, 0}, // Finland
        {8, 440, 440, 200, 6000, 0, 0}, // France
        {9, 450, 450, 200, 6000, 0, 0}, // Germany
        {10, 450, 450, 200, 6000, 0, 0}, // Greece
        {11, 440, 440, 200, 6000, 0, 0}, // HongKong
        {12, 440, 440, 200, 6000, 0, 0}, // India
        {13, 450, 450, 200, 6000, 0, 0}, // Indonesia
        {14, 440, 440, 200, 6000, 0, 0}, // Israel
        {15, 450, 450, 200, 6000, 0, 0}, // Italy
        {16, 440, 440, 200, 6000, 0, 0}, // Japan
        {17, 440, 440, 200, 6000, 0, 0}, // Korea
        {18, 450, 450, 200, 6000, 0, 0}, // Mexico
        {19, 450, 450, 200, 6000, 0, 0}, // Netherlands
        {20, 450, 450, 200, 6000, 0, 0}, // Norway
        {21, 440, 440, 200, 6000, 0, 0}, // Philippines
        {22, 450, 0, 200, 6000, 0, 0}, // China
        {23, 475, 475, 200, 6000, 0, 0}, // Romania
        {24, 425, 425, 200, 6000, 0, 0}, // Russia
        {25, 449, 449, 200, 6000, 0, 0}, // Singapore
        {26, 350, 350, 200, 6000, 0, 0}, // Spain
        {27, 450, 450, 200, 6000, 0, 0}, // Sweden
        {28, 450, 450, 200, 6000, 0, 0}, // Switzerland
        {29, 440, 440, 200, 6000, 0, 0}, // Thailand
        {30, 440, 440, 200, 6000, 0, 0}, // UAE
        {31, 440, 440, 200, 6000, 0, 0}, // UK
        {32, 440, 440, 200, 6000, 0, 0}, // USA
        {33, 450, 450, 200, 6000, 0, 0}, // Ireland
        {34, 440, 440, 200, 6000, 0, 0}, // NewZealand
        {35, 450, 450, 200, 6000, 0, 0}, // Argentina
        {36, 440, 440, 200, 6000, 0, 0}, // Chile
        {37, 450, 450, 200, 6000, 0, 0}, // Luxembourg
        {38, 450, 450, 200, 6000, 0, 0}, // Afghanistan
        {39, 440, 440, 200, 6000, 0, 0}, // Bahrain
        {40, 440, 440, 200, 6000, 0, 0}, // Egypt
        {41, 450, 450, 200, 6000, 0, 0}, // Iran
        {42, 440, 440, 200, 6000, 0, 0}, // Iraq
        {43, 440, 440, 200, 6000, 0, 0}, // Jordan
        {44, 450, 450, 200, 6000, 0, 0}, // Kuwait
        {45, 450, 450, 200, 6000, 0, 0}, // Lebanon
        {46, 450, 450, 200, 6000, 0, 0}, // Oman
        {47, 440, 440, 200, 6000, 0, 0}, // Qatar
        {48, 450, 450, 200, 6000, 0, 0}, // SaudiArabia
        {49, 450, 450, 200, 6000, 0, 0}, // Syria
        {50, 450, 450, 200, 6000, 0, 0}, // Yemen
        {51, 450, 450, 200, 6000, 0, 0}, // Poland
        {52, 450, 450, 200, 6000, 0, 0}, // Hungary
        {53, 450, 450, 200, 6000, 0, 0}, // Slovakia
        {54, 450, 450, 200, 6000, 0, 0}, // Lithuania
        {55, 450, 450, 200, 6000, 0, 0}, // Latvia
        {56, 450, 450, 200, 6000, 0, 0}, // Estonia
        {57, 450, 450, 200, 6000, 0, 0}, // Slovenia
        {58, 450, 450, 200, 6000, 0, 0}, // Bulgaria
        {59, 440, 440, 200, 6000, 0, 0}, // Cyprus
        {60, 450, 450, 200, 6000, 0, 0}, // Turkey
        {61, 450, 450, 200, 6000, 0, 0}, // Algeria
        {62, 450, 450, 200, 6000, 0, 0}, // Libya
        {63, 450, 450, 200, 6000, 0, 0}, // Morocco
        {64, 450, 450, 200, 6000, 0, 0}, // Tunisia
        {65, 450, 450, 200, 6000, 0, 0}, // Ukraine
        {66, 450, 450, 200, 6000, 0, 0}, // Belarus
        {67, 450, 450, 200, 6000, 0, 0}, // Colombia
        {68, 0, 0, 0, 0, 0, 0}, // Taiwan
    };
    ASSERT_EQ(size_t(ceMaxCountries), sizeof rows / sizeof rows[0]);
    std::map<std::pair<int32_t, int32_t>, int> beeps; // frequencies -> rows
    for (const Row& want : rows) {
        const ToneCadence& got = get_country_tones(want.index)->call_waiting;
        const ToneCadence& w = want.call_waiting;
        EXPECT_TRUE(got.freq1 == w.freq1 && got.freq2 == w.freq2 && got.on1 == w.on1 && got.off1 == w.off1 &&
                    got.on2 == w.on2 && got.off2 == w.off2)
            << get_country_name(want.index) << ": " << got.freq1 << "+" << got.freq2 << " " << got.on1 << "/"
            << got.off1 << "/" << got.on2 << "/" << got.off2;
        if (got.on1 == 200 && got.off1 == 6000 && got.on2 == 0 && got.off2 == 0)
            ++beeps[{got.freq1, got.freq2}];
    }
    // A 200 ms beep every 6200 ms in every row but Taiwan's.
    const std::map<std::pair<int32_t, int32_t>, int> counts = {
        {{450, 450}, 42}, {{440, 440}, 21}, {{350, 350}, 1}, {{450, 0}, 1}, {{449, 449}, 1}, {{475, 475}, 1},
        {{425, 425}, 1}};
    EXPECT_EQ(counts, beeps);
}

TEST_F(CountryTonesTest, ConsistencyCheckReportsWrongIndexes) {
    testing::internal::CaptureStdout();
    check_country_tones_table();
    CountryTones tones;
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    CountryToneEntry rows[3] = {*get_country_tones(0), *get_country_tones(1), *get_country_tones(2)};
    rows[1].index = 7;
    testing::internal::CaptureStdout();
    check_country_tones_table(rows, 3);
    EXPECT_EQ("Country 7 Index 1 does not match in tones table\n", testing::internal::GetCapturedStdout());
}

TEST(CountryTonesDeathTest, RowLookupOutsideTheTableAsserts) {
    EXPECT_DEATH(get_country_tones(69), "\\(\\(int\\)country\\) < ceMaxCountries");
    EXPECT_DEATH(get_country_tones(-1), "country");
}

} // namespace
