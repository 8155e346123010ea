// The audio manager on the emulated DSP with the real audio device thread, DSP
// manager and hardware object: a call's connections change the DSP's routing
// registers as the switch asks, and the ringer path reaches the DSP 80 ms after
// the switch (on a clock the test drives). The RTP lines are the test's.
// test-labels: unit
#include "drivers/inca/dsp_fixture.h"

#include "audio/audio_switch_devices.h"
#include "audio/tov_audio_manager.h"
#include "core/manual_timer_clock.h"
#include "drivers/audio_device.h"
#include "drivers/tov_inca_dsp_mgr.h"

#include <chrono>
#include <thread>

namespace {

// The phone's devices, with RTP lines that send u-law and carry nothing.
class LocalLines : public PhoneAudioDevices {
public:
    LocalLines() : previous_(AudioSwitchDevices::install(this)) {}
    ~LocalLines() override { AudioSwitchDevices::install(previous_); }
    int RtpRead(int32_t, uint8_t*, int, uint8_t*) override { return 0; }
    int RtpWrite(int32_t, const uint8_t*, int length, const uint8_t*) override { return length; }
    int32_t RtpSendPayload(int32_t) override { return 0; }

private:
    AudioSwitchDevices* previous_;
};

class AudioSwitchDspTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 5, 35}, true);
        install_image();
        ASSERT_EQ(0, dsp()->Initialize());
        audio.reset(new TovAudioManager);
        ASSERT_EQ(0, audio->Initialize());
    }
    void TearDown() override {
        audio->Shutdown();
        audio.reset();
        dsp()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static TovIncaDspMgr* dsp() { return TovIncaDspMgr::instance(); }
    void settle() {
        for (int i = 0; i < 5000 && audio->SwitchPending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(audio->SwitchPending());
    }
    uint32_t field(int block, int w, uint32_t mask) const {
        const uint32_t word = uint32_t(emu->data_word(block, 2 * (w - 1))) << 16 | emu->data_word(block, 2 * (w - 1) + 1);
        return (word & mask) >> __builtin_ctz(mask);
    }

    qdtest::ScopedManualClock clock;
    LocalLines lines;
    std::unique_ptr<TovAudioManager> audio;
};

TEST_F(AudioSwitchDspTest, ACallsConnectionsRouteTheDsp) {
    audio->AnalogCodecSelect(TovIncaDspMgr::HANDSET);
    settle();
    EXPECT_EQ(TovIncaDspMgr::HANDSET, dsp()->Codec());
    // The dial tone first, as before a call: the DSP's start left every routing
    // flag on, and the tone's switch takes the microphone off the encoder.
    ASSERT_TRUE(audio->Connect(TONE, 2, ANALOG, 0));
    settle();
    EXPECT_FALSE(dsp()->IsConnected(0));
    {
        AudioManager::Lock lock(audio.get());
        audio->Connect(ANALOG, 0, RTP0, 0);
        audio->Connect(RTP0, 0, ANALOG, 0);
    }
    settle();
    // Input to encoder 0 and decoder 0 to the summation; nothing else.
    const bool expected[6] = {true, false, true, false, false, false};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], dsp()->IsConnected(i)) << i;
    EXPECT_EQ(18u, field(0x40, 1, 0x7C00)); // the microphone into coder 0
    EXPECT_EQ(0u, field(0x40, 1, 0x3E0));   // no peer decoder into coder 0
    EXPECT_EQ(0u, field(0x41, 1, 0x3E0));   // nor into coder 1
    EXPECT_EQ(0u, field(0x6A, 1, 0x3E0));   // decoder 1 not heard
    EXPECT_TRUE(dsp()->get_mic_on(TovIncaDspMgr::HANDSET));
    EXPECT_EQ(3, TAudio::instance()->GetEncoderCodec(0));
    EXPECT_EQ(3, TAudio::instance()->GetDecoderCodec(0));

    // Back to idle: the analog input leaves the encoder and decoder 0 is silent.
    {
        AudioManager::Lock lock(audio.get());
        audio->DiscDst(RTP0, 0);
        audio->DiscDst(ANALOG, 0);
    }
    settle();
    EXPECT_FALSE(dsp()->IsConnected(0));
    EXPECT_FALSE(dsp()->IsConnected(2));
    EXPECT_EQ(0u, field(0x40, 1, 0x7C00));
}

TEST_F(AudioSwitchDspTest, TheRingerReachesTheDspAfterTheDelay) {
    audio->AnalogCodecSelect(TovIncaDspMgr::HANDSET);
    settle();
    audio->AnalogCodecSelect(TovIncaDspMgr::RINGER);
    settle();
    EXPECT_EQ(TovIncaDspMgr::HANDSET, dsp()->Codec());
    clock->advance_ms(TovAudioManager::DELAYED_ACTION_MS);
    for (int i = 0; i < 5000 && dsp()->Codec() != TovIncaDspMgr::RINGER; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(TovIncaDspMgr::RINGER, dsp()->Codec());
}

} // namespace
