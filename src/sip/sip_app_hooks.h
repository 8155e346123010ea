// What the SIP layer's callbacks ask of the program's top layers: the unit-test
// link (its log lines on a channel) and the phone object's shut-down invoker (a
// reboot ordered by the PBX). The phone installs them when it is created; without
// them nothing is logged to the test manager and no reboot is ordered.
#pragma once

struct SipAppHooks {
    // True while the unit-test link is connected; null: never.
    bool (*ut_connected)();
    // Sends one text on a unit-test log channel; null: nothing.
    void (*ut_log)(unsigned channel, const char* text);
    // Reboots the phone from a thread of its own once call control is idle (the
    // settings are written first); null: not possible.
    bool (*invoke_shutdown)();
};

// Installs the hooks (copied; null removes them). Safe from any thread.
void SetSipAppHooks(const SipAppHooks* hooks);
// The hooks in force (empty slots null).
SipAppHooks GetSipAppHooks();
