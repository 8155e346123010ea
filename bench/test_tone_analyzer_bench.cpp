// The test-tone analyzer's cost per 20 ms frame as the audio device thread runs it
// (AddReceived of 160 u-law bytes, then Evaluate), with its heap allocations per
// frame, against the floor: libspandsp's Goertzel filters for the eleven test
// tones over the same decoded frame.
#include "diag/test_tone_analyzer.h"

#include "alloc_counter.h"
#include "core/g711.h"

#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kFrame = 160;

// One second of test tone 4 in u-law, from the analyzer's own generator.
std::vector<uint8_t> tone_frames() {
    TestToneAnalyzer source(kFrame);
    source.SetTone(4);
    std::vector<uint8_t> bytes(8000);
    source.Generate(bytes.data(), int32_t(bytes.size()));
    return bytes;
}

void BM_TestToneAnalyzerFrame(benchmark::State& state) {
    TestToneAnalyzer analyzer(kFrame);
    const std::vector<uint8_t> in = tone_frames();
    size_t at = 0;
    const uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        analyzer.AddReceived(in.data() + at, kFrame);
        benchmark::DoNotOptimize(analyzer.Evaluate(0, false));
        at = at + 2 * kFrame > in.size() ? 0 : at + kFrame;
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(double(qd_bench_allocations() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestToneAnalyzerFrame);

// The floor: the frame decoded and eleven Goertzel filters run over it.
void BM_SpandspGoertzelFrame(benchmark::State& state) {
    goertzel_descriptor_t desc[TestToneAnalyzer::TONES];
    goertzel_state_t filters[TestToneAnalyzer::TONES];
    for (int k = 0; k < TestToneAnalyzer::TONES; ++k) {
        make_goertzel_descriptor(&desc[k], float(TestToneAnalyzer::kFrequencies[k]), kFrame);
        goertzel_init(&filters[k], &desc[k]);
    }
    const std::vector<uint8_t> in = tone_frames();
    int16_t samples[kFrame];
    size_t at = 0;
    for (auto _ : state) {
        QD::ulaw_decode_buffer(in.data() + at, samples, kFrame);
        for (int k = 0; k < TestToneAnalyzer::TONES; ++k)
            goertzel_update(&filters[k], samples, kFrame);
        for (int k = 0; k < TestToneAnalyzer::TONES; ++k)
            benchmark::DoNotOptimize(goertzel_result(&filters[k]));
        at = at + 2 * kFrame > in.size() ? 0 : at + kFrame;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpandspGoertzelFrame);

} // namespace
