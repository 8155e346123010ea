// The unit-test link's calls: round trips of "SrpcTest" between two endpoints
// with receive threads over loopback TCP, against a raw 4-byte request and 8-byte
// answer ping-pong on a loopback TCP socket (the floor; the target is at most 3
// times its time per round trip). The counter "allocs/call" counts the heap
// allocations of a call once the connection exists (the target is none).
#include "alloc_counter.h"
#include "diag/srpc/srpc.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace RQ_Srpc;

constexpr uint32_t kLoopback = 0x7F000001;

void BM_SrpcTestRoundTrip(benchmark::State& state) {
    Srpc server(4, 0, 0, kLoopback, 3);
    server.Start(true, 0);
    Srpc client(0, 0, 0, kLoopback, 3);
    client.Start(true, 0);
    SrpcConn* c = client.Connect(kLoopback, server.Port(), 1);
    if (c == nullptr) {
        state.SkipWithError("no connection");
        return;
    }
    for (int i = 0; i < 100; ++i)
        c->Test(5000, 0); // warm up the per-thread buffers
    uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        if (c->Test(5000, 0) != 0) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(qd_bench_allocations() - before) / static_cast<double>(state.iterations()));
    c->Release();
}
BENCHMARK(BM_SrpcTestRoundTrip)->UseRealTime();

void BM_SrpcFloorRawPingPong(benchmark::State& state) {
    Socket listener(AF_INET, SOCK_STREAM, 0);
    listener.Bind(kLoopback, 0);
    listener.Listen(1);
    Socket client(AF_INET, SOCK_STREAM, 0);
    client.Connect(kLoopback, listener.LocalPort());
    std::unique_ptr<Socket> server(listener.Accept());
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        unsigned char req[4];
        const unsigned char ans[8] = {0xFF, 0xFF, 4, 0, 0, 2, 0, 0};
        while (!stop && server->Receive(req, 4, 0, -1, 1000) == 4)
            server->Send(ans, 8);
    });
    const unsigned char req[4] = {0, 0, 0, 0};
    unsigned char ans[8];
    for (auto _ : state) {
        client.Send(req, 4);
        client.Receive(ans, 8, 0, 5000, 5000);
    }
    stop = true;
    client.Close();
    echo.join();
}
BENCHMARK(BM_SrpcFloorRawPingPong)->UseRealTime();

} // namespace
