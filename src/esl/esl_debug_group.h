// Debug groups: named trace switches owned by one component each.
//
// A group has an enabled flag, a maximum level and format bits that choose the
// prefix of its lines. Callers test is_enabled(level) before they format
// anything, then write with print or dump; the debug manager puts the prefix in
// front and sends the line to the one debug output device under its lock.
// Groups are configured from the program's debug ini file and the shell's "dg"
// command through the debug manager.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ESL_Debug_Group_Config {
    bool enabled;
    int32_t max_level; // the highest level written; negative: nothing
    uint32_t format;   // prefix bits, ESL_Debug_Group::Format
};

class ESL_Debug_Group {
public:
    // Levels (plain integers; the names are those the "dg" command accepts).
    enum Level { ERROR = 0, WARNING = 1, INFO = 2, VERBOSE = 3, VERBOSE2 = 4, DUMP = 5 };

    // Prefix bits.
    enum Format : uint32_t {
        TID = 0x01,     // thread identifier
        MS_TIME = 0x02, // millisecond stamp
        CPU = 0x04,     // stored and shown, prints nothing
        LEVEL = 0x08,   // level number
        TNAME = 0x10,   // thread name
        GNAME = 0x20,   // group name
        TIME = 0x40,    // local date and time with milliseconds
    };
    static constexpr uint32_t DEFAULT_FORMAT = TID | MS_TIME | GNAME; // 35

    // The name is not copied: it must live as long as the group (a literal).
    // Registers with the debug manager, which may replace the configuration with
    // one read from the ini file.
    ESL_Debug_Group(const char* name, bool enabled, int max_level, unsigned format);
    ~ESL_Debug_Group();

    ESL_Debug_Group(const ESL_Debug_Group&) = delete;
    ESL_Debug_Group& operator=(const ESL_Debug_Group&) = delete;

    // The group writes at that level. No lock: the manager changes each field
    // with a single store.
    bool is_enabled(int level) const {
        return __atomic_load_n(&config_.enabled, __ATOMIC_RELAXED) &&
               __atomic_load_n(&config_.max_level, __ATOMIC_RELAXED) >= level;
    }

    // One line with the group's prefix; the text brings its own line end.
    // print does not test is_enabled (the caller has); vprint does.
    void print(int level, const char* fmt, ...);
    void vprint(int level, const char* fmt, va_list args);
    // A title line and a hex dump of the data; dump does not test is_enabled,
    // vdump does.
    void dump(int level, const void* data, size_t size, const char* fmt, ...);
    void vdump(int level, const void* data, size_t size, const char* fmt, va_list args);

    const char* name() const { return name_; }
    // A copy of the live configuration.
    ESL_Debug_Group_Config config() const;

private:
    friend class ESL_Debug_Manager;
    // Replaces the configuration field by field (called under the manager's mutex).
    void set_config(const ESL_Debug_Group_Config& config);

    const char* name_;
    ESL_Debug_Group_Config config_;
};
