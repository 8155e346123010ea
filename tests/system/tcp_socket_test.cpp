#include "socket_test_env.h"

#include "system/ip_mode.h"
#include "system/tcp_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace systest;

namespace {

// A listening socket on an ephemeral loopback port.
struct Listener {
    IP_Address local{kLoopback};
    TCP_Socket sock{0, &local};
    Listener() { sock.listen(); }
    uint16_t port() const { return sock.local().port; }
};

// A connected pair: a client socket and the accepted server side.
struct Pair {
    Listener listener;
    TCP_Socket client{0, nullptr};
    std::unique_ptr<TCP_Socket> server;
    Pair() {
        client.open(kLoopback, listener.port(), 2000);
        server.reset(listener.sock.accept(2000, nullptr, 0));
    }
};

int keepalive_of(int fd) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    return v;
}

} // namespace

TEST(TcpSocket, ConnectAcceptAndTransfer) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Pair p;
        ASSERT_TRUE(p.server);
        EXPECT_EQ(ip_get_ipv4(&p.client.peer()), kLoopback);
        EXPECT_EQ(p.client.peer().port, p.listener.port());
        EXPECT_EQ(p.server->peer().port, p.client.local().port);
        EXPECT_EQ(ip_get_ipv4(&p.server->local()), kLoopback);
        EXPECT_EQ(keepalive_of(p.client.descriptor()), 1);
        EXPECT_EQ(keepalive_of(p.server->descriptor()), 1);
        EXPECT_NE(::fcntl(p.server->descriptor(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(p.server->descriptor(), F_GETFD) & FD_CLOEXEC, 0);

        p.client.send("hello, world", 12);
        char buf[32] = {};
        p.server->recv_exact(buf, 12);
        EXPECT_STREQ(buf, "hello, world");

        EXPECT_EQ(p.server->_send("abc", 3), 3);
        std::memset(buf, 0, sizeof buf);
        int32_t n = p.client.recv(buf, sizeof buf);
        EXPECT_GE(n, 1);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("abc", static_cast<size_t>(n)));

        p.client.keepalive(false);
        EXPECT_EQ(keepalive_of(p.client.descriptor()), 0);
    });
}

TEST(TcpSocket, OpenToAClosedPortIsRefused) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        // A bound port without listener.
        IP_Address local(kLoopback);
        TCP_Socket closed(0, &local);
        uint16_t port = closed.local().port;
        TCP_Socket client(0, nullptr);
        Socket_Error e = thrown_by([&] { client.open(kLoopback, port, 2000); });
        EXPECT_EQ(e.error_, ECONNREFUSED);
        std::string at_once = "TCP, connect failed: 127.0.0.1:" + std::to_string(port) +
                              ", error 111 (Connection refused)";
        std::string after_wait = "TCP, open: connect() failed, error 111 (Connection refused)";
        EXPECT_TRUE(e.message() == at_once || e.message() == after_wait) << e.message();
    });
}

TEST(TcpSocket, AcceptWithoutClientsTimesOut) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Listener l;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(l.sock.accept(0, nullptr, 0), nullptr);
        EXPECT_LT(elapsed_ms(t0), 1000);
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(l.sock.accept(300, nullptr, 0), nullptr);
        EXPECT_GE(elapsed_ms(t0), 280);
    });
}

TEST(TcpSocket, AcceptIntoPlacementMemory) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Listener l;
        TCP_Socket client(0, nullptr);
        client.open(kLoopback, l.port(), 2000);
        alignas(TCP_Socket) unsigned char memory[sizeof(TCP_Socket)];
        TCP_Socket* s = l.sock.accept(2000, memory, sizeof memory);
        ASSERT_EQ(static_cast<void*>(s), static_cast<void*>(memory));
        client.send("x", 1);
        char c = 0;
        EXPECT_EQ(s->recv(&c, 1), 1);
        EXPECT_EQ(c, 'x');
        s->~TCP_Socket();
    });

    qdtest::ChildResult bad = systest::run_program(systest::Program{}, [] {
        Listener l;
        TCP_Socket client(0, nullptr);
        client.open(kLoopback, l.port(), 2000);
        alignas(TCP_Socket) unsigned char memory[sizeof(TCP_Socket) + 8];
        l.sock.accept(2000, memory, sizeof memory);
    });
    EXPECT_TRUE(bad.aborted());
    EXPECT_NE(bad.err.find("Condition: 'placement_size == sizeof(TCP_Socket)'"), std::string::npos) << bad.err;
}

TEST(TcpSocket, ClientThatResetsBeforeAcceptIsSkipped) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Listener l;
        auto reset_client = [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(kLoopback);
            to.sin_port = htons(l.port());
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd); // RST
        };
        reset_client();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(l.sock.accept(300, nullptr, 0), nullptr) << "the reset client is not handed out";

        reset_client();
        TCP_Socket good(0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        good.open(kLoopback, l.port(), 2000);
        std::unique_ptr<TCP_Socket> s(l.sock.accept(2000, nullptr, 0));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->peer().port, good.local().port);
    });
    EXPECT_NE(r.err.find(", accept, client died quickly (103, Software caused connection abort)\n"),
              std::string::npos)
        << r.err;
}

TEST(TcpSocket, PeerCloseEndsReceivingWithNotConnected) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Pair p;
        p.client.close();
        Socket_Error e = thrown_by([&] {
            char buf[8];
            p.server->recv(buf, sizeof buf);
        });
        EXPECT_EQ(e.error_, ENOTCONN);
        EXPECT_STREQ(e.message(),
                     "TCP, recv, connection has been closed, error 107 (Transport endpoint is not connected)");
        EXPECT_GT(p.server->descriptor(), 0) << "the descriptor stays open";

        Pair q;
        q.client.send("1234", 4);
        q.client.close();
        e = thrown_by([&] {
            char buf[10];
            q.server->recv_exact(buf, 10);
        });
        EXPECT_EQ(e.error_, ENOTCONN);
    });
    EXPECT_NE(r.err.find(", recv, connection has been closed\n"), std::string::npos) << r.err;
}

TEST(TcpSocket, FullBufferAndLargeBlocks) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Pair p;
        // Nobody reads: the single write eventually cannot take more.
        std::vector<char> block(65536, 'z');
        int32_t n = 1;
        for (int i = 0; i < 10000 && n != 0; ++i)
            n = p.client._send(block.data(), block.size());
        EXPECT_EQ(n, 0);

        Pair q;
        std::vector<char> big(8 * 1024 * 1024);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + i / 251);
        std::vector<char> got(big.size());
        std::thread reader([&] { q.server->recv_exact(got.data(), got.size()); });
        q.client.send(big.data(), big.size());
        reader.join();
        EXPECT_TRUE(got == big);
        q.client.send(big.data(), 0);
    });
}

TEST(TcpSocket, ClosedAndReleasedSockets) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Pair p;
        p.client.close();
        EXPECT_EQ(p.client.descriptor(), -1);
        struct Op {
            const char* name;
            std::function<void()> run;
        } ops[] = {
            {"send", [&] { p.client.send("x", 1); }},
            {"_send", [&] { p.client._send("x", 1); }},
            {"recv", [&] {
                 char c;
                 p.client.recv(&c, 1);
             }},
        };
        for (const Op& op : ops) {
            Socket_Error e = thrown_by(op.run);
            EXPECT_EQ(e.error_, ECONNABORTED) << op.name;
            EXPECT_STREQ(e.message(), "TCP, socket not connected, error 103 (Software caused connection abort)")
                << op.name;
        }
        p.client.close(); // again: nothing happens

        int fd = p.server->release();
        EXPECT_GT(fd, 0);
        EXPECT_EQ(p.server->descriptor(), -1);
        p.server.reset();
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the released descriptor stays open";
        ::close(fd);
    });
}

// Descriptor 0 is a socket like any other: a process whose standard input is
// closed gets it for its next socket, bound or accepted.
TEST(TcpSocket, DescriptorZeroIsAValidSocket) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        for (bool accepted : {false, true}) {
            SCOPED_TRACE(accepted ? "accepted socket" : "bound socket");
            if (::fcntl(0, F_GETFD) == -1) {
                ASSERT_EQ(::open("/dev/null", O_RDONLY), 0); // hold 0 while the others are made
            }
            Listener listener;
            TCP_Socket client{0, nullptr};
            ::close(0);
            std::unique_ptr<TCP_Socket> bound;
            if (!accepted) {
                bound.reset(new TCP_Socket(0, nullptr));
                ASSERT_EQ(bound->descriptor(), 0);
                bound->listen();
                client.open(kLoopback, bound->local().port, 2000);
                bound.reset(bound->accept(2000, nullptr, 0));
            } else {
                client.open(kLoopback, listener.port(), 2000);
                bound.reset(listener.sock.accept(2000, nullptr, 0));
                ASSERT_TRUE(bound);
                ASSERT_EQ(bound->descriptor(), 0);
            }
            ASSERT_TRUE(bound);
            client.send("zero", 4);
            char buf[8] = {};
            bound->recv_exact(buf, 4);
            EXPECT_STREQ(buf, "zero");
            if (accepted) {
                EXPECT_EQ(bound->release(), 0);
                EXPECT_EQ(bound->descriptor(), -1);
                bound.reset();
                EXPECT_NE(::fcntl(0, F_GETFD), -1) << "the released descriptor stays open";
                ::close(0);
            } else {
                // The listener on 0 was closed by its destructor when the
                // accepted socket replaced it.
                EXPECT_EQ(::fcntl(0, F_GETFD), -1);
            }
        }
    });
}

TEST(TcpSocket, SetupFailuresThrow) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Listener l;
        IP_Address local(kLoopback);
        Socket_Error e = thrown_by([&] { TCP_Socket again(l.port(), &local); });
        EXPECT_EQ(e.error_, EADDRINUSE);
        EXPECT_EQ(std::string(e.message()),
                  "TCP, bind(" + std::to_string(l.port()) + ") failed, error 98 (Address already in use)");

        Pair p;
        e = thrown_by([&] { p.client.listen(); });
        EXPECT_EQ(e.error_, EINVAL);
        EXPECT_STREQ(e.message(), "TCP, listen() failed, error 22 (Invalid argument)");
    });
}

TEST(TcpSocket, WritingToAResetPeerThrowsInsteadOfKillingTheProcess) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        Pair p;
        linger lg{1, 0};
        ::setsockopt(p.server->descriptor(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        p.server.reset(); // RST
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<char> block(65536, 'q');
        Socket_Error e = thrown_by([&] {
            for (int i = 0; i < 100; ++i)
                p.client.send(block.data(), block.size());
        });
        EXPECT_TRUE(e.error_ == EPIPE || e.error_ == ECONNRESET) << e.message();
    });
}

TEST(TcpSocket, SignalDuringReceiveGivesMinusEintr) {
    systest::Program prog;
    prog.sock_level = 2;
    QD_RUN_PROGRAM(r, prog, [] {
        Pair p;
        std::thread waker = interrupt_after(300);
        Socket_Error e = thrown_by([&] {
            char buf[8];
            p.server->recv(buf, sizeof buf);
        });
        waker.join();
        EXPECT_EQ(e.error_, -EINTR);
        EXPECT_STREQ(e.message(), "TCP, recv: select() failed, error 4 (Interrupted system call)");
    });
    EXPECT_NE(r.err.find(", recv: select() failed, error 4 (Interrupted system call)\n"), std::string::npos)
        << r.err;
}

TEST(TcpSocket, Ipv6SocketConnectsToIpv4Peers) {
    systest::Program prog;
    prog.config_ini = "[Net]\nIPv6=dual\n";
    QD_RUN_PROGRAM(r, prog, [] {
        TCP_Socket listener(0, nullptr);
        listener.listen();
        TCP_Socket client(0, nullptr);
        client.open(kLoopback, listener.local().port, 2000);
        EXPECT_EQ(client.peer().version, 6);
        EXPECT_EQ(ip_get_ipv4(&client.peer()), kLoopback);
        std::unique_ptr<TCP_Socket> s(listener.accept(2000, nullptr, 0));
        ASSERT_TRUE(s);
        // The accepted side is IPv6 too, so open() on such an object would map.
        s->send("ok", 2);
        char buf[2];
        client.recv_exact(buf, 2);
        EXPECT_EQ(std::string(buf, 2), "ok");
    });
}
