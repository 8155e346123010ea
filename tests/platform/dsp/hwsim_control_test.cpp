// The simulation's control socket: commands over a real Unix socket reach the
// emulated keypad, reset cause, LEDs and DSP; wrong lines get "ERR" and the
// server goes on; a watcher is sent the glass and LEDs at once and after each
// change while other clients are served.
// test-labels: unit
#include "dsp/hwsim_control.h"

#include "devices/keypad_led_ioctl.h"
#include "devices/lcd_ioctl.h"
#include "sim/device_file.h"
#include "platform/dsp/front_end_commands.h"
#include "support/sim_root.h"
#include "support/sound_recording.h"
#include "support/tone_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace qd;

// A connection to the control socket of the root.
int connect_control(const std::string& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next line from fd (at most 5 s), without its end; "" when none came.
// *ended (when given) tells whether the line's end came.
std::string next_line(int fd, bool* ended = nullptr) {
    std::string line;
    if (ended)
        *ended = false;
    for (int i = 0; i < 500; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        char c;
        while (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) {
            if (c == '\n') {
                if (ended)
                    *ended = true;
                return line;
            }
            line += c;
        }
    }
    return line;
}

class HwsimControlTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        dsp = std::make_shared<dsp::DspEmulator>(dsp::DspEmulator::Clock::Stepped);
        keypad = std::make_shared<devices::KeypadEmulator>();
        leds = std::make_shared<devices::LedEmulator>();
        control = dsp::start_hwsim_control(dsp, keypad, leds);
        ASSERT_TRUE(control);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        const std::string p = path("/hwsim.ctl");
        std::memcpy(addr.sun_path, p.c_str(), p.size());
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    }
    void TearDown() override {
        ::close(fd);
        control.reset();
        qdtest::SimRootTest::TearDown();
    }
    // Sends a line, returns the answer line (bounded wait).
    std::string ask(const std::string& line) {
        std::string out = line + "\n";
        EXPECT_EQ(ssize_t(out.size()), ::send(fd, out.data(), out.size(), MSG_NOSIGNAL));
        bool ended = false;
        const std::string answer = next_line(fd, &ended);
        if (!ended)
            ADD_FAILURE() << "no answer to " << line;
        return answer;
    }

    std::shared_ptr<dsp::DspEmulator> dsp;
    std::shared_ptr<devices::KeypadEmulator> keypad;
    std::shared_ptr<devices::LedEmulator> leds;
    std::unique_ptr<dsp::HwsimControl> control;
    int fd = -1;
};

TEST_F(HwsimControlTest, CommandsDriveTheEmulators) {
    EXPECT_EQ("OK", ask("key press 5"));
    EXPECT_EQ("OK", ask("key hold 7"));
    kv::KeypadEvent e;
    ASSERT_EQ(0, keypad->read_event(&e));
    EXPECT_EQ(5, e.code);
    EXPECT_EQ(kv::KEY_PRESSED, e.state);
    EXPECT_EQ("OK", ask("key release 7"));

    EXPECT_EQ("OK", ask("reset soft"));
    EXPECT_EQ("soft=yes", read_file("/tmp/reset.conf"));
    EXPECT_EQ("OK", ask("reset power"));
    EXPECT_EQ("", read_file("/tmp/reset.conf"));
    EXPECT_EQ("POWER_ON_RESET=1\n", read_file("/proc/kv"));

    leds->control(kv::LED_ON, reinterpret_cast<void*>(uintptr_t(0x41)));
    EXPECT_EQ("OK 0x041", ask("led"));

    EXPECT_EQ("ERR no LCD", ask("lcd"));
    auto glass = std::make_shared<devices::LcdEmulator>();
    control->set_lcd(glass);
    uint8_t nibbles[] = {0xE0, 0xF0}; // '8' at the lower row's first position: nibbles 1 and 3
    kv::LcdNibbleRequest r = {1, 3, nibbles};
    ASSERT_EQ(0, glass->control(kv::LCD_WRITE_NIBBLES, &r));
    EXPECT_EQ("OK [              ] [8             ] [              ] [              ]", ask("lcd"));

    EXPECT_EQ("OK reset", ask("dsp state"));
    EXPECT_EQ("OK 0 requests", ask("dsp log"));
    EXPECT_EQ("OK", ask("dsp block 40")); // never written: no words

    EXPECT_EQ("OK", ask("mic tone 1000 -10"));
    EXPECT_EQ("OK", ask("mic tone 350 -13 440 -13"));
    EXPECT_EQ("OK", ask("mic silence"));
    dsp->step(10);
    EXPECT_EQ("OK 800 samples", ask("ear record ear " + path("/ear.wav")));
    const std::string wav = read_file("/ear.wav");
    ASSERT_EQ(44u + 1600u, wav.size());
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    EXPECT_EQ("OK 800 samples", ask("mic wav " + path("/ear.wav")));
}

TEST_F(HwsimControlTest, WrongLinesAreAnsweredAndTheServerGoesOn) {
    const char* wrong[] = {"", "frobnicate", "key", "key press", "key press 300", "key press x", "key tap 1",
                           "reset", "reset hard", "dsp", "dsp block zz", "dsp block 100", "mic tone 1000",
                           "mic tone 9000 -10", "mic tone 1000 nan", "mic wav /nonexistent.wav", "ear record",
                           "ear record mouth /tmp/x.wav"};
    for (const char* line : wrong)
        EXPECT_EQ(0u, ask(line).rfind("ERR", 0)) << line;
    EXPECT_EQ("ERR line longer than 1024 bytes", ask(std::string(3000, 'k')));
    write_file("/not.wav", "RIFF....WAVEjunk");
    EXPECT_EQ(0u, ask("mic wav " + path("/not.wav")).rfind("ERR", 0));
    EXPECT_EQ("OK reset", ask("dsp state")); // the same connection still served
}

TEST_F(HwsimControlTest, AWatcherSeesTheGlassAndLedsChangeWhileOthersAreServed) {
    auto glass = std::make_shared<devices::LcdEmulator>();
    control->set_lcd(glass);
    const int watcher = connect_control(path("/hwsim.ctl"));
    ASSERT_GE(watcher, 0);
    ASSERT_EQ(6, ::send(watcher, "watch\n", 6, MSG_NOSIGNAL));
    EXPECT_EQ("OK watching", next_line(watcher));
    const std::string dark = "EV lcd off " + std::string(56, '0');
    EXPECT_EQ(dark, next_line(watcher));
    EXPECT_EQ("EV led 0x000", next_line(watcher));

    // The first connection is still answered while the watcher stays.
    EXPECT_EQ("OK", ask("key press 5"));

    // '8' with its point at the lower row's first position; the glass on.
    const uint8_t on = 3;
    ASSERT_EQ(1, glass->command(&on, 1));
    EXPECT_EQ("EV lcd on " + std::string(56, '0'), next_line(watcher));
    uint8_t nibbles[] = {0xE0, 0xF0};
    kv::LcdNibbleRequest r = {1, 3, nibbles};
    ASSERT_EQ(0, glass->control(kv::LCD_WRITE_NIBBLES, &r));
    const std::string seen = next_line(watcher);
    ASSERT_EQ(0u, seen.rfind("EV lcd on ", 0)) << seen;
    const std::string lower = seen.substr(10 + 28, 2);
    EXPECT_EQ('8', devices::LcdEmulator::read_segments(uint8_t(std::stoul(lower, nullptr, 16)))) << seen;

    // A control that leaves the mask as it is sends nothing; a change does.
    leds->control(kv::LED_OFF, reinterpret_cast<void*>(uintptr_t(0xFF)));
    leds->control(kv::LED_ON, reinterpret_cast<void*>(uintptr_t(0x11)));
    EXPECT_EQ("EV led 0x011", next_line(watcher));

    // A watcher's own commands are answered between the events.
    ASSERT_EQ(4, ::send(watcher, "led\n", 4, MSG_NOSIGNAL));
    EXPECT_EQ("OK 0x011", next_line(watcher));
    ::close(watcher);
    EXPECT_EQ("OK 0x011", ask("led"));
}

// A microphone file that cannot be played leaves the microphone silent, whether
// it came over the socket or from the run's environment (one line on standard
// error); a good environment value is the run's microphone.
TEST_F(HwsimControlTest, AnUnplayableMicrophoneFileMeansSilence) {
    // The peak of what the microphone gave while the handset was lifted.
    auto heard = [&](dsp::DspEmulator& emu) {
        emu.record_sound(path("/sound"));
        dsptest::switch_front_end(emu, dsptest::FrontEnd::Handset);
        emu.step(10);
        dsptest::switch_front_end(emu, dsptest::FrontEnd::Off);
        emu.step(1);
        qdtest::SoundRecording r;
        std::string why;
        EXPECT_TRUE(qdtest::read_sound_recording(path("/sound/microphone.wav"), &r, &why)) << why;
        EXPECT_EQ(800u, r.samples.size());
        return qdtest::peak_of(r.samples);
    };
    dsp->set_mic_tones({{1000.0, 0.0}});
    EXPECT_EQ("ERR /nonexistent.wav: No such file or directory (microphone silent)", ask("mic wav /nonexistent.wav"));
    EXPECT_EQ(0, heard(*dsp));

    control.reset();
    struct Case {
        const char* value;
        const char* error; // "" when none
        bool tone;
    } cases[] = {
        {"wav /nonexistent.wav", "hwsim: QD_SIM_MIC=\"wav /nonexistent.wav\": /nonexistent.wav: No such file", false},
        {"tone 9000 -10", "hwsim: QD_SIM_MIC=\"tone 9000 -10\": mic tone <Hz 0..4000>", false},
        {"tone 1004 -10", "", true}};
    for (const Case& c : cases) {
        auto emu = std::make_shared<dsp::DspEmulator>(dsp::DspEmulator::Clock::Stepped);
        ::setenv("QD_SIM_MIC", c.value, 1);
        testing::internal::CaptureStderr();
        control = dsp::start_hwsim_control(emu, keypad, leds);
        const std::string err = testing::internal::GetCapturedStderr();
        ::unsetenv("QD_SIM_MIC");
        ASSERT_TRUE(control);
        control.reset();
        if (*c.error) {
            EXPECT_EQ(0u, err.find(c.error)) << err;
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        } else {
            EXPECT_EQ("", err);
        }
        const int peak = heard(*emu);
        EXPECT_EQ(c.tone, peak > 5000) << c.value << ": " << peak;
    }
}

} // namespace
