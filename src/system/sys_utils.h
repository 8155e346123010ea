// System utilities of the platform layer: error texts and the millisecond clock,
// the "/proc/sys/dev" entries of the drivers, a system() that keeps the caller's
// identity, the log directory, the pid file, the start banner, time-zone offsets,
// process and run-level lookups, memory totals, device nodes, the process priority,
// strict number parsing, hexadecimal text and the platform identity.
#pragma once

#include "esl/esl_string.h"
#include "esl/esl_sys_basics.h"

#include <cstdint>

// The platform the library runs on, fixed at creation (a named singleton): its
// type, then two numbers (0 and 6) that only their accessors read.
class Platform_Info {
public:
    Platform_Info();
    int32_t platform_type() const { return type_; }
    int32_t second_number() const { return second_; }
    int32_t third_number() const { return third_; }

    // Makes the record report another platform type, so that code depending on it
    // can be tried for every platform (tests only).
    void set_platform_type_for_test(int32_t type) { type_ = type; }

private:
    int32_t type_;
    int32_t second_;
    int32_t third_;
};

// Value of the file "/proc/sys/dev/<key>" read as a number (decimal, 0x hex or 0
// octal); `fallback` when the file cannot be opened, is empty or does not convert.
long proc_sys_dev_read(const char* key, long fallback);
// Writes value in decimal to "/proc/sys/dev/<key>"; true when every byte was written.
bool proc_sys_dev_write(const char* key, long value);

// Runs command with "/bin/sh -c" under the caller's effective identity and waits
// for it: the raw wait status, or -1 when fork or wait fails (127 as exit code when
// the shell cannot be run). A null command asks whether a shell is available
// (1 or 0).
int32_t safe_system(const char* command);

// The soft limit of open descriptors; 1024 when it cannot be read.
int32_t max_open_files();

// The log directory: $KV_LOG_PATH, or "/tmp/".
const char* get_log_path();
// A copy of the log directory (at most 4095 characters) kept from the first call.
char* log_path();

// Milliseconds of the trace clock: since the debug manager started, or the raw
// clock when its "global_time" setting is on (or no debug manager runs).
uint32_t debug_time_ms();

// The pid file "/var/tmp/qd7.<LOGNAME>.pid" ("unknown" without LOGNAME).
void pid_file_path(ESL_String& path);
// Writes the process id to the pid file; a pid file already there (a running first
// instance) is kept as "<path>.bkp".
void create_pid_file();
// Deletes the pid file and hands the backup back.
void remove_pid_file();

// Prints the program name, version, build number, build date and host to standard
// output, in colour on a terminal.
void print_start_banner();

// Seconds east of UTC, now, of the zone given as a value of the TZ variable (a
// POSIX zone text such as "EST5EDT,M3.2.0,M11.1.0" or a zone name such as
// "Europe/Berlin" or ":Europe/Berlin"); unknown zones count as UTC, a null text as
// the phone's own zone (qd::tz::local_offset). The environment is left alone.
long timezone_offset(const char* tz);
// Re-reads the process's own time-zone rules.
void reset_timezone(const char* tz);

// True when a process whose command name is `name` runs (looked up in /proc).
bool process_running(const char* name);

// The system's run level from the login records, -1 when there is none.
int32_t get_runlevel();

// Total memory and memory available (free + buffers + cached), in bytes; each
// pointer may be null. Nothing is stored when the figures cannot be read.
void get_memory_info(unsigned long* available, unsigned long* total);

// Opens a device node with root privileges, creating it as a character device
// (major, minor) when it is missing. The descriptor, or -1 with errno.
int32_t open_device(const char* path, int flags, unsigned major, unsigned minor);

// Sets the scheduling priority of this process (root privileges held); the result
// of setpriority.
int set_process_nice(int32_t nice);

// Converts the whole of text (decimal, 0x hex, 0 octal) and stores it; false, with
// value and errno unchanged, for empty text, trailing characters or overflow.
bool parse_long(const char* text, long* value);
bool parse_long_long(const char* text, int64_t* value);

// Two lower-case hexadecimal digits per byte, then a NUL; text holds 2 * length + 1.
void hex_encode(const void* data, int32_t length, char* text);

// The platform type (8, the simulator, in this system), its name ("Unknown" for a
// type outside the table), and whether it is one of the platforms with a PC
// network port of their own (types 2 and 5).
int32_t get_platform_type();
const char* get_platform_type_name();
const char* platform_type_name(int32_t type);
bool is_pc_network_platform();

// Called by the process entry just before the phone runs; does nothing.
void startup_hook();
