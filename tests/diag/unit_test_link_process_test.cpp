// test-labels: netns slow
// The unit-test link of the running program against a test manager written in
// Python (tests/diag/utm_manager.py): qd7 embedded in unit-test mode, in a
// network namespace of the test with the phone's veth "eth0" at 10.77.0.2/24,
// the manager at 10.77.0.1 on its peer, and 10.78.0.5 on a second veth as a
// sender outside the phone's subnet. The manager runs one scenario per test and
// reports each step; the test checks its report and the program's end. The
// scenarios also type lines on the phone's TCP terminal (port 9023).
#include "app/qd7_process_fixture.h"

#include <poll.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr const char* kTerminalPort = "9023";

class UnitTestLinkProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        write_file("/work/TOVB2.cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=10.77.0.2\nSUBNET_MASK=255.255.255.0\n"
                   "DEFAULT_GATEWAY=10.77.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                   "[SIP_CONFIG]\nDEVICE_ID=utdev1\nFWD_ADDRESS=" +
                       std::string(2000, 'f') +
                       "\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n"
                       "[GENERAL_INFO]\nDEBUG_SOCKETS=Yes\n\n" +
                       board_validity_section());
        ASSERT_TRUE(use_shared_network());
        ASSERT_EQ(0, in_namespace({"sh", "-c",
                                   "ip link add eth0 type veth peer name peer0 && "
                                   "ip addr add 10.77.0.2/24 dev eth0 && ip addr add 10.77.0.1/24 dev peer0 && "
                                   "ip link add eth1 type veth peer name peer1 && "
                                   "ip addr add 10.78.0.5/24 dev peer1 && "
                                   "ip link set eth0 up && ip link set peer0 up && "
                                   "ip link set eth1 up && ip link set peer1 up"}));
    }

    // Runs a program inside the program's namespace: its exit code (-1 when it
    // did not end by exit()); its standard output into *out when given.
    int in_namespace(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_s = 120) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            return -1;
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            qdtest::end_with_parent(parent);
            const int ns = ::open(netns_path().c_str(), O_RDONLY);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(125);
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::close(pipe_fds[0]);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string text;
        for (int waited = 0; waited < timeout_s * 10;) {
            pollfd p = {pipe_fds[0], POLLIN, 0};
            const int r = ::poll(&p, 1, 100);
            if (r == 0) {
                ++waited;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, size_t(n));
        }
        ::close(pipe_fds[0]);
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        if (out)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs a scenario of the manager; fails the test with its report when a step
    // failed. With the shell's output apart, the manager gets its file too.
    void manager(const char* scenario, bool with_pid = false) {
        std::string report;
        std::vector<std::string> argv = {"python3", std::string(QD_SOURCE_DIR) + "/tests/diag/utm_manager.py", scenario,
                                         work("stderr")};
        if (with_pid)
            argv.push_back(std::to_string(pid_));
        if (with_pid && shell_output_apart_)
            argv.push_back(work("stdout"));
        const int code = in_namespace(argv, &report, 600);
        const std::string shell = shell_output_apart_ ? "\nshell:\n" + read_text_file(work("stdout")) : "";
        EXPECT_EQ(0, code) << report << "\nphone:\n" << read_text_file(work("stderr")) << shell;
        EXPECT_EQ(std::string::npos, report.find("FAIL")) << report;
    }

    void start_phone(std::vector<const char*> extra) {
        std::vector<const char*> args = {"-e", "-eb", "-nfs", "-noredir", "-rt", kTerminalPort};
        args.insert(args.end(), extra.begin(), extra.end());
        start(args);
    }
};

TEST_F(UnitTestLinkProcess, ASessionRunsCommandsControlsChannelsAndEndsWithTheProgram) {
    start_phone({"-t", "-tip", "10.77.0.1", "-tport", "49010"});
    manager("session");
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

TEST_F(UnitTestLinkProcess, DiscoveryAnswersQueriesOfTheSubnetAndConnectsOnRequest) {
    start_phone({"-t"});
    ASSERT_TRUE(wait_for(work("stderr"), "UTM Enabled (TCP/RPC connection)")) << read_text_file(work("stderr"));
    manager("discovery");
}

TEST_F(UnitTestLinkProcess, AManagerAddressGivenMeanwhileTakesOverTheRetries) {
    // 10.77.0.9 has no host: each attempt fails once the neighbour look-up gives up.
    start_phone({"-t", "-tip", "10.77.0.9", "-tport", "49010"});
    manager("redirect");
}

TEST_F(UnitTestLinkProcess, RefusedAttemptsRepeatUntilTheTerminalSwitchesTheLinkOff) {
    start_phone({"-t", "-tip", "10.77.0.1", "-tport", "49011"});
    manager("refused");
    EXPECT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
}

// The terminal's output has a file of its own, where no log line lands inside
// its lines.
TEST_F(UnitTestLinkProcess, ProgramAndStoredStateCommandsFromTheManagerAndTheTerminal) {
    shell_output_apart_ = true;
    start_phone({"-t", "-tip", "10.77.0.1", "-tport", "49010"});
    manager("commands", true);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

TEST_F(UnitTestLinkProcess, KeysReachTheKeypadQueueAndScreenTextTheManager) {
    write_file("/work/qd7.ini", "[kbd]\nenabled = 1\nmax_level = 2\n");
    start_phone({"-t", "-tip", "10.77.0.1", "-tport", "49010"});
    manager("keys", true);
}

TEST_F(UnitTestLinkProcess, CallSessionAndNetworkCommandsAnswerTheManagerAsTheTerminal) {
    start_phone({"-t", "-tip", "10.77.0.1", "-tport", "49010"});
    manager("calls");
}

TEST_F(UnitTestLinkProcess, OutsideUnitTestModeNothingIsBound) {
    start_phone({});
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    manager("off");
}

} // namespace
