#include "system/system_env.h"

#include "esl/esl_assert.h"
#include "esl/esl_ini.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string_list.h"
#include "system/sys_utils.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const kKeys[System::ENV_TOTAL] = {"System", "Simulator", "Poweroff", "WavRoot", "Sfs"};

// "System" values by model code.
const char* const kModelSettings[] = {"kve", "kvd", "kva", "kvb", "rla", "kva+", "kvbP", "kvc"};

// Names by model code; codes beyond the tables are unknown.
const char* const kLowerNames[] = {"kve", "kvd", "kva", "kvb", "rla", "kva+", "kvbp"};
const char* const kUpperNames[] = {"KVE", "KVD", "KVA", "KVB", "RLA", "KVA+", "KVBP"};

const size_t kSectionSize = 10240;

bool is_on(const ESL_String& value) { return value == "1" || value == "on" || value == "true"; }

bool is_off(const ESL_String& value) { return value == "0" || value == "off" || value == "false"; }

int32_t model_of_platform(int32_t platform) {
    switch (platform) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    case 6: return 5;
    case 7: return 6;
    case 10: return 7;
    default: return 0;
    }
}

} // namespace

System::System() {
    ESL_String path = ESL_OS::get_directory(ESL_OS::get_executable_path().c_str());
    path += "env.ini";
    ESL_Pointer_Vector<ESL_String> entries;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        std::vector<char> section(kSectionSize);
        size_t length = ini_get_section(file, "System", section.data(), section.size());
        std::fclose(file);
        esl_split_multi_string(entries, section.data(), length);
    }
    ESL_Guard<ESL_Mutex> guard(lock_);
    for (int32_t env = 0; env < ENV_TOTAL; ++env) {
        values_[env] = esl_string_find_value(entries, kKeys[env]);
        values_[env].trim();
    }
}

const char* System::key_name(int32_t env) {
    ESL_ASSERT(env >= 0 && env < ENV_TOTAL);
    return kKeys[env];
}

ESL_String System::get(int32_t env) {
    ESL_ASSERT(env >= 0 && env < ENV_TOTAL);
    System* system = ESL_Singleton<System>::instance();
    ESL_Guard<ESL_Mutex> guard(system->lock_);
    return system->values_[env];
}

int32_t System::pbx_model() {
    ESL_String name = get(ENV_SYSTEM);
    for (size_t code = 0; code < sizeof kModelSettings / sizeof kModelSettings[0]; ++code)
        if (name == kModelSettings[code])
            return static_cast<int32_t>(code);
    return model_of_platform(get_platform_type());
}

bool System::is_simulator() { return is_on(get(ENV_SIMULATOR)); }

bool System::is_sfs() { return is_on(get(ENV_SFS)); }

bool System::is_poweroff() {
    ESL_String value = get(ENV_POWEROFF);
    if (is_on(value))
        return true;
    if (is_off(value))
        return false;
    int32_t platform = get_platform_type();
    return platform >= 2 && platform <= 5;
}

const char* System::model_name_lower() {
    int32_t code = pbx_model();
    return code >= 0 && code < 7 ? kLowerNames[code] : "kv (unknown)";
}

const char* System::model_name_upper() {
    int32_t code = pbx_model();
    return code >= 0 && code < 7 ? kUpperNames[code] : "KV (Unknown)";
}

int32_t System::platform_group() {
    switch (get_platform_type()) {
    case 1:
    case 4:
    case 7:
    case 8: return 1;
    case 2:
    case 5: return 2;
    default: return 0;
    }
}

int32_t System::check_model(int32_t code) { return (code >= 0 && code <= 4) || code == 6 ? code : -1; }
