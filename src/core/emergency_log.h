// Lines of the fatal-signal report written from inside the signal handler. The
// handler may have interrupted malloc, free, the log device or the syslog sender
// in any thread, the crashing one included, so nothing on this path allocates or
// waits for a lock: the line is formatted by the caller into a fixed buffer and
// handed to the sink that the log device installs (standard error and the
// syslog socket, skipping the socket when its sender is busy). Without a sink the
// line goes to standard error.
#pragma once

namespace QD {

// A sink: one line without its line end, at a trace level (0 error .. 3 info).
using EmergencyLogSink = void (*)(int level, const char *line);

// Installs the sink (null: standard error); returns the one before.
EmergencyLogSink SetEmergencyLogSink(EmergencyLogSink sink);

// Writes one line through the installed sink. Safe inside a signal handler.
void EmergencyLog(int level, const char *line);

// Writes the text to standard error followed by a line end, retrying short writes.
void EmergencyWriteStderr(const char *line);

} // namespace QD
