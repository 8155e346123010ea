// What the settings need from layers above the configuration store, reached
// through a provider that layer installs at start (the store links below it).
//
// ConfigToneProvider: the audio manager, which installs a tone in the tone
// generator and answers whether the value is valid. Without a provider every
// tone is refused, so the records never hold a tone nobody checked.
//
// PowerOnResetQuery: the hardware layer's answer whether the current run started
// after a power-on reset, asked once while the settings are loaded. Without one
// the start counts as a soft reset.
#pragma once

#include <cstdint>

namespace QD {

class ConfigToneProvider {
public:
    // channel 0 internal calls, 1 external calls; type 0-3 built in, 4 custom.
    // data/size: the custom ring's sound file, or none (keep the one held).
    virtual bool SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) = 0;
    // 0-3 built in, 4 custom, 5 silent.
    virtual bool SetSecondCallTone(int32_t type, const void* data, uint32_t size) = 0;
    // 0-3.
    virtual bool SetClick(int32_t value) = 0;
    virtual bool SetHoldTone(int32_t value) = 0;
    // Loads the call-progress tones of a row of the country tone table.
    virtual void SetCountryTones(int32_t /*index*/) {}
    // Whether a sound file image in memory can be installed as a custom tone.
    // SetRingType refuses an unreadable image as well; this asks without
    // touching the tone held.
    virtual bool CheckSound(const void* data, uint32_t size) { return data && size > 0; }

protected:
    ~ConfigToneProvider() = default;
};

// Installs the provider (null removes it) and returns the one installed before.
// The provider must stay alive while it is installed. Safe from any thread.
ConfigToneProvider* SetConfigToneProvider(ConfigToneProvider* provider);

// The installed provider, or null.
ConfigToneProvider* GetConfigToneProvider();

using PowerOnResetQuery = bool (*)();
// Installs the query (null removes it) and returns the one installed before.
PowerOnResetQuery SetPowerOnResetQuery(PowerOnResetQuery query);
PowerOnResetQuery GetPowerOnResetQuery();

} // namespace QD
