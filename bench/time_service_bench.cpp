// The phone's wall clock against the bare system call: service time is one
// clock read plus one uncontended lock around two timeval additions.
#include "net/time_service.h"

#include <benchmark/benchmark.h>
#include <sys/time.h>

static void BM_BareGettimeofday(benchmark::State& state) {
    struct timeval tv;
    for (auto _ : state) {
        ::gettimeofday(&tv, nullptr);
        benchmark::DoNotOptimize(tv);
    }
}
BENCHMARK(BM_BareGettimeofday);

static void BM_ServiceGettimeofday(benchmark::State& state) {
    struct timeval tv;
    for (auto _ : state) {
        g_time_service->gettimeofday(&tv, nullptr);
        benchmark::DoNotOptimize(tv);
    }
}
BENCHMARK(BM_ServiceGettimeofday);
