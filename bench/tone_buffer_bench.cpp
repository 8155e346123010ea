// Tone buffers: synthesising a one-second two-frequency tone when a tone is
// selected, and finding a frame of it by counter on the audio path (no allocation).
#include "audio/tone_buffer.h"
#include "esl/esl_object_manager.h"

#include <benchmark/benchmark.h>

namespace {

// The library runs while a benchmark does (the buffers trace through it).
struct LibraryRun {
    LibraryRun() { ESL_Object_Manager::initialize(); }
    ~LibraryRun() { ESL_Object_Manager::finalize(); }
};

void BM_ToneBufferSetTone(benchmark::State& state) {
    LibraryRun library;
    ToneBuffer b;
    for (auto _ : state) {
        b.SetTone(350, 440, 0, 0, 0, 0, -3, -3, false);
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_ToneBufferSetTone);

void BM_ToneBufferGetTone(benchmark::State& state) {
    LibraryRun library;
    ToneBuffer b;
    b.SetTone(400, 450, 400, 200, 400, 2000, -3, -3, false);
    int32_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.GetTone(frame));
        ++frame;
    }
}
BENCHMARK(BM_ToneBufferGetTone);

} // namespace
