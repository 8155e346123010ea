// Diagnostics of the analog path: echo-canceller flags, the calibration, the WAV
// format check, the recorders (statistics and WAV files, checked with soxi), the
// printed levels and the level measurement on a driven clock.
// test-labels: unit
#include "audio/audio_diagnostics.h"

#include "audio/audio_manager.h"
#include "audio/recording_audio_manager.h"
#include "audio/tone_generator.h"
#include "audio/wav.h"
#include "config/config_fixture.h"
#include "core/g711.h"
#include "support/fake_hardware.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using audiotest::RecordingManager;
using Frame = std::vector<uint8_t>;

// A u-law frame of a sine of the given peak (a whole number of periods).
Frame sine_frame(double peak, double hz = 1000) {
    Frame f(160);
    for (int i = 0; i < 160; ++i)
        f[size_t(i)] = QD::linear_to_g711(int32_t(std::lround(peak * std::sin(2 * M_PI * hz * i / 8000.0))),
                                           QD::G711_ULAW);
    return f;
}

// The level a printed statistics line shows ("... <level> dBm ...").
double printed_level(const std::string& line) {
    const size_t dbm = line.find("dBm");
    if (dbm == std::string::npos)
        return -1000;
    size_t start = line.rfind("  ", dbm);
    return std::stod(line.substr(start + 2, dbm - start - 2));
}

class AudioDiagnosticsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 5, 35}, true);
        audio = new RecordingManager();
        ASSERT_EQ(0, audio->Initialize());
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        old_cwd_ = cwd;
        ASSERT_EQ(0, ::chdir(root().c_str()));
    }
    void TearDown() override {
        delete audio;
        ASSERT_EQ(0, ::chdir(old_cwd_.c_str()));
        configtest::ConfigTest::TearDown();
    }
    RecordingManager* audio = nullptr;
    std::string old_cwd_;
};

TEST_F(AudioDiagnosticsTest, EchoCancellerFlags) {
    const std::string trace = trace_text();
    const size_t speaker = trace.find("AEC for Speaker is On"), headset = trace.find("AEC for Headset is Off");
    ASSERT_NE(std::string::npos, speaker);
    ASSERT_NE(std::string::npos, headset);
    EXPECT_LT(speaker, headset);
    qdtest::FakeHardware hardware;
    const struct {
        int codec;
        bool on;
    } paths[] = {{2, true}, {0, false}, {1, false}, {3, false}};
    for (const auto& p : paths) {
        hardware.CodecSelect(p.codec);
        EXPECT_EQ(p.on, audio->IsAecOn()) << p.codec;
    }
    audio->SetHandsetAEC(true);
    EXPECT_TRUE(traced("AEC for Handset is On\n"));
    hardware.CodecSelect(0);
    EXPECT_TRUE(audio->IsAecOn());
    audio->SetHeadsetAEC(true);
    hardware.CodecSelect(1);
    EXPECT_TRUE(audio->IsAecOn());
}

TEST_F(AudioDiagnosticsTest, CalibrationRunsOnce) {
    qdtest::FakeHardware hardware;
    audio->Calibrate();
    EXPECT_TRUE(audio->IsCalibrated());
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{2, 20}}), hardware.calls());
    EXPECT_EQ(2, audio->AnalogCodec());
    // RTP0 played to the analog path, which is idle again afterwards.
    const int32_t id = audio->port(ANALOG).id;
    EXPECT_EQ((std::vector<audiotest::Notify>{{ANALOG, id, RTP0, 0, IDLE, 0}, {ANALOG, id, IDLE, 0, RTP0, 0}}),
              audio->notifies());
    EXPECT_TRUE(traced("AudioManager: calibration start"));
    EXPECT_TRUE(traced("AudioManager: calibration done"));
    audio->clear();
    audio->Calibrate();
    EXPECT_TRUE(traced("AudioManager: Already calibrated!"));
    EXPECT_TRUE(audio->notifies().empty());
}

TEST_F(AudioDiagnosticsTest, FormatCheckOfRingSounds) {
    const struct {
        Frame image;
        bool playable;
        const char* logged;
    } cases[] = {
        {qdtest::wav(7, 1, 8000, 8, 480), true, nullptr},
        {qdtest::wav(6, 1, 8000, 8, 480), true, nullptr},
        {qdtest::wav(1, 1, 8000, 16, 480), false, "CheckFormat: unable to use law format tag 1"},
        {qdtest::wav(7, 2, 8000, 8, 480), false, "CheckFormat: "},
        {qdtest::wav(7, 1, 16000, 8, 480), false, "CheckFormat: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.playable, AudioManager::CheckFormat(c.image.data(), uint32_t(c.image.size())));
        if (c.logged) {
            EXPECT_TRUE(traced(c.logged)) << c.logged;
        }
    }
}

TEST_F(AudioDiagnosticsTest, RecordingsHoldTheFramesOfTheAnalogPort) {
    // The analog port reads frames 1, 2, 3 ... and plays the tone it is fed.
    int n = 0;
    audio->port(ANALOG).Setup(
        ANALOG,
        [&n](int32_t, uint8_t* buffer, int32_t, uint8_t* header) {
            std::memset(buffer, ++n, 160);
            std::memset(header, 0, 12);
            return 160;
        },
        [](int32_t, const uint8_t*, int32_t, const uint8_t*) { return 1; }, nullptr, 0);
    ASSERT_TRUE(audio->Connect(TONE, 2, ANALOG, 0));
    // The port cycle feeds the process's diagnostics.
    AudioDiagnostics* d = AudioDiagnostics::instance();
    testing::internal::CaptureStderr();
    d->start_audio_recording();
    for (int i = 0; i < 5; ++i)
        audio->ProcessPorts();
    d->start_audio_recording();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Start Write msin.wav\nStart Write mrin.wav\nClose WAV\nEnd Write\nClose WAV\nEnd Write\n", printed);
    for (const char* file : {"msin.wav", "mrin.wav"}) {
        FILE* soxi = ::popen((std::string("soxi ") + root() + "/" + file + " 2>&1").c_str(), "r");
        ASSERT_NE(nullptr, soxi);
        char out[1024] = {};
        const std::string said(out, std::fread(out, 1, sizeof out - 1, soxi));
        ::pclose(soxi);
        for (const char* field : {"Channels       : 1", "Sample Rate    : 8000", "Sample Encoding: 8-bit u-law",
                                  "Duration       : 00:00:00.10"})
            EXPECT_NE(std::string::npos, said.find(field)) << file << ": " << said;
    }
    WavReader in("msin.wav");
    ASSERT_EQ(800u, in.length());
    Frame bytes(800);
    in.Read(bytes.data(), 800);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Frame(160, uint8_t(n - 4 + i)), Frame(bytes.begin() + i * 160, bytes.begin() + (i + 1) * 160));
    WavReader out("mrin.wav");
    EXPECT_EQ(800u, out.length());

    // Where no file can be made: the error, and the statistics go on.
    ASSERT_EQ(0, ::chmod(root().c_str(), 0555));
    testing::internal::CaptureStderr();
    d->start_audio_recording();
    audio->ProcessPorts();
    const std::string refused = testing::internal::GetCapturedStderr();
    ::chmod(root().c_str(), 0755);
    if (::geteuid() != 0) {
        EXPECT_NE(std::string::npos, refused.find("Record Error: ")) << refused;
        EXPECT_FALSE(d->input.IsRecording());
    }
}

TEST_F(AudioDiagnosticsTest, StatisticsAndLevels) {
    AudioRecorder r;
    const Frame silence(160, 0xFF);
    for (int i = 0; i < 50; ++i)
        r.AddFrame(silence.data(), 160);
    testing::internal::CaptureStderr();
    r.PrintStats("Codec Tx", 1);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, line.find("Codec Tx, n=50 Power:      0  NO ENERGY Range: ")) << line;

    // A sine, then at half the amplitude: 6 dB less, the second relative to the first.
    const struct {
        double peak;
    } sines[] = {{8000}, {4000}};
    double levels[2], diffs[2];
    for (int s = 0; s < 2; ++s) {
        const Frame f = sine_frame(sines[s].peak);
        for (int i = 0; i < 50; ++i)
            r.AddFrame(f.data(), 160);
        testing::internal::CaptureStderr();
        r.PrintStats("Rx", 1);
        line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, line.find("Rx, n=50 Power: ")) << line;
        EXPECT_NE(std::string::npos, line.find(" Range: ")) << line;
        EXPECT_NE(std::string::npos, line.find("Factor ")) << line;
        levels[s] = printed_level(line);
        const size_t diff = line.find(" Diff: ");
        ASSERT_NE(std::string::npos, diff) << line;
        diffs[s] = std::stod(line.substr(diff + 7));
    }
    EXPECT_NEAR(6.0, levels[0] - levels[1], 0.3);
    EXPECT_EQ(0.0, diffs[0]); // the first stream after "Codec Tx" is the reference
    EXPECT_NEAR(6.0, diffs[1], 0.3);
    // The table falls from 191 to 41.
    EXPECT_EQ(191, audio_level_table()[0]);
    EXPECT_EQ(41, audio_level_table()[255]);
}

TEST_F(AudioDiagnosticsTest, LevelMeasurementStepsTheVolume) {
    qdtest::FakeHardware hardware;
    hardware.CodecSelect(2);
    AudioDiagnostics* d = AudioDiagnostics::instance();
    uint32_t now = 1000;
    d->clock = [&now] { return now; };
    d->start_level_measurement();
    // The test tone on the process's analog path.
    EXPECT_EQ(TONE, AudioManager::instance()->GetSource(ANALOG).port);
    EXPECT_EQ(9, AudioManager::instance()->GetSource(ANALOG).line);
    ASSERT_EQ(1u, hardware.calls().size());
    EXPECT_EQ(std::make_pair(2, 0), hardware.calls()[0]);
    testing::internal::CaptureStderr();
    now += 4499;
    d->level_measurement_step(); // too early
    int steps = 0;
    while (d->measuring() && steps < 30) {
        now += 4500;
        d->level_measurement_step();
        ++steps;
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(22, steps);
    EXPECT_EQ(0u, printed.find("Codec Tx, n=")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Volume  20 Rx, n=")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Volume   0 Rx, n=")) << printed;
    ASSERT_EQ(22u, hardware.calls().size());
    EXPECT_EQ(std::make_pair(2, 20), hardware.calls()[1]);
    EXPECT_EQ(std::make_pair(2, 0), hardware.calls()[21]);
}

TEST_F(AudioDiagnosticsTest, ATestToneFromAFilePlaysOnceLouder) {
    {
        Frame quiet;
        for (int i = 0; i < 3; ++i) {
            const Frame f = sine_frame(1000);
            quiet.insert(quiet.end(), f.begin(), f.end());
        }
        WavWriter file("quiet.wav", WAV_ULAW, 8);
        file.Write(quiet.data(), uint32_t(quiet.size()));
        file.Close();
    }
    AudioManager* phone = AudioManager::instance();
    ASSERT_TRUE(phone->Connect(RTP0, 0, ANALOG, 0));
    AudioDiagnostics::instance()->play_test_tone("quiet.wav", 6);
    EXPECT_EQ(TONE, phone->GetSource(ANALOG).port);
    EXPECT_EQ(9, phone->GetSource(ANALOG).line);
    EXPECT_EQ(60, phone->GetPlayTime(ANALOG));
    // Four times the amplitude (a shift of two bits), within a u-law step.
    uint8_t frame[160];
    ToneGenerator::instance()->GetTone(9, 0, frame);
    int peak = 0;
    for (uint8_t b : frame)
        peak = std::max(peak, std::abs(int(QD::g711_to_linear(b, QD::G711_ULAW))));
    EXPECT_NEAR(4000, peak, 260);
    for (int i = 0; i < 3; ++i)
        phone->ProcessPorts();
    EXPECT_EQ(RTP0, phone->GetSource(ANALOG).port);
}

} // namespace
