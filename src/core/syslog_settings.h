// The remote syslog server as the configuration store keeps it: "SYSLOG_SRV_IP"
// (dotted IPv4 address, empty for none) and "SYSLOG_SRV_PORT" (UDP port; 0 or
// less stands for 514) of the section net_config.
//
// The runtime core sits below the configuration store, so the store installs a
// provider at start that reads and writes the two values under its section
// guards. Until one is installed (and in programs without a configuration
// store) the values are held in memory: empty address, port 0.
#pragma once

#include "core/qd_string.h"

#include <cstdint>

namespace QD {

class SyslogSettingsProvider {
public:
    // Both values, read under the section's read guard.
    virtual void read_syslog_server(String& address, int32_t& port) = 0;
    // Stores both under the section's write guard, which has the settings saved.
    virtual void write_syslog_server(const String& address, int32_t port) = 0;

protected:
    ~SyslogSettingsProvider() = default;
};

// Installs the provider (null: back to the values held in memory) and returns the
// one installed before. The provider must stay alive while it is installed.
SyslogSettingsProvider* SetSyslogSettingsProvider(SyslogSettingsProvider* provider);

// Through the installed provider, or the values held in memory.
void ReadSyslogServer(String& address, int32_t& port);
void WriteSyslogServer(const String& address, int32_t port);

} // namespace QD
