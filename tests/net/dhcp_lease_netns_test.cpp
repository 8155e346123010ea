// test-labels: netns root peer slow
// A DHCP lease of 120 s lived through against dnsmasq in the server namespace:
// renewal at T1 with the server, rebinding by broadcast at T2 after the server
// went, and a refusal of the new server that starts over.
#include "dhcp_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dhcptest::DhcpNetnsTest;
using dhcptest::Request;
using dhcptest::ScriptedServer;
using dhcptest::Statuses;
using qdtest::wait_until;

TEST_F(DhcpNetnsTest, LeaseRenewedReboundAndRefused) {
    if (!dhcptest::dnsmasq_installed())
        GTEST_SKIP() << "dnsmasq is not installed";
    const std::string leases = path("/dnsmasq.leases");
    const std::string log = path("/dnsmasq.log");
    run(
        [&](qdtest::ServerNetns& ns) {
            ScriptedServer wire(ns, dhcptest::no_answer);
            ASSERT_TRUE(wire.wait_ready());
            pid_t dnsmasq =
                qdtest::spawn_peer(dhcptest::dnsmasq_args(leases, "10.77.0.50,10.77.0.60", 120), log, ns.path());
            ASSERT_GT(dnsmasq, 0);
            Statuses statuses;
            dhcptest::start_client(&statuses);
            DHCP_Config lease;
            ASSERT_TRUE(dhcp_get_config(&lease, true));
            EXPECT_TRUE(traced("lease time 120 s, T1 = 60 s, T2 = 105 s\n")) << trace_text();
            // The start-up puts the lease into effect; renewals go out from it.
            ASSERT_TRUE(net_init(lease.ip, lease.mask, 0, "eth0"));

            // T1: a unicast REQUEST from the leased address to the server.
            ASSERT_TRUE(wait_until([&] { return statuses.snapshot().size() >= 5; }, 90000)) << trace_text();
            EXPECT_EQ((std::vector<int>{DHCP_BUSY, DHCP_BUSY, DHCP_CFG_READY, DHCP_BUSY, DHCP_CFG_READY}),
                      statuses.snapshot());
            std::vector<Request> renewals = wire.of_type(3);
            ASSERT_GE(renewals.size(), 2u);
            const Request& renewal = renewals.back();
            EXPECT_EQ(lease.ip, renewal.ciaddr);
            EXPECT_EQ(lease.ip, dhcptest::get32(renewal.ip.data() + 12));
            EXPECT_EQ(0x0A4D0001u, dhcptest::get32(renewal.ip.data() + 16));
            EXPECT_EQ((std::vector<uint8_t>{53, 60, 55, 255}), renewal.codes);
            EXPECT_NE(wire.of_type(1).front().xid, renewal.xid);

            // The server goes: at T2 the request is broadcast.
            qdtest::stop_peer(dnsmasq);
            auto rebinding = [&] {
                for (const Request& r : wire.of_type(3))
                    if (r.ciaddr == lease.ip && dhcptest::get32(r.ip.data() + 16) == 0xFFFFFFFFu)
                        return true;
                return false;
            };
            ASSERT_TRUE(wait_until(rebinding, 130000)) << trace_text();
            EXPECT_TRUE(traced("change_state: RENEWING -> REBINDING\n"));

            // A new server on another range refuses the address: the lease is
            // lost and the search starts over under a new xid.
            dnsmasq = qdtest::spawn_peer(
                dhcptest::dnsmasq_args(path("/dnsmasq2.leases"), "10.77.0.100,10.77.0.110", 120), log, ns.path());
            ASSERT_GT(dnsmasq, 0);
            ASSERT_TRUE(wait_until([&] { return traced("got NACK\n"); }, 30000)) << qdtest::read_text_file(log);
            DHCP_Config next;
            ASSERT_TRUE(wait_until([&] { return dhcp_get_config(&next, false); }, 30000));
            EXPECT_GE(next.ip, 0x0A4D0064u);
            EXPECT_LE(next.ip, 0x0A4D006Eu);
            const std::vector<int> seen = statuses.snapshot();
            const std::vector<int> tail = {DHCP_BUSY, DHCP_CFG_UNAVAILABLE, DHCP_BUSY, DHCP_BUSY, DHCP_CFG_READY};
            ASSERT_GE(seen.size(), 5u + tail.size());
            EXPECT_EQ(tail, std::vector<int>(seen.end() - long(tail.size()), seen.end()));
            const std::vector<Request> discovers = wire.of_type(1);
            EXPECT_NE(discovers.front().xid, discovers.back().xid);
            EXPECT_NE(renewal.xid, discovers.back().xid);
            qdtest::stop_peer(dnsmasq);
        },
        250000);
}

} // namespace
