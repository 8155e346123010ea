// The tone detector's cost per sample with the test link's eleven frequencies, at
// windows of 160 and 800 samples (the same: the window is a running sum), against
// libspandsp's Goertzel filter run once per frequency over the same samples.
#include "audio/tone_detector.h"
#include "core/g711.h"

#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cstdint>
#include <vector>

namespace {

const int32_t kTestFrequencies[11] = {509, 609, 709, 1109, 1309, 1609, 1709, 1909, 2309, 2509, 1400};

std::vector<int16_t> samples_of(size_t n) {
    const int16_t* sine = QD::g711_tables().sine_table;
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = sine[(i * 1109) % QD::G711_SINE_STEPS];
    return out;
}

void BM_ToneDetectorAddSample(benchmark::State& state) {
    ToneDetector d(11, int32_t(state.range(0)), kTestFrequencies);
    const std::vector<int16_t> in = samples_of(8000);
    size_t at = 0;
    for (auto _ : state) {
        d.AddSample(in[at]);
        at = at + 1 == in.size() ? 0 : at + 1;
    }
    benchmark::DoNotOptimize(d.GetPowers());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToneDetectorAddSample)->Arg(160)->Arg(800);

// The peer: one Goertzel filter per frequency, fed a block of 160 samples.
void BM_SpandspGoertzelPerSample(benchmark::State& state) {
    goertzel_descriptor_t desc[11];
    goertzel_state_t filters[11];
    for (int k = 0; k < 11; ++k) {
        make_goertzel_descriptor(&desc[k], float(kTestFrequencies[k]), 160);
        goertzel_init(&filters[k], &desc[k]);
    }
    const std::vector<int16_t> in = samples_of(160);
    for (auto _ : state) {
        for (int k = 0; k < 11; ++k)
            goertzel_update(&filters[k], in.data(), 160);
        for (int k = 0; k < 11; ++k)
            benchmark::DoNotOptimize(goertzel_result(&filters[k]));
    }
    state.SetItemsProcessed(state.iterations() * 160);
}
BENCHMARK(BM_SpandspGoertzelPerSample);

} // namespace
