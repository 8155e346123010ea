// Voice end to end through the phone's own parts: the emulated DSP on its real-time
// frame clock, the audio device thread, the audio manager and the RTP manager's
// line 1 aimed at a UDP socket of the test on 127.0.0.1. The handset microphone's
// 1004 Hz leaves as the line's payload (u-law, then A-law and G.729 after payload
// changes, decoded here with libspandsp and bcg729), and the far end's 440 Hz
// reaches the earpiece.
// test-labels: unit slow
#include "drivers/inca/dsp_fixture.h"

#include "audio/tov_audio_manager.h"
#include "drivers/audio_device.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "support/audio_signal.h"
#include "support/rtp_manager_peer.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"
#include "support/shell_terminal.h"
#include "support/tone_measure.h"

extern "C" {
#include <bcg729/decoder.h>
}

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qdtest::MediaPeer;

constexpr double kMicTone = 1004.0;
constexpr double kFarTone = 440.0;
constexpr double kToneLevel = -10.0; // dBm0

// What the far end heard of one payload type: the payloads in arrival order.
struct Heard {
    std::vector<std::vector<uint8_t>> payloads;
    int other_types = 0; // packets of another payload type meanwhile
};

class VoiceRtpDspTest : public dsptest::DspTest {
protected:
    VoiceRtpDspTest() { emulator_clock = qd::dsp::DspEmulator::Clock::RealTime; }

    void SetUp() override {
        dsptest::DspTest::SetUp();
        for (const char* group : {"am", "KoRTP", "rtp"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        install_image();
        if (open_dsp_at_start) {
            ASSERT_EQ(0, dsp()->Initialize());
        }
        rtp.reset(new qdtest::StartedRtpManager);
        ASSERT_NE(0, rtp->base());
        ASSERT_EQ(0, manager()->CreateSession(&line1));
        ASSERT_EQ(1, manager()->CreateSession(&line2));
        audio.reset(new TovAudioManager);
        ASSERT_EQ(0, audio->Initialize());
        ASSERT_TRUE(far.ok());
    }
    void TearDown() override {
        stop_sending();
        if (audio)
            audio->Shutdown();
        audio.reset();
        rtp.reset();
        dsp()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static TovIncaDspMgr* dsp() { return TovIncaDspMgr::instance(); }
    static QD::RTPManager* manager() { return QD::RTPManager::instance(); }

    void settle() {
        for (int i = 0; i < 5000 && audio->SwitchPending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(audio->SwitchPending());
    }

    // A call on line 1 to the far end with the handset: the microphone into the
    // line, the line into the earpiece.
    void start_call(int payload) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(far.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        manager()->SetDestination(0, to, payload, 1, 0x00C0FFEE, 0, 0, nullptr, nullptr, 101, false);
        emu->set_mic_tones({{kMicTone, kToneLevel}});
        audio->AnalogCodecSelect(TovIncaDspMgr::HANDSET);
        {
            AudioManager::Lock lock(audio.get());
            audio->Connect(ANALOG, 0, RTP0, 0);
            audio->Connect(RTP0, 0, ANALOG, 0);
        }
        settle();
    }

    // The far end sends 440 Hz every 20 ms in the payload type (0 or 8) until
    // stopped.
    void start_sending(int payload) {
        stop_sending();
        sending = true;
        sender = std::thread([this, payload] {
            const uint16_t to = manager()->GetLocalPort(0, false);
            auto due = std::chrono::steady_clock::now();
            size_t phase = 0;
            for (uint16_t seq = 1; sending && seq < 3000; ++seq) {
                std::vector<uint8_t> packet = MediaPeer::packet(payload, seq, 160);
                for (size_t i = 12; i < packet.size(); ++i) {
                    const double x = qdtest::kZeroDbm0Peak * std::pow(10.0, kToneLevel / 20.0) *
                                     std::sin(2.0 * M_PI * kFarTone * double(phase++) / 8000.0);
                    const int16_t s = int16_t(std::lround(x));
                    packet[i] = payload == 8 ? linear_to_alaw(s) : linear_to_ulaw(s);
                }
                far.send_to(to, packet);
                due += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(due);
            }
        });
    }
    void stop_sending() {
        sending = false;
        if (sender.joinable())
            sender.join();
    }

    // Reads what the phone sends until `frames` payloads of the type came (at most
    // 10 s and 1000 packets).
    Heard listen(int payload, size_t frames) {
        Heard heard;
        MediaPeer::Datagram d;
        for (int n = 0; n < 1000 && heard.payloads.size() < frames && far.receive(&d, 10000); ++n) {
            if (d.bytes.size() < 12 || (d.bytes[0] & 0xC0) != 0x80)
                continue;
            if ((d.bytes[1] & 0x7F) != payload) {
                ++heard.other_types;
                continue;
            }
            heard.payloads.emplace_back(d.bytes.begin() + 12, d.bytes.end());
        }
        return heard;
    }

    // The samples of the payloads from `skip` on, decoded by an independent coder.
    static std::vector<int16_t> decode(const Heard& heard, int payload, size_t skip) {
        std::vector<int16_t> samples;
        bcg729DecoderChannelContextStruct* g729 = payload == 18 ? initBcg729DecoderChannel() : nullptr;
        for (size_t i = 0; i < heard.payloads.size(); ++i) {
            const std::vector<uint8_t>& p = heard.payloads[i];
            std::vector<int16_t> pcm;
            if (payload == 18) {
                for (size_t at = 0; at + 10 <= p.size(); at += 10) {
                    int16_t frame[80];
                    bcg729Decoder(g729, p.data() + at, 10, 0, 0, 0, frame);
                    pcm.insert(pcm.end(), frame, frame + 80);
                }
            } else {
                pcm = qdtest::spandsp_decode(p, payload == 8 ? 1 : 0);
            }
            if (i >= skip)
                samples.insert(samples.end(), pcm.begin(), pcm.end());
        }
        if (g729)
            closeBcg729DecoderChannel(g729);
        return samples;
    }

    // The tone stands out of the others (but `beside`) by at least margin dB, at
    // min_level dBm0 or more.
    static void expect_tone(const std::vector<int16_t>& samples, double tone, double margin, double min_level,
                            double beside = 0.0) {
        ASSERT_GE(samples.size(), 4000u);
        // The level of the median 200 ms block: a frame the loaded machine let
        // slip (silence in its place) does not count.
        std::vector<double> levels;
        for (size_t at = 0; at + 1600 <= samples.size(); at += 1600)
            levels.push_back(qdtest::level_dbm0(std::vector<int16_t>(samples.begin() + long(at),
                                                                      samples.begin() + long(at + 1600)),
                                                 tone));
        std::sort(levels.begin(), levels.end());
        EXPECT_GT(levels[levels.size() / 2], min_level) << tone << " Hz";
        for (double other : {300.0, 440.0, 700.0, 1004.0, 1500.0, 2500.0}) {
            if (std::fabs(other - tone) > 50.0 && other != beside) {
                EXPECT_GT(qdtest::power_ratio_db(samples, tone, other), margin) << tone << " Hz over " << other;
            }
        }
    }
    // What the phone sent: the microphone's tone at its level (within the coder's
    // loss).
    static void expect_mic_tone(const std::vector<int16_t>& samples, double margin) {
        expect_tone(samples, kMicTone, margin, kToneLevel - 3.0);
    }

    // The far end's tone at the earpiece over the last half second of 700 ms of
    // output, at the handset's volume step; the microphone's sidetone is heard
    // beside it. The output is waited for (at most 10 s) rather than the time: a
    // frame clock starved on a loaded machine skips the steps it missed.
    void expect_far_tone_at_earpiece() {
        emu->clear_outputs();
        const size_t wanted = 5600;
        ASSERT_TRUE(qdtest::wait_until(
            [&] { return emu->sink_output(qd::dsp::DspSink::Earpiece, wanted).size() >= wanted; }, 10000))
            << emu->sink_output(qd::dsp::DspSink::Earpiece, wanted).size() << " samples";
        expect_tone(emu->sink_output(qd::dsp::DspSink::Earpiece, 4000), kFarTone, 20.0, -40.0, kMicTone);
    }

    // The DSP opens before the audio manager starts; a fixture clears it before SetUp.
    bool open_dsp_at_start = true;
    MediaPeer far;
    qdtest::RecordingRtpListener line1{QD::RTPSessionListener::Kind::kLineSession};
    qdtest::RecordingRtpListener line2{QD::RTPSessionListener::Kind::kLineSession};
    std::unique_ptr<qdtest::StartedRtpManager> rtp;
    std::unique_ptr<TovAudioManager> audio;
    std::thread sender;
    std::atomic<bool> sending{false};
};

TEST_F(VoiceRtpDspTest, TheHandsetTalksThroughLineOneInEachPayloadType) {
    start_call(0);
    EXPECT_EQ(3, TAudio::instance()->GetEncoderCodec(0));
    EXPECT_EQ(3, TAudio::instance()->GetDecoderCodec(0));
    start_sending(0);
    const Heard ulaw = listen(0, 60);
    ASSERT_EQ(60u, ulaw.payloads.size());
    EXPECT_EQ(160u, ulaw.payloads.back().size());
    expect_mic_tone(decode(ulaw, 0, 10), 20.0);
    expect_far_tone_at_earpiece();

    // Rows: the line's new payload type, the coder codec it brings, the frame size
    // and the tone's margin. The far end sends G.711 only.
    const struct {
        int payload;
        int32_t codec;
        size_t frame_bytes;
        double margin;
    } changes[] = {{8, TovAudioManager::CODEC_ALAW, 160, 20.0}, {18, TovAudioManager::CODEC_G729, 20, 15.0}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.payload);
        if (c.payload != 18)
            start_sending(c.payload);
        else
            stop_sending();
        manager()->SetPayload(0, c.payload, c.payload);
        settle();
        EXPECT_EQ(c.codec, TAudio::instance()->GetEncoderCodec(0));
        EXPECT_EQ(c.codec, TAudio::instance()->GetDecoderCodec(0));
        far.drain();
        const Heard heard = listen(c.payload, 60);
        ASSERT_EQ(60u, heard.payloads.size());
        EXPECT_EQ(c.frame_bytes, heard.payloads.back().size());
        expect_mic_tone(decode(heard, c.payload, 10), c.margin);
        if (c.payload != 18)
            expect_far_tone_at_earpiece();
    }
    EXPECT_TRUE(traced("notify_payload_change: <RTP0> -> <ANALOG> old_codec=3 new_codec=2"));
    EXPECT_TRUE(traced("notify_payload_change: <ANALOG> -> <RTP0> old_codec=2 new_codec=4"));
}

// The audio manager starts while the DSP is closed; the DSP opens later with
// "dsp_reinit". From then on the voice flows both ways as after a normal start.
class VoiceAfterLateDspTest : public VoiceRtpDspTest {
protected:
    VoiceAfterLateDspTest() { open_dsp_at_start = false; }
};

TEST_F(VoiceAfterLateDspTest, TheAudioThreadStartsWhenTheDspOpens) {
    ASSERT_FALSE(dsp()->GetCmd()->IsOpen());
    EXPECT_TRUE(traced("voice clock: the DSP is not open, the audio thread starts when it opens"));
    {
        qdtest::TerminalOutput terminal;
        qdtest::run_shell_command({"dsp_reinit"});
        EXPECT_EQ("done: 0\n", terminal.take());
    }
    ASSERT_TRUE(dsp()->GetCmd()->IsOpen());
    EXPECT_TRUE(traced("voice clock: the DSP opened, the audio thread starts"));
    start_call(0);
    start_sending(0);
    const Heard ulaw = listen(0, 60);
    ASSERT_EQ(60u, ulaw.payloads.size()) << "the encoder's frames leave as RTP";
    expect_mic_tone(decode(ulaw, 0, 10), 20.0);
    expect_far_tone_at_earpiece();

    // A second opening starts nothing more; the voice goes on.
    {
        qdtest::TerminalOutput terminal;
        qdtest::run_shell_command({"dsp_reinit"});
        EXPECT_EQ("done: 0\n", terminal.take());
    }
    far.drain();
    start_call(0);
    const Heard again = listen(0, 60);
    ASSERT_EQ(60u, again.payloads.size());
}

} // namespace
