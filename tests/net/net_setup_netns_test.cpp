// test-labels: netns root
// The interface set-up in a network namespace of the test, read back with the ip
// tool: address alone, address with mask and default route, a /32 address with
// its router reached on the link, the address taken away, and requests that fail
// and stop the rest.
#include "net/net_setup.h"

#include "support/command.h"
#include "support/netns.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using qdtest::command_output;

class NetSetupNetnsTest : public qdtest::TracedSimRootTest {};

TEST_F(NetSetupNetnsTest, AddressMaskAndRouteThenClearAndFailures) {
    struct Case {
        const char* name;
        uint32_t address, mask, gateway;
        const char* iface;
        bool result;
        const char* address_text; // in "ip -4 addr show dev eth0" (null: no IPv4 address)
        const char* route_text;   // in "ip -4 route" (null: no default route)
        const char* host_route;   // the route to the router alone (null: none)
        const char* failure;      // traced (null: nothing failed)
        const char* refused;      // what net_init says it was refused (null: nothing)
    };
    const Case cases[] = {
        {"address only", 0x0A4D0009, 0, 0, "eth0", true, "inet 10.77.0.9/8 ", nullptr, nullptr, nullptr, nullptr},
        {"with mask and route", 0x0A4D0009, 0xFFFFFF00, 0x0A4D0001, "eth0", true, "inet 10.77.0.9/24 ",
         "default via 10.77.0.1 dev eth0", nullptr, nullptr, nullptr},
        // A /32 network holds no router: it is reached on the link, then the
        // default route goes through it.
        {"a /32 address", 0x0A4D000A, 0xFFFFFFFF, 0x0A4D0001, "eth0", true, "inet 10.77.0.10/32 ",
         "default via 10.77.0.1 dev eth0", "10.77.0.1 dev eth0 scope link", nullptr, nullptr},
        {"cleared", 0, 0, 0, "eth0", true, nullptr, nullptr, nullptr, nullptr, nullptr},
        // A gateway off the link: the route is refused, address and mask stay.
        {"unreachable gateway", 0x0A4D0009, 0xFFFFFF00, 0xC0A86301, "eth0", false, "inet 10.77.0.9/24 ", nullptr,
         nullptr, "sock_ioctl 0x0000890b failed, errno = 101",
         "the default route through 192.168.99.1 (Network is unreachable)"},
        // No such interface: the first request fails and no other is made.
        {"no interface", 0x0A4D0008, 0xFFFFFF00, 0x0A4D0001, "nosuch0", false, "inet 10.77.0.9/24 ", nullptr,
         nullptr, "sock_ioctl 0x00008916 failed, errno = 19", "the address 10.77.0.8 on nosuch0 (No such device)"},
    };
    qdtest::NetnsOptions options;
    options.eth0_cidr = "";
    options.peer_cidr = ""; // the phone's address is the only one of the namespace
    qdtest::ChildResult result;
    std::string why;
    const bool ran = qdtest::run_in_netns(
        [&] {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                const size_t mark = trace_text().size();
                std::string refused;
                if (c.address == 0 && c.mask == 0 && c.gateway == 0)
                    EXPECT_EQ(c.result, net_clear(c.iface, &refused));
                else
                    EXPECT_EQ(c.result, net_init(c.address, c.mask, c.gateway, c.iface, &refused));
                EXPECT_EQ(c.refused ? c.refused : "", refused);
                const std::string addresses = command_output("ip -4 addr show dev eth0");
                const std::string routes = command_output("ip -4 route");
                if (c.address_text)
                    EXPECT_NE(std::string::npos, addresses.find(c.address_text)) << addresses;
                else
                    EXPECT_EQ(std::string::npos, addresses.find("inet ")) << addresses;
                if (c.route_text)
                    EXPECT_NE(std::string::npos, routes.find(c.route_text)) << routes;
                else
                    EXPECT_EQ(std::string::npos, routes.find("default")) << routes;
                if (c.host_route) {
                    EXPECT_NE(std::string::npos, routes.find(c.host_route)) << routes;
                }
                const std::string traced_now = trace_text().substr(mark);
                if (c.failure) {
                    EXPECT_NE(std::string::npos, traced_now.find(c.failure)) << traced_now;
                    const size_t first = traced_now.find("sock_ioctl");
                    EXPECT_EQ(std::string::npos, traced_now.find("sock_ioctl", first + 1))
                        << "one failed request, no other tried: " << traced_now;
                } else {
                    EXPECT_EQ(std::string::npos, traced_now.find("failed")) << traced_now;
                }
            }
            qdtest::exit_with_test_status();
        },
        &result, &why, options);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_TRUE(result.ok()) << result.out << result.err << trace_text();
}

} // namespace
