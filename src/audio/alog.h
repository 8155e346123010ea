// The audio capture log: audio data that passes the ports, kept for analysis when
// debugging is on; otherwise a log that does nothing.
#pragma once

#include <cstdint>
#include <vector>

class ALog {
public:
    virtual ~ALog() = default;

    // The process-wide log, chosen on first use: the capturing one when the unit-test
    // mode is on or DEBUG_SOCKETS or UTM of the general settings is set.
    static ALog* instance();

    // Records `size` bytes of audio of a channel.
    virtual void capture(int32_t channel, const void* data, uint32_t size) = 0;
    // True for the capturing log.
    virtual bool capturing() const = 0;
    // What was captured on a channel (empty for the log that does nothing).
    virtual std::vector<uint8_t> captured(int32_t channel) = 0;
};
