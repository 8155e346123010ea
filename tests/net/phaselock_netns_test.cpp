// test-labels: netns root peer
// The phase-lock thread and the SNTP query against chronyd serving on the
// phone's link (started by the test with its own configuration, never touching
// a clock): answered cycles, a server that stops, and a stop while waiting.
#include "net/phaselock.h"

#include "esl/esl_debug_manager.h"
#include "net/sntp.h"
#include "net/time_service.h"

#include "../config/config_fixture.h"
#include "support/netns.h"
#include "support/peer_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kChronyd = "/usr/sbin/chronyd";
constexpr uint32_t kServer = 0x0A4D0001; // 10.77.0.1

class PhaselockNetnsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("sntp", {true, 5, 35}, true);
        pll_reset();
    }

    pid_t start_chronyd() {
        const std::string conf = path("/chrony.conf");
        std::ofstream(conf) << "local stratum 8\nallow 10.77.0.0/24\nbindaddress 10.77.0.1\ncmdport 0\n"
                            << "pidfile " << path("/chronyd.pid") << "\n";
        pid_t pid = qdtest::spawn_peer({kChronyd, "-x", "-d", "-u", "root", "-f", conf}, path("/chronyd.log"));
        return pid;
    }

    // Waits (bounded) until the line was traced n times.
    bool traced_times(const std::string& line, int n, int seconds) {
        for (int i = 0; i < seconds * 10 && traced_count(line) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return traced_count(line) >= n;
    }
};

TEST_F(PhaselockNetnsTest, QueryAndCyclesAgainstChronyd) {
    if (::access(kChronyd, X_OK) != 0)
        GTEST_SKIP() << "chronyd is not installed (package chrony)";
    auto body = [&] {
        pid_t chronyd = start_chronyd();
        ASSERT_GT(chronyd, 0);
        struct timeval served = {0, 0};
        ASSERT_TRUE(qdtest::wait_peer_ready(chronyd, 10000, [&] { return sntp_receive(kServer, &served); }))
            << qdtest::read_text_file(path("/chronyd.log"));
        struct timeval now;
        ::gettimeofday(&now, nullptr);
        EXPECT_NEAR(double(now.tv_sec), double(served.tv_sec), 1.0) << "chronyd serves the host's time";
        EXPECT_TRUE(traced("rtt / 2 = "));

        Phaselock pll;
        pll.set_cycle_base(1);
        pll.start("10.77.0.1", 1, 600, 0);
        ASSERT_TRUE(traced_times("PLL_REPORT: skew=", 3, 30));
        const std::regex report("PLL_REPORT: skew=(-?[0-9]+):(-?[0-9]+) freq=");
        const std::string trace = trace_text();
        int checked = 0;
        for (std::sregex_iterator it(trace.begin(), trace.end(), report), end; it != end; ++it, ++checked) {
            EXPECT_EQ("0", (*it)[1].str());
            EXPECT_LT(std::abs(std::stoi((*it)[2].str())), 5000) << (*it)[0].str();
        }
        EXPECT_GE(checked, 3);

        // The server goes away: three unanswered requests, 5 s apart, then the report.
        qdtest::stop_peer(chronyd);
        ASSERT_TRUE(traced_times("PLL says: NTP server not responding", 1, 40));
        EXPECT_GE(traced_count("Resending...[3]"), 1);

        // A stop while the thread waits for an answer.
        ASSERT_TRUE(traced_times("Sending NTP request...", traced_count("Sending NTP request...") + 1, 20));
        pll.stop();
        EXPECT_TRUE(traced("EINTR received; stopping"));
        EXPECT_TRUE(traced("Phaselock thread stopped"));
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
