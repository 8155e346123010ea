// The byte ring of the audio streams and the capture log's frame writes: 160-byte
// frames (20 ms of G.711) on one thread and across a writer and a reader, against
// the floor of a memcpy under an uncontended lock; allocations per frame and the
// memory the three capture rings take.
#include "alloc_counter.h"

#include "core/qd_ring_buffer.h"
#include "esl/esl_object_manager.h"
#include "rtp/alog.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFrame = 160;

// Resident memory of this process in bytes.
long resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The floor: the same two copies under an uncontended lock.
void BM_MemcpyUnderLockFloor(benchmark::State& state) {
    static unsigned char store[16000];
    unsigned char in[kFrame] = {1}, out[kFrame];
    std::mutex lock;
    size_t at = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(lock);
            std::memcpy(store + at, in, kFrame);
        }
        {
            std::lock_guard<std::mutex> g(lock);
            std::memcpy(out, store + at, kFrame);
        }
        at = (at + kFrame) % (sizeof store - kFrame);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_MemcpyUnderLockFloor);

void BM_RingWriteReadOneThread(benchmark::State& state) {
    QD::RingBuffer<unsigned char> ring(16000 + 7); // frames wrap at varying places
    unsigned char in[kFrame] = {1}, out[kFrame];
    const uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        ring.write(in, kFrame);
        benchmark::DoNotOptimize(ring.read(out, kFrame));
    }
    state.counters["allocs"] = double(qd_bench_allocations() - before);
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_RingWriteReadOneThread);

// Thread 0 writes frames, thread 1 reads whatever is there.
void BM_RingWriterAndReader(benchmark::State& state) {
    static QD::RingBuffer<unsigned char> shared(0xAAAAA);
    QD::RingBuffer<unsigned char>* ring = &shared;
    unsigned char buf[kFrame] = {1};
    for (auto _ : state) {
        if (state.thread_index() == 0)
            ring->write(buf, kFrame);
        else
            benchmark::DoNotOptimize(ring->read(buf, kFrame));
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_RingWriterAndReader)->Threads(2);

// A frame into the capture log's receive stream with its marker check; the
// clock moves 20 ms a frame, so only the first frame gets a marker.
void BM_CaptureLogWriteRx(benchmark::State& state) {
    ESL_Object_Manager::initialize();
    {
        const long rss_before = resident_bytes();
        uint32_t now = 1000;
        ALogImpl log(0, [&now] { return now; });
        unsigned char frame[kFrame] = {0xFF};
        // Every ring filled once: what the log holds at its fullest.
        for (int i = 0; i < ALogImpl::kStreamBytes / kFrame + 1; ++i) {
            log.WriteRx(frame, kFrame);
            log.WriteTx(frame, kFrame);
            log.Write(frame, kFrame);
        }
        state.counters["rings_rss_MB"] = double(resident_bytes() - rss_before) / (1024.0 * 1024.0);
        const uint64_t before = qd_bench_allocations();
        for (auto _ : state) {
            now += 20;
            log.WriteRx(frame, kFrame);
        }
        state.counters["allocs"] = double(qd_bench_allocations() - before);
        state.SetBytesProcessed(state.iterations() * kFrame);
    }
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_CaptureLogWriteRx)->Iterations(200000);

} // namespace
