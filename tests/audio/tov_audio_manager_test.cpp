// The phone's audio manager turning matrix changes into DSP work: the codec
// tables, the codec of each connection and payload changes, the switch thread's
// coder codecs, microphone, analog path, operation mode and channel routing, the
// delayed ringer selection and volume restore, the port callbacks, the listing
// and the start and stop. The coder channels, DSP routing and RTP lines are a
// recording stand-in; the delayed actions run on a clock the test drives.
// test-labels: unit
#include "audio/tov_audio_manager.h"

#include "audio/audio_switch_devices.h"
#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "support/fake_hardware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records every call in order ("enc 0 3", "sum 1 0", ...); channel frames are
// 160 bytes of 0x10 + channel; each line sends the payload type set for it.
class FakeDevices : public AudioSwitchDevices {
public:
    FakeDevices() : previous_(AudioSwitchDevices::install(this)) {}
    ~FakeDevices() override { AudioSwitchDevices::install(previous_); }

    void StartVoiceClock() override { record("start"); }
    void StopVoiceClock() override { record("stop"); }
    int ChannelRead(int channel, uint8_t* buffer, uint8_t* header) override {
        std::memset(buffer, 0x10 + channel, 160);
        if (header)
            header[1] = 0;
        return 160;
    }
    bool ChannelWrite(int channel, const uint8_t*, int length, const uint8_t*) override {
        record("write " + std::to_string(channel) + " " + std::to_string(length));
        return true;
    }
    int32_t SetEncoderCodec(int channel, int32_t codec) override {
        record("enc " + std::to_string(channel) + " " + std::to_string(codec));
        std::lock_guard<std::mutex> g(mutex_);
        encoder_[channel & 1] = codec;
        return 0;
    }
    int32_t SetDecoderCodec(int channel, int32_t codec) override {
        record("dec " + std::to_string(channel) + " " + std::to_string(codec));
        std::lock_guard<std::mutex> g(mutex_);
        decoder_[channel & 1] = codec;
        return 0;
    }
    int32_t GetEncoderCodec(int channel) override {
        std::lock_guard<std::mutex> g(mutex_);
        return encoder_[channel & 1];
    }
    int32_t GetDecoderCodec(int channel) override {
        std::lock_guard<std::mutex> g(mutex_);
        return decoder_[channel & 1];
    }
    void ConnectInputToEncoder(int channel, bool on) override { routing("in", channel, on); }
    void ConnectDecoderToSum(int channel, bool on) override { routing("sum", channel, on); }
    void ConnectDecoderToPeerEncoder(int channel, bool on) override { routing("peer", channel, on); }
    int RtpRead(int32_t line, uint8_t*, int, uint8_t*) override {
        record("rtp_read " + std::to_string(line));
        return 0;
    }
    int RtpWrite(int32_t line, const uint8_t*, int length, const uint8_t*) override {
        record("rtp_write " + std::to_string(line) + " " + std::to_string(length));
        return length;
    }
    int32_t RtpSendPayload(int32_t line) override {
        std::lock_guard<std::mutex> g(mutex_);
        return line >= 0 && line < 3 ? payload_[line] : -1;
    }

    void set_payload(int32_t line, int32_t payload) {
        std::lock_guard<std::mutex> g(mutex_);
        payload_[line] = payload;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    // The calls of one kind ("enc", "dec", "write", ...), prefix included.
    std::vector<std::string> calls(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& c : calls())
            if (c.compare(0, kind.size() + 1, kind + " ") == 0)
                out.push_back(c);
        return out;
    }
    // The six routing calls of the last rewiring, in order, as "sum0=1 sum1=0 ...".
    std::string last_routing() {
        std::lock_guard<std::mutex> g(mutex_);
        return last_routing_;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
        last_routing_.clear();
        pending_routing_.clear();
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(call);
    }
    void routing(const char* kind, int channel, bool on) {
        record(std::string(kind) + " " + std::to_string(channel) + " " + (on ? "1" : "0"));
        std::lock_guard<std::mutex> g(mutex_);
        if (!pending_routing_.empty())
            pending_routing_ += ' ';
        pending_routing_ += kind + std::to_string(channel) + "=" + (on ? "1" : "0");
        if (++routing_calls_ % 6 == 0) {
            last_routing_ = pending_routing_;
            pending_routing_.clear();
        }
    }

    AudioSwitchDevices* previous_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string last_routing_, pending_routing_;
    int routing_calls_ = 0;
    int32_t payload_[3] = {0, 0, 0};
    int32_t encoder_[2] = {3, 3};
    int32_t decoder_[2] = {3, 3};
};

class TestManager : public TovAudioManager {
public:
    using AudioManager::port;
    void set_pending(int32_t src, int32_t dst, int32_t codec) {
        Lock lock(this);
        pending_codecs_[IDX(src, dst)] = int8_t(codec);
    }
};

std::string routing_of(bool sum0, bool sum1, bool in1, bool peer0, bool peer1, bool in0) {
    auto f = [](bool b) { return b ? "1" : "0"; };
    return std::string("sum0=") + f(sum0) + " sum1=" + f(sum1) + " in1=" + f(in1) + " peer0=" + f(peer0) +
           " peer1=" + f(peer1) + " in0=" + f(in0);
}

class TovAudioManagerTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 5, 35}, true);
        audio.reset(new TestManager);
    }
    void TearDown() override {
        retire();
        configtest::ConfigTest::TearDown();
    }
    // Stops the manager's threads, then deletes it: its switch thread calls the
    // manager's virtual functions until it ends, which it must before the
    // subclass goes.
    void retire() {
        if (audio)
            audio->Shutdown();
        audio.reset();
    }
    // A fresh manager in place of the last one.
    void renew() {
        retire();
        audio.reset(new TestManager);
    }
    void start() {
        ASSERT_EQ(0, audio->Initialize());
        devices.clear();
    }
    // Waits (bounded) until the switch asked for has run.
    void settle() {
        for (int i = 0; i < 5000 && audio->SwitchPending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(audio->SwitchPending()) << "the switch thread did not run";
    }
    // Lets the delayed actions fall due and waits until done() holds, at most
    // `tries` ms (a short look where nothing is to happen).
    template <class P>
    bool after_delay(P done, int tries = 5000) {
        clock->advance_ms(TovAudioManager::DELAYED_ACTION_MS);
        for (int i = 0; i < tries; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    int8_t pending(int32_t s, int32_t d) { return audio->PendingCodecs()[size_t(TovAudioManager::IDX(s, d))]; }
    int8_t active(int32_t s, int32_t d) { return audio->ActiveCodecs()[size_t(TovAudioManager::IDX(s, d))]; }

    qdtest::ScopedManualClock clock;
    qdtest::FakeHardware hardware;
    FakeDevices devices;
    std::unique_ptr<TestManager> audio;
};

TEST_F(TovAudioManagerTest, StartFillsTheTablesAndTouchesNoDspUntilAChange) {
    ASSERT_EQ(0, audio->Initialize());
    EXPECT_TRUE(traced("initialize: start"));
    EXPECT_TRUE(traced("initialize: done"));
    EXPECT_EQ(std::vector<std::string>{"start"}, devices.calls());
    for (int32_t s = 0; s < AP_TOTAL; ++s)
        for (int32_t d = 0; d < AP_TOTAL; ++d) {
            EXPECT_EQ(s == IDLE ? 3 : 0, pending(s, d)) << s << "," << d;
            EXPECT_EQ(s == IDLE ? 3 : 0, active(s, d)) << s << "," << d;
        }
    devices.clear();
    std::string expected = "No connections\n   A  M  M0 M1 MA MT R0 R1 RP T  D  PD I  ";
    const char* labels[] = {"A  ", "M  ", "M0 ", "M1 ", "MA ", "MT ", "R0 ", "R1 ", "RP ", "T  ", "D  ", "PD ", "I  "};
    for (int r = 0; r < AP_TOTAL; ++r) {
        expected += std::string("\n") + labels[r];
        for (int c = 0; c < AP_TOTAL; ++c)
            expected += r == IDLE ? "3  " : "0  ";
    }
    expected += "\ndecoder codec: 3 3\nencoder codec: 3 3";
    EXPECT_EQ(expected, std::string(audio->PrintConnections().c_str()));

    // A locked operation that changes nothing wakes the switch, which does nothing.
    { AudioManager::Lock lock(audio.get()); }
    EXPECT_TRUE(traced("need_switch: 0"));
    EXPECT_TRUE(audio->Connect(IDLE, 0, ANALOG, 0));
    settle();
    EXPECT_TRUE(devices.calls().empty());
    EXPECT_FALSE(traced("do_switch"));
}

TEST_F(TovAudioManagerTest, AStopWithoutStartReturnsAtOnce) {
    audio->Shutdown();
    EXPECT_TRUE(traced("shutdown: start"));
    EXPECT_TRUE(traced("shutdown: done"));
    EXPECT_FALSE(traced("switch_thread:"));
    EXPECT_TRUE(devices.calls().empty());
}

// Each case runs its connections under one lock (one switch) on a fresh manager,
// then optionally goes back to idle; what the switch then asks of the DSP.
TEST_F(TovAudioManagerTest, RewiringFollowsThePendingConnections) {
    struct Case {
        const char* name;
        std::vector<std::array<int32_t, 4>> connects; // src port, src line, dst port, dst line
        bool back_to_idle;
        bool conference;
        std::string routing;
        bool mic;
    };
    const Case cases[] = {
        {"analog with line 0", {{ANALOG, 0, RTP0, 0}, {RTP0, 0, ANALOG, 0}}, false, false,
         routing_of(true, false, false, false, false, true), true},
        {"all idle again", {{ANALOG, 0, RTP0, 0}, {RTP0, 0, ANALOG, 0}}, true, false,
         routing_of(false, false, false, false, false, false), false},
        {"analog mixer", {{MIXER0, 2, ANALOG, 0}, {ANALOG, 0, MIXER0, 2}}, false, true,
         routing_of(true, true, true, false, false, true), true},
        {"two lines mixed",
         {{RTP0, 0, MIXER0, 0}, {MIXER0, 0, RTP0, 0}, {RTP0, 1, MIXER0, 1}, {MIXER0, 1, RTP0, 1}},
         false, true, routing_of(false, false, false, true, true, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        start();
        {
            AudioManager::Lock lock(audio.get());
            for (const auto& k : c.connects)
                ASSERT_TRUE(audio->Connect(k[0], k[1], k[2], k[3]));
        }
        settle();
        if (c.back_to_idle) {
            {
                AudioManager::Lock lock(audio.get());
                for (const auto& k : c.connects)
                    audio->DiscDst(k[2], k[3]);
            }
            settle();
        }
        EXPECT_EQ(c.routing, devices.last_routing());
        EXPECT_EQ(c.conference, audio->is_conference());
        EXPECT_EQ(c.mic, hardware.mic_on.load());
        EXPECT_EQ(audio->PendingCodecs(), audio->ActiveCodecs());
        EXPECT_TRUE(traced(c.conference ? "do_conf_switch:\n<" : "do_norm_switch:\n<"));
    }
}

TEST_F(TovAudioManagerTest, ASwitchLogsItsChangesAndSetsTheChannelsCodecs) {
    start();
    {
        AudioManager::Lock lock(audio.get());
        audio->Connect(ANALOG, 0, RTP0, 0);
        audio->Connect(RTP0, 0, ANALOG, 0);
    }
    settle();
    EXPECT_TRUE(traced("do_norm_switch:\n<ANALOG> 3-> <RTP0>\n<RTP0> 3-> <ANALOG>\n<IDLE> 0-> <ANALOG>\n"
                       "<IDLE> 0-> <RTP0>\n"));
    EXPECT_EQ(std::vector<std::string>{"enc 0 3"}, devices.calls("enc"));
    EXPECT_EQ(std::vector<std::string>{"dec 0 3"}, devices.calls("dec"));
    // In conference the channel 0 encoder's frames go to MIXER0, not to ANALOG.
    EXPECT_FALSE(audio->is_conference());
    ASSERT_TRUE(audio->port(ANALOG).Read());
    EXPECT_EQ(160, audio->port(ANALOG).length);
    ASSERT_TRUE(audio->port(MIXER0).Read());
    EXPECT_EQ(0, audio->port(MIXER0).length);
    {
        AudioManager::Lock lock(audio.get());
        audio->Connect(MIXER0, 2, ANALOG, 0);
        audio->Connect(ANALOG, 0, MIXER0, 2);
    }
    settle();
    EXPECT_TRUE(audio->is_conference());
    ASSERT_TRUE(audio->port(ANALOG).Read());
    EXPECT_EQ(0, audio->port(ANALOG).length);
    ASSERT_TRUE(audio->port(MIXER0).Read());
    EXPECT_EQ(160, audio->port(MIXER0).length);
    EXPECT_EQ(0x10, audio->port(MIXER0).frame[0]);
    ASSERT_TRUE(audio->port(MIXER1).Read());
    EXPECT_EQ(0x11, audio->port(MIXER1).frame[0]);
}

TEST_F(TovAudioManagerTest, TheAnalogPathTheRingerLaterAndTheVolumeRestoreWhenIdle) {
    start();
    // The handset at the switch; a path-only change sets microphone and path only.
    audio->AnalogCodecSelect(0);
    settle();
    EXPECT_EQ(std::vector<int>{0}, hardware.selections());
    EXPECT_TRUE(traced("analog codec selected: 0"));
    EXPECT_TRUE(traced("AnalogCodecSelect: new=0 cur=-1"));
    EXPECT_TRUE(devices.calls().empty());

    // The applied path again: no lock, no switch.
    const int need_switches = traced_count("need_switch:");
    audio->AnalogCodecSelect(0);
    EXPECT_EQ(need_switches, traced_count("need_switch:"));

    // The ringer 80 ms after the switch.
    audio->AnalogCodecSelect(3);
    settle();
    EXPECT_EQ(std::vector<int>{0}, hardware.selections());
    EXPECT_TRUE(after_delay([&] { return hardware.selections().size() == 2; }));
    EXPECT_EQ((std::vector<int>{0, 3}), hardware.selections());

    // Ringer then handset before the switch ran: the handset.
    {
        AudioManager::Lock lock(audio.get());
        audio->AnalogCodecSelect(2);
        audio->AnalogCodecSelect(0);
    }
    settle();
    EXPECT_EQ((std::vector<int>{0, 3, 0}), hardware.selections());

    // The volume restore waits for the idle matrix, then 80 ms, once.
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    settle();
    audio->RequestVolumeRestore();
    settle();
    const int idle_switches = traced_count("on_idle");
    ASSERT_TRUE(audio->DiscDst(ANALOG, 0));
    settle();
    EXPECT_EQ(idle_switches + 1, traced_count("on_idle"));
    EXPECT_TRUE(hardware.calls().empty());
    EXPECT_TRUE(after_delay([&] { return hardware.calls().size() == 3; }));
    EXPECT_FALSE(after_delay([&] { return hardware.calls().size() > 3; }, 100));
}

TEST_F(TovAudioManagerTest, ShutdownDropsTheDelayedActionsAndStopsTheThreads) {
    start();
    audio->AnalogCodecSelect(3);
    settle();
    audio->Shutdown();
    EXPECT_TRUE(traced("shutdown: start"));
    EXPECT_TRUE(traced("switch_thread: done"));
    EXPECT_TRUE(traced("shutdown: done"));
    EXPECT_EQ(std::vector<std::string>{"stop"}, devices.calls());
    EXPECT_FALSE(after_delay([&] { return !hardware.selections().empty(); }, 100));
    // Started again, it switches again.
    start();
    audio->AnalogCodecSelect(0);
    settle();
    EXPECT_EQ(std::vector<int>{0}, hardware.selections());
}

TEST_F(TovAudioManagerTest, PortCallbacks) {
    start();
    uint8_t frame[160] = {};
    uint8_t header[12] = {};
    // ANALOG fed by IDLE or by the analog mixer: its frames are dropped, and
    // MIXER0's are played on channel 0 instead.
    for (int32_t source : {IDLE, MIXER_ANALOG, RTP0}) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(audio->Connect(source == MIXER_ANALOG ? MIXER0 : source, source == MIXER_ANALOG ? 2 : 0, ANALOG,
                                   0));
        devices.clear();
        EXPECT_EQ(1, audio->port(ANALOG).Write(frame, 160, header));
        EXPECT_EQ(source == RTP0 ? 1u : 0u, devices.calls("write").size());
        devices.clear();
        EXPECT_EQ(1, audio->port(MIXER0).Write(frame, 160, header));
        EXPECT_EQ(source == RTP0 ? 0u : 1u, devices.calls("write").size());
    }
    // MIXER1 is channel 1's; other mixers take and drop.
    devices.clear();
    EXPECT_EQ(1, audio->port(MIXER1).Write(frame, 160, header));
    EXPECT_EQ(1, audio->port(MIXER_TONE).Write(frame, 160, header));
    EXPECT_EQ(std::vector<std::string>{"write 1 160"}, devices.calls("write"));

    // The ports off the DSP read nothing and keep only the marker bit.
    for (int32_t p : {TONE, DTMF, PSEUDO_DTMF, IDLE, MIXER_ANALOG}) {
        audio->port(p).header[1] = 0xFF;
        ASSERT_TRUE(audio->port(p).Read());
        EXPECT_EQ(0, audio->port(p).length);
        EXPECT_EQ(0x80, audio->port(p).header[1]) << p;
    }

    // RTP ports ask their line; the mixers report their source's payload type.
    devices.set_payload(1, 18);
    devices.set_payload(2, -1);
    EXPECT_EQ(18, audio->GetPortInfo(RTP1).payload);
    EXPECT_EQ(-1, audio->GetPortInfo(RTP_PAGE).payload);
    EXPECT_EQ(20, audio->GetPortInfo(RTP1).ptime);
    ASSERT_TRUE(audio->Connect(RTP0, 1, MIXER0, 0));
    EXPECT_EQ(18, audio->GetPortInfo(MIXER0).payload);
    EXPECT_EQ(18, audio->GetPortInfo(MIXER_ANALOG).payload);
    EXPECT_EQ(0, audio->GetPortInfo(MIXER1).payload);
    // Mixers feeding each other end the look-up.
    ASSERT_TRUE(audio->Connect(MIXER0, 1, MIXER0, 0));
    ASSERT_TRUE(audio->Connect(MIXER0, 0, MIXER0, 1));
    EXPECT_EQ(0, audio->GetPortInfo(MIXER0).payload);

    // MEM plays whole frames from its ring and records into the other.
    std::vector<uint8_t> bytes(100, 7);
    audio->play_ring()->write(bytes.data(), 100);
    ASSERT_TRUE(audio->port(MEM).Read());
    EXPECT_EQ(0, audio->port(MEM).length);
    EXPECT_EQ(100, audio->play_ring()->size());
    audio->play_ring()->write(bytes.data(), 60);
    ASSERT_TRUE(audio->port(MEM).Read());
    EXPECT_EQ(160, audio->port(MEM).length);
    EXPECT_EQ(0, audio->play_ring()->size());
    const int32_t recorded = audio->record_ring()->size();
    EXPECT_EQ(1, audio->port(MEM).Write(frame, 160, header));
    EXPECT_EQ(recorded + 160 > 1600 ? 1600 : recorded + 160, audio->record_ring()->size());
}

// Connection, payload types -> pending codec, and the coder call of the switch.
TEST_F(TovAudioManagerTest, CodecOfEachConnection) {
    struct Case {
        const char* name;
        int32_t line0, line1;                 // payload types sent by lines 0 and 1
        std::array<int32_t, 4> prepare;       // a connection made first (src port -1: none)
        std::array<int32_t, 4> connect;       // src port, line, dst port, line
        int32_t src, dst;                     // the entry looked at
        int32_t codec;
        std::vector<std::string> coder_calls; // of the switch
    };
    const Case cases[] = {
        {"A-law line to the analog path", 8, 0, {-1, 0, 0, 0}, {RTP0, 0, ANALOG, 0}, RTP0, ANALOG, 2, {"dec 0 2"}},
        {"analog path to a G.729 line", 0, 18, {-1, 0, 0, 0}, {ANALOG, 0, RTP0, 1}, ANALOG, RTP1, 4, {"enc 0 4"}},
        {"line to paging", 0, 0, {-1, 0, 0, 0}, {RTP0, 0, RTP0, 2}, RTP0, RTP_PAGE, 0, {}},
        {"idle analog path follows MIXER0", 0, 8, {RTP0, 1, MIXER0, 0}, {IDLE, 0, ANALOG, 0}, IDLE, ANALOG, 2, {}},
        {"idle to a mixer", 8, 8, {-1, 0, 0, 0}, {IDLE, 0, MIXER0, 0}, IDLE, MIXER0, 3, {}},
        {"a tone to the analog path", 8, 8, {-1, 0, 0, 0}, {TONE, 2, ANALOG, 0}, TONE, ANALOG, 3, {"dec 0 3"}},
        {"a line without session", -1, 0, {-1, 0, 0, 0}, {RTP0, 0, ANALOG, 0}, RTP0, ANALOG, 3, {"dec 0 3"}},
        {"a payload type no coder takes", 97, 0, {-1, 0, 0, 0}, {RTP0, 0, ANALOG, 0}, RTP0, ANALOG, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        devices.set_payload(0, c.line0);
        devices.set_payload(1, c.line1);
        start();
        if (c.prepare[0] >= 0) {
            ASSERT_TRUE(audio->Connect(c.prepare[0], c.prepare[1], c.prepare[2], c.prepare[3]));
            settle();
            devices.clear();
        }
        if (c.src == IDLE) { // back from another source
            ASSERT_TRUE(audio->Connect(RTP0, 0, c.connect[2], c.connect[3]));
        }
        ASSERT_TRUE(audio->Connect(c.connect[0], c.connect[1], c.connect[2], c.connect[3]));
        EXPECT_EQ(c.codec, pending(c.src, c.dst));
        settle();
        if (c.src != IDLE) {
            std::vector<std::string> coder = devices.calls("enc");
            for (const std::string& d : devices.calls("dec"))
                coder.push_back(d);
            EXPECT_EQ(c.coder_calls, coder);
        }
    }
    EXPECT_TRUE(traced("negotiate_connection_codec: <RTP0> -> <RTP_PAGE>, codec=0"));
    EXPECT_TRUE(traced("payload type 97 has no DSP codec"));
}

TEST_F(TovAudioManagerTest, ASourceChangeAndAPayloadChange) {
    start();
    // The same source again reports nothing.
    ASSERT_TRUE(audio->Connect(IDLE, 0, ANALOG, 0));
    EXPECT_FALSE(traced("notify_connect:"));
    {
        AudioManager::Lock lock(audio.get());
        audio->Connect(ANALOG, 0, RTP0, 0);
        audio->Connect(RTP0, 0, ANALOG, 0);
    }
    settle();
    EXPECT_TRUE(traced("notify_connect: old_src=<IDLE>[3] new_src=<RTP0>[3] dst=<ANALOG>"));
    EXPECT_EQ(0, pending(IDLE, ANALOG));
    // A connection that is only pending keeps its value.
    {
        AudioManager::Lock lock(audio.get());
        audio->Connect(RTP0, 1, MIXER1, 0);
        devices.clear();
        devices.set_payload(0, 8);
        devices.set_payload(1, 8);
        audio->RtpPayloadChanged(RTP0, 8, 8);
        audio->RtpPayloadChanged(RTP1, 8, 8);
    }
    EXPECT_EQ(3, pending(RTP1, MIXER1));
    EXPECT_EQ(2, pending(ANALOG, RTP0));
    EXPECT_EQ(2, pending(RTP0, ANALOG));
    settle();
    std::string trace = trace_text();
    const size_t begin = trace.find("notify_payload_change: start, <RTP0>");
    ASSERT_NE(std::string::npos, begin);
    const size_t a = trace.find("notify_payload_change: <ANALOG> -> <RTP0> old_codec=3 new_codec=2", begin);
    const size_t b = trace.find("notify_payload_change: <RTP0> -> <ANALOG> old_codec=3 new_codec=2", begin);
    const size_t done = trace.find("notify_payload_change: done", begin);
    EXPECT_LT(a, done);
    EXPECT_LT(b, done);
    EXPECT_EQ(2, devices.GetEncoderCodec(0));
    EXPECT_EQ(2, devices.GetDecoderCodec(0));
}

// Without the switch thread: only the calls of the test reach the channels.
TEST_F(TovAudioManagerTest, ChannelOfAChangedConnection) {
    struct Case {
        int32_t src, dst, codec;
        std::vector<std::pair<int32_t, int32_t>> pending; // pending entries set first
        std::string call;                                 // "" for none
    } cases[] = {
        {ANALOG, RTP0, 2, {}, "enc 0 2"},
        {RTP1, ANALOG, 4, {}, "dec 0 4"},
        {MIXER1, RTP0, 3, {}, "enc 1 3"},
        {RTP0, MIXER1, 2, {}, "dec 1 2"},
        {MIXER0, RTP1, 3, {}, ""},
        {MIXER0, RTP1, 3, {{ANALOG, MIXER_ANALOG}}, "enc 0 3"},
        {RTP1, MIXER0, 3, {}, ""},
        {RTP1, MIXER0, 3, {{MIXER_ANALOG, ANALOG}}, "dec 0 3"},
        {ANALOG, RTP0, 0, {}, ""},
        {ANALOG, IDLE, 3, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.src) + "->" + std::to_string(c.dst));
        for (int32_t s = 0; s < AP_TOTAL; ++s)
            for (int32_t d = 0; d < AP_TOTAL; ++d)
                audio->set_pending(s, d, 0);
        for (const auto& p : c.pending)
            audio->set_pending(p.first, p.second, 3);
        devices.clear();
        audio->select_connection_codec(c.src, c.dst, c.codec);
        std::vector<std::string> calls = devices.calls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& s) { return s.rfind("enc", 0) && s.rfind("dec", 0); }),
                    calls.end());
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}, calls);
    }
    EXPECT_TRUE(traced("select_connection_codec: done, res=0"));
}

// Random matrix operations from four threads; once they stop, the DSP has the
// tables the matrix asks for and the routing they give.
TEST_F(TovAudioManagerTest, RandomChangesFromFourThreadsEndInTheFinalTables) {
    start();
    ESL_Debug_Manager::instance()->set_group_config("am", {true, 1, 35}, true);
    auto set = [](const std::vector<int8_t>& t, int32_t s, int32_t d) {
        return t[size_t(TovAudioManager::IDX(s, d))] != 0;
    };
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([this, run, t] {
                std::mt19937 random(unsigned(run * 4 + t));
                for (int i = 0; i < 2500; ++i) {
                    const int32_t src = int32_t(random() % AP_TOTAL), dst = int32_t(random() % IDLE);
                    switch (random() % 4) {
                    case 0:
                    case 1:
                        audio->Connect(src, src == TONE ? 2 : 0, dst, 0);
                        break;
                    case 2:
                        audio->DiscDst(dst, 0);
                        break;
                    default:
                        audio->AnalogCodecSelect(int32_t(random() % 3));
                        break;
                    }
                }
            });
        for (std::thread& t : threads)
            t.join();
        settle();
        devices.clear_calls();
        const std::vector<int8_t> table = audio->PendingCodecs();
        ASSERT_EQ(table, audio->ActiveCodecs());
        if (table == audio->ActiveCodecs() && !devices.last_routing().empty()) {
            bool d = false;
            for (int32_t dst : {ANALOG, MEM, MIXER_ANALOG, MIXER_TONE, RTP0, RTP1, RTP_PAGE, TONE, DTMF, PSEUDO_DTMF})
                d = d || set(table, ANALOG, dst);
            const bool b = set(table, MIXER_ANALOG, ANALOG), c = set(table, IDLE, ANALOG);
            const bool e = (set(table, RTP0, MIXER0) && set(table, MIXER0, RTP0) && set(table, MIXER1, RTP1)) ||
                           (set(table, RTP1, MIXER1) && set(table, MIXER1, RTP1) && set(table, MIXER0, RTP0));
            EXPECT_EQ(routing_of(!c, b, set(table, ANALOG, MIXER_ANALOG) && b, e && (b || c), e && (b || c), d),
                      devices.last_routing());
        }
    }
}

} // namespace
