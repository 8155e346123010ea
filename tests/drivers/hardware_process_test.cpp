// test-labels: netns
// The hardware interface in a running qd7 on a fresh simulation root: the reset
// cause across starts (the kernel's report, the program's marker, the control
// socket's "reset power") and the emulated devices served on "hwsim.ctl".
#include "app/qd7_process_fixture.h"

#include <poll.h>
#include <sys/un.h>

namespace {

using qdtest::Qd7Process;
using qdtest::read_text_file;

class HardwareProcess : public Qd7Process {
protected:
    // One start until the settings told the reset cause; the command (if any) is
    // sent to the control socket meanwhile. The log's text.
    std::string run_once(const char* command = nullptr) {
        ::unlink(work("qd7.log").c_str());
        start({});
        EXPECT_TRUE(wait_for(work("qd7.log"), " reset...")) << read_text_file(work("qd7.log"));
        if (command) {
            EXPECT_EQ("OK", ask(command));
        }
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(0, wait_exit());
        return read_text_file(work("qd7.log"));
    }
    // A line to the control socket and its answer (bounded waits).
    std::string ask(const std::string& line) {
        const std::string socket_path = path("/hwsim.ctl");
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
        bool connected = false;
        for (int i = 0; i < 200 && !connected; ++i) {
            connected = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
            if (!connected)
                ::usleep(20000);
        }
        std::string answer;
        if (connected) {
            const std::string out = line + "\n";
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            char c;
            for (int i = 0; i < 400; ++i) {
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
};

TEST_F(HardwareProcess, ResetCauseAcrossStarts) {
    seed_desk_set();
    seed_settings("TOVB1");
    write_file("/proc/kv", "BOARD=1\nPOWER_ON_RESET=1\n");
    EXPECT_NE(std::string::npos, run_once().find("Starting up from power reset..."));
    EXPECT_EQ("soft=yes", read_file("/tmp/reset.conf"));
    // Restarted: a soft reset; the control socket makes the next start a power reset.
    EXPECT_NE(std::string::npos, run_once("reset power").find("Starting up from soft reset..."));
    EXPECT_NE(std::string::npos, run_once().find("Starting up from power reset..."));
}

} // namespace
