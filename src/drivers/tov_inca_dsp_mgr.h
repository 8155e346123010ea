// The phone's DSP manager: the DSP of IncaDspMgr with the phone's tuning. Every
// gain, attenuation, echo-canceller and equaliser value can be tuned per profile
// (analog codec + 10 x "MODE") and per volume step in the settings section "DSP"
// (keys "<profile>.<name>", lists read by dsp_cfg); the code holds the defaults.
// One process-wide instance (instance()).
#pragma once

#include "core/qd_log.h"
#include "drivers/inca/inca_dsp_mgr.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <cstdint>

// The debug group "inca_mgr" (enabled, maximum level 2, format 35).
class IncaMgrLog : public ESL_Debug_Group {
public:
    IncaMgrLog();
    static ESL_Debug_Group* instance();
};

class TovIncaDspMgr : public IncaDspMgr, public QD::KLog {
public:
    // Analog codecs (audio paths).
    enum Codec : int32_t { HANDSET = 0, HEADSET = 1, SPEAKER = 2, RINGER = 3, NONE = 4 };

    static TovIncaDspMgr* instance();

    TovIncaDspMgr();
    ~TovIncaDspMgr() override;

    // Starts the DSP and installs the default tuning texts; 0. An exception of
    // the base initialisation passes on with the rest undone.
    int32_t Initialize() override;
    void Shutdown() override;

    // Tuning values: a profile of -1 is the current codec + 10 x MODE, a volume of
    // -1 the current step. A missing key or empty text gives the default.
    float GetFloatParam(const char* name, float def, int32_t profile = -1, int32_t volume = -1);
    int32_t GetIntParam(const char* name, int32_t def, int32_t profile = -1, int32_t volume = -1);
    // Loads equaliser `index` from the profile's coefficient lists (neutral when the
    // FIR list is missing); 0, -1 when the equaliser refused them.
    int32_t LoadEqualizer(int32_t index, int32_t profile = -1);
    // Sets "<profile>.<name>" to the text only where it has none; always.
    void SetDefaultParam(const char* name, int32_t profile, const char* text);
    void SetParam(const char* name, int32_t profile, const char* text);
    // The default texts, each only where the key is empty.
    void InstallDefaultParams();

    // The profile a -1 stands for.
    int32_t CurrentProfile();
    int32_t Codec() const { return codec.load(); }
    int32_t Volume() const { return volume.load(); }
    // Until the routing programs them: sets the current codec and volume step.
    void SetStateForTest(int32_t new_codec, int32_t new_volume) {
        codec = new_codec;
        volume = new_volume;
    }

protected:
    std::atomic<int32_t> volume; // the step last applied (0..20)
    std::atomic<int32_t> codec;  // the current analog codec
};
