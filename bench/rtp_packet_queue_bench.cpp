// The RTP packet pool and the simple queue at depths 5 and 100: one put and one
// read per packet, against std::priority_queue<int> kept at the same depth (the
// ratio is what to watch), with the allocations made per packet.
#include "alloc_counter.h"

#include "rtp/rtp_packet_queue.h"

#include <benchmark/benchmark.h>

#include <queue>

namespace {

void BM_PacketPoolAllocateFree(benchmark::State& state) {
    RTP_Packet_Pool pool;
    unsigned char payload[160] = {};
    const uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        int32_t i = pool.Allocate(1, 2, 0, payload, 160);
        pool.Free(i);
    }
    state.counters["allocs"] = double(qd_bench_allocations() - before);
}
BENCHMARK(BM_PacketPoolAllocateFree);

void BM_SimpleQueuePutGet(benchmark::State& state) {
    const int depth = int(state.range(0));
    RTP_Buffer_Queue_Old q(0);
    unsigned char payload[160] = {};
    uint32_t seq = 0;
    for (; seq < uint32_t(depth); ++seq)
        q.PutPacket(seq ^ 1, seq * 160, 0, payload, 160);
    const uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        q.PutPacket(seq ^ 1, seq * 160, 0, payload, 160);
        ++seq;
        benchmark::DoNotOptimize(q.GetPacket());
        q.ReleasePacket();
    }
    state.counters["allocs"] = double(qd_bench_allocations() - before);
}
BENCHMARK(BM_SimpleQueuePutGet)->Arg(5)->Arg(100);

void BM_PriorityQueueIntPutGet(benchmark::State& state) {
    const int depth = int(state.range(0));
    std::priority_queue<int> q;
    int seq = 0;
    for (; seq < depth; ++seq)
        q.push(-(seq ^ 1));
    for (auto _ : state) {
        q.push(-(seq ^ 1));
        ++seq;
        benchmark::DoNotOptimize(q.top());
        q.pop();
    }
}
BENCHMARK(BM_PriorityQueueIntPutGet)->Arg(5)->Arg(100);

} // namespace
