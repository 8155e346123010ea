// The unit-test link's zero-run encoding of a 1040-byte log record holding a
// 40-character text, in records per second, against a plain copy of the record
// (the floor).
#include "diag/srpc/srpc_msg.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> LogRecord() {
    std::vector<unsigned char> r(1040, 0);
    r[4] = 56;
    std::memcpy(r.data() + 12, "Call state: connected on line 1 (remote)", 40);
    return r;
}

void BM_SrpcZeroPackLogRecord(benchmark::State& state) {
    std::vector<unsigned char> r = LogRecord();
    unsigned char out[RQ_Srpc::kMaxPayload];
    for (auto _ : state)
        benchmark::DoNotOptimize(RQ_Srpc::ZeroPack(r.data(), 1040, out, sizeof out));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SrpcZeroPackLogRecord);

void BM_SrpcZeroUnpackLogRecord(benchmark::State& state) {
    std::vector<unsigned char> r = LogRecord();
    unsigned char enc[RQ_Srpc::kMaxPayload];
    int n = RQ_Srpc::ZeroPack(r.data(), 1040, enc, sizeof enc);
    std::vector<unsigned char> out(1040);
    for (auto _ : state)
        benchmark::DoNotOptimize(RQ_Srpc::ZeroUnpack(enc, n, out.data(), 1040));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SrpcZeroUnpackLogRecord);

void BM_SrpcFloorCopyLogRecord(benchmark::State& state) {
    std::vector<unsigned char> r = LogRecord();
    std::vector<unsigned char> out(1040);
    for (auto _ : state) {
        std::memcpy(out.data(), r.data(), 1040);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SrpcFloorCopyLogRecord);

} // namespace
