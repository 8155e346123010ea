// One port cycle of the audio manager with every port that is written connected
// (voice between the analog path and RTP, tones and digits into the mixers and the
// other line) and callbacks that copy their frame: time per cycle against the
// 20 ms frame (50 cycles a second; the audio thread warns of a cycle over 15 ms),
// and the heap allocations per cycle (the cycle makes none).
#include "audio/audio_manager.h"
#include "esl/esl_object_manager.h"

#include "alloc_counter.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

class BenchManager : public AudioManager {
public:
    using AudioManager::port;
};

void BM_AudioPortCycle(benchmark::State& state) {
    ESL_Object_Manager::initialize();
    {
        BenchManager audio;
        static uint8_t sink[160];
        for (int32_t p = 0; p < AP_TOTAL; ++p)
            audio.port(p).Setup(
                p,
                [](int32_t id, uint8_t* buffer, int32_t, uint8_t* header) {
                    std::memset(buffer, id, 160);
                    std::memset(header, 0, 12);
                    return 160;
                },
                [](int32_t, const uint8_t* data, int32_t length, const uint8_t*) {
                    if (data && length > 0)
                        std::memcpy(sink, data, size_t(length));
                    return 1;
                },
                nullptr, p);
        audio.Connect(RTP0, 0, ANALOG, 0);
        audio.Connect(ANALOG, 0, RTP0, 0);
        audio.Connect(RTP0, 1, MEM, 0);
        audio.Connect(TONE, 2, MIXER0, 0);
        audio.Connect(DTMF, '5', MIXER1, 0);
        audio.Connect(MIXER0, 0, MIXER_ANALOG, 0);
        audio.Connect(PSEUDO_DTMF, '#', RTP1, 0);
        audio.ProcessPorts(); // the tone generator is made on first use
        const uint64_t before = qd_bench_allocations();
        for (auto _ : state)
            audio.ProcessPorts();
        state.counters["allocs_per_cycle"] =
            double(qd_bench_allocations() - before) / double(state.iterations() ? state.iterations() : 1);
        benchmark::DoNotOptimize(sink);
    }
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_AudioPortCycle)->Unit(benchmark::kMicrosecond);

} // namespace
