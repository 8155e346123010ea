// Path mapping runs on every device and /proc access.
#include "sim/sim_path.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

static void BM_MapPath(benchmark::State& state) {
    ::setenv("QD_SIM_ROOT", "/tmp/qd-bench-root", 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(qd::sim::map_path("/proc/sys/dev/kv/hook"));
    ::unsetenv("QD_SIM_ROOT");
}
BENCHMARK(BM_MapPath);
