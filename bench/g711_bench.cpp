// G.711 coding of the voice path: encode and decode per sample and per 160-byte
// frame against libspandsp's coders (peer) and a memcpy of the same bytes (floor),
// transcoding and gain steps per frame, and the one-time build of the tables.
#include "core/g711.h"

#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kFrame = 160;

std::vector<int16_t> linear_frame() {
    std::vector<int16_t> s(kFrame);
    for (size_t i = 0; i < kFrame; ++i)
        s[i] = int16_t((i * 2654435761u) >> 16);
    return s;
}
std::vector<uint8_t> code_frame() {
    std::vector<uint8_t> c(kFrame);
    for (size_t i = 0; i < kFrame; ++i)
        c[i] = uint8_t(i * 37);
    return c;
}

void BM_EncodeSample(benchmark::State& state) {
    int32_t x = -32768;
    for (auto _ : state) {
        benchmark::DoNotOptimize(QD::linear_to_g711(x, int(state.range(0))));
        x = x == 32767 ? -32768 : x + 1;
    }
}
BENCHMARK(BM_EncodeSample)->Arg(0)->Arg(1);

void BM_EncodeSampleSpandsp(benchmark::State& state) {
    int32_t x = -32768;
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.range(0) == 0 ? linear_to_ulaw(x) : linear_to_alaw(x));
        x = x == 32767 ? -32768 : x + 1;
    }
}
BENCHMARK(BM_EncodeSampleSpandsp)->Arg(0)->Arg(1);

void BM_DecodeSample(benchmark::State& state) {
    uint8_t c = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(QD::g711_to_linear(c++, int(state.range(0))));
}
BENCHMARK(BM_DecodeSample)->Arg(0)->Arg(1);

void BM_DecodeSampleSpandsp(benchmark::State& state) {
    uint8_t c = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.range(0) == 0 ? ulaw_to_linear(c) : alaw_to_linear(c));
        ++c;
    }
}
BENCHMARK(BM_DecodeSampleSpandsp)->Arg(0)->Arg(1);

void BM_EncodeFrame(benchmark::State& state) {
    const std::vector<int16_t> in = linear_frame();
    std::vector<uint8_t> out(kFrame);
    for (auto _ : state) {
        QD::g711_encode_buffer(in.data(), out.data(), kFrame, int(state.range(0)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(1);

void BM_EncodeFrameSpandsp(benchmark::State& state) {
    const std::vector<int16_t> in = linear_frame();
    std::vector<uint8_t> out(kFrame);
    g711_state_t* g = g711_init(nullptr, state.range(0) == 0 ? G711_ULAW : G711_ALAW);
    for (auto _ : state) {
        g711_encode(g, out.data(), in.data(), int(kFrame));
        benchmark::ClobberMemory();
    }
    g711_free(g);
}
BENCHMARK(BM_EncodeFrameSpandsp)->Arg(0)->Arg(1);

void BM_DecodeFrame(benchmark::State& state) {
    const std::vector<uint8_t> in = code_frame();
    std::vector<int16_t> out(kFrame);
    for (auto _ : state) {
        QD::g711_decode_buffer(in.data(), out.data(), kFrame, int(state.range(0)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DecodeFrame)->Arg(0)->Arg(1);

void BM_DecodeFrameSpandsp(benchmark::State& state) {
    const std::vector<uint8_t> in = code_frame();
    std::vector<int16_t> out(kFrame);
    g711_state_t* g = g711_init(nullptr, state.range(0) == 0 ? G711_ULAW : G711_ALAW);
    for (auto _ : state) {
        g711_decode(g, out.data(), in.data(), int(kFrame));
        benchmark::ClobberMemory();
    }
    g711_free(g);
}
BENCHMARK(BM_DecodeFrameSpandsp)->Arg(0)->Arg(1);

// Floor: copying the frame's bytes.
void BM_FrameMemcpy(benchmark::State& state) {
    const std::vector<uint8_t> in = code_frame();
    std::vector<uint8_t> out(kFrame);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kFrame);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameMemcpy);

void BM_TranscodeFrame(benchmark::State& state) {
    const std::vector<uint8_t> in = code_frame();
    std::vector<uint8_t> out(kFrame);
    for (auto _ : state) {
        if (state.range(0) == 0)
            QD::ulaw_to_alaw_buffer(out.data(), in.data(), kFrame);
        else
            QD::alaw_to_ulaw_buffer(out.data(), in.data(), kFrame);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TranscodeFrame)->Arg(0)->Arg(1);

void BM_GainFrame(benchmark::State& state) {
    std::vector<uint8_t> frame = code_frame();
    for (auto _ : state) {
        QD::apply_gain_table(frame.data(), frame.data(), kFrame, -3, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GainFrame);

void BM_BuildTables(benchmark::State& state) {
    std::unique_ptr<QD::G711Tables> t(new QD::G711Tables);
    for (auto _ : state) {
        QD::fill_g711_tables(t.get());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildTables)->Unit(benchmark::kMillisecond);

} // namespace
