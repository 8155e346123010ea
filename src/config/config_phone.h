// What the reboot check and the menu editing bracket need of the phone object,
// which lives above the configuration store: its start-up state, its stop flag,
// its system-reboot flag and its restart request. The phone object installs
// itself as the provider while it exists.
//
// Without a provider (the store used on its own) the phone counts as not yet
// started (state 0, SIP not running), not stopping, and a restart request is
// logged and dropped.
#pragma once

#include <cstdint>

namespace QD {

class ConfigPhoneProvider {
public:
    // The start-up state number (0 .. 9; 8 = SIP registration started).
    virtual int32_t GetPhoneState() = 0;
    virtual bool IsStopRequested() = 0;
    virtual void SetSystemRebootFlag(bool value) = 0;
    // Restart of the program, or a reboot of the system when the system-reboot
    // flag is set; with wait, only once call control is idle and no menu is open.
    virtual void RequestReboot(bool wait) = 0;

protected:
    ~ConfigPhoneProvider() = default;
};

// Installs the provider (null removes it) and returns the one installed before.
// The provider must stay alive while it is installed. Safe from any thread.
ConfigPhoneProvider* SetConfigPhoneProvider(ConfigPhoneProvider* provider);

// The installed provider, or null.
ConfigPhoneProvider* GetConfigPhoneProvider();

} // namespace QD
