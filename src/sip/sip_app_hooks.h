// What the SIP layer's callbacks ask of the program's top layer: the phone object's
// shut-down invoker (a reboot the PBX orders with a "check-sync" NOTIFY). The phone
// installs it when it is created; without it no reboot is ordered.
#pragma once

struct SipAppHooks {
    // Reboots the phone from a thread of its own once call control is idle (the
    // settings are written first); null: not possible.
    bool (*invoke_shutdown)();
};

// Installs the hooks (copied; null removes them). Safe from any thread.
void SetSipAppHooks(const SipAppHooks* hooks);
// The hooks in force (empty slots null).
SipAppHooks GetSipAppHooks();
