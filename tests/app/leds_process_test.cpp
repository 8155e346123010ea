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

// LED 0's lamps in the lit mask: green bit 0, red bit 4.
constexpr unsigned kLed0Green = 1u << 0;
constexpr unsigned kLed0Red = 1u << 4;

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
    void TearDown() override {
        if (sipp_ > 0) {
            ::kill(sipp_, SIGKILL);
            ::waitpid(sipp_, nullptr, 0);
        }
        kill_left_over();
        Qd7Process::TearDown();
    }

    // SIPp's caller to the phone's SIP port, inside the program's namespace.
    void call_phone() {
        const std::string ns = netns_path();
        const std::string out = work("sipp.out");
        sipp_ = ::fork();
        ASSERT_GE(sipp_, 0);
        if (sipp_ == 0) {
            int fd = ::open(ns.c_str(), O_RDONLY);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                ::_exit(125);
            int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
            std::vector<std::string> args{qdtest::kSippPath, "-sn", "uac", "127.0.0.1:5060", "-i", "127.0.0.1",
                                          "-p",   "5070", "-m", "1", "-nostdin", "-timeout", "30s"};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(qdtest::kSippPath, argv.data());
            ::_exit(127);
        }
    }
    // A line to the simulation's control socket and its answer.
    std::string ask(const std::string& line) {
        const std::string socket_path = path("/hwsim.ctl");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
        std::string answer;
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            answer = std::string("connect: ") + std::strerror(errno);
        } else {
            const std::string out = line + "\n";
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            char c;
            for (int i = 0; i < 500; ++i) {
                struct pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0)
                    continue;
                if (::recv(fd, &c, 1, 0) != 1 || c == '\n')
                    break;
                answer += c;
                i = 0;
            }
        }
        ::close(fd);
        return answer;
    }

    pid_t sipp_ = -1;
};

TEST_F(LedsProcess, ARingingCallBlinksLineOneRedAndLightsTheDisplay) {
    // Dark before the call (whatever the start-up's keys did): the ringing lights it.
    write_file("/proc/sys/dev/kv/lcd_backlight", "0\n");
    call_phone();
    ASSERT_TRUE(wait_for(work("stderr"), "LED set: 0, color: RORO")) << read_text_file(work("stderr"))
                                                                       << read_text_file(work("sipp.out"));
    // The blink: red lit at some samples and dark at others, green never.
    bool red_on = false, red_off = false, green = false;
    for (int i = 0; i < 100 && !(red_on && red_off); ++i) {
        const std::string answer = ask("led");
        ASSERT_EQ(0u, answer.find("OK 0x")) << answer;
        const unsigned mask = static_cast<unsigned>(std::stoul(answer.substr(3), nullptr, 16));
        red_on = red_on || (mask & kLed0Red);
        red_off = red_off || !(mask & kLed0Red);
        green = green || (mask & kLed0Green);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_TRUE(red_on);
    EXPECT_TRUE(red_off);
    EXPECT_FALSE(green);
    EXPECT_EQ("1", read_text_file(path("/proc/sys/dev/kv/lcd_backlight")).substr(0, 1));
}

} // namespace
