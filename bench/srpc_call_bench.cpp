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
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

namespace {

std::atomic<uint64_t> allocations{0};

} // namespace

uint64_t qd_bench_allocations() { return allocations.load(std::memory_order_relaxed); }

// The one replacement of the binary's allocation (see alloc_counter.h).
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms too, or the library's would pair its own allocation with
// the free() of the deletes here (the SIP stack's hash tables use them).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
