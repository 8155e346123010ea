// test-labels: unit peer
// The unit-test link's RPC endpoint and its connections over loopback TCP and UDP:
// construction and registration errors, connecting and calling, a Python peer
// that speaks the message format on its own, message assembly across polls, the
// bound on UDP peers, the receive and test threads, and many callers on one
// connection while the peer calls back.
#include "diag/srpc/srpc.h"

#include "srpc_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace RQ_Srpc;
using srpctest::kLoopback;
using srpctest::ThrownText;
using srpctest::TraceLog;
using srpctest::WaitFor;

namespace {

struct Value4 {
    U32 v;
};
struct Arg257 {
    char text[257] = {};
};
struct Result2 {
    U16 v;
};

RQ_SRPC_DESCRIPTOR(D_Echo_, "Echo", 10, Value4, Value4, 5000);
RQ_SRPC_DESCRIPTOR(D_Back_, "Back", 11, Value4, Value4, 5000);
RQ_SRPC_DESCRIPTOR(D_Line_, "Line", 3, Arg257, Result2, 5000);
RQ_SRPC_DESCRIPTOR(D_Far_, "Far", 40, void, void, 0);
RQ_SRPC_DESCRIPTOR(D_Note_, "Note", 1, Value4, void, 0);

std::atomic<int> line_calls{0};
int LineHandler(SrpcConn*, Arg257*, Result2* r) {
    ++line_calls;
    r->v = 0;
    return 0;
}
int EchoHandler(SrpcConn*, Value4* a, Value4* r) {
    r->v = uint32_t(a->v) * 2 + 1;
    return 0;
}

// A TCP server endpoint with the receive thread, serving "Line", "Echo" and "Note".
std::unique_ptr<Srpc> TcpServer(int backlog = 8) {
    std::unique_ptr<Srpc> s(new Srpc(backlog, 0, 0, kLoopback, 3));
    s->SetTraceFunction(TraceLog::Collect);
    Register(D_Line_(), *s, LineHandler);
    Register(D_Echo_(), *s, EchoHandler);
    Register(D_Note_(), *s, [](SrpcConn*, Value4*) { return 0; });
    s->Start(true, 0);
    return s;
}

std::unique_ptr<Srpc> UdpServer() {
    std::unique_ptr<Srpc> s(new Srpc(1, Srpc::kUdp, 0, kLoopback, 3));
    s->SetTraceFunction(TraceLog::Collect);
    Register(D_Line_(), *s, LineHandler);
    s->Start(true, 0);
    return s;
}

// ---------------------------------------------------------------------------
// The endpoint on its own

TEST(SrpcEndpoint, ConstructionStartAndRegistration) {
    EXPECT_EQ("Srpc initialization: broadcast could only be specified for UDP",
              ThrownText([] { Srpc s(0, Srpc::kBroadcast, 0, 0, 3); }));
    EXPECT_EQ("Srpc initialization: in broadcast server mode UDP IP address must be 0",
              ThrownText([] { Srpc s(1, Srpc::kUdp | Srpc::kBroadcast, 0, kLoopback, 3); }));
    Srpc taken(1, Srpc::kUdp, 0, kLoopback, 3);
    EXPECT_EQ("Srpc initialization: Bind error socket: Address already in use",
              ThrownText([&] { Srpc s(1, Srpc::kUdp, taken.Port(), kLoopback, 3); }));
    // A broadcast server on any address binds and enables broadcast.
    Srpc broadcast(1, Srpc::kUdp | Srpc::kBroadcast, 0, 0, 3);
    EXPECT_NE(0, broadcast.Port());

    Srpc s(0, 0, 0, 0, 3);
    s.SetTraceFunction(TraceLog::Collect);
    EXPECT_EQ(0u, s.TableSize());
    Register(D_Far_(), s, [](SrpcConn*) { return 0; });
    EXPECT_EQ(41u, s.TableSize());
    EXPECT_EQ(1, TraceLog::Count("Srpc::Register_: Far(#40: ", 0));
    Register(D_Note_(), s, [](SrpcConn*, Value4*) { return 0; });
    EXPECT_EQ("Srpc server registration error: registering Far(#40) when it is already registered Far(#40)\n",
              ThrownText([&] { Register(D_Far_(), s, [](SrpcConn*) { return 0; }); }));
    EXPECT_EQ(0, s.Start(false, 0));
    EXPECT_EQ("Srpc::Start: already started", ThrownText([&] { s.Start(false, 0); }));

    const char* texts[] = {"no_error",      "socket_error (Connection refused)",
                           "bind_error",    "connection_exists",
                           "connection_refused", "connection_rejected",
                           "test_connection_error", "not_connected",
                           "multiple_connections", "send_error",
                           "time_out",      "disconnected",
                           "invalid_error_code(12)"};
    for (int code = 0; code <= 12; ++code)
        EXPECT_EQ(texts[code], Srpc::ErrorText(code, ECONNREFUSED)) << code;
}

TEST(SrpcEndpoint, ConnectAndCallThroughTheEndpoint) {
    std::unique_ptr<Srpc> a = TcpServer(), b = TcpServer();

    Srpc client(0, 0, 0, kLoopback, 3);
    client.SetTraceFunction(TraceLog::Collect);
    client.Start(true, 0);
    Value4 arg, res;
    arg.v = 20;
    EXPECT_EQ(-1, client.Call(10, &arg, 4, &res, 4, 1000));
    EXPECT_EQ(kNotConnected, client.LastError());
    EXPECT_EQ(1, TraceLog::Count("Srpc::Call: not_connected ", 2));

    // The first connection tests (mode 1); the same address again is the same
    // connection, not tested again.
    SrpcConn* c1 = client.Connect(kLoopback, a->Port(), 1);
    ASSERT_NE(nullptr, c1) << client.GetErrorText();
    EXPECT_EQ(c1, client.Connect(kLoopback, a->Port(), 1));
    c1->Release();
    EXPECT_TRUE(WaitFor([] { return TraceLog::Count("Calling function ID=0") >= 1; }));
    EXPECT_EQ(1, TraceLog::Count("Calling function ID=0"));
    EXPECT_EQ(0, client.Call(10, &arg, 4, &res, 4, 2000));
    EXPECT_EQ(41u, uint32_t(res.v));

    SrpcConn* c2 = client.Connect(kLoopback, b->Port(), 0);
    ASSERT_NE(nullptr, c2);
    EXPECT_EQ(-1, client.Call(10, &arg, 4, &res, 4, 1000));
    EXPECT_EQ(kMultipleConnections, client.LastError());
    arg.v = 7;
    EXPECT_EQ(0, c2->Call(10, &arg, 4, &res, 4, 2000));
    EXPECT_EQ(15u, uint32_t(res.v));
    EXPECT_EQ(2, client.LocalCount());
    c2->Disconnect(false);
    c2->Release();
    c1->Release();
    EXPECT_EQ(1, client.LocalCount());

    // Refused: a bound port that does not listen.
    Socket closed(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, closed.Bind(kLoopback, 0));
    EXPECT_EQ(nullptr, client.Connect(kLoopback, closed.LocalPort(), 0));
    EXPECT_EQ(kConnectionRefused, client.LastError());
    EXPECT_EQ(nullptr, client.Connect("", a->Port(), 0));
}

TEST(SrpcEndpoint, TcpClientBindsItsPortForTheFirstConnectionOnly) {
    std::unique_ptr<Srpc> a = TcpServer(), b = TcpServer();
    // A port the system just gave out and took back.
    Socket probe(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, probe.Bind(kLoopback, 0));
    uint16_t port = probe.LocalPort();
    probe.Close();
    Srpc client(0, 0, port, kLoopback, 3);
    client.Start(true, 0);
    SrpcConn* first = client.Connect(kLoopback, a->Port(), 0);
    ASSERT_NE(nullptr, first) << client.GetErrorText();
    SrpcConn* second = client.Connect(kLoopback, b->Port(), 0);
    ASSERT_NE(nullptr, second) << client.GetErrorText();
    EXPECT_EQ(port, first->GetLocalPort());
    EXPECT_NE(port, second->GetLocalPort());
    EXPECT_NE(0, second->GetLocalPort());
    first->Release();
    second->Release();
}

// ---------------------------------------------------------------------------
// Against the Python peer

TEST(SrpcPeer, ServesAndDropsOverTcp) {
    std::unique_ptr<Srpc> server = TcpServer();
    srpctest::ExpectPythonClientPasses("tcp", server->Port());
    EXPECT_GE(TraceLog::Count("RpcSrv: invalid argument length 127.0.0.1:", 2), 1);
    EXPECT_EQ(1, TraceLog::Count(" 256", 2));
    EXPECT_EQ(1, TraceLog::Count("RpcSrv: Invalid call ID 127.0.0.1:", 2));
    EXPECT_EQ(1, TraceLog::Count(" 77", 2));
    EXPECT_EQ(1, TraceLog::Count("RpcSrv: Unexpected (or too late) result received 127.0.0.1:", 1));
    EXPECT_EQ(1, TraceLog::Count("Connection closed by remote request: 127.0.0.1:", 0));
    EXPECT_GE(line_calls.load(), 1);
    // Every dropped connection is gone; the endpoint goes on.
    EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
    EXPECT_EQ(0, server->RemoteCount());
}

TEST(SrpcPeer, ServesAndDropsOverUdp) {
    std::unique_ptr<Srpc> server = UdpServer();
    srpctest::ExpectPythonClientPasses("udp", server->Port());
    // The answered sender's connection stays; every dropped one is gone.
    EXPECT_GE(TraceLog::Count("Created remote connection with 127.0.0.1:", 0), 8);
    EXPECT_EQ(1, server->ConnectionCount());
    EXPECT_EQ(1, server->RemoteCount());
    EXPECT_EQ(1, TraceLog::Count("RpcSrv: Invalid call ID 127.0.0.1:", 2));
}

TEST(SrpcPeer, OurCallsToThePeer) {
    // No result: done once sent, whether the peer reads it or not.
    {
        srpctest::PythonServer peer("tcp", "silent");
        ASSERT_NE(0, peer.port());
        Srpc client(0, 0, 0, kLoopback, 3);
        client.SetTraceFunction(TraceLog::Collect);
        client.Start(false, 0);
        SrpcConn* c = client.Connect(kLoopback, peer.port(), 0);
        ASSERT_NE(nullptr, c) << client.GetErrorText();
        Value4 v;
        EXPECT_EQ(0, c->Call(1, &v, 4, nullptr, 0, 0));
        c->Release();
    }
    // An answer after the time-out fails the call and is dropped when it comes.
    {
        srpctest::PythonServer peer("tcp", "late");
        Srpc client(0, 0, 0, kLoopback, 3);
        client.SetTraceFunction(TraceLog::Collect);
        client.Start(true, 0);
        SrpcConn* c = client.Connect(kLoopback, peer.port(), 0);
        ASSERT_NE(nullptr, c) << client.GetErrorText();
        Arg257 arg;
        Result2 res;
        EXPECT_EQ(-1, c->Call(3, &arg, 257, &res, 2, 300));
        EXPECT_EQ(kTimeOut, c->LastError());
        EXPECT_EQ("time_out", c->GetErrorText());
        EXPECT_EQ(1, TraceLog::Count("SrpcConn::Call: time_out (on receiving result (separate thread) 127.0.0.1:", 2));
        EXPECT_TRUE(WaitFor([] { return TraceLog::Count("RpcSrv: Unexpected (or too late) result received") == 1; }));
        EXPECT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
        c->Release();
        EXPECT_TRUE(WaitFor([&] { return client.ConnectionCount() == 0; }));
    }
    // A close notice during the wait ends the call at once.
    {
        srpctest::PythonServer peer("tcp", "close");
        Srpc client(0, 0, 0, kLoopback, 3);
        client.SetTraceFunction(TraceLog::Collect);
        client.Start(true, 0);
        SrpcConn* c = client.Connect(kLoopback, peer.port(), 0);
        ASSERT_NE(nullptr, c);
        Arg257 arg;
        Result2 res;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, c->Call(3, &arg, 257, &res, 2, 20000));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
        EXPECT_EQ(kDisconnected, c->LastError());
        EXPECT_EQ(1, TraceLog::Count("SrpcConn::Rprocess: disconnected by remote part", 2));
        c->Release();
    }
    // A UDP connection is probed with "SrpcTest"; a silent peer fails it.
    {
        srpctest::PythonServer peer("udp", "silent");
        Srpc client(0, Srpc::kUdp, 0, kLoopback, 3);
        client.SetTraceFunction(TraceLog::Collect);
        client.Start(false, 0);
        EXPECT_EQ(nullptr, client.Connect(kLoopback, peer.port(), 0));
        EXPECT_EQ(kTestConnectionError, client.LastError());
        EXPECT_EQ("test_connection_error", client.GetErrorText());
        EXPECT_EQ(0, client.ConnectionCount());
        EXPECT_EQ(1, TraceLog::Count("(on receiving result 127.0.0.1:"));
    }
    {
        srpctest::PythonServer peer("udp", "answer");
        Srpc client(0, Srpc::kUdp, 0, kLoopback, 3);
        client.Start(false, 0);
        SrpcConn* c = client.Connect(kLoopback, peer.port(), 0);
        ASSERT_NE(nullptr, c) << client.GetErrorText();
        c->Release();
    }
}

// ---------------------------------------------------------------------------
// Message assembly and the bounds of a server

// A raw TCP client of the endpoint.
struct RawClient {
    Socket s{AF_INET, SOCK_STREAM, 0};
    explicit RawClient(uint16_t port) { EXPECT_EQ(0, s.Connect(kLoopback, port)); }
    SrpcCaddr Address() {
        SrpcCaddr a;
        a.ip = kLoopback;
        a.port = s.LocalPort();
        return a;
    }
};

TEST(SrpcReceive, MessageAssembledAcrossPollsAndAcceptBound) {
    Srpc server(1, 0, 0, kLoopback, 3);
    server.SetTraceFunction(TraceLog::Collect);
    Register(D_Line_(), server, LineHandler);
    server.Start(false, 0);
    RawClient client(server.Port());
    ASSERT_TRUE(WaitFor([&] {
        server.Poll(50);
        return server.ConnectionCount() == 1;
    }));
    SrpcConn* c = server.FindConnection(client.Address());
    ASSERT_NE(nullptr, c);

    unsigned char message[kMaxMessage];
    Arg257 arg;
    std::strcpy(arg.text, "ok");
    int n = ZeroPack(&arg, sizeof arg, message + kHeaderSize, kMaxPayload);
    WriteHeader(message, 3, static_cast<uint16_t>(n));
    // The header in two pieces of 2 bytes, then the payload.
    ASSERT_EQ(2, client.s.Send(message, 2));
    EXPECT_TRUE(WaitFor([&] {
        server.Poll(50);
        return c->PartialLen() == 2;
    }));
    EXPECT_EQ(0, line_calls.load());
    ASSERT_EQ(2, client.s.Send(message + 2, 2));
    EXPECT_TRUE(WaitFor([&] {
        server.Poll(50);
        return c->PartialLen() == 4;
    }));
    ASSERT_EQ(n, client.s.Send(message + 4, n));
    EXPECT_TRUE(WaitFor([&] {
        server.Poll(50);
        return line_calls.load() == 1;
    }));
    EXPECT_EQ(0, c->PartialLen());
    unsigned char answer[8];
    EXPECT_EQ(8, client.s.Receive(answer, 8, 0, 2000, 2000));
    EXPECT_EQ(0, std::memcmp(answer, "\xff\xff\x04\x00\x00\x02\x00\x00", 8));
    EXPECT_NE(0u, c->LastActivity() & 1u);

    // With backlog 1 and one live peer, the listening socket is not watched.
    RawClient second(server.Port());
    for (int i = 0; i < 5; ++i)
        server.Poll(20);
    EXPECT_EQ(1, server.ConnectionCount());
    c->Disconnect(false);
    c->Release();
    SrpcConn* next = nullptr;
    EXPECT_TRUE(WaitFor([&] {
        server.Poll(50);
        return (next = server.FindConnection(second.Address())) != nullptr;
    }));
    EXPECT_EQ(1, line_calls.load());
    if (next != nullptr)
        next->Release();
}

TEST(SrpcReceive, UdpPeersAreBounded) {
    std::unique_ptr<Srpc> server = UdpServer();
    std::vector<std::unique_ptr<Socket>> senders;
    const unsigned char call[4] = {0, 0, 0, 0};
    for (int i = 0; i < 200; ++i) {
        senders.emplace_back(new Socket(AF_INET, SOCK_DGRAM, 0));
        Socket& s = *senders.back();
        ASSERT_EQ(0, s.Bind(kLoopback, 0));
        ASSERT_EQ(4, s.Send(call, 4, 0, kLoopback, server->Port()));
        unsigned char answer[16];
        ASSERT_EQ(8, s.Receive(answer, sizeof answer, 0, 5000, 0)) << i;
        EXPECT_LE(server->RemoteCount(), Srpc::kMaxUdpPeers);
    }
    EXPECT_EQ(Srpc::kMaxUdpPeers, server->RemoteCount());
    EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == Srpc::kMaxUdpPeers; }));
    // The peers heard from longest ago went first, in order, each with a close notice.
    std::vector<std::string> dropped = TraceLog::Matching("Dropped idle remote connection with ");
    ASSERT_EQ(200u - Srpc::kMaxUdpPeers, dropped.size());
    for (size_t i = 0; i < dropped.size(); ++i) {
        std::string want = "127.0.0.1:" + std::to_string(senders[i]->LocalPort());
        EXPECT_NE(std::string::npos, dropped[i].find(want)) << i << ": " << dropped[i];
    }
    unsigned char notice[8];
    EXPECT_EQ(4, senders[0]->Receive(notice, sizeof notice, 0, 2000, 0));
    EXPECT_EQ(0, std::memcmp(notice, "\xfe\xff\x00\x00", 4));
    EXPECT_EQ(-2, senders[199]->Receive(notice, sizeof notice, 0, 50, 0));
}

// ---------------------------------------------------------------------------
// Threads

TEST(SrpcThreads, ReceiveThreadPicksUpNewConnectionsAtOnce) {
    std::unique_ptr<Srpc> server = TcpServer(32);
    // With nothing to poll the receive thread waits 200 ms. A connection made 20 ms
    // into that wait must wake it; otherwise its first call waits out the rest.
    std::vector<long long> times;
    for (int i = 0; i < 9; ++i) {
        Srpc client(0, 0, 0, kLoopback, 3);
        client.Start(true, 0);
        SleepMs(20);
        auto t0 = std::chrono::steady_clock::now();
        SrpcConn* c = client.Connect(kLoopback, server->Port(), 0);
        ASSERT_NE(nullptr, c);
        Value4 arg, res;
        arg.v = static_cast<uint32_t>(i);
        ASSERT_EQ(0, c->Call(10, &arg, 4, &res, 4, 5000));
        times.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        c->Release();
    }
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[times.size() / 2], 100) << "median of connect and first call";
}

std::atomic<int> fake_poll_failures{0};
int FailingPoll(pollfd* fds, nfds_t n, int timeout) {
    int k = fake_poll_failures.fetch_add(1);
    if (k == 0) {
        errno = ENOBUFS;
        return -1;
    }
    if (k == 1) {
        errno = EBADF;
        return -1;
    }
    return ::poll(fds, n, timeout);
}

TEST(SrpcThreads, WaitFailuresAreLoggedAndPollingGoesOn) {
    std::unique_ptr<Srpc> server = TcpServer();
    Srpc client(0, 0, 0, kLoopback, 3);
    client.SetTraceFunction(TraceLog::Collect);
    SrpcConn* c = client.Connect(kLoopback, server->Port(), 0);
    ASSERT_NE(nullptr, c);
    SetPollFunction(FailingPoll);
    client.Start(true, 0);
    EXPECT_TRUE(WaitFor([] { return fake_poll_failures.load() >= 3; }));
    SetPollFunction(nullptr);
    EXPECT_EQ(1, TraceLog::Count("FrpcSrv: select error No buffer space available", 2));
    EXPECT_EQ(1, TraceLog::Count("SRPC Receive Thread exception: FrpcSrv: select error Bad file descriptor", 2));
    Value4 arg, res;
    arg.v = 1;
    EXPECT_EQ(0, c->Call(10, &arg, 4, &res, 4, 5000));
    c->Release();
}

std::atomic<uint64_t> fake_us{0};
uint64_t FakeClock() { return fake_us.load(); }

TEST(SrpcThreads, TestThreadProbesIdleConnections) {
    fake_us = 1000000000ull * 1000 + 1000; // whole second + 1 ms: the clock starts at 1 (odd)
    SetClockSource(FakeClock);
    std::unique_ptr<Srpc> server = TcpServer();
    Srpc client(0, 0, 0, kLoopback, 3);
    client.SetTraceFunction(TraceLog::Collect);
    client.Start(true, 1000);
    SrpcConn* c = client.Connect(kLoopback, server->Port(), 0);
    ASSERT_NE(nullptr, c);
    Value4 v;
    ASSERT_EQ(0, c->Call(1, &v, 4, nullptr, 0, 0)); // activity at clock 1
    EXPECT_EQ(1u, c->LastActivity());

    fake_us += 1000 * 1000; // idle exactly 1000 ms: not probed
    SleepMs(1300);          // at least two passes
    EXPECT_EQ(0, TraceLog::Count("Calling function ID=0"));
    fake_us += 500 * 1000; // idle 1500 ms: probed at the next pass
    EXPECT_TRUE(WaitFor([] { return TraceLog::Count("Calling function ID=0") == 1; })) << TraceLog::All();
    EXPECT_TRUE(WaitFor([&] { return c->LastActivity() == 1501u; }));
    EXPECT_TRUE(c->IsConnected());
    c->Release();

    // A peer that does not answer the probe is dropped.
    srpctest::PythonServer silent("tcp", "silent");
    SrpcConn* d = client.Connect(kLoopback, silent.port(), 0);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, d->Call(1, &v, 4, nullptr, 0, 0));
    fake_us += 2000 * 1000;
    EXPECT_TRUE(WaitFor([] { return TraceLog::Count("TestConnection error: time_out") == 1; }, 15000))
        << TraceLog::All();
    EXPECT_TRUE(WaitFor([&] { return !d->IsConnected(); }));
    d->Release();
    SetClockSource(nullptr);
}

TEST(SrpcThreads, DestructorStopsBothThreads) {
    std::unique_ptr<Srpc> server = TcpServer();
    std::unique_ptr<Srpc> client(new Srpc(0, 0, 0, kLoopback, 3));
    client->Start(true, 1000);
    SrpcConn* c = client->Connect(kLoopback, server->Port(), 0);
    ASSERT_NE(nullptr, c);
    c->Release();
    SleepMs(100);
    auto t0 = std::chrono::steady_clock::now();
    client.reset();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 3000);
    // The server saw the close notice of the connection the endpoint closed.
    EXPECT_TRUE(WaitFor([&] { return server->ConnectionCount() == 0; }));
}

// ---------------------------------------------------------------------------
// Many callers on one connection while the peer calls back

std::atomic<int> back_running{0};
std::atomic<int> back_overlaps{0};
int BackHandler(SrpcConn*, Value4* a, Value4* r) {
    if (back_running.fetch_add(1) != 0)
        ++back_overlaps;
    r->v = uint32_t(a->v) + 1000000;
    --back_running;
    return 0;
}

TEST(SrpcThreads, ManyCallersOnOneConnectionWhileThePeerCallsBack) {
    std::unique_ptr<Srpc> server = TcpServer();
    Srpc client(0, 0, 0, kLoopback, 3);
    Register(D_Back_(), client, BackHandler);
    client.Start(true, 0);
    SrpcConn* c = client.Connect(kLoopback, server->Port(), 0);
    ASSERT_NE(nullptr, c);
    SrpcCaddr ours;
    ours.ip = kLoopback;
    ours.port = c->GetLocalPort();
    // The accepting thread enters the address before the connection it makes
    // for it: the count can be 1 while the entry is still empty.
    SrpcConn* back = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (back = server->FindConnection(ours)) != nullptr; }));

    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                Value4 arg, res;
                arg.v = static_cast<uint32_t>(t * 1000 + i);
                if (c->Call(10, &arg, 4, &res, 4, 5000) != 0)
                    ++failed;
                else if (uint32_t(res.v) != uint32_t(arg.v) * 2 + 1)
                    ++wrong;
            }
        });
    }
    callers.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            Value4 arg, res;
            arg.v = static_cast<uint32_t>(i);
            if (back->Call(11, &arg, 4, &res, 4, 5000) != 0)
                ++failed;
            else if (uint32_t(res.v) != uint32_t(i) + 1000000)
                ++wrong;
        }
    });
    for (auto& th : callers)
        th.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, back_overlaps.load());
    back->Release();
    c->Release();
}

} // namespace
