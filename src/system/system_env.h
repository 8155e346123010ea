// The environment settings that tell the platform layer what kind of machine and
// product it serves: the PBX model, whether it runs as a simulator, whether the
// machine may be powered off, the root folder of the WAV files, and one more
// switch. They come from section "System" of "env.ini" beside the program; where
// a setting is missing, the model and the power-off switch follow the platform
// type.
//
// System is a process-wide named singleton (ESL_Singleton<System>) that reads the
// file when first used; its queries are static. A missing file, section or key is
// no error: the defaults apply.
#pragma once

#include "esl/esl_string.h"
#include "esl/esl_sync.h"

#include <cstdint>

class System {
public:
    // Indexes of the settings.
    enum {
        ENV_SYSTEM = 0,    // "System": PBX model name
        ENV_SIMULATOR = 1, // "Simulator": switch
        ENV_POWEROFF = 2,  // "Poweroff": switch
        ENV_WAVROOT = 3,   // "WavRoot": root folder of WAV files
        ENV_SFS = 4,       // "Sfs": switch
        ENV_TOTAL = 5
    };

    // Reads "env.ini"; use ESL_Singleton<System>::instance() rather than this.
    System();

    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The key of a setting; asserts 0 <= env < ENV_TOTAL.
    static const char* key_name(int32_t env);
    // A copy of a setting's trimmed value; asserts 0 <= env < ENV_TOTAL.
    static ESL_String get(int32_t env);

    // The PBX model code: the "System" setting when it names a model ("kve" 0,
    // "kvd" 1, "kva" 2, "kvb" 3, "rla" 4, "kva+" 5, "kvbP" 6, "kvc" 7; letter case
    // counts), else the model of the platform type (0 when it has none).
    static int32_t pbx_model();

    // Switches: "1", "on" and "true" are on; "0", "off" and "false" are off.
    static bool is_simulator(); // on; anything else is off
    static bool is_poweroff();  // on or off as set, else the platform's default
    static bool is_sfs();       // on; anything else is off

    // Names of pbx_model(): "kve"/"KVE" ... "kvbp"/"KVBP"; other codes
    // "kv (unknown)"/"KV (Unknown)".
    static const char* model_name_lower();
    static const char* model_name_upper();

    // From the platform type alone: 1 for types 1, 4, 7, 8; 2 for 2 and 5; else 0.
    static int32_t platform_group();
    // code itself for 0 to 4 and 6, else -1.
    static int32_t check_model(int32_t code);

private:
    ESL_Mutex lock_;              // guards values_
    ESL_String values_[ENV_TOTAL]; // one trimmed value per index
};
