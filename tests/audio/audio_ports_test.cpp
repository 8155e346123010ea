// The audio manager's port matrix: connections, replacement, the paging rule and
// the codec volumes it applies from the settings.
// test-labels: unit
#include "audio/audio_manager.h"

#include "audio/tone_generator.h"

#include <vector>
#include "config/config_fixture.h"
#include "core/qd_timer.h"
#include "esl/esl_sys_basics.h"
#include "support/rtp_sender.h"
#include "support/fake_hardware.h"

#include <gtest/gtest.h>

namespace {

using Calls = std::vector<std::pair<int32_t, int32_t>>;

class AudioPortsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("audio", {true, 5, 35}, true);
        audio = AudioManager::instance();
        audio->Initialize();
    }
    AudioManager* audio = nullptr;
};

TEST_F(AudioPortsTest, ConnectMovesAPortSourceAndAddressesByLine) {
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
    EXPECT_TRUE(audio->Connect(RTP0, 1, MIXER0, 0));
    EXPECT_EQ(RTP1, audio->SourceOf(MIXER0, 0));
    // A port source feeds one destination: connecting it elsewhere moves it.
    EXPECT_TRUE(audio->Connect(RTP0, 1, ANALOG, 0));
    EXPECT_EQ(IDLE, audio->SourceOf(MIXER0, 0));
    EXPECT_EQ(RTP1, audio->SourceOf(ANALOG, 0));
    // Tones may feed several destinations.
    EXPECT_TRUE(audio->Connect(TONE, 0, MIXER0, 0));
    EXPECT_TRUE(audio->Connect(TONE, 0, MIXER1, 0));
    EXPECT_EQ(TONE, audio->SourceOf(MIXER0, 0));
    EXPECT_EQ(TONE, audio->SourceOf(MIXER1, 0));
    // Session id 2 of RTP0 is the paging port.
    EXPECT_TRUE(audio->Connect(RTP0, 2, ANALOG, 0));
    EXPECT_TRUE(audio->IsPagingActive());
    // Addresses outside the matrix are refused and change nothing.
    EXPECT_FALSE(audio->Connect(RTP0, 5, ANALOG, 0));
    EXPECT_FALSE(audio->Connect(-1, 0, ANALOG, 0));
    EXPECT_FALSE(audio->Connect(TONE, 0, IDLE, 0));
    EXPECT_EQ(RTP_PAGE, audio->SourceOf(ANALOG, 0));
    EXPECT_NE(std::string::npos, trace_text().find("AudioManager::Connect Src:<RTP_PAGE> Dst <ANALOG>"));
}

TEST_F(AudioPortsTest, ReplaceOperationsAreRefusedWhilePaging) {
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    EXPECT_TRUE(audio->ReplaceSrcByDst(ANALOG, ANALOG, MEM, 0, 1000));
    EXPECT_EQ(MEM, audio->SourceOf(ANALOG, 0));
    EXPECT_NE(std::string::npos, trace_text().find("AudioManager::ReplaceSrcByDst <ANALOG>, <RTP0> to <MEM>"));
    EXPECT_TRUE(audio->ReplaceSrc(MEM, 0, RTP0, 1));
    EXPECT_EQ(RTP1, audio->SourceOf(ANALOG, 0));

    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, RTP_PAGE, 0, 0));
    ASSERT_TRUE(audio->IsPagingActive());
    EXPECT_FALSE(audio->ReplaceSrcByDst(ANALOG, 0, MEM, 0, 1000));
    EXPECT_FALSE(audio->ReplaceSrc(RTP_PAGE, 0, RTP0, 0));
    EXPECT_EQ(RTP_PAGE, audio->SourceOf(ANALOG, 0));
    std::string trace = trace_text();
    EXPECT_NE(std::string::npos, trace.find("Ignore ReplaceSrcByDst command: paging is active."));
    EXPECT_NE(std::string::npos, trace.find("Ignore ReplaceSrc command: paging is active."));

    // Disconnecting the paging port ends paging; other RTP ports stay.
    ASSERT_TRUE(audio->Connect(RTP0, 0, MIXER0, 0));
    audio->DiscRtpSrc(2);
    EXPECT_FALSE(audio->IsPagingActive());
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
    EXPECT_EQ(RTP0, audio->SourceOf(MIXER0, 0));
    audio->DiscRtpSrc(0);
    EXPECT_FALSE(audio->IsConnected(MIXER0, 0));
}

TEST_F(AudioPortsTest, ApplyVolumesSetsRingSpeakerAndHandsetPaths) {
    {
        hw_config_WA hw;
        hw->ring_volume = 5;
        hw->speaker_volume = 6;
        hw->handset_volume = 7;
        hw->paging_volume = 8;
    }
    qdtest::FakeHardware hardware;
    audio->ApplyVolumes();
    EXPECT_EQ((Calls{{3, 5}, {2, 6}, {0, 7}}), hardware.calls());
}

TEST_F(AudioPortsTest, KeepsThePayloadTypesTheRtpManagerReports) {
    EXPECT_EQ(-1, audio->RtpReceivePayload(RTP_PAGE));
    audio->RtpPayloadChanged(RTP_PAGE, 8, 8); // as the RTP manager reports it
    EXPECT_EQ(8, audio->RtpReceivePayload(RTP_PAGE));
    EXPECT_EQ(-1, audio->RtpReceivePayload(RTP0));
}

TEST_F(AudioPortsTest, DisconnectsAndQueriesOfThePaths) {
    EXPECT_TRUE(audio->CheckIdle());
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 1));
    ASSERT_TRUE(audio->Connect(TONE, 4, RTP0, 0));
    ASSERT_TRUE(audio->Connect(TONE, 2, ANALOG, 0));
    EXPECT_TRUE(audio->IsTonePlaying());
    EXPECT_FALSE(audio->CheckIdle());

    // Every destination of a source, or one destination.
    EXPECT_TRUE(audio->DiscSrc(TONE, 0));
    EXPECT_FALSE(audio->IsConnected(RTP0, 0));
    EXPECT_FALSE(audio->IsTonePlaying());
    EXPECT_EQ(ANALOG, audio->SourceOf(RTP1, 0));
    EXPECT_TRUE(audio->DiscDst(RTP0, 1));
    EXPECT_TRUE(audio->CheckIdle());
    EXPECT_FALSE(audio->DiscDst(RTP0, 5));
    EXPECT_TRUE(traced("AudioManager::DiscSrc <TONE>"));
    EXPECT_TRUE(traced("AudioManager::DiscDst <RTP1>"));

    // A replaced source names each destination it now feeds.
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 0));
    EXPECT_TRUE(audio->ReplaceSrc(ANALOG, 0, TONE, 4, 0));
    EXPECT_EQ(TONE, audio->SourceOf(RTP0, 0));
    EXPECT_TRUE(traced("AudioManager::ReplaceSrc <ANALOG> to <TONE> for dst <RTP0>"));

    // While a page plays nothing is disconnected.
    ASSERT_TRUE(audio->Connect(RTP_PAGE, 0, ANALOG, 0));
    EXPECT_FALSE(audio->DiscDst(ANALOG, 0));
    EXPECT_FALSE(audio->DiscSrc(TONE, 0));
    EXPECT_TRUE(audio->IsPagingActive());
    EXPECT_EQ(TONE, audio->SourceOf(RTP0, 0));
}

TEST_F(AudioPortsTest, CodecSelectionAndSwitchRequests) {
    EXPECT_EQ(-1, audio->AnalogCodec());
    audio->AnalogCodecSelect(3);
    audio->AnalogCodecSelect(3);
    audio->AnalogCodecSelect(0);
    EXPECT_EQ(0, audio->AnalogCodec());
    EXPECT_TRUE(traced("AnalogCodecSelect: new=3 cur=-1"));
    EXPECT_TRUE(traced("AnalogCodecSelect: new=3 cur=3"));
    EXPECT_TRUE(traced("AnalogCodecSelect: new=0 cur=3"));

    EXPECT_FALSE(audio->SwitchRequested());
    audio->RequestSwitch();
    EXPECT_TRUE(audio->SwitchRequested());
    EXPECT_TRUE(audio->TakeSwitchRequest());
    EXPECT_FALSE(audio->TakeSwitchRequest());

    qdtest::FakeHardware hardware;
    audio->RefreshVolumes();
    ASSERT_EQ(3u, hardware.calls().size());
    EXPECT_EQ(3, hardware.calls()[0].first); // ringer, speaker, handset
    EXPECT_EQ(2, hardware.calls()[1].first);
    EXPECT_EQ(0, hardware.calls()[2].first);
}

TEST_F(AudioPortsTest, PlayOnceGivesThePreviousSourceBack) {
    ESL_Singleton<QD::Timer>::instance()->start(1, "GTimer");
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    // A tone without a sound is ignored.
    ASSERT_TRUE(audio->SetSecondCallTone(5, nullptr, 0));
    EXPECT_FALSE(audio->PlayOnce(ANALOG, 0, 7));
    EXPECT_TRUE(traced("AudioManager::PlayOnce:<ANALOG>, <TONE> time=0 (ignored)"));
    EXPECT_EQ(RTP0, audio->SourceOf(ANALOG, 0));

    // A 30 ms sound (240 bytes).
    ToneSlot sound;
    const std::vector<uint8_t> bytes(240, 0x80);
    sound.buffer.SetData(bytes.data(), 240, 0);
    ToneGenerator::instance()->InstallTone(7, sound);
    EXPECT_TRUE(audio->PlayOnce(ANALOG, 0, 7));
    EXPECT_TRUE(traced("AudioManager::PlayOnce:<ANALOG>, <TONE> time=30"));
    EXPECT_EQ(TONE, audio->SourceOf(ANALOG, 0));
    EXPECT_TRUE(qdtest::wait_until([&] { return audio->SourceOf(ANALOG, 0) == RTP0; }));

    // A source connected meanwhile stays; no tone plays into a page.
    EXPECT_TRUE(audio->PlayOnce(MIXER0, 1, 7));
    ASSERT_TRUE(audio->Connect(RTP0, 1, MIXER1, 0));
    ASSERT_TRUE(audio->Connect(RTP_PAGE, 0, ANALOG, 0));
    EXPECT_FALSE(audio->PlayOnce(ANALOG, 0, 7));
    EXPECT_TRUE(traced("Ignore PlayToneOnce command: paging is active."));
    sleep_ms(100);
    EXPECT_EQ(RTP1, audio->SourceOf(MIXER1, 0));
    EXPECT_EQ(RTP_PAGE, audio->SourceOf(ANALOG, 0));
    ESL_Singleton<QD::Timer>::instance()->stop();
}

} // namespace
