// test-labels: netns peer
// The LEDs and the backlight of a running program: qd7 in simulation in a network
// namespace of its own, called by SIPp's built-in caller. While the phone rings,
// line 1's LED blinks red ("RORO": the LED emulator's lit mask shows its red lamp
// on and off, never green) and the backlight is on.
#include "app/qd7_process_fixture.h"
#include "support/sipp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace {

using qdtest::read_text_file;

class LedsProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        seed_settings("TOVB2");
        write_file("/proc/sys/dev/kv/lcd_backlight", "1\n");
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[leds]\nenabled = 1\nmax_level = 3\n");
        ASSERT_TRUE(use_shared_network());
        start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    }
};

TEST_F(LedsProcess, ARingingCallBlinksLineOneRedAndLightsTheDisplay) {
    // Dark before the call (whatever the start-up's keys did): the ringing lights it.
    write_file("/proc/sys/dev/kv/lcd_backlight", "0\n");
    call_phone_with_sipp();
    ASSERT_TRUE(wait_for(work("stderr"), "LED set: 0, color: RORO")) << read_text_file(work("stderr"))
                                                                       << read_text_file(work("sipp.out"));
    // The log line comes just before the lamps change, and what they showed
    // before (the start-up's running light, yellow, when the start-up window
    // closes after the call came) may still be lit then: the blink is sampled
    // from the first time the lamps show red alone.
    bool red_alone = false;
    for (int i = 0; i < 100 && !red_alone; ++i) {
        const std::string answer = ask_hwsim("led");
        ASSERT_EQ(0u, answer.find("OK 0x")) << answer;
        const unsigned mask = static_cast<unsigned>(std::stoul(answer.substr(3), nullptr, 16));
        red_alone = (mask & qdtest::kLed0Red) && !(mask & qdtest::kLed0Green);
        if (!red_alone)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    ASSERT_TRUE(red_alone) << read_text_file(work("stderr"));
    // The blink: red lit at some samples and dark at others, green never.
    qdtest::BlinkSeen red;
    ASSERT_NO_FATAL_FAILURE(sample_blink(qdtest::kLed0Red, qdtest::kLed0Green, &red));
    EXPECT_TRUE(red.lit);
    EXPECT_TRUE(red.dark);
    EXPECT_FALSE(red.other_lit);
    EXPECT_EQ("1", read_text_file(path("/proc/sys/dev/kv/lcd_backlight")).substr(0, 1));
}

} // namespace
