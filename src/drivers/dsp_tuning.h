// The voice DSP driver's reading of its tuning values from the "DSP" settings
// section.
//
// A negative mode number stands for the driver's base mode plus ten times the
// section's "MODE" value; a negative volume step for the driver's current step.
// Every answer is logged ("param: val=..."). A key without a text gets the
// driver's default stored under "<mode>.<name>", so the section shows every value
// the driver uses (such stores never count as a change of the settings).
#pragma once

#include <cstdint>

class DspTuning {
public:
    // Coefficients per equaliser array the driver keeps.
    static constexpr int EQUALIZER_VALUES = 20;

    explicit DspTuning(int32_t base_mode);

    void SetVolumeStep(int32_t vol) { volume_ = vol; }
    int32_t VolumeStep() const { return volume_; }

    int32_t GetIntParam(const char* name, int32_t def, int32_t mode = -1, int32_t vol = -1);
    double GetFloatParam(const char* name, double def, int32_t mode = -1, int32_t vol = -1);
    // Fills up to EQUALIZER_VALUES coefficients of each array; answers the IIR count.
    int32_t GetEqualizer(int32_t number, int32_t mode, int16_t (&fir)[EQUALIZER_VALUES],
                         int16_t (&iir)[EQUALIZER_VALUES]);

    // The mode number a read with `mode` uses.
    int32_t EffectiveMode(int32_t mode) const;

private:
    // Stores the default text of a key that has none.
    void store_default(const char* name, int32_t mode, const char* text);

    int32_t base_mode_;
    int32_t volume_;
};
