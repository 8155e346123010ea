// The reboot of the whole system, behind a backend.
//
// On the phone the default backend writes the file systems out (sync), waits a
// second and reboots Linux. Everywhere else - a PC build, a simulation run, a
// test - it never touches the host: it records the request (a line in the
// simulation root's "/var/run/qd7.reboot" when a root is set, and a line on
// standard error) and ends the process at once with the restart code 75, as a
// reboot would end it. Tests install a backend of their own to observe the
// request without ending the process.
#pragma once

class SystemRebootBackend {
public:
    virtual ~SystemRebootBackend() = default;
    // Does not return when the reboot goes ahead; returns when it failed.
    virtual void RebootSystem() = 0;
};

// Installs a backend (null: back to the default) and returns the one installed
// before (null for the default). The backend must outlive its installation.
SystemRebootBackend* SetSystemRebootBackend(SystemRebootBackend* backend);

// Runs the installed backend, or the default one.
void RebootSystem();

// The file below the simulation root in which simulated reboots are recorded.
constexpr const char* kSimulatedRebootRecord = "/var/run/qd7.reboot";
