// Lookups of the DSP tuning section: per-volume lists and equaliser coefficients.
#include "config/config_records.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace {

double to_double(const QD::String& text) { return std::strtod(text.c_str(), nullptr); }
int to_int(const QD::String& text) { return int(std::strtol(text.c_str(), nullptr, 0)); }

// The per-volume lookup over the parts of a list; T is double or int. Returns
// false when the list has no value for the step.
template <typename T>
bool lookup(const std::vector<QD::String>& parts, int vol, T (*convert)(const QD::String&), T& out) {
    const int n = int(parts.size());
    if (n == 1 || vol < 0) {
        out = convert(parts[0]);
        return true;
    }
    if (vol == 0) {
        out = convert(parts[1]);
        return true;
    }
    if (n == 2)
        return false;
    if (n == 3) {
        out = convert(parts[2]);
        return true;
    }
    // Steps above the top one (a user's number from the debug shell) read the top step.
    vol = std::min(vol, 20);
    const int m = n - 2;
    const int p = int(double(m - 1) * double(vol - 1) / 19.0) + 1;
    auto point = [&](int k) -> const QD::String& { return parts[size_t(k + 1)]; };
    if (!point(p).empty()) {
        out = convert(point(p));
        return true;
    }
    int lo = p - 1;
    while (lo >= 1 && point(lo).empty())
        --lo;
    int hi = p + 1;
    while (hi <= m && point(hi).empty())
        ++hi;
    const bool have_lo = lo >= 1, have_hi = hi <= m;
    if (!have_lo && !have_hi) {
        out = convert(parts[0]); // no point holds a value: the list's first entry
        return true;
    }
    if (!have_hi || !have_lo) {
        out = convert(point(have_lo ? lo : hi));
        return true;
    }
    // Integers are interpolated in 64 bits (no overflow from large stored values),
    // the division truncating toward zero.
    using Wide = typename std::conditional<std::is_integral<T>::value, long long, T>::type;
    const Wide v_lo = convert(point(lo)), v_hi = convert(point(hi));
    out = T(v_lo + Wide(p - lo) * (v_hi - v_lo) / Wide(hi - lo));
    return true;
}

// Fills up to `limit` values of the key's list; answers how many.
int fill_coefficients(const QD::String& text, int16_t* out, int limit) {
    std::vector<QD::String> parts;
    const int count = std::min(split_string(text.c_str(), parts, ",", -1), limit);
    for (int i = 0; i < count; ++i)
        out[i] = int16_t(uint16_t(std::strtol(parts[size_t(i)].c_str(), nullptr, 0)));
    return count;
}

} // namespace

QD::String dsp_cfg::GetKeyText(const char* name, int mode) const {
    QD::String key;
    key.format("%d.%s", mode, name);
    return GetValue(key.c_str());
}

double dsp_cfg::GetFloatParam(const char* name, double def, int mode, int vol) const {
    QD::String text = GetKeyText(name, mode);
    if (text.empty())
        return def;
    std::vector<QD::String> parts;
    split_string(text.c_str(), parts, ",", -1);
    double value = def;
    return lookup<double>(parts, vol, to_double, value) ? value : def;
}

int dsp_cfg::GetIntParam(const char* name, int def, int mode, int vol) const {
    QD::String text = GetKeyText(name, mode);
    if (text.empty())
        return def;
    std::vector<QD::String> parts;
    split_string(text.c_str(), parts, ",", -1);
    int value = def;
    return lookup<int>(parts, vol, to_int, value) ? value : def;
}

int dsp_cfg::GetEqualizer(int number, int mode, int16_t* fir, int16_t* iir, int capacity) const {
    const int limit = std::max(0, std::min(capacity, int(EQUALIZER_VALUES)));
    QD::String name;
    QD::String text = GetKeyText(name.format("equ_fir%d", number).c_str(), mode);
    if (text.empty())
        return 0;
    fill_coefficients(text, fir, limit);
    text = GetKeyText(name.format("equ_iir%d", number).c_str(), mode);
    if (text.empty())
        return 0;
    return fill_coefficients(text, iir, limit);
}
