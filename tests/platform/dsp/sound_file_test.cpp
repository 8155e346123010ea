// test-labels: unit
// The sound files of the simulated DSP: a device's samples written while it is
// recorded, readable with their sizes while still being written, final when the
// recording stops, started afresh (with a later time stamp) when it starts again
// or the file is full; a file that cannot be written costs one line and nothing
// else. What the emulator records of its devices, below.
#include "dsp/sound_file.h"
#include "platform/dsp/front_end_commands.h"
#include "support/tone_measure.h"
#include "support/sim_root.h"
#include "support/sound_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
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
    testing::internal::CaptureStderr();
    {
        SoundFile file(path("/full.wav"), 200);
        for (int step = 0; step < 3; ++step) {
            const std::vector<int16_t> s = counting(100 * step, 80);
            file.step(true, s.data(), 80);
        }
    }
    EXPECT_EQ(counting(200, 80), read("full.wav").samples); // the third step did not fit
    const std::string full = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, full.find("full.wav: full")) << full;
    EXPECT_EQ(1, std::count(full.begin(), full.end(), '\n')) << full;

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

// The emulator records what its devices carry: at idle (the loudspeaker on,
// silent) nothing; the loudspeaker while it sounds and 5 s after; the earpiece from its first step until the handset goes
// down, a hold in between kept in the same file as silence; the microphone along
// with them. A sound folder that cannot be written costs one line.
class EmulatorSoundTest : public SoundFileTest {
protected:
    void SetUp() override {
        SoundFileTest::SetUp();
        write_file("/hook", "1\n");
        emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::Stepped);
        emu->record_sound(path("/sound"), path("/hook"));
        emu->set_mic_tones({{1000.0, -10.0}});
        // Channel 0's decoder on.
        uint32_t channel[3] = {0x06004004, 0xA0008000, 0};
        oak::Transfer t = {reinterpret_cast<uintptr_t>(channel), 0, sizeof channel, 0, 0};
        emu->set_state(qd::dsp::DspState::Running);
        EXPECT_EQ(0, emu->command_ioctl(oak::OAK_IOC_WRITE, &t));
    }
    // The front end, its playback fed by decoder 0.
    void front_end(dsptest::FrontEnd to) {
        dsptest::switch_front_end(*emu, to);
        if (to != dsptest::FrontEnd::Off)
            dsptest::write_word1(*emu, 0x00, 0x10000U | (28U << 10));
    }
    // Steps, with a 20 ms frame of the phone's given to decoder 0 every other step.
    void steps(int n, bool played) {
        std::vector<uint8_t> packet(12 + 160, 0x80); // u-law 0x80: a loud sample
        const uint32_t head[3] = {0x84000054, 0, 0xA0030000};
        std::memcpy(packet.data(), head, sizeof head);
        for (int i = 0; i < n; ++i) {
            if (played && i % 2 == 0) {
                oak::Transfer t = {reinterpret_cast<uintptr_t>(packet.data()), 0, uint32_t(packet.size()), 0, 0};
                ASSERT_EQ(0, emu->voice_ioctl(0, oak::OAK_IOC_VOICE_WRITE, &t));
            }
            emu->step(1);
        }
    }
    size_t samples(const std::string& device) { return read("sound/" + device + ".wav").samples.size(); }

    std::shared_ptr<qd::dsp::DspEmulator> emu;
};

TEST_F(EmulatorSoundTest, AnIdlePhoneWritesNothingAndARingIsRecordedWithItsPauses) {
    front_end(dsptest::FrontEnd::Loudspeaker); // the phone's idle set-up
    steps(300, false);
    for (const char* device : {"earpiece", "speaker", "microphone"})
        EXPECT_EQ("", read_file(std::string("/sound/") + device + ".wav")) << device;

    // A ring of 400 ms: recorded with the 5 s after it, the microphone along.
    steps(40, true);
    steps(700, false);
    EXPECT_NEAR(540.0 * 80, double(samples("speaker")), 3 * 80);
    EXPECT_EQ(samples("speaker"), samples("microphone"));
    EXPECT_NEAR(qd::dsp::ZERO_DBM0_PEAK * 0.316, qdtest::peak_of(read("sound/microphone.wav").samples), 150.0);
    EXPECT_EQ("", read_file("/sound/earpiece.wav"));
    const size_t rung = samples("speaker");
    steps(300, false);
    EXPECT_EQ(rung, samples("speaker"));
}

TEST_F(EmulatorSoundTest, OneCallOfTheHandsetStaysInOneFileAcrossHoldAndResume) {
    write_file("/hook", "0\n"); // lifted
    front_end(dsptest::FrontEnd::Handset);
    steps(20, true);
    const double started = read("sound/earpiece.wav").start;
    front_end(dsptest::FrontEnd::Loudspeaker); // on hold: the earpiece off, the handset still lifted
    steps(250, false);
    front_end(dsptest::FrontEnd::Handset); // taken back
    steps(20, true);
    write_file("/hook", "1\n"); // put down
    front_end(dsptest::FrontEnd::Off);
    steps(150, false);

    const qdtest::SoundRecording call = read("sound/earpiece.wav");
    EXPECT_EQ(started, call.start);
    ASSERT_EQ(290u * 80u, call.samples.size());
    auto sounds = [](const std::vector<int16_t>& part) {
        return std::any_of(part.begin(), part.end(), [](int16_t v) { return v != 0; });
    };
    // Both halves of the call, the hold silent between them.
    EXPECT_TRUE(sounds(std::vector<int16_t>(call.samples.begin() + 160, call.samples.begin() + 20 * 80)));
    EXPECT_FALSE(sounds(std::vector<int16_t>(call.samples.begin() + 25 * 80, call.samples.begin() + 265 * 80)));
    EXPECT_TRUE(sounds(std::vector<int16_t>(call.samples.end() - 18 * 80, call.samples.end())));
    EXPECT_EQ(290u * 80u, samples("microphone"));

    // The next lift starts a new file.
    write_file("/hook", "0\n");
    front_end(dsptest::FrontEnd::Handset);
    steps(10, true);
    EXPECT_EQ(10u * 80u, samples("earpiece"));
}

TEST_F(EmulatorSoundTest, ASoundFolderThatCannotBeWrittenCostsOneLine) {
    write_file("/blocked", "a file, not a folder\n");
    testing::internal::CaptureStderr();
    auto other = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::Stepped);
    other->record_sound(path("/blocked"), path("/hook"));
    dsptest::switch_front_end(*other, dsptest::FrontEnd::Handset);
    other->step(200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("sound folder " + path("/blocked") + ": Not a directory")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
}

} // namespace
