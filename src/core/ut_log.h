// Unit-test log lines from below the test link.
//
// The remote unit-test link lives in the diagnostics layer, above call control,
// which reports its states on numbered channels. The link installs itself as the
// sink when it starts; lower layers ask UtIsConnected() and write with UtLog().
// Without a sink the link counts as not connected and nothing is written.
#pragma once

namespace QD {

class UnitTestLogSink {
public:
    // True while the link to the test manager is connected.
    virtual bool IsConnected() = 0;
    // Sends one line (already formatted) on a channel.
    virtual void Send(unsigned channel, const char* text) = 0;

protected:
    ~UnitTestLogSink() = default;
};

// Installs the sink (null removes it) and returns the one before. The sink must
// stay alive while installed. Safe from any thread.
UnitTestLogSink* SetUnitTestLogSink(UnitTestLogSink* sink);

// True when a sink is installed and says the link is connected.
bool UtIsConnected();
// Formats at most 1023 characters and hands them to the sink while connected.
void UtLog(unsigned channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace QD
