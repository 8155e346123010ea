#include "config/config_providers.h"

namespace QD {

namespace {
ConfigToneProvider* g_tone_provider = nullptr;
PowerOnResetQuery g_power_on_reset_query = nullptr;
} // namespace

ConfigToneProvider* SetConfigToneProvider(ConfigToneProvider* provider) {
    return __atomic_exchange_n(&g_tone_provider, provider, __ATOMIC_ACQ_REL);
}

ConfigToneProvider* GetConfigToneProvider() { return __atomic_load_n(&g_tone_provider, __ATOMIC_ACQUIRE); }

PowerOnResetQuery SetPowerOnResetQuery(PowerOnResetQuery query) {
    return __atomic_exchange_n(&g_power_on_reset_query, query, __ATOMIC_ACQ_REL);
}

PowerOnResetQuery GetPowerOnResetQuery() { return __atomic_load_n(&g_power_on_reset_query, __ATOMIC_ACQUIRE); }

} // namespace QD
