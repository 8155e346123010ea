// test-labels: netns peer slow
// The manufacturing start of the running program: qd7 in simulation with the
// keypad's key 24 held at power-up (the root's power-up key). The start-up takes
// the test network start and posts system event 28, on which the system window
// opens the manufacturing test: the LEDs cycle, starting with all four green,
// until a key; the 24 keys in their order pass the keypad test ("donE" on the
// glass); after the result's pause the program ends for its restart (75). Every
// key comes from the keypad emulator through the simulation's control socket.
// An INVITE from SIPp meanwhile gets no answer. With key 15 held the plant
// test runs instead, and the key "1" resets the display controller.
#include "app/qd7_process_fixture.h"

#include <sys/wait.h>

#include <string>
#include <thread>

namespace {

using qdtest::read_text_file;

// Sends one INVITE, then waits; any answer is an unexpected message, which
// fails the call (SIPp's exit code 1), silence lets it end well (0).
const char* const kUnansweredInvite = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="unanswered invite">
  <send><![CDATA[
INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:[service]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: sip:sipp@[local_ip]:[local_port]
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio 6000 RTP/AVP 0
a=rtpmap:0 PCMU/8000

]]></send>
  <pause milliseconds="5000"/>
</scenario>
)";

// The keys of the keypad test, by their key numbers, in the order asked for.
const int kKeypadOrder[] = {1, 2, 3, 4, 22, 18, 13, 5, 21, 17, 12, 6, 20, 16, 11, 7, 19, 15, 10, 8, 24, 23, 14, 9};

class ManuTestProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        seed_settings("TOVB2");
        write_file("/proc/sys/dev/kv/powerup_key", "24\n");
        // The keypad's status changes in the log, and the keypad test's own lines.
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[kbd]\nenabled = 1\nmax_level = 3\n"
                                    "[manut]\nenabled = 1\nmax_level = 2\n");
        write_file("/work/unanswered.xml", kUnansweredInvite);
        ASSERT_TRUE(use_shared_network());
    }

    std::string log() const { return read_text_file(work("stderr")); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    }
    // Waits (at most 20 s) until the log holds the text `times` times.
    bool logged(const std::string& what, size_t times) const {
        for (int i = 0; i < 400; ++i) {
            if (count(log(), what) >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A key tapped on the emulator, by its key number; returns when the keypad
    // thread has seen it go up again, so that the next tap is a key of its own.
    bool tap(int number) {
        const std::string up = "KEYPAD: Status changed " + std::to_string(number) + "->0";
        const size_t before = count(log(), up);
        return ask_hwsim("key press " + std::to_string(number - 1)) == "OK" && logged(up, before + 1);
    }
    // The program's exit code, -1 when it did not end by exit() within 60 s (the
    // result stays on the display for 20 s).
    int wait_long_exit() {
        for (int i = 0; i < 3 && pid_ > 0; ++i) {
            const int code = wait_exit();
            if (code != -1 || pid_ < 0)
                return code;
        }
        return -1;
    }
};

TEST_F(ManuTestProcess, KeyHeldAtPowerUpRunsTheManufacturingTestToTheRestart) {
    start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    ASSERT_TRUE(logged("Manufacturing tests started...", 1)) << log();
    EXPECT_EQ(0u, count(log(), "Startup begin")) << log(); // the normal start-up did not run
    // The first step of the cycle: the four LEDs green (green lamps are the
    // mask's bits 0-3, red ones bits 4-7).
    bool green = false;
    for (int i = 0; i < 1000 && !green; ++i) {
        const std::string answer = ask_hwsim("led");
        ASSERT_EQ(0u, answer.find("OK 0x")) << answer;
        green = (std::stoul(answer.substr(3), nullptr, 16) & 0xFFu) == 0x0Fu;
        if (!green)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(green);

    start_sipp({"-sf", work("unanswered.xml"), "127.0.0.1:5060", "-i", "127.0.0.1", "-p", "5070", "-m", "1",
                "-nostdin", "-timeout", "30s"});
    EXPECT_EQ(0, wait_sipp(30000)) << read_text_file(work("sipp.out"));

    // The power-up key goes up; the next key ends the LED and display cycle.
    ASSERT_EQ("OK", ask_hwsim("key release 23"));
    ASSERT_TRUE(logged("KEYPAD: Status changed 24->0", 1)) << log();
    ASSERT_TRUE(tap(17)); // "5"
    ASSERT_TRUE(logged("Keypad test...", 1)) << log();
    for (int number : kKeypadOrder)
        ASSERT_TRUE(tap(number)) << number << "\n" << log();
    EXPECT_TRUE(logged("Keypad test successful", 1)) << log();
    std::string answer;
    EXPECT_TRUE(glass_shows("donE", &answer)) << answer;
    EXPECT_TRUE(logged("Manufacturing tests completed", 1)) << log();
    EXPECT_EQ(75, wait_long_exit()) << log();
}

TEST_F(ManuTestProcess, KeyFifteenHeldAtPowerUpRunsThePlantTest) {
    write_file("/proc/sys/dev/kv/powerup_key", "15\n");
    start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    ASSERT_TRUE(logged("LCD plant test started...", 1)) << log();
    EXPECT_EQ(0u, count(log(), "Manufacturing tests started")) << log();
    ASSERT_EQ("OK", ask_hwsim("key release 14"));
    ASSERT_TRUE(logged("KEYPAD: Status changed 15->0", 1)) << log();
    ASSERT_TRUE(tap(22)); // "1"
    ASSERT_TRUE(logged("Resetting LCD controller...", 1)) << log();
    bool done = false;
    for (int i = 0; i < 400 && !done; ++i) {
        const std::string text = log();
        done = text.find("done", text.find("Resetting LCD controller...")) != std::string::npos;
        if (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(done) << log();
}

} // namespace
