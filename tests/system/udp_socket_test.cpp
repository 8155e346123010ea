#include "socket_test_env.h"

#include "support/descriptors.h"
#include "support/udp_listener.h"
#include "system/ip_mode.h"
#include "system/udp_socket.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace systest;

namespace {

uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

} // namespace

TEST(UdpSocket, LoopbackRoundTripWithSenderAddress) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket sock(false, 0, &local);
        EXPECT_EQ(sock.family(), 4);
        uint16_t port = bound_port(sock.descriptor());
        ASSERT_NE(port, 0);

        qdtest::UdpListener peer;
        ASSERT_TRUE(peer.ok());
        EXPECT_FALSE(sock.wait_data(0));
        ASSERT_TRUE(peer.send_to(port, "hello"));
        EXPECT_TRUE(sock.wait_data(2000));
        EXPECT_TRUE(sock.wait_data(0)) << "a queued datagram answers at once";

        char buf[16] = {};
        uint32_t ip = 0;
        uint16_t from_port = 0;
        EXPECT_EQ(sock.recv_from(&ip, &from_port, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "hello");
        EXPECT_EQ(ip, kLoopback);
        EXPECT_EQ(from_port, peer.port());

        sock.send_to(kLoopback, peer.port(), "reply", 5);
        std::string got;
        ASSERT_TRUE(peer.receive(&got));
        EXPECT_EQ(got, "reply");

        // The full-address form.
        ASSERT_TRUE(peer.send_to(port, "again"));
        IP_Address from;
        EXPECT_EQ(sock.recv_from(&from, buf, sizeof buf), 5);
        EXPECT_EQ(from.version, 4);
        EXPECT_EQ(ip_get_ipv4(&from), kLoopback);
        EXPECT_EQ(from.port, peer.port());
    });
}

TEST(UdpSocket, LongDatagramIsCutToTheBuffer) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket sock(false, 0, &local);
        qdtest::UdpListener peer;
        ASSERT_TRUE(peer.send_to(bound_port(sock.descriptor()), std::string(60, 'x')));
        ASSERT_TRUE(sock.wait_data(2000));
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(sock.recv_from(nullptr, nullptr, buf, 48), 48);
        EXPECT_EQ(std::string(buf, 48), std::string(48, 'x'));
        EXPECT_EQ(std::string(buf + 48, 16), std::string(16, '#')) << "nothing written past the size";
        EXPECT_FALSE(sock.wait_data(0)) << "the rest of the datagram is gone";
    });
}

TEST(UdpSocket, FailedReceiveGivesZeroAndLeavesTheSenderAlone) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket sock(false, 0, &local);
        int on = 1;
        ASSERT_EQ(sock.ioctl(FIONBIO, &on), 0);
        char buf[8];
        uint32_t ip = 0x11111111u;
        uint16_t port = 4242;
        EXPECT_EQ(sock.recv_from(&ip, &port, buf, sizeof buf), 0);
        EXPECT_EQ(ip, 0x11111111u);
        EXPECT_EQ(port, 4242);
    });
    EXPECT_NE(r.err.find(", recv_from failed, error 11 (Resource temporarily unavailable)\n"), std::string::npos)
        << r.err;
}

TEST(UdpSocket, FailuresOfSingleDatagramsAreTracedNotThrown) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket sock(false, 0, &local);
        IP_Address to;
        ASSERT_TRUE(ip_from_string(&to, "::1"));
        to.port = 9;
        sock.send_to(to, "x", 1); // an IPv6 peer on an IPv4 socket
        int dummy = 0;
        EXPECT_EQ(sock.ioctl(0x7FFF, &dummy), -1);
    });
    EXPECT_NE(r.err.find(", sendto [::1]:9 failed (-1), error 97 (Address family not supported by protocol)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", ioctl(32767, 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") failed, error 25 (Inappropriate ioctl for device)\n"), std::string::npos) << r.err;
}

TEST(UdpSocket, BindFailureClosesTheDescriptorAndNamesThePort) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket first(false, 0, &local);
        uint16_t port = bound_port(first.descriptor());
        // A socket left open would be one bound to no port.
        const std::set<int> before = qdtest::unbound_udp_sockets();
        try {
            UDP_Socket second(false, port, &local);
            ADD_FAILURE() << "bound twice";
        } catch (const Socket_Error& e) {
            EXPECT_EQ(e.error_, EADDRINUSE);
            EXPECT_EQ(std::string(e.message()),
                      "UDP, bind(" + std::to_string(port) + ") failed, error 98 (Address already in use)");
        }
        EXPECT_EQ(qdtest::unbound_udp_sockets(), before);
    });
    EXPECT_NE(r.err.find(") failed, error 98 (Address already in use)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[sock] UDP."), std::string::npos) << r.err;
}

TEST(UdpSocket, WaitDataTimesOutBlocksAndStopsOnSignals) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket sock(false, 0, &local);

        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(sock.wait_data(0));
        EXPECT_LT(elapsed_ms(t0), 1000);

        t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(sock.wait_data(1500));
        EXPECT_GE(elapsed_ms(t0), 1450);

        // No limit: returns when a datagram arrives.
        uint16_t port = bound_port(sock.descriptor());
        std::thread sender([port] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            qdtest::UdpListener peer;
            peer.send_to(port, "late");
        });
        t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(sock.wait_data(-1));
        EXPECT_GE(elapsed_ms(t0), 250);
        sender.join();

        // A zero-length datagram is not counted by FIONREAD but ends the wait.
        char buf[8];
        sock.recv_from(nullptr, nullptr, buf, sizeof buf);
        qdtest::UdpListener peer;
        peer.send_to(port, "");
        EXPECT_TRUE(sock.wait_data(2000));
    });
}

TEST(UdpSocket, SignalDuringWaitReturnsFalseWithALevelTwoTrace) {
    for (int level : {1, 2}) {
        systest::Program p;
        p.sock_level = level;
        QD_RUN_PROGRAM(r, p, [] {
            IP_Address local(kLoopback);
            UDP_Socket sock(false, 0, &local);
            std::thread waker = interrupt_after(300);
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(sock.wait_data(10000));
            EXPECT_LT(elapsed_ms(t0), 9000);
            waker.join();
        });
        bool traced = r.err.find(", select failed, error 4 (Interrupted system call)\n") != std::string::npos;
        EXPECT_EQ(traced, level >= 2) << r.err;
    }
}

TEST(UdpSocket, BroadcastNeedsTheFlag) {
    qdtest::ChildResult r = systest::run_program(systest::Program{}, [] {
        IP_Address local(kLoopback);
        UDP_Socket sock(false, 0, &local);
        sock.broadcast(9, "x", 1);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'broadcast_'"), std::string::npos) << r.err;

    QD_RUN_PROGRAM(r2, systest::Program{}, [] {
        UDP_Socket sock(true, 0, nullptr);
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(sock.descriptor(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
        EXPECT_EQ(on, 1);
    });
}

TEST(UdpSocket, AdoptedDescriptorKeepsItsBroadcastFlagAndFamily) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        UDP_Socket sock(fd);
        EXPECT_EQ(sock.descriptor(), fd);
        EXPECT_EQ(sock.family(), 6);
        sock.broadcast(9, "x", 1); // allowed: no assertion
    });
    qdtest::ChildResult bad = systest::run_program(systest::Program{}, [] { UDP_Socket sock(-1); });
    EXPECT_TRUE(bad.aborted());
    EXPECT_NE(bad.err.find("Condition: 'socket_ >= 0'"), std::string::npos) << bad.err;
}

TEST(UdpSocket, ReceiveBufferSizeIsReported) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        UDP_Socket sock(false, 0, nullptr);
        sock.setrbuf_size(65536);
    });
    // Linux reports twice the size that was set.
    EXPECT_NE(r.err.find(", real rbuf_size = 131072\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", real rbuf_size 131072 != 65536, use sysctl to adjust rmem_max\n"), std::string::npos)
        << r.err;
}

TEST(UdpSocket, Ipv6SocketReachesIpv4PeersThroughMappedAddresses) {
    systest::Program p;
    p.config_ini = "[Net]\nIPv6=dual\n";
    QD_RUN_PROGRAM(r, p, [] {
        UDP_Socket sock(false, 0, nullptr);
        ASSERT_EQ(sock.family(), 6);
        uint16_t port = bound_port(sock.descriptor());

        qdtest::UdpListener peer;
        sock.send_to(kLoopback, peer.port(), "ping", 4);
        std::string got;
        ASSERT_TRUE(peer.receive(&got));
        EXPECT_EQ(got, "ping");

        ASSERT_TRUE(peer.send_to(port, "pong"));
        ASSERT_TRUE(sock.wait_data(2000));
        char buf[8];
        uint32_t ip = 0;
        uint16_t from_port = 0;
        EXPECT_EQ(sock.recv_from(&ip, &from_port, buf, sizeof buf), 4);
        EXPECT_EQ(ip, kLoopback);
        EXPECT_EQ(from_port, peer.port());

        // A native IPv6 sender has no IPv4 address.
        int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(port);
        ASSERT_EQ(::sendto(fd6, "v6", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
        ASSERT_TRUE(sock.wait_data(2000));
        ip = 0;
        from_port = 0;
        EXPECT_EQ(sock.recv_from(&ip, &from_port, buf, sizeof buf), 2);
        EXPECT_EQ(ip, 0xFFFFFFFFu);
        EXPECT_EQ(from_port, bound_port(fd6));
        ::close(fd6);
    });
}
