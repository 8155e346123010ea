// The audio device thread on the emulated DSP: one port cycle per frame of channel
// 0, the double buffer of each channel, payload types, test blocks (tone and
// marker) in place of the microphone, what it recognises in the frames it plays,
// the capture log, and real audio from the microphone back to the earpiece.
// test-labels: unit
#include "drivers/audio_device.h"

#include "audio/recording_audio_manager.h"
#include "core/g711.h"
#include "drivers/audio_port_cycle.h"
#include "drivers/inca/inca_coder.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "inca/dsp_fixture.h"
#include "rtp/alog.h"
#include "support/audio_signal.h"
#include "support/rtp_sender.h"
#include "system/rt_sched.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;
using qd::dsp::DspSink;

// A port matrix that reads channel 0 (and, when asked, channel 1) and plays what
// channel 0 gave back into channel 0's decoder.
class EchoMatrix : public QD::AudioPortCycle {
public:
    explicit EchoMatrix(TAudio* a) : audio(a), previous_(QD::SetAudioPortCycle(this)) {}
    ~EchoMatrix() { QD::SetAudioPortCycle(previous_); }
    void ProcessPorts() override {
        uint8_t frame[160], header[12];
        const int n = audio->Read(frame, header, 0);
        {
            std::lock_guard<std::mutex> g(mutex);
            lengths.push_back(n);
            frames.emplace_back(frame, frame + (n > 0 ? n : 0));
        }
        if (read_channel1) {
            uint8_t other[160];
            audio->Read(other, nullptr, 1);
        }
        if (echo)
            audio->Write(frame, n, header, 0);
        if (hold_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        ++cycles;
    }
    bool CheckIdle() override { return idle; }

    TAudio* audio;
    std::atomic<int> cycles{0};
    std::atomic<bool> idle{true}, echo{false}, read_channel1{false};
    std::atomic<int> hold_ms{0};
    std::mutex mutex;
    std::vector<int> lengths;
    std::vector<Frame> frames;

private:
    QD::AudioPortCycle* previous_;
};

// Instruments whose results the test sets.
class ScriptedAnalyzer : public TestToneAnalyzerBase {
public:
    void SetTone(int32_t id) override { tone = id; }
    uint32_t Generate(uint8_t* buffer, int32_t n) override {
        std::memset(buffer, 0x55, size_t(n));
        return uint32_t(++generated * n);
    }
    void AddReceived(const uint8_t*, int32_t n) override { received += n; }
    int32_t Evaluate(int32_t threshold, bool report) override {
        last_threshold = threshold;
        last_report = report;
        return result;
    }
    int32_t tone = -1, generated = 0, received = 0, result = 0, last_threshold = 0;
    bool last_report = false;
};

class ScriptedMeter : public AudioLevelMeterBase {
public:
    bool IsActive() override { return active; }
    void AddSamples(const uint8_t*, int32_t n) override { added += n; }
    const int32_t* GetPowers() override { return powers; }
    int32_t FrequencyCount() override { return 2; }
    int32_t Threshold() override { return threshold; }
    int32_t Report() override { return bits; }
    bool active = false;
    int32_t added = 0, threshold = 0, bits = 0;
    int32_t powers[3] = {150, 50, 2000};
};

class AudioDeviceTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("audio", {true, 5, 2}, true);
        install_image();
        ASSERT_EQ(0, mgr()->Initialize());
        audio.reset(new TAudio(&null_log));
        matrix.reset(new EchoMatrix(audio.get()));
        // The first read of a channel starts its encoder: frames follow from the
        // next clock step on.
        ASSERT_FALSE(audio->ReadFromDsp(0));
        audio_tone_check().mode = 0;
        audio_tone_check().channel = 0;
    }
    void TearDown() override {
        audio->Stop();
        matrix.reset();
        audio.reset();
        mgr()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static TovIncaDspMgr* mgr() { return TovIncaDspMgr::instance(); }
    // The handset path with the microphone on and sent to channel 0's encoder.
    void handset_microphone(bool on) {
        mgr()->Connect(TovIncaDspMgr::HANDSET);
        mgr()->set_mic_on(on, TovIncaDspMgr::NONE);
        mgr()->ConnectInputToEncoder(0, false);
        mgr()->ConnectInputToEncoder(0, true);
    }
    // Steps one 20 ms frame and waits for the running thread's cycle of it.
    bool frame_cycle() {
        const int before = matrix->cycles.load();
        emu->step(2);
        return qdtest::wait_until([&] { return matrix->cycles.load() > before; });
    }

    ALogNull null_log;
    std::unique_ptr<TAudio> audio;
    std::unique_ptr<EchoMatrix> matrix;
};

TEST_F(AudioDeviceTest, OneCycleForEachFrameOfChannelZero) {
    audio->SetEncoderCodec(1, 0); // channel 1 stays silent
    audio->Start();
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(frame_cycle()) << i;
        EXPECT_EQ(i, matrix->cycles.load());
    }
    // Nothing from channel 0: the thread waits and runs no cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(5, matrix->cycles.load());
    EXPECT_FALSE(traced("Read Underrun"));
    // Channel 1's underrun shows only when its port is read.
    matrix->read_channel1 = true;
    ASSERT_TRUE(frame_cycle());
    ASSERT_TRUE(frame_cycle());
    audio->Stop();
    EXPECT_EQ(2, traced_count("Audio: Read Underrun, channel=1"));
    EXPECT_EQ(0, traced_count("Audio: Read Underrun, channel=0"));
    for (int n : matrix->lengths)
        EXPECT_EQ(160, n);
    EXPECT_TRUE(traced("AUDIO started"));
    EXPECT_TRUE(traced("AUDIO priority = " + std::to_string(rt_priority(46))));
    EXPECT_TRUE(traced("AUDIO Logging: disabled"));
    EXPECT_FALSE(traced("Multiple READ"));
}

TEST_F(AudioDeviceTest, TheDoubleBufferKeepsTheNewestFrame) {
    handset_microphone(true);
    emu->set_mic_tones({{1003, -10}}); // frames that differ from each other
    audio->SetEncoderCodec(1, 0);
    emu->step(4); // two frames in one pass: the first is dropped
    audio->Pass();
    EXPECT_EQ(1, traced_count("Multiple READ 2"));
    EXPECT_FALSE(traced("Rx Overflow"));
    ASSERT_EQ(1, matrix->cycles.load());
    emu->step(4); // again: the second overrun in a row is reported
    audio->Pass();
    EXPECT_EQ(2, traced_count("Multiple READ 2"));
    EXPECT_EQ(1, traced_count("Audio: Rx Overflow, channel=0, size=160"));

    // After an overrun the newest frame is handed out and stays pending.
    emu->step(4);
    ASSERT_TRUE(audio->ReadFromDsp(5));
    ASSERT_TRUE(audio->ReadFromDsp(0));
    uint8_t a[160], b[160], c[160];
    ASSERT_EQ(160, audio->Read(a, nullptr, 0));
    ASSERT_EQ(160, audio->Read(b, nullptr, 0));
    EXPECT_EQ(0, std::memcmp(a, b, 160));
    EXPECT_EQ(0, audio->Read(c, nullptr, 0));
    EXPECT_EQ(1, traced_count("Audio: Read Underrun, channel=0"));

    // A slow cycle is reported.
    matrix->hold_ms = 16;
    emu->step(2);
    audio->Pass();
    EXPECT_TRUE(traced("Long SYNC "));
}

TEST_F(AudioDeviceTest, PayloadTypesAndCodecs) {
    const struct {
        int32_t payload, codec;
    } pairs[] = {{8, 2}, {0, 3}, {18, 4}};
    for (const auto& p : pairs) {
        EXPECT_EQ(p.codec, TAudio::PayloadToCodec(p.payload));
        EXPECT_EQ(p.payload, TAudio::CodecToPayload(p.codec));
    }
    EXPECT_EQ(3, TAudio::PayloadToCodec(-1));
    for (int32_t other : {1, 9, 96, 127})
        EXPECT_EQ(-1, TAudio::PayloadToCodec(other)) << other;
    for (int32_t other : {-1, 0, 1, 5})
        EXPECT_EQ(-1, TAudio::CodecToPayload(other)) << other;

    // Read makes the header of the encoder's payload type.
    uint8_t frame[160], header[12];
    for (int32_t codec : {3, 2}) {
        audio->SetEncoderCodec(0, codec);
        std::memset(header, 0xAA, sizeof header);
        audio->Read(frame, header, 0);
        EXPECT_EQ(uint8_t(TAudio::CodecToPayload(codec)), header[1]) << codec;
        header[1] = 0;
        EXPECT_EQ(Frame(12, 0), Frame(header, header + 12)) << codec;
    }
}

TEST_F(AudioDeviceTest, WriteChecksThePayloadType) {
    const Frame silence(160, 0xFF);
    uint8_t header[12] = {};
    header[1] = 8; // A-law on a u-law decoder
    auto taken = [&] {
        const qd::dsp::VoiceCounters c = emu->counters(0);
        return c.written + c.dropped_off + c.refused;
    };
    const size_t before = taken();
    EXPECT_FALSE(audio->Write(silence.data(), 160, header, 0));
    EXPECT_TRUE(traced("TAudio::Write: payload mismatch: ch=0, current=8 expected=0"));
    EXPECT_EQ(before, taken());
    header[1] = 0;
    EXPECT_TRUE(audio->Write(silence.data(), 160, header, 0));
    EXPECT_EQ(before + 1, taken());
    // An empty frame is passed on without a check.
    header[1] = 8;
    EXPECT_TRUE(audio->Write(silence.data(), 0, header, 1));
    EXPECT_EQ(1, traced_count("payload mismatch"));
    // Frames of a wrong length are refused by the coder (and not looked at).
    audiotest::UtLines ut;
    for (int length : {1, 159, 161, -1})
        EXPECT_TRUE(audio->Write(silence.data(), length, nullptr, 0)) << length;
    EXPECT_TRUE(traced("WriteAudioPacket: wrong packet size=161"));
}

TEST_F(AudioDeviceTest, TestBlocksTakeTheMicrophonesPlace) {
    ScriptedAnalyzer analyzer;
    audio->SetTestInstruments(&analyzer, nullptr);
    audiotest::UtLines ut;
    handset_microphone(true);
    uint8_t frame[160];

    // Two tone blocks, then the marker block.
    audio->SendMarkerBlock(7, 3);
    ASSERT_EQ(160, audio->Read(frame, nullptr, 0));
    EXPECT_EQ(Frame(160, 0x55), Frame(frame, frame + 160));
    ASSERT_EQ(160, audio->Read(frame, nullptr, 0));
    ASSERT_EQ(160, audio->Read(frame, nullptr, 0));
    EXPECT_EQ((Frame{0, 0, 0, 7}), Frame(frame, frame + 4));
    EXPECT_EQ(0, std::memcmp(frame + 4, TAudio::marker_pattern() + 4, 156));
    EXPECT_EQ(0, std::memcmp("This is a test", TAudio::marker_pattern(), 15));
    EXPECT_EQ(0, std::memcmp("his is a test", TAudio::marker_pattern() + 16, 14));
    EXPECT_EQ(0, audio->Read(frame, nullptr, 0)); // real frames again: none yet

    // A count of 0 sends nothing; a negative one neither.
    audio->SendMarkerBlock(9, 0);
    EXPECT_EQ(0, audio->Read(frame, nullptr, 0));
    audio->SendTestTone(3, -100);
    EXPECT_EQ(0, audio->Read(frame, nullptr, 0));

    // An A-law encoder sends the block A-law.
    audio->SetEncoderCodec(0, 2);
    audio->SendTestTone(3, 1);
    ASSERT_EQ(160, audio->Read(frame, nullptr, 0));
    uint8_t alaw[160];
    const Frame tone(160, 0x55);
    QD::ulaw_to_alaw_buffer(alaw, tone.data(), 160);
    EXPECT_EQ(0, std::memcmp(alaw, frame, 160));
    audio->SetEncoderCodec(0, 3);

    // Microphone off: the blocks are used up, real frames go out instead.
    handset_microphone(false);
    audio->SendMarkerBlock(7, 2);
    emu->step(2);
    ASSERT_TRUE(audio->ReadFromDsp(5));
    EXPECT_EQ(160, audio->Read(frame, nullptr, 0));
    EXPECT_NE(Frame(160, 0x55), Frame(frame, frame + 160));
    EXPECT_EQ(0, audio->Read(frame, nullptr, 0));
    handset_microphone(true);
    EXPECT_EQ(0, audio->Read(frame, nullptr, 0)); // both used up

    // A tone of five blocks, reported with its count and its end.
    ut.take(76);
    audio->SendTestTone(3, 5);
    EXPECT_EQ(3, analyzer.tone);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(160, audio->Read(frame, nullptr, 0)) << i;
    EXPECT_EQ(0, audio->Read(frame, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{"3(5)", "0"}), ut.take(76));
}

TEST_F(AudioDeviceTest, FramesPlayedAreLookedAt) {
    ScriptedAnalyzer analyzer;
    ScriptedMeter meter;
    audio->SetTestInstruments(&analyzer, &meter);
    audiotest::UtLines ut;
    ASSERT_TRUE(mgr()->IsConnected(3)); // channel 1's decoder reaches the summation

    // A marker block.
    uint8_t marker[160];
    std::memcpy(marker, TAudio::marker_pattern(), 160);
    marker[0] = marker[1] = marker[2] = 0;
    marker[3] = 7;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(audio->Write(marker, 160, nullptr, 1));
    // Test tones: a change of the result is reported.
    audio_tone_check().mode = 1;
    audio_tone_check().threshold = 1040;
    const Frame quiet(160, 0xFF);
    const uint8_t* silence = quiet.data();
    analyzer.result = 3;
    EXPECT_TRUE(audio->Write(silence, 160, nullptr, 1));
    EXPECT_TRUE(audio->Write(silence, 160, nullptr, 1));
    analyzer.result = 0;
    audio_tone_check().mode = 2;
    EXPECT_TRUE(audio->Write(silence, 160, nullptr, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Received mark block ID = 7\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Received test tone: 3\nReceived test tone: 0\n")) << out;
    EXPECT_EQ((std::vector<std::string>{"Id(7)"}), ut.take(36));
    EXPECT_EQ(1040, analyzer.last_threshold);
    EXPECT_TRUE(analyzer.last_report);
    EXPECT_EQ(480, analyzer.received);
    EXPECT_EQ((std::vector<std::string>{"3", "0"}), ut.take(68));

    // The level meter: its powers as a list, or its bits when they change.
    audio_tone_check().mode = 0;
    meter.active = true;
    EXPECT_TRUE(audio->Write(silence, 160, nullptr, 1));
    EXPECT_EQ((std::vector<std::string>{"150 50 2000 "}), ut.take(80));
    meter.threshold = 100;
    meter.bits = 2;
    EXPECT_TRUE(audio->Write(silence, 160, nullptr, 1));
    EXPECT_TRUE(audio->Write(silence, 160, nullptr, 1));
    EXPECT_EQ((std::vector<std::string>{"2"}), ut.take(80));
    EXPECT_EQ(480, meter.added);

    // Not while the link is down, nor for a decoder that is not summed.
    ut.connected = false;
    EXPECT_TRUE(audio->Write(marker, 160, nullptr, 1));
    ut.connected = true;
    mgr()->ConnectDecoderToSum(1, false);
    EXPECT_TRUE(audio->Write(marker, 160, nullptr, 1));
    EXPECT_TRUE(ut.take(36).empty());
}

TEST_F(AudioDeviceTest, TheCaptureLogTakesTheTestChannelWhileTheMatrixIsBusy) {
    ALogImpl capture(0);
    TAudio captured(&capture);
    matrix.reset();
    EchoMatrix busy(&captured);
    busy.echo = true;
    handset_microphone(true);
    for (int i = 0; i < 8 && captured.ReadFromDsp(0); ++i) {
    } // frames of the start
    // Idle matrix: nothing is captured.
    emu->step(2);
    captured.Pass();
    EXPECT_EQ(0, capture.StreamSize(ALogImpl::TX));
    EXPECT_EQ(0, capture.StreamSize(ALogImpl::RX));
    // Busy, on the test channel: both streams (each run after its marker).
    busy.idle = false;
    emu->step(2);
    captured.Pass();
    EXPECT_EQ(160 + ALogImpl::kMarkerBytes, capture.StreamSize(ALogImpl::TX));
    EXPECT_EQ(160 + ALogImpl::kMarkerBytes, capture.StreamSize(ALogImpl::RX));
    // Test channel 1: its frames, not those played on channel 0.
    audio_tone_check().channel = 1;
    emu->step(2);
    captured.Pass();
    EXPECT_EQ(2 * 160 + ALogImpl::kMarkerBytes, capture.StreamSize(ALogImpl::TX));
    EXPECT_EQ(160 + ALogImpl::kMarkerBytes, capture.StreamSize(ALogImpl::RX));

    // A client that connects and says nothing does not hold the cycles up.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(capture.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    captured.Start();
    for (int i = 1; i <= 3; ++i) {
        const int before = busy.cycles.load();
        emu->step(2);
        EXPECT_TRUE(qdtest::wait_until([&] { return busy.cycles.load() > before; })) << i;
    }
    captured.Stop();
    ::close(fd);
}

TEST_F(AudioDeviceTest, ADeviceErrorCostsOnePassOnly) {
    mgr()->GetCoder(0)->CloseVoiceDevice();
    emu->fail_next(qd::dsp::DspRequest::VoiceOpen, ENODEV);
    emu->step(2);
    audio->Pass(); // the read fails: no frame, no cycle
    EXPECT_EQ(1, traced_count("open(/dev/oakvoice0) failed"));
    EXPECT_EQ(0, matrix->cycles.load());
    audio->Pass(); // the frame waiting since then
    EXPECT_EQ(1, matrix->cycles.load());
    emu->step(2);
    audio->Pass();
    EXPECT_EQ(2, matrix->cycles.load());
}

TEST_F(AudioDeviceTest, TheMicrophoneIsHeardInTheEarpiece) {
    handset_microphone(true);
    mgr()->SetVolume(20);
    emu->set_mic_tones({{1004, -10}});
    audio->SetEncoderCodec(1, 0);
    matrix->echo = true;
    audio->Start();
    emu->clear_outputs();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(frame_cycle()) << i;
    audio->Stop();
    const std::vector<int16_t> heard = emu->sink_output(DspSink::Earpiece, 8000);
    ASSERT_EQ(8000u, heard.size());
    // After the first 100 ms every 20 ms frame carries the tone.
    for (size_t at = 800; at + 160 <= heard.size(); at += 160) {
        const std::vector<int16_t> frame(heard.begin() + long(at), heard.begin() + long(at + 160));
        EXPECT_GT(qdtest::level_dbm0(frame, 1004), -30.0) << "at sample " << at;
    }
}

} // namespace
