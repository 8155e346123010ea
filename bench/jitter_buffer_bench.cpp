// The jitter buffer engine: its packet store at capacity 20 with packets in order
// and 10-30 % reordered, put plus 20 ms playout per packet (allocations counted),
// and the delay the engine adds on a replayed arrival trace: mean and 99th
// percentile of the playout delay above the trace's own minimum one-way delay,
// with late drops and silences per 1000 packets.
#include "alloc_counter.h"

#include "esl/esl_object_manager.h"
#include "rtp/jitter_buffer_instance.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The foundation library (the engine's trace group) for one benchmark.
struct Library {
    Library() { ESL_Object_Manager::initialize(); }
    ~Library() { ESL_Object_Manager::finalize(); }
};

// An owner whose packets are plain indices and whose clock the benchmark sets.
class BenchOwner : public cJB_CallBack {
public:
    using cJB_CallBack::ExtractPacket;
    using cJB_CallBack::FreePacket;
    uint32_t now = 0;
    long freed = 0;
    uint32_t GetTime() override { return now; }
    void FreePacket(cJB_Handle) override { ++freed; }
};

struct Arrival {
    uint32_t ts;
    int16_t seq;
    uint32_t send, at; // samples
};

// 160-sample packets; the share reordered is swapped with its neighbour.
std::vector<Arrival> stream(size_t n, int reorder_percent, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Arrival> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back({uint32_t(i) * 160, int16_t(i), uint32_t(i) * 160, uint32_t(i) * 160 + 400});
    for (size_t i = 1; i < n; ++i)
        if (int(rng() % 100) < reorder_percent)
            std::swap(v[i - 1], v[i]);
    return v;
}

void BM_JitterStoreInsert(benchmark::State& state) {
    Library library;
    BenchOwner owner;
    cJB_Instance* jb = cJB_Create(&owner, 20);
    std::vector<Arrival> packets = stream(4096, int(state.range(0)), 3);
    size_t i = 0;
    uint32_t base = 0;
    for (auto _ : state) {
        const Arrival& a = packets[i];
        if (!cjb::InsertPacket(jb, i, a.ts + base, a.seq, 160, a.at)) {
            cjb::PopFirst(jb); // full: the oldest leaves (as played)
            cjb::InsertPacket(jb, i, a.ts + base, a.seq, 160, a.at);
        }
        if (++i == packets.size()) {
            i = 0;
            base += 4096 * 160;
        }
    }
    cJB_Delete(jb);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JitterStoreInsert)->Arg(0)->Arg(10)->Arg(30);

void BM_JitterPutAndGet20ms(benchmark::State& state) {
    Library library;
    BenchOwner owner;
    cJB_Instance* jb = cJB_Create(&owner, 20);
    std::vector<Arrival> packets = stream(4096, int(state.range(0)), 5);
    size_t i = 0;
    uint32_t base = 0;
    const uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        const Arrival& a = packets[i];
        owner.now = a.at + base;
        cJB_PutPacket(jb, i, a.ts + base, a.seq, 160);
        cJB_Handle first, second;
        cJB_Get20ms(jb, &first, &second);
        benchmark::DoNotOptimize(first);
        if (++i == packets.size()) {
            i = 0;
            base += 4096 * 160;
        }
    }
    state.counters["allocs"] = double(qd_bench_allocations() - before);
    cJB_Delete(jb);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JitterPutAndGet20ms)->Arg(0)->Arg(10)->Arg(30);

// A one-way delay trace: 20 ms packets, a 30 ms floor, exponential jitter with
// the given mean (ms) and occasional spikes, 1 % loss.
std::vector<Arrival> network_trace(size_t n, double mean_jitter_ms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> jitter(1.0 / mean_jitter_ms);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Arrival> v;
    for (size_t i = 0; i < n; ++i) {
        if (u(rng) < 0.01)
            continue;
        double delay_ms = 30 + jitter(rng);
        if (u(rng) < 0.005)
            delay_ms += 150; // a spike
        const uint32_t send = uint32_t(i) * 160;
        v.push_back({send, int16_t(i), send, send + uint32_t(std::lround(delay_ms * 8))});
    }
    std::stable_sort(v.begin(), v.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    return v;
}

// Plays the trace with one 20 ms request every 160 samples of arrival time;
// reports the delay added above the trace's minimum one-way delay.
void BM_JitterAddedDelay(benchmark::State& state) {
    Library library;
    const std::vector<Arrival> trace = network_trace(20000, double(state.range(0)), 11);
    uint32_t floor = ~0u;
    for (const Arrival& a : trace)
        floor = std::min(floor, a.at - a.send);
    std::vector<double> added;
    uint32_t late = 0, silences = 0, played = 0;
    for (auto _ : state) {
        BenchOwner owner;
        cJB_Instance* jb = cJB_Create(&owner, 20);
        std::vector<uint32_t> send_of(trace.size() + 1);
        added.clear();
        size_t next = 0;
        const uint32_t end = trace.back().at + 8000;
        for (uint32_t clock = trace.front().at; clock < end; clock += 160) {
            while (next < trace.size() && trace[next].at <= clock) {
                owner.now = trace[next].at;
                cJB_PutPacket(jb, next, trace[next].ts, trace[next].seq, 160);
                ++next;
            }
            owner.now = clock;
            cJB_Handle first, second;
            cJB_Get20ms(jb, &first, &second);
            if (first == cJB_NO_PACKET) {
                ++silences;
            } else {
                ++played;
                added.push_back(double(clock - trace[first].send - floor) / 8.0);
            }
        }
        late = jb->stats[cJB_ST_LATE_DROP] + jb->stats[cJB_ST_REDUCED] + jb->stats[cJB_ST_OVERFLOW];
        cJB_Delete(jb);
    }
    std::sort(added.begin(), added.end());
    double sum = 0;
    for (double d : added)
        sum += d;
    const double n = double(trace.size());
    state.counters["mean_added_ms"] = added.empty() ? 0 : sum / double(added.size());
    state.counters["p99_added_ms"] = added.empty() ? 0 : added[size_t(double(added.size() - 1) * 0.99)];
    state.counters["dropped_per_1000"] = 1000.0 * late / n;
    state.counters["silences_per_1000"] = 1000.0 * double(silences) / double(played + silences);
}
BENCHMARK(BM_JitterAddedDelay)->Arg(5)->Arg(20)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
