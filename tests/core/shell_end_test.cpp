// test-labels: unit root
// The end of the debug shell's commands where the kernel signals no process
// group through a process descriptor (before Linux 6.9: Debian 12's 6.1 answers
// EINVAL), with the number of a finished command handed on to someone else in a
// PID namespace: another program's process, or a thread of the program itself.
#include "core/shell_exec.h"
#include "support/child.h"
#include "support/processes.h"
#include "support/sim_root.h"
#include "ui/remote_terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using SyscallFunction = long (*)(long, ...);
// Found before any test forks: looking it up allocates.
const SyscallFunction real_syscall = reinterpret_cast<SyscallFunction>(::dlsym(RTLD_NEXT, "syscall"));

// This program run with QD_TEST_MAIN_THREAD_ENDS in its environment is a
// process whose main thread ends, before any test, while another thread of it
// runs on (until a signal ends the process): /proc shows it as a zombie with
// threads left.
void* run_until_ended(void*) {
    for (;;)
        ::pause();
    return nullptr;
}
const bool main_thread_ends = [] {
    if (!std::getenv("QD_TEST_MAIN_THREAD_ENDS"))
        return false;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, run_until_ended, nullptr) != 0)
        ::_exit(1);
    // The main thread alone, as a thread that returns from its start ends.
    real_syscall(SYS_exit, 0);
    return true;
}();

} // namespace

// The kernel of Debian 12 for this program: pidfd_send_signal knows no flag that
// signals the process group the descriptor's process leads. Every other call
// goes through unchanged.
extern "C" long syscall(long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& word : a)
        word = va_arg(args, long);
    va_end(args);
    constexpr unsigned long kSignalProcessGroup = 1ul << 2;
#ifdef SYS_pidfd_send_signal
    if (number == SYS_pidfd_send_signal && (static_cast<unsigned long>(a[3]) & kSignalProcessGroup) != 0) {
        errno = EINVAL;
        return -1;
    }
#endif
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

constexpr int kRefused = 77;

// body's result as the exit code of the second process of a PID namespace of
// its own, with its own /proc (the first process reaps what is orphaned); 128 +
// the signal that killed it; kRefused when no namespace can be made here.
qdtest::ChildResult in_pid_namespace(const std::function<int()>& body) {
    return qdtest::run_in_child([&] {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kRefused);
        const pid_t init = ::fork();
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                ::_exit(kRefused);
            const pid_t second = ::fork();
            if (second == 0) {
                std::fflush(nullptr);
                ::_exit(body());
            }
            for (;;) {
                int status = 0;
                const pid_t done = ::waitpid(-1, &status, 0);
                if (done == second)
                    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                if (done < 0 && errno != EINTR)
                    ::_exit(70);
            }
        }
        int status = 0;
        while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 71);
    });
}

// The next process or thread made in this PID namespace gets the number after last.
bool hand_on_after(pid_t last) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(last);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

pid_t read_number(const std::string& path) {
    const std::string text = qdtest::read_text_file(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

enum class Taker { group_leader, process, thread_of_the_program };

struct Case {
    const char* what;
    const char* command; // its shell writes its number to "$D/pid"
    bool background;     // what it started writes its number to "$D/bg", and ends soon
    Taker taker;
};

// Runs the case's command, lets its number go to the taker, ends the commands
// as the program's end does and reports what the taker and the program came to
// (0: both alive). Runs in a PID namespace of its own.
int run_case(const Case& c, const std::string& dir) {
    const std::string command = "D=" + dir + "; " + c.command;
    const int code = QD::RTerminal::result_code(QD::RTerminal::run_command(command.c_str()));
    const pid_t finished = read_number(dir + "/pid");
    if (code != 3 || finished <= 0) {
        std::fprintf(stderr, "%s: the command ended with %d, number %d\n", c.what, code, finished);
        return 1;
    }
    if (c.background) {
        // Its background has ended, and been reaped by the namespace's first
        // process: the group has nothing left but the command's own process.
        pid_t background = 0;
        for (int i = 0; i < 500 && (background = read_number(dir + "/bg")) <= 0; ++i)
            ::usleep(10 * 1000);
        for (int i = 0; i < 500 && background > 0 && ::kill(background, 0) == 0; ++i)
            ::usleep(10 * 1000);
        if (background <= 0 || ::kill(background, 0) == 0) {
            std::fprintf(stderr, "%s: the background did not end\n", c.what);
            return 1;
        }
    }
    if (!hand_on_after(finished - 1)) {
        std::fprintf(stderr, "%s: ns_last_pid: %s\n", c.what, std::strerror(errno));
        return 1;
    }
    pid_t taken = 0;
    std::atomic<pid_t> thread_id{0};
    std::atomic<bool> release{false};
    std::thread thread;
    if (c.taker == Taker::thread_of_the_program) {
        thread = std::thread([&] {
            thread_id = static_cast<pid_t>(::gettid());
            while (!release)
                ::usleep(10 * 1000);
        });
        while (thread_id == 0)
            ::usleep(1000);
        taken = thread_id;
    } else {
        int ready[2];
        if (::pipe(ready) != 0)
            return 1;
        taken = ::fork();
        if (taken == 0) {
            if (c.taker == Taker::group_leader)
                ::setsid();
            char mark = 'r';
            (void)::write(ready[1], &mark, 1);
            for (;;)
                ::pause();
        }
        char mark = 0;
        (void)::read(ready[0], &mark, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Only a finished command's group with nothing left is handed on.
    if (!c.background && taken != finished) {
        std::fprintf(stderr, "%s: the number %d went to %d instead\n", c.what, finished, taken);
        return 1;
    }

    QD::ShellChildGuard::instance()->EndCommands();

    int result = 0;
    if (c.taker == Taker::thread_of_the_program) {
        release = true;
        thread.join();
    } else {
        ::usleep(100 * 1000); // a SIGKILL sent is delivered by now
        int status = 0;
        if (::waitpid(taken, &status, WNOHANG) != 0) {
            std::fprintf(stderr, "%s: the process with number %d was signalled\n", c.what, taken);
            result = 2;
        }
        ::kill(taken, SIGKILL);
        ::waitpid(taken, &status, 0);
    }
    return result;
}

TEST(ShellCommandsEnd, ANumberAFinishedCommandHadIsNeverSignalledOnceItWentToAnotherProcessOrAThreadOfTheProgram) {
    const Case cases[] = {
        {"taken by another program's group leader", "echo $$ > $D/pid; exit 3", false, Taker::group_leader},
        {"taken by another program's process", "echo $$ > $D/pid; exit 3", false, Taker::process},
        {"taken by a thread of the program", "echo $$ > $D/pid; exit 3", false, Taker::thread_of_the_program},
        {"a background that ended, then taken by a group leader",
         "echo $$ > $D/pid; sleep 0.2 > /dev/null 2>&1 & echo $! > $D/bg; exit 3", true, Taker::group_leader},
        {"a background that ended, then taken by a thread of the program",
         "echo $$ > $D/pid; sleep 0.2 > /dev/null 2>&1 & echo $! > $D/bg; exit 3", true,
         Taker::thread_of_the_program},
    };
    for (const Case& c : cases) {
        const std::string dir = qdtest::make_temp_dir("qdend");
        ASSERT_FALSE(dir.empty());
        const qdtest::ChildResult r = in_pid_namespace([&] { return run_case(c, dir); });
        qdtest::remove_tree(dir);
        if (r.exited && r.exit_code == kRefused)
            GTEST_SKIP() << "no PID namespace can be made here";
        EXPECT_TRUE(r.ok()) << c.what << ": "
                            << (r.exited ? "exit code " + std::to_string(r.exit_code)
                                         : "killed by signal " + std::to_string(r.signal))
                            << "\n"
                            << r.err;
    }
}

// A command whose background has ended is forgotten (its process reaped) as
// later ones start: past as many as the guard can hold, a command's background
// still ends with the program, and nothing is left unreaped after the end.
TEST(ShellCommandsEnd, CommandsWhoseBackgroundsEndedAreForgottenAndLaterOnesStillEndWithTheProgram) {
    const std::vector<std::string> sleep = {"sleep", "30." + std::to_string(::getpid())};
    const qdtest::ChildResult r = qdtest::run_in_child([&] {
        for (int i = 0; i < 80; ++i) {
            const int code = QD::RTerminal::result_code(QD::RTerminal::run_command("sleep 0.01 > /dev/null 2>&1 &"));
            if (code != 0) {
                std::fprintf(stderr, "command %d ended with %d\n", i, code);
                ::_exit(1);
            }
        }
        const std::string last = sleep[0] + " " + sleep[1] + " > /dev/null 2>&1 &";
        QD::RTerminal::run_command(last.c_str());
        QD::ShellChildGuard::instance()->EndCommands();
        bool gone = false;
        for (int i = 0; i < 500 && !(gone = qdtest::processes_with_command(sleep).empty()); ++i)
            ::usleep(10 * 1000);
        if (!gone) {
            std::fprintf(stderr, "the last command's background outlived the end\n");
            ::_exit(2);
        }
        siginfo_t info = {};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            std::fprintf(stderr, "process %d was left unreaped\n", info.si_pid);
            ::_exit(3);
        }
    });
    qdtest::kill_processes_with_command(sleep); // what a fault left
    EXPECT_TRUE(r.ok()) << r.err;
}

// Whether the process runs: it exists and is no zombie, or a zombie with
// threads still running (its main thread ended, the others not).
bool process_runs(pid_t pid) {
    const std::string stat = qdtest::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size())
        return false;
    if (stat[end + 2] != 'Z')
        return true;
    // num_threads, the 18th field after the state.
    size_t at = end + 2;
    for (int i = 0; i < 17 && at != std::string::npos; ++i)
        at = stat.find(' ', at + 1);
    return at != std::string::npos && std::atol(stat.c_str() + at + 1) > 1;
}

// The background's number, which the command wrote to the file, once the
// background is a zombie with threads left (at most 60 s); 0 when it is not.
pid_t background_with_ended_main_thread(const std::string& file) {
    for (int i = 0; i < 6000; ++i) {
        const pid_t background = read_number(file);
        if (background > 0) {
            const std::string stat = qdtest::read_text_file("/proc/" + std::to_string(background) + "/stat");
            const size_t end = stat.rfind(')');
            if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z' && process_runs(background))
                return background;
        }
        ::usleep(10 * 1000);
    }
    return 0;
}

// A process in the background of a command whose main thread has ended while
// its other threads run on is a zombie in /proc, but has not ended: the command
// is held for it, and the program's end ends it.
TEST(ShellCommandsEnd, ABackgroundWhoseMainThreadEndedWhileItsThreadsRunEndsWithTheProgram) {
    char link[4096];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    ASSERT_GT(n, 0);
    const std::string self(link, size_t(n));
    const std::string dir = qdtest::make_temp_dir("qdend");
    ASSERT_FALSE(dir.empty());
    const std::string command = "QD_TEST_MAIN_THREAD_ENDS=1 '" + self + "' > /dev/null 2>&1 & echo $! > " + dir + "/bg";
    qdtest::ChildOptions options;
    options.timeout_ms = 120000; // this program starts slowly under load
    const qdtest::ChildResult r = qdtest::run_in_child([&] {
        QD::RTerminal::run_command(command.c_str());
        const pid_t background = background_with_ended_main_thread(dir + "/bg");
        if (background <= 0) {
            std::fprintf(stderr, "the background never ran with its main thread ended\n");
            ::_exit(1);
        }
        // A later command forgets the commands whose groups have nothing left.
        QD::RTerminal::run_command("true");
        QD::ShellChildGuard::instance()->EndCommands();
        bool gone = false;
        for (int i = 0; i < 500 && !(gone = !process_runs(background)); ++i)
            ::usleep(10 * 1000);
        if (!gone) {
            ::kill(background, SIGKILL); // what the fault left
            std::fprintf(stderr, "the background %d outlived the end\n", background);
            ::_exit(2);
        }
    }, options);
    // What a child that was cut short left.
    const pid_t left = read_number(dir + "/bg");
    if (left > 0 && process_runs(left))
        ::kill(left, SIGKILL);
    qdtest::remove_tree(dir);
    EXPECT_TRUE(r.ok()) << (r.exited ? "exit code " + std::to_string(r.exit_code)
                                     : "killed by signal " + std::to_string(r.signal))
                        << "\n"
                        << r.err;
}

// While as many commands as the guard holds have each left a process running
// in the background, a further one is not started and says so, so that none
// outlives the program unrecorded; once one of those ends, commands start
// again; the end ends every background.
TEST(ShellCommandsEnd, PastTheCommandsTheGuardHoldsNoneStartsAndEveryBackgroundEndsWithTheProgram) {
    const std::vector<std::string> sleep = {"sleep", "30." + std::to_string(::getpid())};
    const std::string dir = qdtest::make_temp_dir("qdend");
    ASSERT_FALSE(dir.empty());
    qdtest::ChildOptions options;
    options.timeout_ms = 180000; // 66 commands, each a fork and a look through /proc
    const qdtest::ChildResult r = qdtest::run_in_child([&] {
        const std::string background = sleep[0] + " " + sleep[1] + " > /dev/null 2>&1 & echo $! > " + dir + "/bg";
        pid_t first = 0;
        for (int i = 0; i < QD::ShellChildGuard::kMaxGroups; ++i) {
            const int code = QD::RTerminal::result_code(QD::RTerminal::run_command(background.c_str()));
            if (code != 0) {
                std::fprintf(stderr, "command %d ended with %d\n", i, code);
                ::_exit(1);
            }
            if (i == 0)
                first = read_number(dir + "/bg");
        }
        const std::string marked = "echo ran > " + dir + "/ran; " + background;
        const int refused = QD::RTerminal::result_code(QD::RTerminal::run_command(marked.c_str()));
        if (refused != -1 || ::access((dir + "/ran").c_str(), F_OK) == 0) {
            std::fprintf(stderr, "command %d ran (result %d)\n", QD::ShellChildGuard::kMaxGroups + 1, refused);
            QD::ShellChildGuard::instance()->EndCommands();
            ::_exit(2);
        }
        // One background ends: its command's place is free again.
        ::kill(first, SIGKILL);
        for (int i = 0; i < 500 && process_runs(first); ++i)
            ::usleep(10 * 1000);
        const int again = QD::RTerminal::result_code(QD::RTerminal::run_command(marked.c_str()));
        if (again != 0 || ::access((dir + "/ran").c_str(), F_OK) != 0) {
            std::fprintf(stderr, "no command started after a background ended (result %d)\n", again);
            QD::ShellChildGuard::instance()->EndCommands();
            ::_exit(3);
        }
        QD::ShellChildGuard::instance()->EndCommands();
        bool gone = false;
        for (int i = 0; i < 500 && !(gone = qdtest::processes_with_command(sleep).empty()); ++i)
            ::usleep(10 * 1000);
        if (!gone) {
            std::fprintf(stderr, "%zu backgrounds outlived the end\n", qdtest::processes_with_command(sleep).size());
            ::_exit(4);
        }
    }, options);
    const size_t left = qdtest::kill_processes_with_command(sleep); // what a fault left
    qdtest::remove_tree(dir);
    EXPECT_TRUE(r.ok()) << (r.exited ? "exit code " + std::to_string(r.exit_code)
                                     : "killed by signal " + std::to_string(r.signal))
                        << "\n"
                        << r.err;
    EXPECT_EQ(0u, left) << "backgrounds left running";
}

} // namespace
