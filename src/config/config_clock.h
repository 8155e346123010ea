// The wall clock of the settings: the time stamps of call-log entries come from
// the time service (network time and the user's offsets), which lives above the
// configuration store and installs itself as the store's clock at start.
#pragma once

#include <sys/time.h>

namespace QD {

class ConfigClockProvider {
public:
    // The current wall-clock time as seconds and microseconds.
    virtual void GetTimeOfDay(struct timeval* now) = 0;

protected:
    ~ConfigClockProvider() = default;
};

// Installs the clock (null removes it) and returns the one installed before. It
// must stay alive while installed. Safe from any thread.
ConfigClockProvider* SetConfigClockProvider(ConfigClockProvider* provider);

// The installed clock's time, or the system clock's without one.
void ConfigTimeOfDay(struct timeval* now);

} // namespace QD
