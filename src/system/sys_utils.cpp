#include "system/sys_utils.h"

#include "core/meminfo.h"
#include "core/shell_exec.h"
#include "drivers/root_privilege_guard.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "sim/device_file.h"
#include "sim/sim_path.h"
#include "esl/esl_time_zone.h"
#include "system/version_block.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

namespace {

// The program's device name, and its lower-case form in file names.
const char kDeviceName[] = "QD7";
const char kDeviceFileName[] = "qd7";

const int kProcSysDevBuffer = 64;

void proc_sys_dev_path(char* buf, const char* key) {
    std::snprintf(buf, kProcSysDevBuffer, "/proc/sys/dev/%s", key ? key : "");
}

} // namespace

// ---- /proc/sys/dev --------------------------------------------------------------

long proc_sys_dev_read(const char* key, long fallback) {
    char buf[kProcSysDevBuffer];
    proc_sys_dev_path(buf, key);
    int fd = ::open(qd::sim::map_read_path(buf).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        esl_printf("Cannot open (r) '%s', errno = %d (%s)\n", buf, error, error_text(error));
        return fallback;
    }
    long result = fallback;
    // The text ends where the read ended: the path left in the buffer must not
    // extend a number ("0x1" followed by "c/sys..." would read as 0x1c).
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        errno = 0;
        long value = std::strtol(buf, nullptr, 0);
        if (errno == 0)
            result = value;
    }
    ::close(fd);
    return result;
}

bool proc_sys_dev_write(const char* key, long value) {
    char buf[kProcSysDevBuffer];
    proc_sys_dev_path(buf, key);
    int fd = ::open(qd::sim::map_path(buf).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        esl_printf("Cannot open (w) '%s', errno = %d (%s)\n", buf, error, error_text(error));
        return false;
    }
    int length = std::snprintf(buf, sizeof buf, "%ld", value);
    ssize_t written = ::write(fd, buf, static_cast<size_t>(length));
    ::close(fd);
    return written == length;
}

// ---- shell ----------------------------------------------------------------------

int32_t safe_system(const char* command) {
    if (command == nullptr)
        return safe_system("exit 0") == 0 ? 1 : 0;

    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);

    int32_t result = -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The shell keeps the caller's effective identity instead of dropping it.
        if (::getuid() != ::geteuid() && ::setuid(::geteuid()) != 0)
            ::_exit(127);
        if (::getgid() != ::getegid() && ::setgid(::getegid()) != 0)
            ::_exit(127);
        exec_shell_child(command);
    }
    if (pid > 0)
        result = wait_for_process(pid);

    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

int32_t max_open_files() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(limit.rlim_cur);
}

// ---- log directory --------------------------------------------------------------

const char* get_log_path() {
    const char* path = std::getenv("KV_LOG_PATH");
    return path ? path : "/tmp/";
}

char* log_path() {
    static char kept[4096];
    if (kept[0] == '\0')
        std::snprintf(kept, sizeof kept, "%s", get_log_path());
    return kept;
}

// ---- trace clock ----------------------------------------------------------------

uint32_t debug_time_ms() {
    uint32_t now = get_time_ms();
    // The debug manager lives as long as the object manager runs.
    if (!ESL_Object_Manager::active())
        return now;
    ESL_Debug_Manager* manager = ESL_Debug_Manager::instance();
    return manager->global_time() ? now : now - manager->get_time_base();
}

// ---- pid file -------------------------------------------------------------------

void pid_file_path(ESL_String& path) {
    const char* user = std::getenv("LOGNAME");
    path = ESL_String(static_cast<size_t>(50));
    path.format("/var/tmp/%s.%s.pid", kDeviceFileName, user ? user : "unknown");
}

void create_pid_file() {
    ESL_String path;
    pid_file_path(path);
    std::string file = qd::sim::map_path(path.c_str());
    std::string backup = file + ".bkp";

    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
        // A first instance still runs: keep its pid file to hand back at our end.
        if (::stat(backup.c_str(), &st) == 0 && ::unlink(backup.c_str()) != 0)
            esl_printf("Cannot delete bkp pid file: %s.bkp\n", path.c_str());
        ::rename(file.c_str(), backup.c_str());
    }
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) {
        esl_printf("Cannot create '%s'\n", path.c_str());
        return;
    }
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
}

void remove_pid_file() {
    ESL_String path;
    pid_file_path(path);
    std::string file = qd::sim::map_path(path.c_str());
    ::unlink(file.c_str());
    ::rename((file + ".bkp").c_str(), file.c_str());
}

// ---- banner ---------------------------------------------------------------------

void print_start_banner() {
    bool tty = ::isatty(STDOUT_FILENO) == 1;
    const char* green = tty ? "\033[01;32m" : "";
    const char* yellow = tty ? "\033[01;33m" : "";
    const char* reset = tty ? "\033[0m" : "";
    esl_fprintf(stdout, "\n%sKV %s v%s (build %s)%s\n", green, kDeviceName, get_version(), get_build_number(), reset);
    esl_fprintf(stdout, "%sSIP desk telephone software%s\n", green, reset);
    esl_fprintf(stdout, "Build date: %s%s%s, build host: %s%s%s\n\n", yellow, get_build_date(), reset, yellow,
                get_build_host(), reset);
    std::fflush(stdout);
}

// ---- time zones -----------------------------------------------------------------

long timezone_offset(const char* tz) {
    time_t now = ::time(nullptr);
    if (tz == nullptr)
        return qd::tz::local_offset(now);
    return qd::tz::zone_offset(tz, now);
}

void reset_timezone(const char*) {
    // Nothing here changes TZ: re-reading the rules is all that is left to do.
    ::tzset();
}

// ---- processes ------------------------------------------------------------------

bool process_running(const char* name) {
    if (name == nullptr)
        return false;
    char wanted[1024];
    std::snprintf(wanted, sizeof wanted, "(%s)", name);

    std::string proc = qd::sim::map_read_path("/proc");
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        const char* id = entry->d_name;
        if (*id == '\0' || std::strspn(id, "0123456789") != std::strlen(id))
            continue;
        std::string stat_path = qd::sim::map_read_path(std::string("/proc/") + id + "/stat");
        FILE* f = std::fopen(stat_path.c_str(), "r");
        if (f == nullptr)
            continue;
        int pid;
        char command[1024];
        // The command field is one word of at most 1023 characters; a longer one
        // is refused rather than compared cut.
        if (std::fscanf(f, "%d %1023s", &pid, command) == 2) {
            int next = std::fgetc(f);
            if ((next == EOF || std::isspace(next)) && std::strcmp(command, wanted) == 0)
                found = true;
        }
        std::fclose(f);
    }
    ::closedir(dir);
    return found;
}

int32_t get_runlevel() {
    int fd = ::open(qd::sim::map_path(UTMP_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int32_t level = -1;
    struct utmp record;
    while (::read(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
        if (record.ut_type == RUN_LVL) {
            level = static_cast<int32_t>(record.ut_pid & 0xff) - '0';
            break;
        }
    }
    ::close(fd);
    return level;
}

void get_memory_info(unsigned long* available, unsigned long* total) {
    FILE* f = std::fopen(qd::sim::map_read_path("/proc/meminfo").c_str(), "r");
    if (f == nullptr)
        return;
    char text[4096];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';

    unsigned long mem_total, used, mem_free, shared, buffers, cached;
    const char* second = std::strchr(text, '\n');
    if (second && second - text < 100 &&
        std::sscanf(second + 1, "Mem: %lu %lu %lu %lu %lu %lu", &mem_total, &used, &mem_free, &shared, &buffers,
                    &cached) == 6) {
        // The Linux 2.4 table: byte counts after a header line.
    } else {
        // Current kernels list the figures one per line in kB.
        Meminfo_Kb kb;
        if (!parse_meminfo_kb(text, &kb))
            return;
        mem_total = kb.total * 1024;
        mem_free = kb.free * 1024;
        buffers = kb.buffers * 1024;
        cached = kb.cached * 1024;
    }
    if (total)
        *total = mem_total;
    if (available)
        *available = mem_free + buffers + cached;
}

// ---- devices and priority -------------------------------------------------------

int32_t open_device(const char* path, int flags, unsigned major, unsigned minor) {
    RootPrivilegeGuard root;
    int fd = qd::dev::open(path, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // Device nodes are created only inside a simulation root: the host's own
    // /dev is never changed.
    if (qd::sim::active() &&
        ::mknod(qd::sim::map_path(path).c_str(), S_IFCHR | 0644, makedev(major, minor)) == 0)
        return qd::dev::open(path, flags);
    errno = ENOENT;
    return -1;
}

int set_process_nice(int32_t nice) {
    RootPrivilegeGuard root;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), nice);
}

// ---- numbers and text -----------------------------------------------------------

namespace {

template <typename T, typename Convert>
bool parse_whole(const char* text, T* value, Convert convert) {
    if (text == nullptr || *text == '\0')
        return false;
    int saved = errno;
    errno = 0;
    char* end = nullptr;
    T v = convert(text, &end, 0);
    bool ok = errno == 0 && end != text && *end == '\0';
    if (ok && value)
        *value = v;
    errno = saved;
    return ok;
}

} // namespace

bool parse_long(const char* text, long* value) { return parse_whole(text, value, std::strtol); }

bool parse_long_long(const char* text, int64_t* value) {
    return parse_whole<int64_t>(text, value, [](const char* s, char** end, int base) {
        return static_cast<int64_t>(std::strtoll(s, end, base));
    });
}

void hex_encode(const void* data, int32_t length, char* text) {
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (int32_t i = 0; i < length; ++i) {
        *text++ = kDigits[bytes[i] >> 4];
        *text++ = kDigits[bytes[i] & 0x0f];
    }
    *text = '\0';
}

// ---- platform -------------------------------------------------------------------

namespace {

// This system runs on the simulator platform.
const int32_t kPlatformType = 8;

} // namespace

Platform_Info::Platform_Info() : type_(kPlatformType), second_(0), third_(6) {}

int32_t get_platform_type() { return ESL_Singleton<Platform_Info>::instance()->platform_type(); }

const char* platform_type_name(int32_t type) {
    switch (type) {
    case 1: return "KVE";
    case 2: return "KVD";
    case 3: return "KVA";
    case 4: return "KVB";
    case 5: return "RLA";
    case 6: return "KVA+";
    case 7: return "KVBP";
    case 8: return "SIMULATOR";
    case 10: return "KVC";
    default: return "Unknown";
    }
}

const char* get_platform_type_name() { return platform_type_name(get_platform_type()); }

bool is_pc_network_platform() {
    int32_t type = get_platform_type();
    return type == 2 || type == 5;
}

void startup_hook() {}
