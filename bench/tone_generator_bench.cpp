// The tone generator: its construction (two ring files, the second-call file, the
// country tones and 32 digit buffers), and a frame by tone id as the port cycle
// takes it, with 0 and 4 threads changing tones meanwhile (floor: a 160-byte memcpy).
#include "audio/tone_generator.h"
#include "esl/esl_object_manager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The library runs while a benchmark does, in a folder holding the sound files.
struct GeneratorRun {
    GeneratorRun() {
        char dir[] = "/tmp/qd-bench-tones-XXXXXX";
        if (::mkdtemp(dir))
            root_ = dir;
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            old_ = cwd;
        const std::string cmd = "cp -r '" QD_SOURCE_DIR "/data/WAV' '" + root_ + "/WAV'";
        if (std::system(cmd.c_str()) != 0 || ::chdir(root_.c_str()) != 0)
            std::abort();
        ESL_Object_Manager::initialize();
    }
    ~GeneratorRun() {
        ESL_Object_Manager::finalize();
        if (::chdir(old_.c_str()) != 0)
            std::abort();
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string root_, old_;
};

void BM_ToneGeneratorConstruction(benchmark::State& state) {
    GeneratorRun run;
    for (auto _ : state) {
        ToneGenerator g;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ToneGeneratorConstruction)->Unit(benchmark::kMillisecond);

void BM_ToneGeneratorGetTone(benchmark::State& state) {
    GeneratorRun run;
    ToneGenerator g;
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < state.range(0); ++t)
        setters.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                switch (t) {
                case 0: g.SetRingType(0, i % 4, nullptr, 0); break;
                case 1: g.SetClick(i % 4); break;
                case 2: g.SetHoldTone(i % 4); break;
                default: g.SetTestToneFrequency(i % 2 ? 440 : 1000); break;
                }
            }
        });
    uint8_t frame[160];
    int32_t n = 0;
    for (auto _ : state) {
        g.GetTone(int32_t(n % 14), n, frame);
        benchmark::DoNotOptimize(frame);
        ++n;
    }
    stop = true;
    for (auto& t : setters)
        t.join();
}
BENCHMARK(BM_ToneGeneratorGetTone)->Arg(0)->Arg(4);

void BM_FrameMemcpyFloor(benchmark::State& state) {
    uint8_t in[160] = {}, out[160];
    for (auto _ : state) {
        std::memcpy(out, in, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FrameMemcpyFloor);

} // namespace
