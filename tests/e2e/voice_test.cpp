// test-labels: peer netns slow
// Voice of a call through the whole phone on the emulated DSP (real-time frame
// clock, the audio device thread, the audio and RTP managers, the handset path of
// the DSP manager): the handset lifted alone hears the dial tone (350 and 440 Hz);
// baresip (127.0.0.1:5071, its microphone a 440 Hz sine, its decoded stream dumped
// to a file) calls the phone at 127.0.0.1:5062, the handset answers, the earpiece
// hears 440 Hz and baresip's dump holds the handset microphone's 1004 Hz.
#include "e2e/phone_harness.h"

#include "drivers/tov_inca_dsp_mgr.h"
#include "e2e/dsp_path_hardware.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "support/audio_signal.h"
#include "support/baresip_process.h"
#include "support/tone_measure.h"

#include <memory>

namespace {

using namespace e2e;

constexpr double kMicTone = 1004.0;
constexpr double kFarTone = 440.0;

class VoiceE2E : public E2ETest {
protected:
    // The handset's volume step, which the idle phone restores (step 0 mutes).
    void configure() override {
        hw_config_WA hw;
        hw->handset_volume = 10;
    }
    // The emulated DSP on its real-time clock, its firmware image in the working
    // folder (the root), started.
    void start_dsp() {
        for (const char* group : {"am", "KoRTP", "rtp"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        ASSERT_EQ(0, ::chdir(root().c_str()));
        emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::RealTime);
        emu->attach();
        ASSERT_TRUE(qd::dsp::write_image_file(path("/inca_dsp.bin"), qd::dsp::default_image()));
        ASSERT_EQ(0, TovIncaDspMgr::instance()->Initialize());
    }
    // What the earpiece carried in the last half second, after `ms` more.
    std::vector<int16_t> earpiece_after(int ms) {
        emu->clear_outputs();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return emu->sink_output(qd::dsp::DspSink::Earpiece, 4000);
    }
    // The tones stand 20 dB over frequencies that none of `tones` (nor `beside`)
    // is near.
    static void expect_tones(const std::vector<int16_t>& samples, const std::vector<double>& tones,
                             double beside = 0.0) {
        ASSERT_GE(samples.size(), 4000u);
        for (double tone : tones) {
            EXPECT_GT(qdtest::level_dbm0(samples, tone), -40.0) << tone << " Hz";
            for (double other : {250.0, 700.0, 1004.0, 1500.0, 2500.0}) {
                bool near = std::fabs(other - beside) < 60.0;
                for (double t : tones)
                    near = near || std::fabs(other - t) < 60.0;
                if (!near) {
                    EXPECT_GT(qdtest::power_ratio_db(samples, tone, other), 20.0) << tone << " Hz over " << other;
                }
            }
        }
    }

    // The dial tone, then a call from baresip answered by the handset.
    void call(Phone& phone);

    std::shared_ptr<qd::dsp::DspEmulator> emu;
};

qdtest::BaresipOptions far_phone_options() {
    qdtest::BaresipOptions o;
    o.address = kLoopback;
    o.port = kFarPort;
    o.user = "2001";
    o.net_interface = kLoopback;
    o.audio_source = "ausine," + std::to_string(int(kFarTone));
    o.audio_player = "alsa,null";
    o.modules = {"ausine", "alsa", "sndfile"};
    o.dump_folder = "D";
    o.extra_config = "ausrc_srate\t\t48000\nausrc_channels\t\t2\n"; // all its sine source makes
    return o;
}

TEST_F(VoiceE2E, DialToneThenACallFromBaresipHeardBothWays) {
    E2E_REQUIRE_PROGRAM(qdtest::kBaresipPath);
    QD_RUN_IN_NETNS([&] {
        ASSERT_NO_FATAL_FAILURE(start_dsp());
        {
            Phone phone;
            DspPathHardware hardware;
            call(phone);
        }
        AudioManager::instance()->Shutdown();
        TovIncaDspMgr::instance()->Shutdown();
        emu->detach();
    });
}

void VoiceE2E::call(Phone& phone) {

    phone.off_hook();
    ASSERT_TRUE(phone.wait_state(1, S_State_Dialing)) << phone.state(1);
    expect_tones(earpiece_after(700), {350.0, 440.0});
    phone.on_hook();
    ASSERT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);

    qdtest::BaresipProcess far(far_phone_options());
    ASSERT_TRUE(far.start()) << far.log();
    emu->set_mic_tones({{kMicTone, -10.0}});
    bool ok = false;
    far.command("dial", "sip:1001@127.0.0.1:5062", &ok);
    ASSERT_TRUE(ok) << far.log();
    ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << phone.state(1);
    phone.off_hook();
    ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << phone.state(1);
    EXPECT_TRUE(far.wait_log("Call established", 10000)) << far.log();
    // The handset microphone's sidetone is heard beside the far end.
    expect_tones(earpiece_after(1500), {kFarTone}, kMicTone);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    far.command("hangup", "", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);
    ASSERT_TRUE(far.wait_log("terminated", 10000)) << far.log();
    far.stop();

    std::string why;
    const std::vector<int16_t> dump = far.decode_dump(&why);
    ASSERT_GE(dump.size(), 8000u * 2) << why;
    // The last second of the call, leaving out its very end.
    const std::vector<int16_t> last(dump.end() - 8000 - 800, dump.end() - 800);
    expect_tones(last, {kMicTone});

    phone.on_hook();
}

} // namespace
