#include "core/process_utils.h"

#include "support/child.h"
#include "support/sim_root.h"
#include "support/strings_environment.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const bool strings_environment = qdtest::add_strings_environment();

class ProcessUtils : public qdtest::SimRootTest {};

} // namespace

TEST(ReadUrandom, ReadsTheKernelsRandomBytes) {
    unsigned char buf[64];
    EXPECT_TRUE(read_urandom(buf, 0));
    EXPECT_FALSE(read_urandom(buf, -1));
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_TRUE(read_urandom(a, sizeof a));
    ASSERT_TRUE(read_urandom(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}

TEST_F(ProcessUtils, ReadUrandomTakesTheSimulationRootsSource) {
    write_file("/dev/urandom", "0123456789");
    char buf[11] = {0};
    ASSERT_TRUE(read_urandom(buf, 10));
    EXPECT_STREQ("0123456789", buf);
    EXPECT_FALSE(read_urandom(buf, 11)); // the source gave fewer bytes
}

TEST_F(ProcessUtils, MemoryStatusFromEitherMeminfoFormat) {
    struct Case {
        const char* name;
        const char* content;
        long available;
    } cases[] = {
        {"2.4 table",
         "        total:    used:    free:  shared: buffers:  cached:\n"
         "Mem:  31174656 25870336  5304320        0  1474560 11046912\n"
         "Swap:        0        0        0\n",
         5304320L + 11046912L},
        {"current kernel",
         "MemTotal:       16310000 kB\nMemFree:         8000000 kB\nBuffers:          100000 kB\n"
         "Cached:          3000000 kB\n",
         (8000000L + 3000000L) * 1024},
        {"beyond 32 bits in bytes", "Mem: 1 1 4000000000 0 0 4000000000\n", 8000000000L},
        {"unexpected", "Mem: 1 2\n", 123},
        {"empty", "", 123},
    };
    for (const Case& c : cases) {
        write_file("/proc/meminfo", c.content);
        long available = 123, arena = -1, in_use = -1, free_chunks = -1;
        EXPECT_EQ(0, get_memory_status(&available, &arena, &in_use, &free_chunks));
        struct mallinfo2 heap = ::mallinfo2(); // all zero under the address sanitizer
        EXPECT_EQ(c.available, available) << c.name;
        EXPECT_EQ(static_cast<long>(heap.arena), arena) << c.name;
        EXPECT_GE(in_use, 0) << c.name;
        EXPECT_GE(free_chunks, 0) << c.name;
    }
    EXPECT_EQ(0, get_memory_status(nullptr, nullptr, nullptr, nullptr));
}

TEST(MemoryStatus, ReadsTheHostsFigures) {
    long available = 0, arena = 0, in_use = 0, free_chunks = 0;
    EXPECT_EQ(0, get_memory_status(&available, &arena, &in_use, &free_chunks));
    EXPECT_GT(available, 0);
}

TEST(RunShellCommand, TheCommandsStreamsGoNowhere) {
    auto r = qdtest::run_in_child([] {
        int pid = run_shell_command("echo out; echo err >&2; cat; exit 4");
        if (pid <= 0)
            ::_exit(10);
        int status = wait_for_process(pid);
        ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 4 ? 0 : 11);
    });
    EXPECT_TRUE(r.ok()) << r.exit_code;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(-1, run_shell_command(nullptr));
}

TEST(RunShellCommand, RunsInItsOwnSessionWithoutInheritedDescriptors) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    sigset_t before, after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::string cmd = "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && ! test -e /proc/self/fd/" +
                      std::to_string(fds[1]);
    int pid = run_shell_command(cmd.c_str());
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    ASSERT_GT(pid, 0);
    int status = wait_for_process(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(sigismember(&before, SIGCHLD), sigismember(&after, SIGCHLD));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(KillProcess, SignalsAChildAndReportsTheStatus) {
    int pid = run_shell_command("exec sleep 30");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_running(pid));
    EXPECT_EQ(0, kill_process(pid, SIGKILL));
    int status = wait_for_process(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_FALSE(process_running(pid));
    EXPECT_EQ(-1, wait_for_process(pid));
}

TEST(KillProcess, LeavesOtherProcessesAlone) {
    for (int pid : {0, -1, 1, static_cast<int>(::getppid())})
        EXPECT_EQ(256, kill_process(pid, 0)) << pid;
    EXPECT_EQ(0, kill_process(::getpid(), 0));

    // A child that has ended but is not reaped yet still counts as ours.
    int pid = run_shell_command("exit 0");
    ASSERT_GT(pid, 0);
    ::usleep(100000);
    EXPECT_EQ(0, kill_process(pid, 0));
    wait_for_process(pid);
    EXPECT_EQ(256, kill_process(pid, 0));
}

namespace {
volatile sig_atomic_t got_usr1 = 0;
void on_usr1(int) { got_usr1 = 1; }
} // namespace

TEST(KillallProcess, SignalsOnlyThisProcessByItsName) {
    auto r = qdtest::run_in_child([] {
        ::signal(SIGUSR1, on_usr1);
        ::prctl(PR_SET_NAME, "qdkillme");
        int other = killall_process("qdkillme-not", SIGUSR1);
        int empty = killall_process("", SIGUSR1);
        int self = killall_process("qdkillme", SIGUSR1);
        ::_exit(other == 256 && empty == 256 && self == 0 && got_usr1 ? 0 : 1);
    });
    EXPECT_TRUE(r.ok());
}

TEST(ReadWrite, LoopsOverPipes) {
    auto r = qdtest::run_in_child([] {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0)
            ::_exit(1);
        std::string big(200000, 'z');
        pid_t reader = ::fork();
        if (reader == 0) {
            ::close(fds[1]);
            std::string got;
            char buf[4096];
            int n;
            while ((n = read_retry(fds[0], buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            ::_exit(n == 0 && got.size() == 200000 ? 0 : 1);
        }
        ::close(fds[0]);
        int written = write_all(fds[1], big.data(), big.size());
        ::close(fds[1]);
        int status = wait_for_process(reader);
        if (written != 200000 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ::_exit(2);
        // A pipe without a reader fails.
        if (::pipe(fds) != 0)
            ::_exit(1);
        ::close(fds[0]);
        ::_exit(write_all(fds[1], "x", 1) == -1 && read_retry(-1, nullptr, 1) == -1 ? 0 : 3);
    });
    EXPECT_TRUE(r.ok()) << r.exit_code;
}

TEST(SocketSettings, NonBlockingAndSendTimeOut) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    EXPECT_EQ(ENOTSOCK, set_socket_send_timeout(fds[0], 2));
    EXPECT_EQ(0, ::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, set_nonblocking(fds[0]));
    EXPECT_NE(0, ::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(EBADF, set_nonblocking(fds[0]));

    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(0, set_socket_send_timeout(s, 2));
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(0, ::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
    EXPECT_NE(0, ::fcntl(s, F_GETFL) & O_NONBLOCK);
    ::close(s);
}

TEST(FlagTexts, TheFirstSetBitNamesTheReason) {
    struct Case {
        uint8_t flags;
        const char* reboot;
        const char* flash;
    } cases[] = {
        {0x00, "No reboot", "No lock in Flash Device"},
        {0x01, "Reboot was initiated", "Flash Device Constructor"},
        {0x0A, "Reboot from DHCP_StatusCB on ready", "Flash Device Erase"},
        {0x04, "Reboot from DHCP_StatusCB on error", "Flash Device Write"},
        {0x08, "Reboot from LANPortCallBack", "No lock in Flash Device"},
        {0x10, "Reboot from MenuExit", "No lock in Flash Device"},
        {0xE0, "No reboot", "No lock in Flash Device"},
    };
    for (const Case& c : cases) {
        reboot_reason_flags = c.flags;
        flash_lock_flags = c.flags;
        EXPECT_STREQ(c.reboot, reboot_reason_text()) << int(c.flags);
        EXPECT_STREQ(c.flash, flash_lock_text()) << int(c.flags);
    }
}
