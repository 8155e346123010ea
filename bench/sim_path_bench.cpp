// Path mapping runs on every device and /proc access.
#include "sim/sim_path.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

static void BM_MapPath(benchmark::State& state) {
    qd::sim::set_root("/tmp/qd-bench-root");
    for (auto _ : state)
        benchmark::DoNotOptimize(qd::sim::map_path("/proc/sys/dev/kv/hook"));
    qd::sim::set_root(nullptr);
}
BENCHMARK(BM_MapPath);
