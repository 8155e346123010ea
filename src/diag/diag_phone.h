// What the test and diagnostics layer needs of the phone object, which lives
// above it: the phone installs itself as the provider at start.
#pragma once

namespace QD {

class DiagPhoneProvider {
public:
    // Restarts the whole system (the "sysreboot" command).
    virtual void RebootSystem() = 0;
    // Restarts the program, or the system when the full-reboot flag is set.
    virtual void RequestReboot(bool wait) = 0;
    // Feeds a DHCP client status (0 busy .. 4 error) into the phone.
    virtual void ReportDhcpStatus(int status) = 0;
    // The phone is stopping.
    virtual bool IsStopRequested() = 0;

protected:
    ~DiagPhoneProvider() = default;
};

// Installs the provider (null removes it); returns the one before. Safe from any
// thread; the provider must stay alive while installed.
DiagPhoneProvider* SetDiagPhoneProvider(DiagPhoneProvider* provider);
// The installed provider, or null.
DiagPhoneProvider* GetDiagPhoneProvider();

} // namespace QD
