// The test-tone analyzer against tones made by sox (an independent synthesiser):
// each test tone recognised from one window, the debounce of tones and silence,
// mixtures, noise and quiet tones refused, the evaluation report; its own
// generator (silent ids, phase across frames, every tone recognised again); the
// level meter's bits and report; the level measurement of fed frames; the
// analyzer installed for the audio device thread on the emulated DSP, finding
// the received tone and making the sent one.
// test-labels: unit
#include "diag/test_tone_analyzer.h"

#include "audio/recording_audio_manager.h"
#include "core/g711.h"
#include "diag/audio_test_hooks.h"
#include "diag/test_commands.h"
#include "drivers/audio_device.h"
#include "drivers/inca/dsp_fixture.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "support/fake_hardware.h"
#include "support/shell_terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using audiotest::UtLines;
using Frame = std::vector<uint8_t>;

constexpr int kWindow = 160;

// One second of u-law from sox: "synth 1 <what>" at volume `volume`.
Frame sox_ulaw(const std::string& what, double volume = 0.5) {
    const std::string command =
        "sox -n -r 8000 -c 1 -e u-law -t raw - synth 1 " + what + " vol " + std::to_string(volume) + " 2>/dev/null";
    Frame bytes;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        ::pclose(pipe);
    }
    return bytes;
}

Frame sox_tone(int hz, double volume = 0.5) {
    return sox_ulaw("sine " + std::to_string(hz), volume);
}

// The results of evaluating each 20 ms frame of the bytes in turn.
std::vector<int32_t> evaluate_frames(TestToneAnalyzer& a, const Frame& bytes, size_t frames, bool report = false) {
    std::vector<int32_t> results;
    for (size_t f = 0; f < frames && (f + 1) * kWindow <= bytes.size(); ++f) {
        a.AddReceived(bytes.data() + f * kWindow, kWindow);
        results.push_back(a.Evaluate(0, report));
    }
    return results;
}

TEST(TestToneAnalyzer, RecognisesEachTestToneFromSox) {
    for (int32_t id = 1; id <= TestToneAnalyzer::TONES; ++id) {
        const int hz = TestToneAnalyzer::kFrequencies[id - 1];
        SCOPED_TRACE(hz);
        const Frame tone = sox_tone(hz);
        ASSERT_EQ(8000u, tone.size()) << "sox made no tone";
        TestToneAnalyzer a(kWindow);
        EXPECT_EQ((std::vector<int32_t>{id, id, id}), evaluate_frames(a, tone, 3));
    }
}

TEST(TestToneAnalyzer, ThresholdsAndCounts) {
    TestToneAnalyzer a(kWindow);
    EXPECT_EQ(TestToneAnalyzer::DEFAULT_THRESHOLD, a.Threshold());
    EXPECT_EQ(1, a.OnCount());
    EXPECT_EQ(1, a.OffCount());
    const struct {
        int32_t level, threshold;
    } levels[] = {{-10, 120000}, {-20, 12000}, {-30, 1200}, {5000, 5000}, {0, 0}};
    for (const auto& l : levels) {
        a.SetThreshold(l.level);
        EXPECT_EQ(l.threshold, a.Threshold()) << l.level;
    }
    // Zeros keep what is set.
    a.Configure(-20, 3, 2);
    a.Configure(0, 0, 0);
    EXPECT_EQ(12000, a.Threshold());
    EXPECT_EQ(3, a.OnCount());
    EXPECT_EQ(2, a.OffCount());
}

TEST(TestToneAnalyzer, AToneNeedsOnCountFramesAndSilenceOffCount) {
    TestToneAnalyzer a(kWindow);
    a.Configure(0, 3, 2);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 4, 4}), evaluate_frames(a, sox_tone(1109), 4));
    const Frame silence(8000, 0xFF);
    EXPECT_EQ((std::vector<int32_t>{4, 0, 0}), evaluate_frames(a, silence, 3));
    // An interrupted run starts over.
    Frame mixed = sox_tone(1309);
    std::fill(mixed.begin() + 2 * kWindow, mixed.begin() + 3 * kWindow, 0xFF);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0, 0, 5}), evaluate_frames(a, mixed, 6));
}

TEST(TestToneAnalyzer, RefusesMixturesNoiseAndQuietTones) {
    // Two test tones at equal level, mixed here from sox's two tones.
    const Frame first = sox_tone(509), second = sox_tone(1309);
    Frame both(first.size());
    for (size_t i = 0; i < both.size(); ++i)
        both[i] = QD::linear_to_g711((QD::g711_to_linear(first[i], 0) + QD::g711_to_linear(second[i], 0)) / 2, 0);
    UtLines ut;
    const struct {
        const char* name;
        Frame bytes;
        bool reported;
    } cases[] = {
        {"two tones", both, true},
        {"white noise", sox_ulaw("whitenoise"), true},
        {"a tone at -40 dB", sox_tone(1109, 0.01), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(8000u, c.bytes.size());
        TestToneAnalyzer a(kWindow);
        EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0}), evaluate_frames(a, c.bytes, 4, true));
        EXPECT_EQ(c.reported ? 4u : 0u, ut.take(TestToneAnalyzer::kReportChannel).size());
    }
}

TEST(TestToneAnalyzer, ReportsItsEvaluationOnTheLink) {
    UtLines ut;
    TestToneAnalyzer a(kWindow);
    const Frame tone = sox_tone(1609);
    a.AddReceived(tone.data(), kWindow);
    EXPECT_EQ(6, a.Evaluate(0, false));
    EXPECT_TRUE(ut.take(TestToneAnalyzer::kReportChannel).empty()) << "no report without the flag";
    ut.connected = false;
    EXPECT_EQ(6, a.Evaluate(0, true));
    EXPECT_TRUE(ut.take(TestToneAnalyzer::kReportChannel).empty()) << "no report while the link is down";
    ut.connected = true;
    EXPECT_EQ(6, a.Evaluate(0, true));
    const std::vector<std::string> lines = ut.take(TestToneAnalyzer::kReportChannel);
    ASSERT_EQ(1u, lines.size());
    // "=== [E ratio strongest second] p0 .. p10 (E))": the strongest is bin 5.
    int v[16];
    ASSERT_EQ(16, std::sscanf(lines[0].c_str(), "=== [%d %d %d %d] %d %d %d %d %d %d %d %d %d %d %d (%d))", &v[0],
                              &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                              &v[13], &v[14], &v[15]))
        << lines[0];
    EXPECT_EQ(v[0], v[15]);
    EXPECT_EQ(v[2], v[4 + 5]);
    EXPECT_EQ(v[1], int(int64_t(v[2]) * 1000 / (10 * int64_t(v[3]) + 5000)));
    for (int i = 0; i < 11; ++i)
        EXPECT_LE(v[4 + i], v[2]);
    EXPECT_EQ(lines[0].find("=== ["), 0u);
}

TEST(TestToneAnalyzer, GeneratesEachToneItRecognises) {
    TestToneAnalyzer a(kWindow);
    Frame frame(kWindow, 0x55);
    for (int32_t id : {0, 12, -1}) {
        a.SetTone(id);
        EXPECT_EQ(uint32_t(kWindow), a.Generate(frame.data(), kWindow));
        EXPECT_EQ(Frame(kWindow, 0), frame) << id;
    }
    // 1400 Hz: 160 samples make whole periods, so the second frame starts at
    // table index 0 again and equals the first; both are the table's sine.
    a.SetTone(11);
    Frame again(kWindow);
    EXPECT_EQ(160u, a.Generate(frame.data(), kWindow));
    EXPECT_EQ(320u, a.Generate(again.data(), kWindow));
    EXPECT_EQ(frame, again);
    const int16_t* sine = QD::g711_tables().sine_table;
    for (int i = 0; i < kWindow; ++i)
        ASSERT_EQ(QD::linear_to_g711(sine[i * 1400 % 8000], 0), frame[size_t(i)]) << i;

    // Between two phones: each tone generated here is recognised there, frames
    // joining without a step.
    for (int32_t id = 1; id <= TestToneAnalyzer::TONES; ++id) {
        TestToneAnalyzer sender(kWindow), receiver(kWindow);
        sender.SetTone(id);
        int32_t result = -1;
        for (int f = 0; f < 3; ++f) {
            sender.Generate(frame.data(), kWindow);
            receiver.AddReceived(frame.data(), kWindow);
            result = receiver.Evaluate(0, false);
        }
        EXPECT_EQ(id, result);
    }
}

TEST(TestToneAnalyzer, RandomBytesGiveAToneIdOrNone) {
    std::mt19937 random(7);
    TestToneAnalyzer a(kWindow);
    a.SetThreshold(1);
    Frame frame(kWindow);
    for (int f = 0; f < 500; ++f) {
        for (uint8_t& b : frame)
            b = uint8_t(random());
        a.AddReceived(frame.data(), kWindow);
        const int32_t id = a.Evaluate(0, false);
        ASSERT_GE(id, 0);
        ASSERT_LE(id, 11);
    }
}

TEST(AudioLevelMeter, BitsFollowTheFrequenciesInOrder) {
    AudioLevelMeter m(kWindow);
    EXPECT_FALSE(m.IsActive()) << "no Configure, no meter";
    const int32_t freqs[2] = {1109, 2309};
    UtLines ut;
    EXPECT_TRUE(m.Configure(2, freqs, 100, true));
    EXPECT_TRUE(m.IsActive());
    EXPECT_EQ(2, m.FrequencyCount());
    EXPECT_EQ(100, m.Threshold());
    const struct {
        Frame bytes;
        int32_t bits;
    } cases[] = {{sox_tone(1109), 2}, {sox_tone(2309), 1}, {Frame(8000, 0xFF), 0}};
    for (const auto& c : cases) {
        m.AddSamples(c.bytes.data(), kWindow);
        const int32_t* p = m.GetPowers();
        EXPECT_EQ(c.bits, m.Report());
        const std::vector<std::string> lines = ut.take(TestToneAnalyzer::kReportChannel);
        ASSERT_EQ(1u, lines.size());
        char expected[64];
        std::snprintf(expected, sizeof expected, " %5d %5d %5d", p[0], p[1], p[2]);
        EXPECT_EQ(expected, lines[0]);
    }

    // A negative count measures the total energy alone; without the flag nothing
    // is reported.
    EXPECT_FALSE(m.Configure(-1, nullptr, 100, false));
    EXPECT_TRUE(m.IsActive());
    const Frame loud = sox_tone(700);
    m.AddSamples(loud.data(), kWindow);
    EXPECT_GT(m.GetPowers()[0], 100);
    EXPECT_EQ(1, m.Report());
    m.Reset();
    EXPECT_EQ(0, m.Report());
    EXPECT_TRUE(ut.take(TestToneAnalyzer::kReportChannel).empty());
    m.Configure(0, nullptr, 0, false);
    EXPECT_FALSE(m.IsActive());
}

TEST(AudioLevelMeasure, GivesTheLevelOfTheFramesFedMeanwhile) {
    qdtest::FakeHardware hardware;
    hardware.CodecSelect(2);
    // A sine of peak 16383 has the power 16383^2 / 2: -6.02 dB against 2^28.
    TestToneAnalyzer source(kWindow);
    source.SetTone(4);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        Frame frame(kWindow);
        for (int i = 0; i < 3000 && !done; ++i) {
            source.Generate(frame.data(), kWindow);
            audio_level_feed(frame.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const double level = audio_level_measure(5);
    done = true;
    feeder.join();
    EXPECT_NEAR(20.0 * std::log10(16383.0 * 16383.0 / 2.0 / 268435456.0), level, 0.3);
    ASSERT_FALSE(hardware.calls().empty());
    EXPECT_EQ(std::make_pair(2, 5), hardware.calls().back());
}

TEST(AudioLevelMeasure, NoFrameFedGivesMinusInfinityNotANumber) {
    qdtest::FakeHardware hardware;
    const double level = audio_level_measure(5);
    EXPECT_TRUE(std::isinf(level) && level < 0) << level;
}

// The start's analyzer in the audio device thread: "ut_tone debug" finds sox's
// 1309 Hz in the frames written to decoder 0, and "stone" sends test tone 4
// in the frames read from encoder 0.
class AnalyzerOnTheDspTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        install_image();
        ASSERT_EQ(0, TovIncaDspMgr::instance()->Initialize());
        TovIncaDspMgr::instance()->Connect(TovIncaDspMgr::HANDSET);
        TovIncaDspMgr::instance()->set_mic_on(true, TovIncaDspMgr::NONE);
        install_audio_test_instruments();
    }
    void TearDown() override {
        audio_tone_check().mode = 0;
        TovIncaDspMgr::instance()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static void run(const std::vector<std::string>& words) { qdtest::run_shell_command(words, tterm_cmd_table); }
};

TEST_F(AnalyzerOnTheDspTest, FindsTheReceivedToneAndSendsTheTestTone) {
    UtLines ut;
    run({"ut_tone", "debug"});
    const Frame tone = sox_tone(1309);
    const Frame silence(kWindow, 0xFF);
    uint8_t header[12] = {0x80, 0};
    testing::internal::CaptureStdout();
    for (int f = 0; f < 3; ++f)
        ASSERT_TRUE(TAudio::instance()->Write(tone.data() + f * kWindow, kWindow, header, 0));
    ASSERT_TRUE(TAudio::instance()->Write(silence.data(), kWindow, header, 0));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("Received test tone: 5\n")) << printed;
    EXPECT_EQ((std::vector<std::string>{"5", "0"}), ut.take(68));
    EXPECT_EQ(3u, ut.take(TestToneAnalyzer::kReportChannel).size()) << "debug mode reports each loud frame";

    run({"stone", "4", "100"});
    EXPECT_EQ((std::vector<std::string>{"4(5)"}), ut.take(76));
    TestToneAnalyzer far(kWindow);
    int frames = 0;
    uint8_t frame[kWindow];
    while (frames < 20 && TAudio::instance()->Read(frame, nullptr, 0) == kWindow) {
        far.AddReceived(frame, kWindow);
        EXPECT_EQ(4, far.Evaluate(0, false)) << frames;
        ++frames;
    }
    EXPECT_EQ(5, frames);
}

} // namespace
