// What the telephony screens do with the settings outside their own forms.
//
// The volume window changes volumes as the user presses keys; while it is open it
// counts as one writer of the main settings, so the volumes are saved once, when
// it closes, rather than at every step. The ping screen offers the stored
// "PING_ADDRESS" as the address to ping.
#pragma once

#include "core/qd_string.h"

namespace QD {

// Held by the volume window from its opening to its closing.
class VolumeWindowSettingsWriter {
public:
    VolumeWindowSettingsWriter();  // announces a writer of the main settings
    ~VolumeWindowSettingsWriter(); // ends it; the last writer lets the save run
    VolumeWindowSettingsWriter(const VolumeWindowSettingsWriter&) = delete;
    VolumeWindowSettingsWriter& operator=(const VolumeWindowSettingsWriter&) = delete;
};

// DISPLAY_EVENTS: how long the screens show an event, in milliseconds.
int DisplayEventsMs();

// The address the ping screen offers: "PING_ADDRESS" of the miscellaneous settings.
String PingScreenDefaultAddress();

} // namespace QD
