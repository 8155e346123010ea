#include "system/stack_dump.h"

#include "core/signal_test_support.h"
#include "esl/esl_debug_device.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_format.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <libgen.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

using namespace sigtest;

namespace {

// Gives the calling process a name no other process on the machine has, so the
// signaller's scan can only find this process and its children.
std::string take_unique_name() {
    char name[16];
    std::snprintf(name, sizeof name, "qdsd%d", static_cast<int>(::getpid() % 1000000));
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    return name;
}

std::atomic<int> usr2_count{0};
void count_usr2(int) { usr2_count.fetch_add(1); }

// A child of the caller (same name) that counts SIGUSR2 for half a second and
// exits with the count. Returns its pid once its handler is in place.
pid_t start_counting_child() {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        usr2_count = 0;
        ::signal(SIGUSR2, count_usr2);
        char c = 'r';
        ssize_t w = ::write(ready[1], &c, 1);
        (void)w;
        for (int i = 0; i < 50; ++i)
            ::usleep(10000);
        ::_exit(usr2_count.load());
    }
    char c;
    ssize_t r = ::read(ready[0], &c, 1);
    (void)r;
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

namespace sdtest {
__attribute__((noinline)) void dump_probe() {
    print_stack_dump();
    __asm__ __volatile__("" ::: "memory");
}
__attribute__((noinline)) void symbolic_probe() {
    print_stack_dump_symbolic();
    __asm__ __volatile__("" ::: "memory");
}
} // namespace sdtest

class StackDumpTest : public SignalTest {};

TEST_F(StackDumpTest, ProcessNameFromTheStatusFile) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        ESL_Object_Manager::initialize();
        std::string name = take_unique_name();
        std::string pid = std::to_string(::getpid());
        struct Case {
            std::string dir, name;
        } cases[] = {
            {"self", name + "\n"}, {pid, name + "\n"}, {"999999999", ""}, {"no-such", ""},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.name, std::string(get_process_name(c.dir.c_str()).c_str())) << c.dir;
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
}

TEST_F(StackDumpTest, DumpWritesTheCallersFramesThroughTheGlobalLog) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        ESL_Object_Manager::initialize();
        sdtest::dump_probe();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    size_t start = r.err.find("[ERR] ========= stackdump start ========\n");
    size_t end = r.err.find("[ERR] ========= stackdump end   ========\n");
    ASSERT_NE(std::string::npos, start) << r.err;
    ASSERT_NE(std::string::npos, end) << r.err;
    std::string lines = r.err.substr(start, end - start);
    EXPECT_NE(std::string::npos, lines.find("dump_probe")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("print_stack_dump")) << "the dump function itself is left out";
    EXPECT_GE(count_of(lines, "[ERR] "), 3u);
}

namespace {
// A debug device on standard error that asks for a dump while it writes one.
class Recursing_Device : public ESL_Debug_Device {
public:
    void lock(int) override {}
    void unlock() override {}
    void vprintf(const char* fmt, va_list args) override {
        esl_vfprintf(stderr, fmt, args);
        print_stack_dump();
    }
    bool is_enabled() const override { return true; }
    void set_enabled(bool) override {}
    void shutdown() override {}
};
ESL_Debug_Device* recursing_factory(const char*) { return new Recursing_Device(); }
} // namespace

TEST_F(StackDumpTest, DumpInsideADumpOnlySaysSo) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        ESL_Debug_Manager::set_device_factory(recursing_factory);
        ESL_Object_Manager::initialize();
        sdtest::dump_probe();
        std::fflush(stdout);
        // The flag is cleared afterwards: the next dump is written again.
        std::fprintf(stderr, "<second>");
        sdtest::dump_probe();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(2u, count_of(r.err, "========= stackdump end   ========"));
    EXPECT_GT(count_of(r.out, "Recurcive stack dump call\n"), 4u);
    EXPECT_EQ(std::string::npos, r.out.find("stackdump"));
}

TEST_F(StackDumpTest, FatalSignalReportEndsWithTheStackDump) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        QD::CrashReportInfo::setStackDump(print_stack_dump_from_signal);
        fault_here();
    });
    ASSERT_TRUE(r.signaled) << r.err;
    EXPECT_EQ(SIGSEGV, r.signal);
    size_t line = r.err.find("Signal (11) <Segmentation fault> received, pid:");
    ASSERT_NE(std::string::npos, line) << r.err;
    size_t start = r.err.find("========= stackdump start ========", line);
    ASSERT_NE(std::string::npos, start) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("fault_here", start));
    EXPECT_NE(std::string::npos, r.err.find("========= stackdump end   ========", start));
}

TEST_F(StackDumpTest, SymbolicDumpNamesFunctionsAndPlaces) {
    std::string exe = self_exe();
    char dir_buf[4096];
    std::snprintf(dir_buf, sizeof dir_buf, "%s", exe.c_str());
    std::string dir = ::dirname(dir_buf);
    std::string base = exe.substr(dir.size() + 1);
    struct Case {
        std::string program, cwd;
    } cases[] = {{exe, "/"}, {"./" + base, dir}, {base, dir}, {"../" + dir.substr(dir.rfind('/') + 1) + "/" + base, dir}};
    for (const Case& c : cases) {
        static const Case* current;
        current = &c;
        qdtest::ChildResult r = qdtest::run_in_child([] {
            ESL_Object_Manager::initialize();
            if (::chdir(current->cwd.c_str()) != 0)
                ::_exit(3);
            stack_dump_init(current->program.c_str(), 0, nullptr);
            sdtest::symbolic_probe();
        });
        EXPECT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(0u, r.out.find(" sdtest::symbolic_probe() at stack_dump_test.cpp:")) << c.program << "\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("print_stack_dump_symbolic")) << r.out;
        // The C library carries no places: its frames get the library's symbol text.
        EXPECT_NE(std::string::npos, r.out.find("libc.so")) << r.out;
        EXPECT_EQ('\n', r.out.back());
    }
}

TEST_F(StackDumpTest, MissingTargetIsReportedAndTheOthersStillSignalled) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        take_unique_name();
        ::signal(SIGUSR2, count_usr2);
        kill_processes(SIGUSR2, 2147483000);
        for (int i = 0; i < 100 && usr2_count == 0; ++i)
            ::usleep(10000);
        std::printf("count=%d\n", usr2_count.load());
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("kill(target=2147483000, " + std::to_string(SIGUSR2) +
                                            ") failed with error " + std::to_string(ESRCH) + "\n"))
        << r.err;
    EXPECT_NE(std::string::npos, r.out.find("count=1")) << r.out;
}

TEST_F(StackDumpTest, TargetChildIsSignalledOnceAndNamedInvalidInTheScan) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        take_unique_name();
        ::signal(SIGUSR2, count_usr2);
        pid_t target = start_counting_child();
        pid_t other = start_counting_child();
        auto begin = std::chrono::steady_clock::now();
        kill_processes(SIGUSR2, target);
        long waited = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
        std::printf("target=%d other=%d waited=%ld tpid=%d\n", exit_code_of(target), exit_code_of(other), waited,
                    static_cast<int>(target));
        for (int i = 0; i < 100 && usr2_count == 0; ++i)
            ::usleep(10000);
        std::printf("self=%d\n", usr2_count.load());
    });
    EXPECT_TRUE(r.ok()) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("target=([0-9]+) other=([0-9]+) waited=([0-9]+) tpid=([0-9]+)")))
        << r.out;
    EXPECT_EQ("1", m[1].str());
    EXPECT_EQ("1", m[2].str());
    // Nobody acknowledged: about ten 10-ms waits.
    EXPECT_GE(std::atol(m[3].str().c_str()), 90);
    EXPECT_NE(std::string::npos, r.err.find("Invalid pid detected: " + m[4].str() + " from name:'" + m[4].str() + "'\n"))
        << r.err;
    EXPECT_NE(std::string::npos, r.out.find("self=1"));
}

TEST_F(StackDumpTest, AThreadTargetAcknowledgesThroughTheTraceHandler) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        take_unique_name();
        std::atomic<pid_t> tid{0};
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            tid = ::gettid();
            while (!stop)
                ::usleep(1000);
        });
        while (tid == 0)
            ::usleep(1000);
        // SIGUSR2 is ignored by the installed handlers; the target gets SIGUSR1.
        kill_processes(SIGUSR1, tid);
        std::printf("acknowledged=%d\n", fatal_signal_seen.load() ? 1 : 0);
        stop = true;
        worker.join();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("acknowledged=1"));
    // The target thread and, from the scan, this process: two traces.
    EXPECT_EQ(2u, count_of(r.err, "Stack trace:")) << r.err;
}

TEST_F(StackDumpTest, ProcessesOfTheSameNameThatAreNotChildrenAreLeftAlone) {
    qdtest::ChildResult r = qdtest::run_in_child([] {
        start_child();
        take_unique_name();
        ::signal(SIGUSR2, count_usr2);
        // A process of the same name that is not a child: its parent has gone.
        int report[2];
        ::pipe(report);
        pid_t middle = ::fork();
        if (middle == 0) {
            if (::fork() == 0) {
                usr2_count = 0;
                ::usleep(100000);
                for (int i = 0; i < 40; ++i)
                    ::usleep(10000);
                char c = static_cast<char>('0' + usr2_count.load());
                ssize_t w = ::write(report[1], &c, 1);
                (void)w;
                ::_exit(0);
            }
            ::_exit(0);
        }
        exit_code_of(middle);
        ::usleep(50000);
        kill_processes(SIGUSR2, 0);
        ::close(report[1]);
        char c = '?';
        ssize_t n = ::read(report[0], &c, 1);
        std::printf("stranger=%c n=%d\n", c, static_cast<int>(n));
        std::printf("self=%d\n", usr2_count.load());
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("stranger=0 n=1")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("self=1")) << r.out;
}
