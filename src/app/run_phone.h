// The run of the phone between the entry and the exit: start what is built, wait
// for the quit request, shut down in order.
#pragma once

// Always 0. Exceptions of a start or shut-down step leave it at once (the entry
// logs them).
int RunPhone(int argc, char** argv);

// Logs "Shutdown %s..." at INFO on the global log.
void ShutdownMessage(const char* what);

// Opens (enable) or closes the remote terminal's TCP port while the program runs
// (the port of "-rt", 8023 by default); false, logged, when the program does not
// run embedded ("-e").
bool StartTerminals(bool enable);

// Loads the VLAN and priority settings into the Ethernet switch (unless
// "-novlan"), then, on a set with two or more lines, enables the PC port, or when
// it is enabled and VLANs are on, holds its PHY in reset for 10000 ms.
void StartSwitch();

namespace QD {
class Timer;
}
// Starts the global timer service "GTimer" with two workers and puts the memory
// report on it, every 60000 ms from now on; returns the service.
QD::Timer* StartGlobalTimer();
