// test-labels: unit
// The sound files of the simulated DSP: a device's samples written while it is on,
// readable with their sizes while still being written, final when it goes off,
// started afresh (with a later time stamp) when switched on again or full; a
// folder that cannot take the file costs one line and nothing else.
#include "dsp/sound_file.h"
#include "platform/dsp/front_end_commands.h"
#include "support/tone_measure.h"
#include "support/sim_root.h"
#include "support/sound_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/time.h>
#include <vector>

namespace {

using qd::dsp::SoundFile;

class SoundFileTest : public qdtest::SimRootTest {
protected:
    qdtest::SoundRecording read(const std::string& name) {
        qdtest::SoundRecording r;
        std::string why;
        EXPECT_TRUE(qdtest::read_sound_recording(path("/" + name), &r, &why)) << why;
        return r;
    }
    static std::vector<int16_t> counting(int from, size_t n) {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = int16_t(from + int(i));
        return v;
    }
    static double now() {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
    }
};

TEST_F(SoundFileTest, TheDeviceIsWrittenWhileOnAndStartsAfreshWhenOnAgain) {
    const double before = now();
    double again = 0;
    {
        SoundFile file(path("/ear.wav"));
        const std::vector<int16_t> first = counting(-500, 80);
        file.step(false, first.data(), 80); // off: nothing yet
        EXPECT_FALSE(file.writing());
        for (int step = 0; step < 12; ++step) {
            const std::vector<int16_t> s = counting(-500 + 80 * step, 80);
            file.step(true, s.data(), 80);
        }
        // Still on: the first 100 ms are readable with their sizes.
        const qdtest::SoundRecording running = read("ear.wav");
        EXPECT_EQ(counting(-500, 800), running.samples);
        EXPECT_GE(running.start, before - 0.001);
        EXPECT_LE(running.start, now());
        // Off: the file holds all it was given.
        file.step(false, first.data(), 80);
        EXPECT_EQ(counting(-500, 960), read("ear.wav").samples);

        // On again: a new file of only the new samples, stamped later.
        again = now();
        const std::vector<int16_t> second = counting(7, 80);
        file.step(true, second.data(), 80);
    }
    // The emulator going away finishes the file.
    const qdtest::SoundRecording last = read("ear.wav");
    EXPECT_EQ(counting(7, 80), last.samples);
    EXPECT_GE(last.start, again - 0.001);
}

TEST_F(SoundFileTest, AFullFileStartsAfreshAndAnUnwritableOneIsSkipped) {
    {
        SoundFile file(path("/full.wav"), 200);
        for (int step = 0; step < 3; ++step) {
            const std::vector<int16_t> s = counting(100 * step, 80);
            file.step(true, s.data(), 80);
        }
    }
    EXPECT_EQ(counting(200, 80), read("full.wav").samples); // the third step did not fit

    testing::internal::CaptureStderr();
    {
        SoundFile file(path("/missing/folder/x.wav"));
        const std::vector<int16_t> s = counting(0, 80);
        for (int step = 0; step < 20; ++step)
            file.step(true, s.data(), 80);
        EXPECT_FALSE(file.writing());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("x.wav: No such file or directory")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
}

// The emulator writes each device of its front end while it is on: the handset
// lifted gives the microphone's tone and the (silent) earpiece, the loudspeaker
// its own file; the front end off finishes them.
TEST_F(SoundFileTest, TheEmulatorWritesTheDevicesOfItsFrontEnd) {
    auto emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::Stepped);
    emu->record_sound(path("/sound"));
    emu->set_mic_tones({{1000.0, -10.0}});
    emu->step(3); // nothing on: no file
    EXPECT_EQ("", read_file("/sound/microphone.wav"));
    dsptest::switch_front_end(*emu, dsptest::FrontEnd::Handset);
    emu->step(20);
    dsptest::switch_front_end(*emu, dsptest::FrontEnd::Loudspeaker);
    emu->step(10);
    dsptest::switch_front_end(*emu, dsptest::FrontEnd::Off);
    emu->step(1);

    const qdtest::SoundRecording mic = read("sound/microphone.wav"); // from the handset's first step on
    ASSERT_EQ(30u * 80u, mic.samples.size());
    EXPECT_NEAR(qd::dsp::ZERO_DBM0_PEAK * 0.316, qdtest::peak_of(mic.samples), 150.0);
    EXPECT_EQ(20u * 80u, read("sound/earpiece.wav").samples.size());
    EXPECT_EQ(10u * 80u, read("sound/speaker.wav").samples.size());
}

} // namespace
