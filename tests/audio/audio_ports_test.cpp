// The audio manager's port matrix: connections and what each change reports,
// timed sources and their end, the paging rule, the change lock's hooks, the
// connection listing and tone reports on the unit-test link, and the codec volumes
// it applies from the settings.
// test-labels: unit
#include "audio/audio_manager.h"

#include "audio/recording_audio_manager.h"
#include "audio/tone_generator.h"
#include "config/config_fixture.h"
#include "esl/esl_sys_basics.h"
#include "support/fake_hardware.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using audiotest::Notify;
using audiotest::RecordingManager;
using audiotest::UtLines;
using Calls = std::vector<std::pair<int32_t, int32_t>>;

class AudioPortsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 5, 35}, true);
        audio = new RecordingManager();
        ASSERT_EQ(0, audio->Initialize());
        // Ports that give empty frames and take every frame; id 10 + index.
        for (int32_t p = 0; p < AP_TOTAL; ++p)
            audio->port(p).Setup(
                p, [](int32_t, uint8_t*, int32_t, uint8_t*) { return 0; },
                [](int32_t, const uint8_t*, int32_t, const uint8_t*) { return 1; }, nullptr, 10 + p);
    }
    void TearDown() override {
        delete audio;
        configtest::ConfigTest::TearDown();
    }
    int32_t source(int32_t port, int32_t line = 0) { return audio->GetSource(AudioManager::PortIndex(port, line)).port; }
    // Runs port cycles (the ports count their sources).
    void cycles(int n) {
        for (int i = 0; i < n; ++i)
            audio->ProcessPorts();
    }
    RecordingManager* audio = nullptr;
};

TEST_F(AudioPortsTest, PortIndexAndNames) {
    const struct {
        int32_t port, line, index;
    } pairs[] = {{RTP0, 0, RTP0},   {RTP0, 1, RTP1},           {RTP0, 2, RTP_PAGE}, {MIXER0, 1, MIXER1},
                 {MIXER0, 2, MIXER_ANALOG}, {MIXER0, 3, MIXER_TONE}, {TONE, 5, TONE},     {DTMF, '#', DTMF}};
    for (const auto& p : pairs)
        EXPECT_EQ(p.index, AudioManager::PortIndex(p.port, p.line)) << p.port << "+" << p.line;
    EXPECT_EQ("TONE:DialTone", AudioManager::PortName(TONE, 2));
    EXPECT_EQ("TONE:", AudioManager::PortName(TONE, -1));
    EXPECT_EQ("TONE:Unknown", AudioManager::PortName(TONE, 11));
    EXPECT_EQ("RTP_PAGE", AudioManager::PortName(RTP_PAGE, 2));
    EXPECT_EQ("UNKNOWN", AudioManager::PortName(13));
    EXPECT_EQ("UNKNOWN", AudioManager::PortName(-1));
}

TEST_F(AudioPortsTest, ConnectionsAndWhatTheyReport) {
    const int32_t analog_id = audio->port(ANALOG).id, rtp0_id = audio->port(RTP0).id,
                  rtp1_id = audio->port(RTP1).id;
    // A port below TONE feeds one destination: it leaves RTP1 for RTP0.
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 1));
    audio->clear();
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 0));
    EXPECT_EQ(IDLE, source(RTP1));
    EXPECT_EQ(ANALOG, source(RTP0));
    EXPECT_EQ((std::vector<Notify>{{RTP1, rtp1_id, IDLE, 0, ANALOG, 0}, {RTP0, rtp0_id, ANALOG, 0, IDLE, 0}}),
              audio->notifies());
    // The inner disconnect nests in the outer change; the outer release comes last.
    EXPECT_EQ((std::vector<std::string>{"on_lock 1", "on_lock 2", "notify", "need_switch 2", "notify",
                                        "need_switch 1"}),
              audio->hooks());
    EXPECT_TRUE(audio->IsConnectedTo(ANALOG, 0, RTP0, 0));
    EXPECT_FALSE(audio->IsAnalogUnused());

    // Tones feed any number of destinations, each its own tone.
    ASSERT_TRUE(audio->Connect(TONE, 2, ANALOG, 0));
    ASSERT_TRUE(audio->Connect(TONE, 4, RTP1, 0));
    EXPECT_EQ(TONE, source(ANALOG));
    EXPECT_EQ(2, audio->GetSource(ANALOG).line);
    EXPECT_EQ(4, audio->GetSource(RTP1).line);
    EXPECT_TRUE(audio->IsTonePlaying());

    // Mute: silence takes the microphone's place where it was sent.
    audio->clear();
    ASSERT_TRUE(audio->ReplaceSrc(ANALOG, 0, TONE, 4, 0));
    EXPECT_EQ(TONE, source(RTP0));
    EXPECT_EQ(4, audio->GetSource(RTP0).line);
    EXPECT_EQ((std::vector<Notify>{{RTP0, rtp0_id, TONE, 4, ANALOG, 0}}), audio->notifies());
    EXPECT_TRUE(traced("AudioManager::ReplaceSrc <ANALOG> to <TONE:Silence> for dst <RTP0>"));
    EXPECT_TRUE(audio->IsAnalogUnused());

    audio->clear();
    ASSERT_TRUE(audio->DiscDst(ANALOG, 0));
    EXPECT_EQ((std::vector<Notify>{{ANALOG, analog_id, IDLE, 0, TONE, 2}}), audio->notifies());
    EXPECT_TRUE(traced("AudioManager::DiscDst <ANALOG> from <TONE:DialTone>"));
    EXPECT_EQ(0, audio->level());
}

TEST_F(AudioPortsTest, RefusalsChangeNothing) {
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 0));
    audio->clear();
    const struct {
        const char* what;
        std::function<bool()> op;
        const char* logged; // null: nothing is logged
    } cases[] = {
        {"disc tone source", [&] { return audio->DiscSrc(TONE, 0); },
         "AudioManager::DiscSrc Can not disc Src port <TONE:RingInt>"},
        {"replace tone source", [&] { return audio->ReplaceSrc(TONE, 3, RTP0, 1, 0); },
         "AudioManager::ReplaceSrc Can not replace Src port. Src=9; Id=3"},
        {"replace unused source", [&] { return audio->ReplaceSrc(MEM, 0, TONE, 4, 0); },
         "AudioManager::ReplaceSrc: OldSrcNot Found <MEM>"},
        {"line beyond the ports", [&] { return audio->Connect(RTP0, 5, ANALOG, 0); }, "no such port (6, 5)"},
        {"negative port", [&] { return audio->Connect(-1, 0, ANALOG, 0); }, "no such port (-1, 0)"},
        {"port 13", [&] { return audio->DiscDst(13, 0); }, "no such port (13, 0)"},
        {"IDLE as destination", [&] { return audio->Connect(TONE, 0, IDLE, 0); }, "IDLE takes no source"},
        {"play into IDLE", [&] { return audio->PlayOnce(IDLE, 0, 8); }, "IDLE takes no source"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.op()) << c.what;
        EXPECT_TRUE(traced(c.logged)) << c.what;
    }
    // A source that feeds nothing is left alone, silently.
    const size_t before = trace_text().size();
    EXPECT_TRUE(audio->DiscSrc(RTP0, 1));
    EXPECT_EQ(std::string::npos, trace_text().find("DiscSrc", before));
    EXPECT_TRUE(audio->notifies().empty());
    EXPECT_EQ(ANALOG, source(RTP0));
    EXPECT_EQ(AudioSource().port, audio->GetSource(13).port);
    EXPECT_EQ(20, audio->GetPortInfo(-1).ptime);
}

TEST_F(AudioPortsTest, TimedSourcesComeBackToWhatWasThereBefore) {
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, '#', 100));
    EXPECT_EQ(PSEUDO_DTMF, source(ANALOG));
    EXPECT_EQ(RTP0, audio->GetSaved(ANALOG).port);
    EXPECT_EQ(100, audio->GetPlayTime(ANALOG));
    cycles(2);
    // A second timed source before the end keeps what came before the first.
    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, TONE, 8, 60));
    EXPECT_EQ(RTP0, audio->GetSaved(ANALOG).port);
    EXPECT_EQ(60, audio->GetPlayTime(ANALOG));
    audio->clear();
    cycles(3);
    EXPECT_EQ(RTP0, source(ANALOG));
    EXPECT_EQ(0, audio->GetSource(ANALOG).frames);
    EXPECT_EQ(IDLE, audio->GetSaved(ANALOG).port);
    EXPECT_EQ(0, audio->GetPlayTime(ANALOG));
    EXPECT_EQ((std::vector<Notify>{{ANALOG, audio->port(ANALOG).id, RTP0, 0, TONE, 8}}), audio->notifies());
    EXPECT_EQ(0, audio->level());

    // A connect drops a timed source and what it would give back.
    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, TONE, 8, 60));
    ASSERT_TRUE(audio->Connect(RTP0, 1, ANALOG, 0));
    EXPECT_EQ(IDLE, audio->GetSaved(ANALOG).port);
    EXPECT_EQ(0, audio->GetPlayTime(ANALOG));
    cycles(4);
    EXPECT_EQ(RTP1, source(ANALOG));
}

TEST_F(AudioPortsTest, PlayOnceNeedsASound) {
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    ASSERT_TRUE(audio->SetSecondCallTone(5, nullptr, 0)); // none
    audio->clear();
    EXPECT_FALSE(audio->PlayOnce(ANALOG, 0, 7));
    EXPECT_TRUE(traced("AudioManager::PlayOnce:<ANALOG>, <TONE:SecondCallTone> time=0 (ignored)"));
    EXPECT_EQ(RTP0, source(ANALOG));
    EXPECT_TRUE(audio->notifies().empty());

    ToneSlot sound; // 30 ms: two frames
    const std::vector<uint8_t> bytes(240, 0x80);
    sound.buffer.SetData(bytes.data(), 240, 0);
    audio->InstallTone(7, sound);
    EXPECT_TRUE(audio->PlayOnce(ANALOG, 0, 7));
    EXPECT_TRUE(traced("AudioManager::PlayOnce:<ANALOG>, <TONE:SecondCallTone> time=30"));
    EXPECT_EQ(TONE, source(ANALOG));
    EXPECT_EQ(30, audio->GetPlayTime(ANALOG));
    cycles(1);
    EXPECT_EQ(TONE, source(ANALOG));
    cycles(1);
    EXPECT_EQ(RTP0, source(ANALOG));
}

TEST_F(AudioPortsTest, APageKeepsTheAnalogPath) {
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, RTP0, 2, 0));
    EXPECT_TRUE(audio->IsPagingActive());
    EXPECT_EQ(RTP_PAGE, source(ANALOG));
    EXPECT_EQ(RTP0, audio->GetSaved(ANALOG).port);
    EXPECT_EQ(AudioManager::PAGING_TIME, audio->GetPlayTime(ANALOG));

    // Changes aimed at the analog path only change what comes back after the page.
    audio->clear();
    ASSERT_TRUE(audio->Connect(RTP1, 0, ANALOG, 0));
    EXPECT_EQ(RTP_PAGE, source(ANALOG));
    EXPECT_EQ(RTP1, audio->GetSaved(ANALOG).port);
    EXPECT_TRUE(audio->notifies().empty());
    const struct {
        std::function<bool()> op;
        const char* logged;
    } refused[] = {
        {[&] { return audio->PlayOnce(ANALOG, 0, 8); }, "Ignore PlayToneOnce command: paging is active."},
        {[&] { return audio->ReplaceSrcByDst(ANALOG, 0, TONE, 8, 100); },
         "Ignore ReplaceSrcByDst command: paging is active."},
        {[&] { return audio->ReplaceSrc(RTP0, 0, TONE, 8, 100); }, "Ignore ReplaceSrc command: paging is active."},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(r.op()) << r.logged;
        EXPECT_TRUE(traced(r.logged)) << r.logged;
    }
    EXPECT_EQ(RTP1, audio->GetSaved(ANALOG).port);
    cycles(10);
    const int32_t left = AudioManager::PAGING_TIME - 200;
    EXPECT_EQ(left, audio->GetPlayTime(ANALOG));

    // The page's end gives the saved source back, keeps it saved with the time left,
    // and the end of that time sets it again.
    audio->clear();
    ASSERT_TRUE(audio->DiscRtpSrc(2));
    EXPECT_FALSE(audio->IsPagingActive());
    EXPECT_EQ(RTP1, source(ANALOG));
    EXPECT_EQ(RTP1, audio->GetSaved(ANALOG).port);
    EXPECT_EQ(left, audio->GetPlayTime(ANALOG));
    const int32_t id = audio->port(ANALOG).id;
    EXPECT_EQ((std::vector<Notify>{{ANALOG, id, IDLE, 0, RTP_PAGE, 2}, {ANALOG, id, RTP1, 0, IDLE, 0}}),
              audio->notifies());
    cycles(3);
    EXPECT_EQ(3, audio->GetSource(ANALOG).frames);
    audio->clear();
    ESL_Debug_Manager::instance()->set_group_config("am", {true, 1, 35}, true); // an hour of cycles
    cycles(left / 20 - 3);
    EXPECT_EQ(RTP1, source(ANALOG));
    EXPECT_EQ(0, audio->GetSource(ANALOG).frames);
    EXPECT_EQ(IDLE, audio->GetSaved(ANALOG).port);
    EXPECT_EQ((std::vector<Notify>{{ANALOG, id, RTP1, 0, RTP1, 0}}), audio->notifies());

    // Disconnecting the analog path during a page drops only what would come back.
    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, RTP0, 2, 0));
    ASSERT_TRUE(audio->DiscDst(ANALOG, 0));
    EXPECT_TRUE(audio->IsPagingActive());
    EXPECT_EQ(IDLE, audio->GetSaved(ANALOG).port);
    ASSERT_TRUE(audio->DiscRtpSrc(2));
    EXPECT_EQ(IDLE, source(ANALOG));
    EXPECT_EQ(0, audio->level());
}

TEST_F(AudioPortsTest, ChangesWakeTheMonitorsWaiters) {
    std::atomic<int> state{0};
    int woken = -1;
    std::thread waiter([&] {
        QD::MonitorLock lock(audio);
        state = 1;
        woken = lock.wait(10000); // a notification returns 0
    });
    ASSERT_TRUE(qdtest::wait_until([&] { return state.load() == 1; }));
    {
        QD::MonitorLock lock(audio); // the waiter is inside its wait now
    }
    ASSERT_TRUE(audio->Connect(TONE, 2, ANALOG, 0));
    waiter.join();
    EXPECT_EQ(0, woken);
}

TEST_F(AudioPortsTest, IdleAndConnectionListing) {
    UtLines ut;
    EXPECT_TRUE(audio->CheckIdle());
    EXPECT_EQ(std::string("No connections"), audio->PrintConnections().c_str());
    // Sources of ports 9..12 do not count.
    ASSERT_TRUE(audio->Connect(TONE, 1, TONE, 0));
    EXPECT_TRUE(audio->CheckIdle());
    ASSERT_TRUE(audio->DiscDst(TONE, 0));
    for (int32_t p = ANALOG; p <= RTP_PAGE; ++p) {
        ASSERT_TRUE(audio->Connect(TONE, 4, p, 0));
        EXPECT_FALSE(audio->CheckIdle()) << p;
        ASSERT_TRUE(audio->DiscDst(p, 0));
    }
    EXPECT_TRUE(audio->CheckIdle());
    ut.take(44);

    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 0));
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    EXPECT_EQ(std::string("<ANALOG> <- <RTP0>\n<RTP0> <- <ANALOG>\n"), audio->PrintConnections().c_str());
    EXPECT_EQ((std::vector<std::string>{"AUDIO:<ANALOG> <- <RTP0>", "AUDIO:<RTP0> <- <ANALOG>"}), ut.take(44));
    ut.connected = false;
    audio->PrintConnections();
    EXPECT_TRUE(ut.take(44).empty());
}

TEST_F(AudioPortsTest, ToneChangesOnTheUnitTestLink) {
    UtLines ut;
    ToneSlot click; // 20 ms
    const std::vector<uint8_t> bytes(160, 0x80);
    click.buffer.SetData(bytes.data(), 160, 0);
    audio->InstallTone(8, click);

    ASSERT_TRUE(audio->Connect(TONE, 2, ANALOG, 0));
    EXPECT_EQ((std::vector<std::string>{"on:2"}), ut.take(53));
    ASSERT_TRUE(audio->PlayOnce(ANALOG, 0, 8)); // the copy into saved reports nothing
    EXPECT_EQ((std::vector<std::string>{"off", "on:8"}), ut.take(53));
    cycles(1);
    EXPECT_EQ((std::vector<std::string>{"off", "on:2", "off"}), ut.take(53));

    ut.connected = false;
    ASSERT_TRUE(audio->DiscDst(ANALOG, 0));
    EXPECT_TRUE(ut.take(53).empty());
}

TEST_F(AudioPortsTest, StartVolumesAndToneSetters) {
    EXPECT_TRUE(traced("AudioManager Initialize()"));
    {
        hw_config_WA hw;
        hw->ring_volume = 5;
        hw->speaker_volume = 6;
        hw->handset_volume = 7;
        hw->paging_volume = 8;
    }
    qdtest::FakeHardware hardware;
    audio->RestoreCodecVolumes();
    EXPECT_EQ((Calls{{3, 5}, {2, 6}, {0, 7}}), hardware.calls());

    // The setters are the generator's, with its results.
    EXPECT_TRUE(audio->SetClick(2));
    EXPECT_FALSE(audio->SetClick(4));
    EXPECT_TRUE(audio->SetHoldTone(1));
    EXPECT_FALSE(audio->SetSecondCallTone(6, nullptr, 0));

    EXPECT_FALSE(audio->VolumeRestoreRequested());
    audio->RequestVolumeRestore();
    EXPECT_TRUE(audio->VolumeRestoreRequested());
    audio->AnalogCodecSelect(3);
    EXPECT_EQ(3, audio->AnalogCodec());
    EXPECT_TRUE(traced("AnalogCodecSelect: new=3 cur=-1"));
}

// Four threads change sources at random: every change is balanced, and the
// listing and queries stay readable meanwhile.
TEST_F(AudioPortsTest, ChangesFromManyThreads) {
    audio->recording_ = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            std::mt19937 rng(unsigned(t) * 7919u + 1u);
            auto pick = [&](int n) { return int32_t(rng() % unsigned(n)); };
            for (int i = 0; i < 4000; ++i) {
                const int32_t a = pick(9), b = pick(9);
                switch (pick(9)) {
                case 0: audio->Connect(a, 0, b, 0); break;
                case 1: audio->DiscDst(a, 0); break;
                case 2: audio->DiscSrc(a, 0); break;
                case 3: audio->ReplaceSrc(a, 0, b, 0, pick(3) * 20); break;
                case 4: audio->ReplaceSrcByDst(a, 0, pick(2) ? RTP_PAGE : TONE, pick(11), pick(3) * 40); break;
                case 5: audio->PlayOnce(a, 0, pick(11)); break;
                case 6: audio->Connect(TONE, pick(11), a, 0); break;
                case 7: audio->PrintConnections(); break;
                default: audio->IsConnected(a, 0), audio->CheckIdle(), audio->IsAnalogUnused(); break;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, audio->level());
}

} // namespace
