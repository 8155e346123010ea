// test-labels: netns root peer
// The peers a test starts end with the test, also when the test ends without
// stopping them: a test process killed while its body runs dnsmasq, and a
// namespace body that ends through exit_with_test_status() (no destructor runs).
#include "support/dnsmasq.h"
#include "support/netns.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Whether pid is a dnsmasq that runs (neither gone nor a zombie).
bool dnsmasq_runs(pid_t pid) {
    const std::string stat = qdtest::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.find(" (dnsmasq) ") != std::string::npos && stat.find(" (dnsmasq) Z") == std::string::npos;
}

// Waits (at most 10 s) until the dnsmasq pid has ended; a failed test ends it.
bool dnsmasq_ends(pid_t pid) {
    for (int i = 0; i < 500 && dnsmasq_runs(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!dnsmasq_runs(pid))
        return true;
    ::kill(pid, SIGKILL);
    return false;
}

class PeerLifetimeTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        if (!qdtest::dnsmasq_available())
            GTEST_SKIP() << "dnsmasq is not installed";
        make_dirs("/tftp");
    }
};

// The test process here is a child that runs a body (run_in_child) which starts
// dnsmasq and waits; it is killed with SIGKILL.
TEST_F(PeerLifetimeTest, AKilledTestProcessTakesItsPeersAlong) {
    auto body = [&] {
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        const pid_t test = ::fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            ::close(fds[0]);
            qdtest::run_in_child([&] {
                qdtest::Dnsmasq dnsmasq;
                const pid_t pids[2] = {::getpid(), dnsmasq.start_tftp(path("/tftp"), path("/dnsmasq.log"))
                                                       ? dnsmasq.pid()
                                                       : -1};
                if (::write(fds[1], pids, sizeof pids) != ssize_t(sizeof pids))
                    ::_exit(1);
                for (;;)
                    ::pause();
            });
            ::_exit(0);
        }
        ::close(fds[1]);
        pid_t pids[2] = {-1, -1}; // the body, dnsmasq
        const bool read_all = ::read(fds[0], pids, sizeof pids) == ssize_t(sizeof pids);
        ::close(fds[0]);
        ::kill(test, SIGKILL);
        ::waitpid(test, nullptr, 0);
        ASSERT_TRUE(read_all);
        ASSERT_GT(pids[1], 0) << read_file("/dnsmasq.log");
        EXPECT_TRUE(dnsmasq_ends(pids[1]));
        // Left behind only by a failure here.
        ::kill(pids[0], SIGKILL);
    };
    QD_RUN_IN_NETNS(body);
}

// As the TFTP tests do: the body ends through exit_with_test_status() while its
// Dnsmasq object is still in scope.
TEST_F(PeerLifetimeTest, ANamespaceBodyThatEndsWithItsStatusEndsItsPeer) {
    QD_RUN_IN_NETNS([&] {
        qdtest::Dnsmasq dnsmasq;
        ASSERT_TRUE(dnsmasq.start_tftp(path("/tftp"), path("/dnsmasq.log"))) << read_file("/dnsmasq.log");
        write_file("/dnsmasq.pid", std::to_string(dnsmasq.pid()));
        qdtest::exit_with_test_status();
    });
    const pid_t pid = std::atoi(read_file("/dnsmasq.pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(dnsmasq_ends(pid));
}

} // namespace
