// The request to end the program, and the request to start it again.
//
// The main thread, once everything is started, waits on the quit monitor until
// g_quit_requested is set. It is set by OnQuitSignal, which SIGINT and SIGTERM,
// the test terminal's "quit" command and the phone object's shut-down requests
// call, and by Reboot, which first sets g_restart_requested (exit code 75
// instead of 0). Both flags only ever go from false to true; they are written and
// read under the quit monitor's lock.
//
// The signal handlers do not take the lock: they write the signal number into a
// pipe, and a small thread ("QuitSignal") reads it and calls OnQuitSignal, so the
// lock and the wake-up happen outside signal context.
#pragma once

#include "core/qd_monitor.h"

#include <string>

extern bool g_quit_requested;
extern bool g_restart_requested;

namespace QD {

// The monitor the main thread waits on for the quit request.
Monitor& QuitMonitor();

} // namespace QD

// Under the quit monitor's lock: runs the stop hook (the phone object's stop
// flag), sets g_quit_requested and wakes every waiter. signal is the signal
// number, or 0 for a request from the program.
void OnQuitSignal(int signal);

// Sets g_restart_requested, logs "***** REBOOTING *****" at INFO on the global log
// and calls OnQuitSignal(0).
void Reboot();

// A start that cannot go on for a reason restarting would not change (its ports
// held by another program): the program ends, after the ordered shut-down, with
// kStartFailedCode (not the restart code, on which scripts/run would start it
// again), its last line on standard error "qd7: the phone did not start: "
// and the reason. Calls OnQuitSignal(0); the first reason is kept.
constexpr int kStartFailedCode = 69;
void QuitForStartFailure(const char* reason);
// The reason QuitForStartFailure was given; empty when it was not called.
std::string StartFailure();

// The function OnQuitSignal runs first (the phone object sets its stop flag
// there); null for none. Returns the one before.
typedef void (*Quit_Stop_Hook)();
Quit_Stop_Hook SetQuitStopHook(Quit_Stop_Hook hook);

// g_quit_requested, read under the lock.
bool QuitRequested();
// Waits until a quit is requested; ms = 0 without limit. True when requested.
bool WaitForQuitRequest(unsigned long ms = 0);

// SIGINT and SIGTERM call OnQuitSignal (through the "QuitSignal" thread) from
// here until RemoveQuitSignalHandlers, which stops that thread and hands the
// two signals back to the runtime core's termination handler. A termination
// signal that the runtime core's handler took before counts as a request. Needs
// the object manager; call both from the main thread.
void InstallQuitSignalHandlers();
void RemoveQuitSignalHandlers();
