// The receive buffer per 20 ms frame: one put and one read, adaptive (the jitter
// buffer engine behind it) against the simple queue; the ratio is what to watch.
// Allocations per frame are counted.
#include "alloc_counter.h"

#include "esl/esl_object_manager.h"
#include "rtp/rtp_buffer.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ReceiveBufferFrame(benchmark::State& state) {
    ESL_Object_Manager::initialize();
    {
        const bool adaptive = state.range(0) != 0;
        RTP_Buffer buffer(2, adaptive);
        unsigned char payload[160] = {};
        uint32_t seq = 0;
        const uint64_t before = qd_bench_allocations();
        for (auto _ : state) {
            QD::MonitorLock lock(&buffer);
            buffer.PutPacket(seq, seq * 160, 0, payload, 160);
            ++seq;
            RTP_Packet_Interface* reader = buffer.GetPacketInterface();
            if (reader->HasPacket()) {
                benchmark::DoNotOptimize(reader->GetPacket()->GetData());
                reader->ReleasePacket();
            }
        }
        state.counters["allocs"] = double(qd_bench_allocations() - before);
    }
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_ReceiveBufferFrame)->ArgName("adaptive")->Arg(0)->Arg(1);

} // namespace
