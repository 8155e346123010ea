// The unit-test link's connection map: a lookup that takes a reference and gives
// it back, over 1000 keys, against a standard hash map behind one mutex (the floor).
#include "diag/srpc/rch_map.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

namespace {

struct Map : _Lib_RchMap::RchMap<uint32_t, uint32_t, 1024> {
    ~Map() override { Clear(); }
    uint32_t Hash(const uint32_t& k) const override { return (k << 9) ^ k; }
    bool Equal(const uint32_t& a, const uint32_t& b) const override { return a == b; }
};

void BM_RchMapFindOrInsertRelease(benchmark::State& state) {
    Map map;
    for (uint32_t k = 0; k < 1000; ++k)
        map.Release(map.FindOrInsert(k, true));
    uint32_t k = 0;
    for (auto _ : state) {
        Map::Item* it = map.FindOrInsert(k, true);
        benchmark::DoNotOptimize(it);
        map.Release(it);
        k = k == 999 ? 0 : k + 1;
    }
}
BENCHMARK(BM_RchMapFindOrInsertRelease);

void BM_RchMapFloorUnorderedMapMutex(benchmark::State& state) {
    std::mutex lock;
    std::unordered_map<uint32_t, int> map;
    for (uint32_t k = 0; k < 1000; ++k)
        map[k] = 0;
    uint32_t k = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++map[k];
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            --map[k];
        }
        k = k == 999 ? 0 : k + 1;
    }
}
BENCHMARK(BM_RchMapFloorUnorderedMapMutex);

} // namespace
