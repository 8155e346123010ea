#include "audio/codec_params.h"

#include "core/g711.h"

namespace {

CodecM g_table[CodecM::ENTRIES];

// The handset's and the headset's filter: taps x 2.15 in Q15.
const int32_t kFilterA[15] = {953, 3947, 5830, 714, -8053, -6648, 7698, 34437,
                              7698, -6648, -8053, 714, 5830, 3947, 953};
const int32_t kFilterB[40] = {-1139,  3971,   -8867,  13361,  -15561, 12813,  -7653,  2448,   -2544,  5876,
                              -11996, 13689,  -13906, 10465,  -13682, 15645,  -29278, 38239,  -94387, 81956,
                              81956,  -94387, 38239,  -29278, 15645,  -13682, 10465,  -13906, 13689,  -11996,
                              5876,   -2544,  2448,   -7653,  12813,  -15561, 13361,  -8867,  3971,   -1139};

} // namespace

CodecM::~CodecM() { delete fir_; }

CodecM* CodecM::entry(int32_t i) { return i >= 0 && i < ENTRIES ? &g_table[i] : nullptr; }

void CodecM::BuildFilter(int32_t n, const int32_t* coefficients) {
    delete fir_;
    fir_ = nullptr;
    if (n != 0)
        fir_ = new FIRFilter(n, coefficients);
}

void CodecM::Initialize() {
    for (CodecM& e : g_table) {
        e.threshold_ = 0;
        e.params_[1] = 21;
    }
    g_table[0].BuildFilter(15, kFilterA);
    g_table[0].params_[0] = 27;
    g_table[1].BuildFilter(40, kFilterB);
    g_table[1].params_[0] = 9;
    g_table[2].BuildFilter(0, nullptr);
    g_table[3].BuildFilter(0, nullptr);
    g_table[2].params_[0] = g_table[3].params_[0] = 155;
    g_table[0].params_[2] = g_table[1].params_[2] = 64;
    g_table[2].params_[2] = g_table[3].params_[2] = 32;
}

void CodecM::SetThreshold(int32_t i, int32_t level) {
    CodecM* e = entry(i);
    if (e)
        e->threshold_ = level == 0 ? 0 : uint8_t(QD::linear_to_g711(level, 0) & 0x7F);
}

int32_t CodecM::GetThreshold(int32_t i) {
    CodecM* e = entry(i);
    if (!e || e->threshold_ == 0)
        return 0;
    return QD::g711_to_linear(uint8_t(e->threshold_ | 0x80), 0);
}

void CodecM::Print(FILE* out) {
    for (int32_t i = 0; i < ENTRIES; ++i) {
        const CodecM& e = g_table[i];
        std::fprintf(out, "CodecMprint %d, %2.2x, %2.2x, %2.2x %p %p\n", int(i), unsigned(e.params_[0]),
                     unsigned(e.params_[1]), unsigned(e.params_[2]), static_cast<void*>(e.fir_), e.second_);
    }
}
