// test-labels: unit root
#include "esl/esl_os.h"
#include "sim/sim_path.h"
#include "esl/esl_thread.h"
#include "esl_thread_fixture.h"
#include "sim/root_privilege.h"
#include "support/child.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using esltest::FunctionThread;

namespace {

class RootThreadTest : public esltest::ThreadLibraryTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        esltest::ThreadLibraryTest::SetUp();
    }
    void TearDown() override {
        if (::geteuid() == 0)
            esltest::ThreadLibraryTest::TearDown();
    }
};

// Whether this machine lets a root thread run under SCHED_FIFO at all.
bool machine_allows_fifo() {
    bool allowed = false;
    std::thread probe([&] {
        sched_param p{};
        p.sched_priority = 10;
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return allowed;
}

} // namespace

TEST_F(RootThreadTest, SetPriorityRunsTheThreadUnderFifo) {
    if (!machine_allows_fifo())
        GTEST_SKIP() << "this machine refuses SCHED_FIFO";
    std::atomic<int> policy{-1}, prio{-1};
    std::atomic<bool> running{false};
    FunctionThread t([&](FunctionThread& self) {
        running = true;
        while (!self.stop_requested())
            ::usleep(1000);
        sched_param p;
        int pol;
        ::pthread_getschedparam(::pthread_self(), &pol, &p);
        policy = pol;
        prio = p.sched_priority;
    });
    t.start();
    ASSERT_TRUE(esltest::wait_until([&] { return running.load(); }));
    t.set_priority(10);
    EXPECT_EQ(t.priority(), 10);
    EXPECT_EQ(qd::sim::RootPrivilege::depth(), 0);
    t.stop();
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(prio, 10);
}

TEST_F(RootThreadTest, ExecutablePathIsReadWithTheSavedUserId) {
    qd::sim::set_exe_path(nullptr);
    qd::sim::set_root(nullptr);
    auto r = qdtest::run_in_child([&] {
        // A process may always read its own link on this kernel. In a private
        // mount namespace, put a /proc in place whose "self" only root may enter.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(4);
        if (::mkdir("/proc/self", 0700) != 0 || ::symlink("/opt/phone/qd7", "/proc/self/exe") != 0)
            ::_exit(5);
        // Give up root as the object manager does for a set-user-ID program: the
        // saved set-user-ID stays 0.
        if (::seteuid(65534) != 0)
            ::_exit(3);
        char buf[4096];
        if (::readlink("/proc/self/exe", buf, sizeof buf) >= 0 || errno != EACCES)
            ::_exit(6);
        EXPECT_STREQ(ESL_OS::get_executable_path().c_str(), "/opt/phone/qd7");
        EXPECT_EQ(::geteuid(), 65534u);
        EXPECT_EQ(qd::sim::RootPrivilege::depth(), 0);

        // Without a saved set-user-ID of its own there is nothing to switch to.
        if (::seteuid(0) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(7);
        EXPECT_STREQ(ESL_OS::get_executable_path().c_str(), "");
        qdtest::exit_with_test_status();
    });
    if (r.exited && r.exit_code == 4)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(r.ok()) << r.exit_code << "\n" << r.err;
}
