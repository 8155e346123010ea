// What the SIP layer and call control ask of the program's top layer: the phone
// object's shut-down invoker (a reboot the PBX orders with a "check-sync" NOTIFY),
// the location the PBX sets and the remote debug terminal it opens. The phone
// installs them when it is created; without them nothing is done.
#pragma once

struct SipAppHooks {
    // Reboots the phone from a thread of its own once call control is idle (the
    // settings are written first); null: not possible.
    bool (*invoke_shutdown)();
    // Stores the location and applies its time zone (empty: the provisioned one).
    bool (*set_location)(const char* location, const char* timezone);
    // Opens (true) or closes the remote debug terminal; false when not possible.
    bool (*start_terminals)(bool enable);
};

// Installs the hooks (copied; null removes them). Safe from any thread.
void SetSipAppHooks(const SipAppHooks* hooks);
// The hooks in force (empty slots null).
SipAppHooks GetSipAppHooks();
