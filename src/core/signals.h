// Signal handling of the process and the report of a fatal signal.
//
// The entry calls install_default_signal_handlers after it has logged its
// version lines and queues restore_signal_handlers in the object manager's exit
// queue, so the actions in force before start are put back at exit. Faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, ...) then produce, from the handler of the
// thread that caused them: a banner with the signal's details and a symbolic
// back-trace on standard error, a crash file "<log dir>/stack_trace.<sig>.<pid>.<device>"
// with a header and the frame list, the same header and frames as UDP datagrams
// to the PBX the phone is registered with (port 7011, only when that proxy is a
// KV PBX), and a line through the "signal" debug group with a stack dump; then
// the previous action is put back, so the process ends by the signal's default
// action. Other signals are logged and survive, are ignored, or end the process
// the ordinary way. SIGCONT gets an empty handler without SA_RESTART: a thread's
// wake-up sends it to break a blocking call.
//
// The report does not take locks for the values it prints: they come from the
// static buffers of QD::CrashReportInfo (core/crash_report_info.h). Its crash
// file is created in the log directory ($KV_LOG_PATH, else "/tmp/") without
// following a symbolic link, readable by the owner only.
//
// Messages about installing and restoring go through the "signal" debug group
// (enabled, maximum level 1, format 35).
#pragma once

#include "esl/esl_debug_group.h"

#include <atomic>
#include <csignal>
#include <cstdint>

// The debug group "signal"; use it as ESL_Singleton<SignalDebugGroup>.
class SignalDebugGroup : public ESL_Debug_Group {
public:
    SignalDebugGroup() : ESL_Debug_Group("signal", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
    ~SignalDebugGroup();
};

// One entry of the signal table: whether this module's handler is installed and
// the action that was in force before.
struct Signal_Data {
    uint8_t installed;
    struct sigaction action;
};

constexpr int kSignalTableSize = 128;

typedef void (*signal_info_handler)(int sig, siginfo_t* info, void* context);
typedef void (*signal_plain_handler)(int sig);

// What fatal_signal_handler does.
enum Signal_Report_Option : unsigned {
    SIGNAL_BANNER = 0x01,  // the signal's details on standard error
    SIGNAL_TRACE = 0x02,   // back-trace, crash file, crash datagrams
    SIGNAL_LOG = 0x04,     // a line through the "signal" group and a stack dump
    SIGNAL_RESTORE = 0x08, // put back the previous action
    SIGNAL_RAISE = 0x10,   // raise the signal again (implies SIGNAL_RESTORE)
};

// The handlers above, the table cleared first, SIGWINCH blocked in the calling
// thread, then the address file "/tovb/tovb.addr" loaded; the load's result.
bool install_default_signal_handlers();
// Puts back the saved action of every installed entry, in signal order.
void restore_signal_handlers();

// Installs handler with SA_SIGINFO (no SA_RESTART). Without force, a signal that
// is ignored at the moment stays ignored. 0 when installed.
int install_signal_handler(int sig, signal_info_handler handler, bool force);
// Installs a plain handler (no test for SIG_IGN). 0 when installed.
int install_plain_signal_handler(int sig, signal_plain_handler handler);
// Puts back the saved action of sig. 0 when done.
int reset_signal_handle(int sig);
// Block or unblock one signal in the calling thread.
int block_signal(int sig);
int unblock_signal(int sig);
// The table entry of sig; entry 0 (with an error message) for sig >= 128 or < 0.
Signal_Data* get_sign_data(int sig);
// "Signal (%d) '%s' not handled\n" at level 2.
int log_signal_not_handled(int sig);

// The report (see above), on the thread that received the signal.
void fatal_signal_handler(int sig, siginfo_t* info, void* context, unsigned options);
void crash_handler(int sig, siginfo_t* info, void* context);          // banner, trace, log, restore
void abort_handler(int sig, siginfo_t* info, void* context);          // ... and raise
void notice_handler(int sig, siginfo_t* info, void* context);         // banner only
void default_action_handler(int sig, siginfo_t* info, void* context); // banner, restore, raise
void trace_handler(int sig, siginfo_t* info, void* context);          // trace only
void ignore_handler(int sig, siginfo_t* info, void* context);         // nothing

// SIGINT and SIGTERM: a message, then the termination flag is set; the process
// goes on (the debug shell polls the flag).
void termination_handler(int sig);
bool termination_requested();
int termination_signal();

// Blocks the listed signals (a list ending with 0) in the calling thread and
// waits for one of them; the first one writes "Got signal %d ...\n" and
// "exiting...\n" to standard error and sets the termination flag and signal.
void wait_for_signals(int sig, ...);

// The program's device name for file names and messages ("QD7").
const char* device_name();

// Set by every report; the process signaller clears it before it signals a
// target and waits for it as the acknowledgement.
extern std::atomic<bool> fatal_signal_seen;

// Where crash files go: $KV_LOG_PATH when install_default_signal_handlers ran
// with it set, else "/tmp/".
const char* signal_log_dir();
