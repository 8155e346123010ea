// The phone's log device: the debug output device through which every trace and
// log line leaves the process, and the phone's own syslog daemon.
//
// - While console logging is on, every line is copied to standard error (the
//   process log). It is switched on at initialisation when the kernel was booted
//   with a serial console or the root file system is mounted over NFS, and by the
//   shell command "tl console".
// - Every finished line goes to the local syslog socket at a priority that follows
//   its level (0 error .. 3 info, above that debug), facility user, identity
//   "tovc" with the process id. A line written in pieces (the debug manager's
//   prefix, then the text) is one message; 1023 characters at most.
// - The thread "Syslog" owns the phone's syslog socket "/dev/log" (below the
//   simulation root on a PC), receives what every program sends there, keeps the
//   last 300 messages for "tl show" and forwards each one unchanged, as one UDP
//   datagram, to the remote syslog server of the settings ("SYSLOG_SRV_IP",
//   "SYSLOG_SRV_PORT"), when one is configured.
//
// The application installs log_device_factory as the debug manager's device
// factory before the object manager starts, so the first device created is this
// one; the start-up calls initialize() once the configuration store runs. Until
// then the device is silent.
#pragma once

#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/qd_thread.h"
#include "esl/esl_debug_device.h"

#include <atomic>
#include <cstdarg>
#include <netinet/in.h>
#include <vector>

namespace QD {

class Tov_Log_Device : public ESL_Debug_Device {
public:
    // A silent device (console, syslog thread and output off), recorded as the
    // process's log device.
    Tov_Log_Device();
    // Ends the syslog thread (which removes its socket), closes the syslog
    // connection and the forwarding socket, and forgets the record.
    ~Tov_Log_Device() override;

    void lock(int level) override;
    void unlock() override;
    void vprintf(const char* fmt, va_list args) override;
    bool is_enabled() const override;
    void set_enabled(bool on) override;
    // Does nothing: the device keeps working until the debug manager destroys it.
    void shutdown() override;

    // initialize_() of the recorded device; -1 when there is none.
    static int initialize();
    // Console detection, remote server, syslog connection and the thread "Syslog".
    // 0, or -1 when the forwarding socket cannot be created.
    int initialize_();

    // The last n received messages (all when n < 1), one per line, each without
    // its priority, month and day, so that it begins with the time of day. Empty
    // without a device.
    static String& get_history(String& out, int n);
    // Empties the history; false without a device.
    static bool clear_history();
    // The syslog thread runs; false without a device.
    static bool is_running();

    void set_console(bool on);
    bool console() const;

    // The recorded device, or null.
    static Tov_Log_Device* instance();

    // Syslog priority of a trace level: 0 error, 1 warning, 2 notice, 3 info,
    // any other debug.
    static int syslog_priority(int level);

    Tov_Log_Device(const Tov_Log_Device&) = delete;
    Tov_Log_Device& operator=(const Tov_Log_Device&) = delete;

private:
    // The fatal-signal report's sink (core/emergency_log.h): standard error while
    // console logging is on (or the device is still silent), and the syslog
    // socket unless its sender is busy.
    static void emergency_line(int level, const char* line);
    void syslog_loop();
    void stop_thread();
    void remember(const char* message);

    ESL_Debug_Device* console_;
    sockaddr_in server_;
    int socket_;
    std::atomic<bool> running_;
    Thread_Adaptor<Tov_Log_Device>* thread_;
    int level_;
    bool remote_;
    std::atomic<bool> console_on_;
    std::atomic<bool> enabled_;
    std::vector<String> history_;
    Monitor history_lock_;
    bool socket_ready_; // the daemon has set up its socket (under history_lock_)
    int wake_[2];       // the syslog thread's wake-up pipe: a byte ends its wait at once
};

} // namespace QD

struct Shell_Cmnd_Context;

// The shell command "tl": "tl syslog [<address> [<port>]]" shows or stores the
// remote syslog server (a stored one applies from the next start), "tl console
// [<on/off>]" shows or switches console logging, "tl show [N]" prints the last N
// received messages (all without N).
void tl_command(int argc, char** argv, const Shell_Cmnd_Context* cmd);

// The debug manager's device factory of the application: the first call of the
// process creates the log device above, whatever the name; later calls create
// the built-in devices ("os_debug", "stdout", "stderr", or a file of that name).
ESL_Debug_Device* log_device_factory(const char* name);
