#include "esl/esl_debug_manager.h"

#include "esl/esl_assert.h"
#include "esl/esl_format.h"
#include "esl/esl_ini.h"
#include "esl/esl_os.h"
#include "esl/esl_string_list.h"
#include "esl/esl_time_zone.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_uninitialized.h"
#include "sim/sim_path.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

ESL_Debug_Manager* ESL_Debug_Manager::instance_ = nullptr;
ESL_Debug_Device_Factory ESL_Debug_Manager::factory_ = nullptr;

namespace {

ESL_Uninitialized<ESL_Debug_Manager> g_storage;

const char kManagerSection[] = "Debug_Manager";

// Buffers of the ini reading: all section names, and one section's text.
const size_t kNamesSize = 1024;
const size_t kSectionSize = 512;

// The value of a key of a section, trimmed of blanks and control characters.
ESL_String trimmed_value(const ESL_Pointer_Vector<ESL_String>& entries, const char* key) {
    ESL_String value = esl_string_find_value(entries, key);
    value.trim();
    return value;
}

// A flag is set only by exactly "1".
bool flag_value(const ESL_Pointer_Vector<ESL_String>& entries, const char* key) {
    return trimmed_value(entries, key) == "1";
}

// Reads one section of the file from its start into a string list; false when the
// section is absent or has no entries.
bool read_section(FILE* file, const char* name, ESL_Pointer_Vector<ESL_String>& entries) {
    char text[kSectionSize];
    std::rewind(file);
    size_t length = ini_get_section(file, name, text, sizeof text);
    if (length == 0)
        return false;
    esl_split_multi_string(entries, text, length);
    return true;
}

// The keys of the format bits; the bit CPU is neither read nor written.
struct Format_Key {
    const char* key;
    uint32_t bit;
};
const Format_Key kFormatKeys[] = {
    {"print_tid", ESL_Debug_Group::TID},     {"print_ms_time", ESL_Debug_Group::MS_TIME},
    {"print_level", ESL_Debug_Group::LEVEL}, {"print_tname", ESL_Debug_Group::TNAME},
    {"print_gname", ESL_Debug_Group::GNAME}, {"print_time", ESL_Debug_Group::TIME},
};

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

ESL_String ESL_Debug_Manager::default_file() {
    // An unreadable program path gives ".ini" in the working folder.
    ESL_String path = ESL_OS::get_executable_path();
    path += ".ini";
    return path;
}

ESL_Debug_Manager* ESL_Debug_Manager::instance() {
    ESL_ASSERT(instance_);
    return instance_;
}

void ESL_Debug_Manager::set_device_factory(ESL_Debug_Device_Factory factory) { factory_ = factory; }

ESL_Debug_Manager::ESL_Debug_Manager()
    : debug_device_(nullptr), global_time_(false), time_base_(get_time_ms()), pending_(16, true), groups_(16, false) {}

ESL_Debug_Manager::~ESL_Debug_Manager() {
    ESL_ASSERT(instance_);
    unsigned left = groups_.compact();
    if (left)
        esl_printf("ESL_Debug_Manager, groups_ is not empty, %u\n", left);
    instance_ = nullptr;
    delete debug_device_;
    debug_device_ = nullptr;
    esl_printf("ESL_Debug_Manager has been shut down\n");
}

void ESL_Debug_Manager::create() {
    // Checked before the storage is used, so a second start cannot overwrite the
    // running manager.
    ESL_ASSERT(!instance_);
    g_storage.construct();
    ESL_Debug_Manager* manager = g_storage.get();
    instance_ = manager;
    manager->load(nullptr, nullptr);
}

void ESL_Debug_Manager::shutdown_device() {
    ESL_Debug_Manager* manager = instance();
    ESL_Guard<ESL_Mutex> guard(manager->mutex_);
    manager->debug_device_->shutdown();
}

void ESL_Debug_Manager::destroy() {
    ESL_ASSERT(instance_);
    g_storage.destroy();
}

// ---------------------------------------------------------------------------
// Where trace lines go while the device is being replaced (a device's constructor
// or destructor may itself trace): standard error.

namespace {

class Replacement_Device final : public ESL_Debug_Device {
public:
    void lock(int) override { ::flockfile(stderr); }
    void unlock() override { ::funlockfile(stderr); }
    void vprintf(const char* fmt, va_list args) override {
        char buf[1024];
        esl_vsnprintf(buf, sizeof buf, fmt, args);
        std::fputs(buf, stderr);
    }
    bool is_enabled() const override { return true; }
    void set_enabled(bool) override {}
    void shutdown() override {}
};

ESL_Debug_Device* replacement_device() {
    static Replacement_Device device;
    return &device;
}

} // namespace

// ---------------------------------------------------------------------------
// Ini file

void ESL_Debug_Manager::load(const char* file, ESL_Debug_Device* previous) {
    ESL_String path = file ? ESL_String(file) : default_file();
    bool manager_section_done = false;

    std::string mapped = qd::sim::map_read_path(path.c_str());
    FILE* f = std::fopen(mapped.c_str(), "r");
    if (!f) {
        esl_printf("ESL_Debug_Manager, '%s' is not found\n", path.c_str());
    } else {
        char names[kNamesSize];
        size_t length = ini_get_section_names(f, names, sizeof names);
        if (length == 0) {
            esl_printf("ESL_Debug_Manager, '%s' is empty\n", path.c_str());
        } else {
            ESL_Pointer_Vector<ESL_String> sections;
            esl_split_multi_string(sections, names, length);
            for (unsigned i = 0; i < sections.size(); ++i) {
                const char* name = sections[i].c_str();
                ESL_Pointer_Vector<ESL_String> entries;
                if (std::strcmp(name, kManagerSection) == 0) {
                    // The first readable "Debug_Manager" section wins.
                    if (manager_section_done || !read_section(f, name, entries)) {
                        esl_clear_strings(entries);
                        continue;
                    }
                    manager_section_done = true;
                    set_global_time(flag_value(entries, "global_time"));
                    ESL_String device = esl_string_find_value(entries, "log_device");
                    debug_device_ = obtain_device(device.c_str(), previous, nullptr);
                    ESL_ASSERT(debug_device_);
                    debug_device_->set_enabled(flag_value(entries, "enabled"));
                } else {
                    ESL_Debug_Group_Config config = {true, 1, ESL_Debug_Group::DEFAULT_FORMAT};
                    if (read_group_config(&config, name, f))
                        pending_.push_back(new ESL_Debug_Config_Entry(name, config, true));
                }
                esl_clear_strings(entries);
            }
            esl_clear_strings(sections);
            esl_printf("ESL_Debug_Manager, '%s', %d section(s) read\n", path.c_str(), static_cast<int>(pending_.size()));
        }
        std::fclose(f);
    }

    if (!debug_device_) {
        bool kept = false;
        debug_device_ = obtain_device("os_debug", previous, &kept);
        ESL_ASSERT(debug_device_);
        // A kept device is set back to the state a new one starts in.
        if (kept)
            debug_device_->set_enabled(true);
    }
    delete previous;
}

bool ESL_Debug_Manager::read_group_config(ESL_Debug_Group_Config* config, const char* name, FILE* file) {
    ESL_Pointer_Vector<ESL_String> entries;
    if (!read_section(file, name, entries))
        return false;
    config->enabled = flag_value(entries, "enabled");
    config->max_level = std::atoi(trimmed_value(entries, "max_level").c_str());
    uint32_t format = 0;
    for (const Format_Key& k : kFormatKeys)
        if (flag_value(entries, k.key))
            format |= k.bit;
    config->format = format;
    esl_clear_strings(entries);
    return true;
}

// The device in use stays when it has the name asked for (a file is then not
// reopened). Otherwise the new one is made while the old one still stands, and
// the caller deletes the old one once the new one is in place, so that output
// always has a device to go to.
ESL_Debug_Device* ESL_Debug_Manager::obtain_device(const char* name, ESL_Debug_Device*& previous, bool* kept) {
    if (previous && log_device_ == name) {
        ESL_Debug_Device* device = previous;
        previous = nullptr;
        if (kept)
            *kept = true;
        return device;
    }
    return create_device(name);
}

ESL_Debug_Device* ESL_Debug_Manager::create_device(const char* name) {
    ESL_Debug_Device* device = factory_ ? factory_(name) : nullptr;
    if (!device) {
        if (std::strcmp(name, "os_debug") == 0)
            device = new ESL_OS_Debug_Device();
        else if (std::strcmp(name, "stdout") == 0)
            device = new ESL_File_Debug_Device(stdout);
        else if (std::strcmp(name, "stderr") == 0)
            device = new ESL_File_Debug_Device(stderr);
        else
            device = new ESL_File_Debug_Device(name);
    }
    log_device_ = name;
    return device;
}

void ESL_Debug_Manager::reload(const char* file) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    pending_.clear();
    ESL_Debug_Device* previous = debug_device_;
    debug_device_ = nullptr;
    load(file, previous);
    for (unsigned i = 0; i < groups_.size(); ++i) {
        ESL_Debug_Group* group = groups_[i];
        if (!group)
            continue;
        ESL_Debug_Config_Entry* entry = find_pending(group->name());
        if (entry) {
            group->set_config(entry->config);
            remove_pending(entry);
        }
    }
}

void ESL_Debug_Manager::save(FILE* out) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    esl_fprintf(out, "[Debug_Manager]\nenabled = %d\nlog_device = %s\nglobal_time = %d\n\n",
                debug_device_->is_enabled() ? 1 : 0, log_device_.c_str(), global_time() ? 1 : 0);
    for (unsigned i = 0; i < pending_.size(); ++i)
        if (pending_[i])
            write_group_section(pending_[i]->config, pending_[i]->name.c_str(), out);
    for (unsigned i = 0; i < groups_.size(); ++i)
        if (groups_[i])
            write_group_section(groups_[i]->config(), groups_[i]->name(), out);
}

void ESL_Debug_Manager::write_group_section(const ESL_Debug_Group_Config& config, const char* name, FILE* out) {
    uint32_t f = config.format;
    esl_fprintf(out,
                "[%s]\nenabled = %d\nmax_level = %d\nprint_tid = %d\nprint_tname = %d\nprint_gname = %d\n"
                "print_ms_time = %d\nprint_time = %d\nprint_level = %d\n\n",
                name, config.enabled ? 1 : 0, static_cast<int>(config.max_level), (f & ESL_Debug_Group::TID) ? 1 : 0,
                (f & ESL_Debug_Group::TNAME) ? 1 : 0, (f & ESL_Debug_Group::GNAME) ? 1 : 0,
                (f & ESL_Debug_Group::MS_TIME) ? 1 : 0, (f & ESL_Debug_Group::TIME) ? 1 : 0,
                (f & ESL_Debug_Group::LEVEL) ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Groups and configurations

ESL_Debug_Config_Entry* ESL_Debug_Manager::find_pending(const char* name) {
    for (unsigned i = 0; i < pending_.size(); ++i) {
        ESL_Debug_Config_Entry* entry = pending_[i];
        if (entry && std::strcmp(entry->name.c_str(), name) == 0)
            return entry;
    }
    return nullptr;
}

// Destroys the entry and closes the gap, so the list keeps its order.
void ESL_Debug_Manager::remove_pending(ESL_Debug_Config_Entry* entry) {
    pending_.remove(entry);
    pending_.compact();
}

ESL_Debug_Group_Config* ESL_Debug_Manager::find_config(const char* name) {
    for (unsigned i = 0; i < groups_.size(); ++i) {
        ESL_Debug_Group* group = groups_[i];
        if (group && std::strcmp(group->name(), name) == 0)
            return &group->config_;
    }
    ESL_Debug_Config_Entry* entry = find_pending(name);
    return entry ? &entry->config : nullptr;
}

void ESL_Debug_Manager::register_group(ESL_Debug_Group* group) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    ESL_Debug_Config_Entry* entry = find_pending(group->name());
    if (entry) {
        group->set_config(entry->config);
        remove_pending(entry);
    }
    groups_.push_back(group);
}

void ESL_Debug_Manager::unregister_group(ESL_Debug_Group* group) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    groups_.remove(group);
}

bool ESL_Debug_Manager::get_group_config(const char* name, ESL_Debug_Group_Config* out) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    ESL_Debug_Group_Config* config = find_config(name);
    if (!config)
        return false;
    out->enabled = __atomic_load_n(&config->enabled, __ATOMIC_RELAXED);
    out->max_level = __atomic_load_n(&config->max_level, __ATOMIC_RELAXED);
    out->format = __atomic_load_n(&config->format, __ATOMIC_RELAXED);
    return true;
}

bool ESL_Debug_Manager::set_group_config(const char* name, const ESL_Debug_Group_Config& config, bool create) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    ESL_Debug_Group_Config* target = find_config(name);
    if (target) {
        // A live group reads its configuration without the lock: one store per field.
        __atomic_store_n(&target->enabled, config.enabled, __ATOMIC_RELAXED);
        __atomic_store_n(&target->max_level, config.max_level, __ATOMIC_RELAXED);
        __atomic_store_n(&target->format, config.format, __ATOMIC_RELAXED);
        return true;
    }
    if (!create)
        return false;
    pending_.push_back(new ESL_Debug_Config_Entry(name, config, true));
    return true;
}

void ESL_Debug_Manager::get_group_names(ESL_Pointer_Vector<ESL_String>& out) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    esl_clear_strings(out);
    for (unsigned i = 0; i < pending_.size(); ++i)
        if (pending_[i])
            esl_add_string(out, pending_[i]->name);
    for (unsigned i = 0; i < groups_.size(); ++i)
        if (groups_[i])
            esl_add_string(out, groups_[i]->name());
}

bool ESL_Debug_Manager::is_enabled() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return debug_device_->is_enabled();
}

void ESL_Debug_Manager::enable(bool on) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    debug_device_->set_enabled(on);
}

// ---------------------------------------------------------------------------
// Output

// A line is a dump without data: the prefix and the text.
void ESL_Debug_Manager::print_line(ESL_Debug_Group* group, int level, const char* fmt, va_list args) {
    dump_lines(group, level, nullptr, 0, fmt, args);
}

void ESL_Debug_Manager::print_prefix(ESL_Debug_Device* device, ESL_Debug_Group* group, int level) {
    // Pieces are added one after another; each may use the room left but the
    // buffer's last two bytes.
    char buf[100];
    const size_t room = sizeof buf - 1;
    size_t pos = 0;
    buf[0] = 0;
    auto piece = [&](int written) {
        if (written > 0)
            pos += static_cast<size_t>(written);
        if (pos > room - 1)
            pos = room - 1;
    };
    uint32_t format = group->config().format;

    unsigned long tid = static_cast<unsigned long>(ESL_OS::current_thread_id());
    if ((format & ESL_Debug_Group::TNAME) && (format & ESL_Debug_Group::TID))
        piece(esl_snprintf(buf + pos, room - pos, "{%s, 0x%03lx} ", ESL_OS::current_thread_name(), tid));
    else if (format & ESL_Debug_Group::TNAME)
        piece(esl_snprintf(buf + pos, room - pos, "{%s} ", ESL_OS::current_thread_name()));
    else if (format & ESL_Debug_Group::TID)
        piece(esl_snprintf(buf + pos, room - pos, "{0x%03lx} ", tid));

    if (format & ESL_Debug_Group::MS_TIME) {
        uint32_t t = get_time_ms();
        if (!global_time())
            t -= time_base_;
        piece(esl_snprintf(buf + pos, room - pos, "[%u.%03u] ", t / 1000, t % 1000));
    } else if (format & ESL_Debug_Group::TIME) {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        time_t seconds = tv.tv_sec;
        struct tm local;
        struct tm* ptm = &local;
        const bool converted = qd::tz::local_time(seconds, ptm);
        ESL_ASSERT(converted && ptm->tm_mon >= 0 && ptm->tm_mon < 12);
        piece(esl_snprintf(buf + pos, room - pos, "[%s %02d %02d:%02d:%02d.%03d] ", kMonths[ptm->tm_mon], ptm->tm_mday,
                           ptm->tm_hour, ptm->tm_min, ptm->tm_sec, static_cast<int>(tv.tv_usec / 1000)));
    }

    if (format & ESL_Debug_Group::LEVEL)
        piece(esl_snprintf(buf + pos, room - pos, "%d ", level));
    if (format & ESL_Debug_Group::GNAME)
        piece(esl_snprintf(buf + pos, room - pos, "[%s] ", group->name()));

    if (pos)
        device->printf("%s", buf);
    else
        device->printf("");
}

void ESL_Debug_Manager::dump_lines(ESL_Debug_Group* group, int level, const void* data, size_t size,
                                   const char* fmt, va_list args) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    ESL_Debug_Device* device = debug_device_ ? debug_device_ : replacement_device();
    if (!device->is_enabled())
        return;
    ESL_Debug_Device_Guard unit(device, level);
    print_prefix(device, group, level);
    device->vprintf(fmt, args);

    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t offset = 0; offset < size; offset += 16) {
        size_t count = size - offset < 16 ? size - offset : 16;
        // "   " + up to 16 offset digits + ": " + 16 * 3 + 2 + 16 + "\n" + NUL
        char row[96];
        int n = esl_snprintf(row, 24, "   %04lX: ", static_cast<unsigned long>(offset));
        size_t pos = n > 0 && n < 24 ? static_cast<size_t>(n) : 0;
        for (size_t i = 0; i < count; ++i) {
            unsigned char b = bytes[offset + i];
            row[pos++] = kHexDigits[b >> 4];
            row[pos++] = kHexDigits[b & 15];
            row[pos++] = i == 7 ? '-' : ' ';
        }
        for (size_t i = 0; i < (16 - count) * 3 + 2; ++i)
            row[pos++] = ' ';
        for (size_t i = 0; i < count; ++i) {
            unsigned char b = bytes[offset + i];
            row[pos++] = std::isprint(b) ? static_cast<char>(b) : '.';
        }
        row[pos++] = '\n';
        row[pos] = 0;
        device->printf("%s", row);
    }
}
