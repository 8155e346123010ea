// Convergence of the clock discipline on a simulated oscillator (virtual time):
// for drifts of 20, 100 and 400 ppm and server jitter sigma of 0.1, 1 and 10 ms,
// the samples and the virtual time until the residual drift stays below 1 ppm
// and below 0.1 ppm, the final offset error, and the same against the
// least-squares floor sigma_f = sigma * sqrt(12) / (T * sqrt(N)) of the samples
// taken until then (counters; the time per sample is the measured figure).
#include "esl/esl_object_manager.h"
#include "net/phaselock.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

struct Run {
    int samples_1ppm = -1, samples_01ppm = -1;
    double time_1ppm = 0, time_01ppm = 0, final_offset_us = 0;
};

Run converge(double drift_ppm, double sigma_us) {
    pll_reset();
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, sigma_us);
    double offset_us = 300000.0, t = 0.0, true_s = 1.0e9;
    int freq = 0, last_out_1 = -1, last_out_01 = -1;
    double time_out_1 = 0, time_out_01 = 0;
    const int total = 600;
    for (int i = 0; i < total; ++i) {
        const double dt = i < 16 ? 30.0 : 600.0;
        const double residual = drift_ppm + freq / 65536.0;
        offset_us += dt * residual;
        t += dt;
        true_s += dt;
        const uint32_t absolute = uint32_t(uint64_t(true_s + offset_us / 1e6) + 2208988800u);
        freq = pll_add_sample(absolute, -offset_us + noise(random), 2.0 * sigma_us + 100.0, freq);
        const double after = std::abs(drift_ppm + freq / 65536.0);
        if (after >= 1.0)
            last_out_1 = i, time_out_1 = t;
        if (after >= 0.1)
            last_out_01 = i, time_out_01 = t;
    }
    Run run;
    run.samples_1ppm = last_out_1 + 2;
    run.samples_01ppm = last_out_01 + 2;
    run.time_1ppm = time_out_1;
    run.time_01ppm = time_out_01;
    run.final_offset_us = std::abs(offset_us);
    return run;
}

} // namespace

static void BM_PhaselockConvergence(benchmark::State& state) {
    const double drift = double(state.range(0));
    const double sigma_us = double(state.range(1)) * 100.0; // range 1: 0.1 ms units
    ESL_Object_Manager::initialize();
    Run run;
    for (auto _ : state)
        run = converge(drift, sigma_us);
    ESL_Object_Manager::finalize();
    state.counters["samples_to_1ppm"] = run.samples_1ppm;
    state.counters["hours_to_1ppm"] = run.time_1ppm / 3600.0;
    state.counters["samples_to_0.1ppm"] = run.samples_01ppm;
    state.counters["hours_to_0.1ppm"] = run.time_01ppm / 3600.0;
    state.counters["final_offset_us"] = run.final_offset_us;
    // The least-squares floor of a frequency estimate from N samples over T.
    const int n = run.samples_1ppm > 1 ? run.samples_1ppm : 2;
    const double span = run.time_1ppm > 0 ? run.time_1ppm : 600.0;
    const double floor_ppm = sigma_us * std::sqrt(12.0) / (span * std::sqrt(double(n)));
    state.counters["floor_ppm_at_1ppm"] = floor_ppm;
    state.counters["ratio_1ppm_to_floor"] = 1.0 / floor_ppm;
}
BENCHMARK(BM_PhaselockConvergence)
    ->ArgsProduct({{20, 100, 400}, {1, 10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
