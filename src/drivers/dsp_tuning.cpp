#include "drivers/dsp_tuning.h"

#include "config/config_guards.h"
#include "core/hardware_info.h"

#include <cstdio>

DspTuning::DspTuning(int32_t base_mode) : base_mode_(base_mode), volume_(0) {}

int32_t DspTuning::EffectiveMode(int32_t mode) const {
    if (mode >= 0)
        return mode;
    dsp_config_RA dsp;
    return base_mode_ + 10 * dsp->GetInt("MODE", 0);
}

void DspTuning::store_default(const char* name, int32_t mode, const char* text) {
    QD::String key;
    key.format("%d.%s", int(mode), name);
    dsp_config_WA dsp;
    // Another reader may have stored it meanwhile.
    if (dsp->GetValue(key.c_str()).empty())
        dsp->SetString(key.c_str(), text);
}

int32_t DspTuning::GetIntParam(const char* name, int32_t def, int32_t mode, int32_t vol) {
    mode = EffectiveMode(mode);
    if (vol < 0)
        vol = volume_;
    int32_t value;
    bool absent;
    {
        dsp_config_RA dsp;
        absent = dsp->GetKeyText(name, mode).empty();
        value = dsp->GetIntParam(name, def, mode, vol);
    }
    if (absent)
        store_default(name, mode, QD::String().format("%d", int(def)).c_str());
    ESL_Debug_Group& log = HwdLog::instance();
    if (log.is_enabled(ESL_Debug_Group::INFO))
        log.print(ESL_Debug_Group::INFO, "param: val=%d name=%s def=%d mode=%d vol=%d\n", int(value), name, int(def),
                  int(mode), int(vol));
    return value;
}

double DspTuning::GetFloatParam(const char* name, double def, int32_t mode, int32_t vol) {
    mode = EffectiveMode(mode);
    if (vol < 0)
        vol = volume_;
    double value;
    bool absent;
    {
        dsp_config_RA dsp;
        absent = dsp->GetKeyText(name, mode).empty();
        value = dsp->GetFloatParam(name, def, mode, vol);
    }
    if (absent) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", def);
        store_default(name, mode, text);
    }
    ESL_Debug_Group& log = HwdLog::instance();
    if (log.is_enabled(ESL_Debug_Group::INFO))
        log.print(ESL_Debug_Group::INFO, "param: val=%f name=%s def=%f mode=%d vol=%d\n", value, name, def, int(mode),
                  int(vol));
    return value;
}

int32_t DspTuning::GetEqualizer(int32_t number, int32_t mode, int16_t (&fir)[EQUALIZER_VALUES],
                                int16_t (&iir)[EQUALIZER_VALUES]) {
    mode = EffectiveMode(mode);
    dsp_config_RA dsp;
    return dsp->GetEqualizer(number, mode, fir, iir, EQUALIZER_VALUES);
}
