// test-labels: netns root
// Privileged ports, IPv4 peers of an IPv6 socket at their own address, and peers
// that never answer: each test runs in a network namespace of its own.
#include "socket_test_env.h"

#include "support/netns.h"
#include "system/ip_mode.h"
#include "system/tcp_socket.h"
#include "system/udp_socket.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <unistd.h>

using namespace systest;

namespace {

// Runs body as a program inside the namespace (the namespace's child forks the
// program child, so both share the namespace).
void in_netns_program(const systest::Program& program, const std::function<void()>& body) {
    QD_RUN_IN_NETNS([&] {
        QD_RUN_PROGRAM(r, program, body);
    });
}

} // namespace

TEST(SocketNetns, PrivilegedPortsAreBoundAsRootAndTheUserComesBack) {
    in_netns_program(systest::Program{}, [] {
        // An ordinary user that may switch back to root (saved set-user-ID 0).
        ASSERT_EQ(::setresgid(1000, 1000, 0), 0);
        ASSERT_EQ(::setresuid(1000, 1000, 0), 0);

        {
            UDP_Socket udp(false, 123, nullptr);
            EXPECT_EQ(::geteuid(), 1000u);
            EXPECT_EQ(::getegid(), 1000u);
            // The same port again fails, and the user is back after the failure too.
            Socket_Error e = thrown_by([] { UDP_Socket again(false, 123, nullptr); });
            EXPECT_EQ(e.error_, EADDRINUSE);
            EXPECT_STREQ(e.message(), "UDP, bind(123) failed, error 98 (Address already in use)");
            EXPECT_EQ(::geteuid(), 1000u);
        }
        {
            TCP_Socket tcp(80, nullptr);
            EXPECT_EQ(::geteuid(), 1000u);
            tcp.listen();
            Socket_Error e = thrown_by([] { TCP_Socket again(80, nullptr); });
            EXPECT_EQ(e.error_, EADDRINUSE);
            EXPECT_EQ(::geteuid(), 1000u);
        }
        // Port 0 needs no privilege.
        UDP_Socket any(false, 0, nullptr);
        EXPECT_EQ(::geteuid(), 1000u);
    });
}

TEST(SocketNetns, UserWithoutRootCannotBindPrivilegedPorts) {
    in_netns_program(systest::Program{}, [] {
        ASSERT_EQ(::setresgid(1000, 1000, 1000), 0);
        ASSERT_EQ(::setresuid(1000, 1000, 1000), 0);
        UDP_Socket any(false, 0, nullptr); // fine without privileges
        Socket_Error e = thrown_by([] { UDP_Socket udp(false, 123, nullptr); });
        EXPECT_EQ(e.error_, EACCES);
        EXPECT_STREQ(e.message(), "UDP, bind(123) failed, error 13 (Permission denied)");
        EXPECT_EQ(::geteuid(), 1000u);
    });
}

TEST(SocketNetns, Ipv6SocketTalksToAnIpv4ServerThroughTheMappedAddress) {
    systest::Program p;
    p.config_ini = "[Net]\nIPv6=dual\n";
    in_netns_program(p, [] {
        ASSERT_EQ(std::system("ip addr add 10.0.0.1/32 dev lo >/dev/null 2>&1"), 0);
        // A time server at 10.0.0.1:123.
        int server = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x0A000001u);
        sa.sin_port = htons(123);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

        UDP_Socket sock(false, 0, nullptr);
        ASSERT_EQ(sock.family(), 6);
        sock.send_to(0x0A000001u, 123, "request", 7);

        char buf[16];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ASSERT_EQ(::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 7);
        ASSERT_EQ(::sendto(server, "reply", 5, 0, reinterpret_cast<sockaddr*>(&from), len), 5);

        ASSERT_TRUE(sock.wait_data(2000));
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(sock.recv_from(&ip, &port, buf, sizeof buf), 5);
        EXPECT_EQ(ip, 0x0A000001u);
        EXPECT_EQ(port, 123);
        ::close(server);
    });
}

TEST(SocketNetns, ConnectToAPeerThatNeverAnswers) {
    in_netns_program(systest::Program{}, [] {
        // 10.77.0.99 is on eth0's network but nobody owns it: the SYN never leaves.
        TCP_Socket client(0, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        Socket_Error e = thrown_by([&] { client.open(0x0A4D0063u, 80, 1000); });
        long ms = elapsed_ms(t0);
        EXPECT_EQ(e.error_, ETIMEDOUT);
        EXPECT_STREQ(e.message(), "TCP, open: select() timedout, error 110 (Connection timed out)");
        EXPECT_GE(ms, 950);
        EXPECT_EQ(client.descriptor(), -1) << "the time-out closes the socket";
        e = thrown_by([&] { client.send("x", 1); });
        EXPECT_EQ(e.error_, ECONNABORTED);
        EXPECT_STREQ(e.message(), "TCP, socket not connected, error 103 (Software caused connection abort)");

        // Without a limit the wait lasts until the kernel gives up on the address.
        TCP_Socket patient(0, nullptr);
        t0 = std::chrono::steady_clock::now();
        e = thrown_by([&] { patient.open(0x0A4D0063u, 80, -1); });
        EXPECT_GE(elapsed_ms(t0), 1000);
        EXPECT_EQ(e.error_, EHOSTUNREACH);
        EXPECT_STREQ(e.message(), "TCP, open: connect() failed, error 113 (No route to host)");
    });
}

TEST(SocketNetns, BroadcastReachesListenersOnTheLink) {
    systest::Program p;
    p.config_ini = "[Net]\nIPv6=dual\n"; // the broadcast address is mapped like any other
    in_netns_program(p, [] {
        ASSERT_EQ(std::system("ip route add 255.255.255.255/32 dev eth0 >/dev/null 2>&1"), 0);
        int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(6789);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        timeval tv{2, 0};
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        UDP_Socket sock(true, 0, nullptr);
        sock.broadcast(6789, "all", 3);
        char buf[8];
        EXPECT_EQ(::recv(listener, buf, sizeof buf, 0), 3);
        ::close(listener);
    });
}
