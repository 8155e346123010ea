// The debug manager: the one owner of the debug groups and of the debug device.
//
// It reads the program's debug ini file ("<program>.ini") at start, keeps the
// configurations of groups that do not exist yet and hands them over when a
// group of that name registers, lets the shell's "dg" command read and change
// any configuration by name, re-reads the file on request and writes the current
// state back in the same form. The object manager creates it during its start
// and destroys it near the end of its stop, so it outlives every singleton.
//
// Ini file: section "Debug_Manager" (keys "enabled", "log_device",
// "global_time") and one section per group (keys "enabled", "max_level",
// "print_tid", "print_tname", "print_gname", "print_ms_time", "print_time",
// "print_level"). A flag is set only by the value "1".
//
// The manager's diagnostics go to standard error (esl_printf), never to the
// debug device.
#pragma once

#include "esl/esl_debug_device.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_string.h"
#include "esl/esl_sync.h"
#include "esl/esl_vector.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Asked first whenever a device is created by name; a null result leaves the
// name to the built-in devices ("os_debug", "stdout", "stderr", a file path).
typedef ESL_Debug_Device* (*ESL_Debug_Device_Factory)(const char* name);

// The configuration of a group that has not registered yet.
struct ESL_Debug_Config_Entry {
    ESL_Debug_Config_Entry(const char* entry_name, const ESL_Debug_Group_Config& entry_config, bool entry_valid)
        : name(entry_name), config(entry_config), valid(entry_valid) {}

    ESL_String name;
    ESL_Debug_Group_Config config;
    bool valid; // read from a section that could be read, or created by name
};

class ESL_Debug_Manager {
public:
    // The manager; asserts that it exists.
    static ESL_Debug_Manager* instance();
    // Installs the device factory; may be called before the manager exists and
    // takes effect at the next load of the ini file.
    static void set_device_factory(ESL_Debug_Device_Factory factory);

    // For a signal handler: takes the manager's lock only when no other thread
    // holds it; true when taken, then unlock() gives it back. Trace lines written
    // meanwhile take the lock again (it is recursive) and cannot wait.
    bool try_lock() { return mutex_.try_acquire(); }
    void unlock() { mutex_.release(); }

    // Called by a group's constructor: takes over a pending configuration of the
    // group's name, then lists the group.
    void register_group(ESL_Debug_Group* group);
    // Called by a group's destructor.
    void unregister_group(ESL_Debug_Group* group);

    // Copies the configuration of that name (a group's, else a pending one) into
    // out; false, out untouched, when the name has none.
    bool get_group_config(const char* name, ESL_Debug_Group_Config* out);
    // Replaces the configuration of that name; with create, a name that has none
    // gets a new pending configuration. True when the name had one or create is
    // set.
    bool set_group_config(const char* name, const ESL_Debug_Group_Config& config, bool create);
    // Empties out, then adds the names of the pending configurations, then those
    // of the registered groups, each in list order.
    void get_group_names(ESL_Pointer_Vector<ESL_String>& out);

    // Re-reads the ini file (null: the default file) and applies it. Groups that
    // have no section keep their configuration. The device in use is kept when the
    // file names the same device; otherwise the new device is made before the old
    // one is deleted, and lines traced meanwhile go to standard error.
    void reload(const char* file = nullptr);
    // Writes the current state in ini form.
    void save(FILE* out);

    // The device's enabled state, and switching it.
    bool is_enabled();
    void enable(bool on);

    // Millisecond stamps: false counts from the time base, true the raw clock.
    bool global_time() const { return global_time_.load(std::memory_order_relaxed); }
    void set_global_time(bool on) { global_time_.store(on, std::memory_order_relaxed); }
    // The millisecond clock (get_time_ms) when the manager was constructed.
    uint32_t get_time_base() const { return time_base_; }

    // The output path of the groups: one line, or a title and a hex dump, written
    // as one unit under the manager's mutex and the device's lock.
    void print_line(ESL_Debug_Group* group, int level, const char* fmt, va_list args);
    void dump_lines(ESL_Debug_Group* group, int level, const void* data, size_t size, const char* fmt,
                    va_list args);
    void print_prefix(ESL_Debug_Device* device, ESL_Debug_Group* group, int level);

    // The default ini file: the program's path followed by ".ini".
    static ESL_String default_file();

    // Used only by the object manager: construction in place (reads the ini
    // file), the device's shutdown, destruction.
    static void create();
    static void shutdown_device();
    static void destroy();

    ESL_Debug_Manager(const ESL_Debug_Manager&) = delete;
    ESL_Debug_Manager& operator=(const ESL_Debug_Manager&) = delete;

private:
    template <class T> friend class ESL_Uninitialized;
    ESL_Debug_Manager();
    ~ESL_Debug_Manager();

    void load(const char* file, ESL_Debug_Device* previous);
    ESL_Debug_Device* create_device(const char* name);
    ESL_Debug_Device* obtain_device(const char* name, ESL_Debug_Device*& previous, bool* kept);
    ESL_Debug_Group_Config* find_config(const char* name);
    ESL_Debug_Config_Entry* find_pending(const char* name);
    void remove_pending(ESL_Debug_Config_Entry* entry);
    static bool read_group_config(ESL_Debug_Group_Config* config, const char* name, FILE* file);
    static void write_group_section(const ESL_Debug_Group_Config& config, const char* name, FILE* out);

    ESL_Mutex mutex_;
    ESL_Debug_Device* debug_device_;
    ESL_String log_device_;
    std::atomic<bool> global_time_;
    uint32_t time_base_;
    ESL_Pointer_Vector<ESL_Debug_Config_Entry> pending_;
    ESL_Pointer_Vector<ESL_Debug_Group> groups_;

    static ESL_Debug_Manager* instance_;
    static ESL_Debug_Device_Factory factory_;
};
