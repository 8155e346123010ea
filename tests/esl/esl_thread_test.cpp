#include "esl/esl_exception.h"
#include "esl/esl_thread.h"
#include "esl_thread_fixture.h"
#include "sim/root_privilege.h"
#include "support/child.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

using esltest::FunctionThread;
using esltest::wait_until;

namespace {

class ThreadTest : public esltest::ThreadLibraryTest {};

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return fds;
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd != self)
            fds.insert(fd);
    }
    ::closedir(d);
    return fds;
}

int task_count() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

std::string hex_id(pthread_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(static_cast<uintptr_t>(id)));
    return buf;
}

void poll_until_stop(FunctionThread& t) {
    for (int i = 0; i < 30000 && !t.stop_requested(); ++i)
        ::usleep(1000);
}

} // namespace

TEST_F(ThreadTest, NeverStartedThreadEndsWithoutRunningItsBody) {
    std::atomic<bool> ran{false};
    int tasks_with_thread;
    {
        FunctionThread t([&](FunctionThread&) { ran = true; });
        tasks_with_thread = task_count();
    }
    // The destructor joined the parked thread; the manager's stop in TearDown
    // checks that the thread count is back to zero.
    EXPECT_FALSE(ran);
    EXPECT_EQ(task_count(), tasks_with_thread - 1);
}

TEST_F(ThreadTest, StartingTwiceIsAnAssertion) {
    auto r = qdtest::run_in_child([] {
        FunctionThread t([](FunctionThread& self) { poll_until_stop(self); });
        t.start();
        t.start();
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("state_ == ts_waiting"), std::string::npos) << r.err;
}

TEST_F(ThreadTest, StopEndsAPollingLoop) {
    std::atomic<bool> running{false}, saw_request{false};
    FunctionThread t([&](FunctionThread& self) {
        running = true;
        poll_until_stop(self);
        saw_request = self.stop_requested();
    });
    t.start();
    // A stop that comes before the body got to run skips the body altogether.
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    EXPECT_FALSE(t.is_stopped());
    t.stop();
    EXPECT_TRUE(saw_request);
    EXPECT_TRUE(t.is_stopped());
    EXPECT_FALSE(t.stop_requested());
}

TEST_F(ThreadTest, StopAfterTheBodyReturnedJoinsAtOnce) {
    FunctionThread t([](FunctionThread&) {});
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.is_stopped(); }));
    t.request_stop(); // changes nothing once stopped
    EXPECT_TRUE(t.is_stopped());
    EXPECT_FALSE(t.stop_requested());
    t.stop();
    EXPECT_TRUE(t.is_stopped());
}

TEST_F(ThreadTest, WaitJoinsABodyThatEndsByItself) {
    std::atomic<int> runs{0};
    FunctionThread t([&](FunctionThread&) { ++runs; });
    t.start();
    t.wait();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(t.is_stopped());
}

// A thread whose body has returned may be deleted without stop() or wait(): the
// object stays until the thread has finished with it. Here the ending thread is
// held just after its body returned, where it still uses the object.
TEST_F(ThreadTest, DeletingAThreadWhoseBodyReturnedJoinsItFirst) {
    const int tasks = task_count();
    std::atomic<bool> ran{false}, held{false}, deleted{false};
    auto* t = new FunctionThread([&](FunctionThread&) {
        ran = true;
        while (!held)
            ::usleep(1000);
    });
    t->start();
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
    // The thread's end takes the storage adaptors' lock; hold it a while.
    std::thread holder([&] {
        ESL_Guard<ESL_Mutex> guard(ESL_Thread_Manager::instance()->mutex());
        held = true;
        ::usleep(200 * 1000);
        EXPECT_FALSE(deleted.load()) << "the object went while its thread still ran";
    });
    ASSERT_TRUE(wait_until([&] { return t->is_stopped(); }));
    delete t;
    deleted = true;
    holder.join();
    EXPECT_TRUE(wait_until([&] { return task_count() == tasks; }));
}

TEST_F(ThreadTest, ExceptionsLeavingTheBodyAreReportedAndTheThreadEnds) {
    struct Case {
        const char* name;
        const char* printed_name;
        std::function<void()> thrower;
        std::string line; // after "ESL_Thread.<id> (<name>), "
    } cases[] = {
        {"worker", "worker", [] { throw ESL_Exception("disk %d gone", 5); }, "exception in execute() - 'disk 5 gone'\n"},
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs", [] { throw 42; },
         "unexpected exception in execute()\n"},
        {"", "", [] { throw ESL_Exception(); }, "exception in execute() - ''\n"},
    };
    for (auto& c : cases) {
        std::string id;
        auto r = qdtest::run_in_child([&] {
            std::atomic<pthread_t> tid{};
            FunctionThread t(
                [&](FunctionThread&) {
                    tid = ::pthread_self();
                    c.thrower();
                },
                c.name);
            t.start();
            t.wait();
            EXPECT_TRUE(t.is_stopped());
            std::printf("%s", hex_id(tid).c_str());
            qdtest::exit_with_test_status();
        });
        ASSERT_TRUE(r.ok()) << c.name << "\n" << r.err;
        std::string expected = "ESL_Thread." + r.out + " (" + c.printed_name + "), " + c.line;
        EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n---\n" << r.err;
    }
}

TEST_F(ThreadTest, WakeupPipeIsNonBlockingCloseOnExecAndDropsBytesWhenFull) {
    std::set<int> before = open_fds();
    FunctionThread t([](FunctionThread& self) { poll_until_stop(self); });
    std::set<int> after = open_fds();
    // Only pipes count: the runtime (sanitizers, the C library) may open other
    // descriptors of its own while the thread is made.
    std::vector<int> added;
    for (int fd : after) {
        struct stat st;
        if (!before.count(fd) && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
            added.push_back(fd);
    }
    ASSERT_EQ(added.size(), 2u);
    int read_end = -1, write_end = -1;
    for (int fd : added) {
        int fl = ::fcntl(fd, F_GETFL);
        EXPECT_TRUE(fl & O_NONBLOCK) << fd;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        ((fl & O_ACCMODE) == O_RDONLY ? read_end : write_end) = fd;
    }
    ASSERT_GE(read_end, 0);
    ASSERT_GE(write_end, 0);

    t.start();
    for (int i = 0; i < 3; ++i)
        t.wakeup();
    unsigned char buf[8192];
    ASSERT_EQ(::read(read_end, buf, sizeof buf), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(buf[i], 0xEB);

    // Shrink the pipe to one page, then wake more often than it holds.
    int capacity = ::fcntl(write_end, F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    for (int i = 0; i < capacity + 50; ++i)
        t.wakeup();
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(read_end, buf, sizeof buf);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, static_cast<size_t>(capacity));
    t.stop();
    EXPECT_TRUE(t.is_stopped());
}

namespace {

extern "C" void test_sigcont_handler(int) {}

// A body that blocks in select() or read() on a pipe of its own, until a wake-up
// interrupts it.
struct BlockingCase {
    const char* what;
    bool use_select;
};

void check_wakeup_interrupts(const BlockingCase& c) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<bool> blocking{false}, done{false};
    std::atomic<int> result{0}, error{0};
    FunctionThread t([&](FunctionThread& self) {
        blocking = true;
        int r;
        if (c.use_select) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fds[0], &set);
            timeval tv{30, 0};
            r = ::select(fds[0] + 1, &set, nullptr, nullptr, &tv);
        } else {
            char b;
            r = static_cast<int>(::read(fds[0], &b, 1));
        }
        error = errno;
        result = r;
        done = true;
        poll_until_stop(self);
    });
    t.start();
    ASSERT_TRUE(wait_until([&] { return blocking.load(); }));
    for (int i = 0; i < 300 && !done; ++i) {
        t.wakeup();
        wait_until([&] { return done.load(); }, 10);
    }
    if (!done)
        ::close(fds[1]); // unblock the body so that stop() can join
    t.stop();
    EXPECT_TRUE(done) << c.what;
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(error, EINTR) << c.what;
    ::close(fds[0]);
    if (done)
        ::close(fds[1]);
}

const BlockingCase kBlockingCases[] = {{"select", true}, {"read", false}};

} // namespace

TEST(ThreadWakeup, InterruptsBlockingCallsWithTheLibrarysOwnHandler) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCONT, &dfl, nullptr);
    esltest::start_thread_library();
    struct sigaction now;
    ::sigaction(SIGCONT, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    EXPECT_FALSE(now.sa_flags & SA_RESTART);
    for (auto& c : kBlockingCases)
        check_wakeup_interrupts(c);
    esltest::stop_thread_library();
}

TEST(ThreadWakeup, InterruptsBlockingCallsWithTheProgramsHandler) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = test_sigcont_handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCONT, &sa, nullptr);
    esltest::start_thread_library();
    struct sigaction now;
    ::sigaction(SIGCONT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &test_sigcont_handler); // kept, not replaced
    for (auto& c : kBlockingCases)
        check_wakeup_interrupts(c);
    esltest::stop_thread_library();
}

TEST_F(ThreadTest, LibraryThreadsBlockInterruptAndTerminate) {
    sigset_t empty;
    sigemptyset(&empty);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &empty, nullptr), 0);
    std::atomic<int> intr{-1}, term{-1}, cont{-1};
    FunctionThread t([&](FunctionThread&) {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        intr = sigismember(&mask, SIGINT);
        term = sigismember(&mask, SIGTERM);
        cont = sigismember(&mask, SIGCONT);
    });
    t.start();
    t.wait();
    EXPECT_EQ(intr, 1);
    EXPECT_EQ(term, 1);
    EXPECT_EQ(cont, 0);
}

namespace {

std::atomic<int> g_deleted{0};

class SelfDeletingThread : public FunctionThread {
public:
    using FunctionThread::FunctionThread;
    ~SelfDeletingThread() override { ++g_deleted; }
};

} // namespace

TEST_F(ThreadTest, RequestStopAndDeleteDeletesTheObjectWhenTheBodyReturns) {
    // From another thread, on a running thread.
    std::atomic<bool> running{false};
    auto* a = new SelfDeletingThread([&](FunctionThread& self) {
        running = true;
        poll_until_stop(self);
    });
    a->start();
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    a->request_stop_and_delete();
    EXPECT_TRUE(wait_until([] { return g_deleted == 1; }));

    // From the thread itself.
    auto* b = new SelfDeletingThread([](FunctionThread& self) { self.request_stop_and_delete(); });
    b->start();
    EXPECT_TRUE(wait_until([] { return g_deleted == 2; }));
    // TearDown's manager stop checks that both threads have unregistered.
}

TEST_F(ThreadTest, MisuseIsAnAssertion) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* condition;
    } cases[] = {
        {"stop before start",
         [] {
             FunctionThread t([](FunctionThread&) {});
             t.stop();
         },
         "!auto_delete_ && (state_ != ts_waiting)"},
        {"wait before start",
         [] {
             FunctionThread t([](FunctionThread&) {});
             t.wait();
         },
         "!auto_delete_ && (state_ != ts_waiting)"},
        {"destroying a running thread",
         [] {
             FunctionThread t([](FunctionThread& self) { poll_until_stop(self); });
             t.start();
         },
         "state_ == ts_stopped"},
        {"request_stop_and_delete of a parked thread",
         [] {
             auto* t = new FunctionThread([](FunctionThread&) {});
             t->request_stop_and_delete();
         },
         "state_ == ts_running || ESL_OS::current_thread_id() == id_"},
    };
    for (auto& c : cases) {
        auto r = qdtest::run_in_child(c.body);
        EXPECT_TRUE(r.aborted()) << c.what;
        EXPECT_NE(r.err.find(c.condition), std::string::npos) << c.what << "\n" << r.err;
    }
}

TEST(ThreadManager, StoppingWithALiveThreadIsAnAssertion) {
    auto r = qdtest::run_in_child([] {
        esltest::start_thread_library();
        std::atomic<bool> running{false};
        auto* t = new FunctionThread([&](FunctionThread& self) {
            running = true;
            poll_until_stop(self);
        });
        t->start();
        wait_until([&] { return running.load(); });
        ESL_Thread_Manager::stop();
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("ESL_Thread_Manager is stopping...\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("thread_count_ == 0"), std::string::npos) << r.err;
}

TEST(ThreadManager, StartAndStopLines) {
    auto r = qdtest::run_in_child([] {
        esltest::start_thread_library();
        std::printf("%s", hex_id(::pthread_self()).c_str());
        esltest::stop_thread_library();
    });
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.err.find("ESL_Thread_Manager has been started, main tid = " + r.out + "!\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ESL_Thread_Manager is stopping...\nESL_Thread_Manager has been shut down\n"),
              std::string::npos)
        << r.err;
}

TEST(ThreadManager, InstanceBeforeStartIsAnAssertion) {
    auto r = qdtest::run_in_child([] { ESL_Thread_Manager::instance(); });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("instance_"), std::string::npos) << r.err;
}

TEST_F(ThreadTest, PriorityBoundsAreThoseOfTheRealTimePolicy) {
    EXPECT_EQ(ESL_Thread::max_priority(), 99);
    EXPECT_EQ(ESL_Thread::min_priority(), 1);
    FunctionThread t([](FunctionThread& self) { poll_until_stop(self); });
    t.start();
    EXPECT_EQ(t.priority(), 0); // an ordinary thread does not run under SCHED_FIFO
    t.stop();
}

TEST_F(ThreadTest, RefusedPriorityIsPrintedAndTheThreadGoesOn) {
    auto r = qdtest::run_in_child([] {
        if (::geteuid() == 0 || ::getuid() == 0) {
            // Become an ordinary user for good: no saved set-user-ID of 0 left.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
        } else {
            uid_t ru, eu, su;
            ::getresuid(&ru, &eu, &su);
            if (su == 0)
                ::_exit(4);
        }
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_RTPRIO, &none);
        FunctionThread t([](FunctionThread& self) { poll_until_stop(self); });
        t.start();
        t.set_priority(10);
        EXPECT_EQ(t.priority(), 0);
        EXPECT_EQ(qd::sim::RootPrivilege::depth(), 0);
        EXPECT_FALSE(t.stop_requested());
        t.stop();
        qdtest::exit_with_test_status();
    });
    if (r.exited && r.exit_code == 4)
        GTEST_SKIP() << "saved set-user-ID is root";
    ASSERT_TRUE(r.ok()) << r.exit_code << "\n" << r.err;
    EXPECT_NE(r.err.find("pthread_setschedparam(10) failed, errno = 1\n"), std::string::npos) << r.err;
}

TEST_F(ThreadTest, CreationFailuresThrowAndLeakNothing) {
    struct Case {
        const char* what;
        std::function<void()> limit;
        std::string message;
    } cases[] = {
        {"no file descriptor left",
         [] {
             rlimit l;
             ::getrlimit(RLIMIT_NOFILE, &l);
             l.rlim_cur = 3; // only standard input, output and error
             ::setrlimit(RLIMIT_NOFILE, &l);
         },
         "ESL_Thread: pipe() failed, error 24\n"},
        {"no process left",
         [] {
             if (::geteuid() == 0 || ::getuid() == 0) {
                 // Root is not held to the process limit.
                 if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                     ::_exit(3);
             }
             rlimit l{0, 0};
             ::setrlimit(RLIMIT_NPROC, &l);
         },
         "Failed to create ESL_Thread, name = 'creator', error = 11\n"},
    };
    for (auto& c : cases) {
        auto r = qdtest::run_in_child([&] {
            // The sanitizers check an object's type once per class, and that check
            // needs descriptors of its own: have it done while there are some.
            { FunctionThread warm_up([](FunctionThread&) {}, "warm-up"); }
            std::set<int> before = open_fds();
            c.limit();
            bool thrown = false;
            try {
                FunctionThread t([](FunctionThread&) {}, "creator");
                ADD_FAILURE() << "created";
            } catch (const ESL_Exception& e) {
                thrown = true;
                EXPECT_EQ(std::string(e.message()), c.message);
            }
            EXPECT_TRUE(thrown);
            rlimit open;
            ::getrlimit(RLIMIT_NOFILE, &open);
            open.rlim_cur = open.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &open);
            EXPECT_EQ(open_fds(), before);
            qdtest::exit_with_test_status();
        });
        ASSERT_TRUE(r.ok()) << c.what << " " << r.exit_code << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    }
}
