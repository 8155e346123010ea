// test-labels: netns root peer
// The NAT type and the bindings the STUN service finds through real routers:
// stund serves from 10.77.0.1 and 10.77.0.2 in a namespace of its own; between
// it and the phone's namespace either nothing (one link) or a router namespace
// whose nftables rules masquerade the phone (dropping unsolicited datagrams,
// sending every inbound datagram on to the phone, or with random ports).
#include "net/stun.h"

#include "config/config_guards.h"
#include "esl/esl_debug_manager.h"

#include "../config/config_fixture.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/server_netns.h"
#include "support/stun_responder.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kStund = "/usr/sbin/stund";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr uint32_t kRouterWan = 0x0A4D00FE; // 10.77.0.254

enum class Router { None, Masquerade, MasqueradeAndForward, RandomPorts, SilentServer };

struct NatCase {
    const char* name;
    Router router;
    QD::NatType type;
    int state;
    bool up;
};

std::ostream& operator<<(std::ostream& out, const NatCase& c) { return out << c.name; }

class StunNatTest : public configtest::ConfigTest, public ::testing::WithParamInterface<NatCase> {};

// A socket of the phone on its own address and a free port.
int phone_socket(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return -1;
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    *port = ntohs(local.sin_port);
    return fd;
}

TEST_P(StunNatTest, TypeStateAndBinding) {
    const NatCase c = GetParam();
    if (::access(kStund, X_OK) != 0 || ::access(kNft, X_OK) != 0)
        GTEST_SKIP() << "stund (stun-server) and nft (nftables) are needed";
    qdtest::NetnsOptions options;
    const bool routed = c.router != Router::None && c.router != Router::SilentServer;
    // The phone's link: the server's own, or the router's LAN side.
    options.eth0_cidr = routed ? "192.168.77.2/24" : "10.77.0.5/24";
    options.peer_cidr = "";
    auto body = [&] {
        ESL_Debug_Manager::instance()->set_group_config("stun", {true, 5, 35}, true);
        qdtest::ServerNetns router, server;
        std::string why;
        if (routed) {
            ASSERT_TRUE(router.create("192.168.77.1/24", &why)) << why;
            // A second link from the router to the server.
            const std::string link = "ip link add peer0 type veth peer name wan0 && ip link set wan0 netns " +
                                     router.path();
            ASSERT_EQ(0, std::system(link.c_str()));
            ASSERT_EQ(0, router.run("ip addr add 10.77.0.254/24 dev wan0 && ip link set wan0 up && "
                                    "sysctl -qw net.ipv4.ip_forward=1"));
            std::string rules = "nft add table ip nat && "
                                "nft add chain ip nat post { type nat hook postrouting priority 100 \\; } && "
                                "nft add chain ip nat pre { type nat hook prerouting priority -100 \\; } && "
                                "nft add rule ip nat post oifname wan0 masquerade";
            if (c.router == Router::RandomPorts)
                rules += " random,fully-random";
            // A router that drops what nobody inside asked for: unsolicited
            // datagrams leave no connection behind that would take the
            // phone's port on the outside.
            if (c.router != Router::MasqueradeAndForward)
                rules += " && nft add table ip filter && "
                         "nft add chain ip filter input { type filter hook input priority 0 \\; } && "
                         "nft add rule ip filter input iifname wan0 ct state new drop";
            if (c.router == Router::MasqueradeAndForward)
                rules += " && nft add rule ip nat pre iifname wan0 meta l4proto udp dnat to 192.168.77.2";
            ASSERT_EQ(0, router.run(rules)) << rules;
            ASSERT_EQ(0, std::system("ip route add default via 192.168.77.1"));
        }
        ASSERT_TRUE(server.create("10.77.0.1/24", &why)) << why;
        ASSERT_EQ(0, server.run("ip addr add 10.77.0.2/24 dev peer0 && ip route add default via 10.77.0.254 || true"));
        pid_t stund = -1;
        if (c.router != Router::SilentServer) {
            stund = qdtest::spawn_peer({kStund, "-h", "10.77.0.1", "-a", "10.77.0.2"}, path("/stund.log"),
                                       server.path());
            ASSERT_GT(stund, 0);
            // Ready once it answers a binding request.
            QD::StunClient probe;
            ASSERT_TRUE(qdtest::wait_peer_ready(stund, 10000, [&] {
                return probe.get_mapping(0, 0, 0x0A4D0001, 3478) != nullptr;
            }));
        }
        {
            net_config_WA net;
            net->stun_server = "10.77.0.1";
            net->stun_server_port = 3478;
        }
        // The NAT tests from the phone's port 3478: the namespace is the test's own.
        auto* stun = static_cast<QD::StunImpl*>(QD::Firewall::instance()->stun());
        EXPECT_EQ(c.up, stun->Initialize());
        EXPECT_EQ(c.state, stun->state());
        EXPECT_EQ(c.type != QD::StunTypeSymNat, stun->IsNatSupported());
        const std::string detected = c.type == QD::StunTypeOpen              ? "detected open internet"
                                     : c.type == QD::StunTypeConeNat         ? "detected full cone nat"
                                     : c.type == QD::StunTypePortRestrictedNat ? "detected port restricted nat"
                                     : c.type == QD::StunTypeSymNat          ? "detected symmetric nat"
                                                                             : "test 1 failed, assuming udp is blocked";
        EXPECT_TRUE(traced(detected)) << detected << "\n" << trace_text();

        if (c.up) {
            uint16_t local_port = 0;
            const int fd = phone_socket(&local_port);
            ASSERT_GE(fd, 0);
            uint16_t port = local_port;
            uint32_t address = 0;
            EXPECT_TRUE(stun->AddBinding(port, address, fd, true));
            if (c.router == Router::None) {
                EXPECT_EQ(local_port, port);
                EXPECT_EQ(0u, address) << "left as given";
                EXPECT_TRUE(traced("We have open configuration: not adding port for binding list."));
                EXPECT_EQ(0u, stun->binding_count());
            } else {
                EXPECT_EQ(kRouterWan, address);
                EXPECT_NE(0, port);
                EXPECT_EQ(1u, stun->binding_count());
            }
            ::close(fd);
        }
        stun->Shutdown();
        if (stund > 0)
            qdtest::stop_peer(stund);
    };
    qdtest::ChildResult result;
    std::string why;
    if (!qdtest::run_in_netns(
            [&] {
                body();
                qdtest::exit_with_test_status();
            },
            &result, &why, options))
        GTEST_SKIP() << why;
    EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\nstdout:\n"
                             << result.out << "\nstderr:\n"
                             << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Routers, StunNatTest,
    ::testing::Values(NatCase{"SameLink", Router::None, QD::StunTypeOpen, 3, true},
                      NatCase{"Masquerade", Router::Masquerade, QD::StunTypePortRestrictedNat, 4, true},
                      NatCase{"MasqueradeAndForward", Router::MasqueradeAndForward, QD::StunTypeConeNat, 4, true},
                      NatCase{"RandomPorts", Router::RandomPorts, QD::StunTypeSymNat, 2, false},
                      NatCase{"SilentServer", Router::SilentServer, QD::StunTypeUnknown, 1, false}),
    [](const ::testing::TestParamInfo<NatCase>& info) { return std::string(info.param.name); });

} // namespace
