// test-labels: netns
// The DHCP client against a real server: dnsmasq serving the other end of the
// phone's veth pair inside a network namespace the test creates. Also the time
// limit of a waiting dhcp_get_config and a stop that releases a waiter.
#include "net/dhcp_client.h"
#include "support/netns.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Statuses {
    std::mutex lock;
    std::vector<int> seen;
    static void callback(void* context, int status) {
        auto* self = static_cast<Statuses*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.push_back(status);
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

// dnsmasq as the DHCP server on peer0 (no DNS service), in the foreground, in a
// network namespace of its own: peer0 moves there, so that the phone's namespace
// holds no address that the kernel could take as the source of the phone's
// requests (the phone has none before its lease).
pid_t start_dnsmasq(const std::string& lease_file) {
    const std::vector<std::string> args = {
        "dnsmasq",
        "--no-daemon",
        "--conf-file=/dev/null",
        "--port=0",
        "--interface=peer0",
        "--bind-interfaces",
        "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,3600",
        "--dhcp-authoritative",
        "--no-ping",
        "--dhcp-option=option:router,10.77.0.1",
        "--dhcp-option=option:dns-server,10.77.0.1,10.77.0.2",
        "--dhcp-option=option:domain-name,phone.test",
        "--dhcp-option=option:ntp-server,10.77.0.3",
        "--dhcp-option=66,tftp.phone.test",
        "--dhcp-leasefile=" + lease_file,
        "--pid-file=",
        "--user=root",
        "--log-dhcp",
        "--log-facility=-",
    };
    int entered[2], moved[2];
    if (::pipe(entered) != 0 || ::pipe(moved) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        char c = 0;
        if (::unshare(CLONE_NEWNET) != 0 || ::write(entered[1], &c, 1) != 1 || ::read(moved[0], &c, 1) != 1)
            ::_exit(126);
        if (::system("ip link set lo up && ip addr add 10.77.0.1/24 dev peer0 && ip link set peer0 up") != 0)
            ::_exit(125);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp("dnsmasq", argv.data());
        ::_exit(127);
    }
    char c = 0;
    bool ok = pid > 0 && ::read(entered[0], &c, 1) == 1 &&
              ::system(("ip link set peer0 netns " + std::to_string(pid)).c_str()) == 0;
    ok = ::write(moved[1], &c, 1) == 1 && ok;
    for (int fd : {entered[0], entered[1], moved[0], moved[1]})
        ::close(fd);
    if (ok)
        return pid;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

void stop_child(pid_t pid) {
    if (pid <= 1)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class DhcpNetnsTest : public qdtest::TracedSimRootTest {};

TEST_F(DhcpNetnsTest, LeaseFromARealServerAndBoundedWaits) {
    if (::system("command -v dnsmasq >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dnsmasq is not installed";
    qdtest::NetnsOptions options;
    options.eth0_cidr = ""; // the phone has no address before its lease
    options.peer_cidr = ""; // given in the server's namespace
    const std::string lease_file = path("/dnsmasq.leases");
    qdtest::ChildResult result;
    std::string why_not;
    auto body = [&] {
        // No server yet: a wait ends at its limit, and a stop releases a waiter.
        Statuses first;
        DHCP_Config record;
        ASSERT_TRUE(dhcp_start(&record, &Statuses::callback, &first, "phone7", "eth0", nullptr));
        EXPECT_FALSE(dhcp_start(&record, &Statuses::callback, &first, "phone7", "eth0", nullptr));
        DHCP_Config got;
        EXPECT_FALSE(dhcp_get_config(&got, true, 300));
        EXPECT_TRUE(dhcp_running());
        std::atomic<int> waiter_result{-1};
        std::thread waiter([&] { waiter_result = dhcp_get_config(&got, true) ? 1 : 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dhcp_stop();
        waiter.join();
        EXPECT_EQ(0, waiter_result.load());
        EXPECT_FALSE(dhcp_running());
        std::vector<int> statuses = first.snapshot();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(DHCP_BUSY, statuses.front());
        EXPECT_EQ(DHCP_STOPPED, statuses.back());

        // With the server.
        pid_t server = start_dnsmasq(lease_file);
        ASSERT_GT(server, 0);
        Statuses second;
        DHCP_Config leased;
        leased.options = DHCP_Config::OPT_HOST_NAME;
        const bool started = dhcp_start(&leased, &Statuses::callback, &second, "phone7", "eth0", "");
        EXPECT_TRUE(started);
        const bool have = started && dhcp_get_config(&got, true, 30000);
        EXPECT_TRUE(have);
        if (have) {
            EXPECT_GE(got.address, 0x0A4D0032u); // 10.77.0.50 .. 60
            EXPECT_LE(got.address, 0x0A4D003Cu);
            EXPECT_EQ(0xFFFFFF00u, got.mask);
            EXPECT_EQ(0x0A4D0001u, got.router);
            EXPECT_EQ(0x0A4D0001u, got.dns1);
            EXPECT_EQ(0x0A4D0002u, got.dns2);
            EXPECT_EQ(0x0A4D0003u, got.time_server);
            EXPECT_STREQ("phone.test", got.domain);
            EXPECT_STREQ("tftp.phone.test", got.tftp_server);
            const uint32_t want = DHCP_Config::OPT_ADDRESS | DHCP_Config::OPT_MASK | DHCP_Config::OPT_ROUTER |
                                  DHCP_Config::OPT_DNS1 | DHCP_Config::OPT_DNS2 | DHCP_Config::OPT_DOMAIN |
                                  DHCP_Config::OPT_TFTP_SERVER | DHCP_Config::OPT_TIME_SERVER;
            EXPECT_EQ(want, got.options & want);
            // The owner's record got the same lease.
            EXPECT_EQ(got.address, leased.address);
            // Without waiting, the lease is there at once.
            DHCP_Config again;
            EXPECT_TRUE(dhcp_get_config(&again, false));
            EXPECT_EQ(got.address, again.address);
        }
        for (int i = 0; i < 100 && second.snapshot().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dhcp_stop();
        stop_child(server);
        statuses = second.snapshot();
        EXPECT_EQ((std::vector<int>{DHCP_BUSY, DHCP_CFG_READY, DHCP_STOPPED}), statuses);
    };
    const bool ran = qdtest::run_in_netns(
        [&] {
            body();
            qdtest::exit_with_test_status();
        },
        &result, &why_not, options);
    if (!ran)
        GTEST_SKIP() << why_not;
    EXPECT_TRUE(result.ok()) << "exit " << result.exit_code << " signal " << result.signal << "\nstdout:\n"
                             << result.out << "\nstderr:\n"
                             << result.err << "\ntrace:\n"
                             << trace_text();
}

} // namespace
