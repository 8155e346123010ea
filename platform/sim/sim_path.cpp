#include "sim_path.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qd {
namespace sim {

namespace {

// Folders owned by the phone's firmware image besides the system ones.
const char* const kMappedFolders[] = {"/dev", "/proc", "/sys", "/etc", "/var", "/tovb"};
// Single files of other folders that the phone owns: the reset-cause marker and
// the resolver's name-server file.
const char* const kMappedFiles[] = {"/tmp/reset.conf", "/tmp/resolv.conf"};

bool under(const std::string& path, const char* folder) {
    size_t n = std::strlen(folder);
    return path.compare(0, n, folder) == 0 && (path.size() == n || path[n] == '/');
}

std::string trimmed(const char* r) {
    if (!r || !*r)
        return std::string();
    std::string s(r);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The root as QD_SIM_ROOT gave it at the first use (the program's start, before
// its threads) or as set_root set it since: threads that map their paths every
// few milliseconds (the keypad's) read no environment, which another thread
// might be changing.
std::mutex g_root_lock;
bool g_root_read = false;
std::string g_root;

// QD_EXE_PATH in the same way.
std::mutex g_exe_lock;
bool g_exe_read = false;
std::string g_exe;

} // namespace

std::string root() {
    std::lock_guard<std::mutex> guard(g_root_lock);
    if (!g_root_read) {
        g_root = trimmed(std::getenv("QD_SIM_ROOT"));
        g_root_read = true;
    }
    return g_root;
}

void set_root(const char* path) {
    std::lock_guard<std::mutex> guard(g_root_lock);
    if (path)
        ::setenv("QD_SIM_ROOT", path, 1);
    else
        ::unsetenv("QD_SIM_ROOT");
    g_root = trimmed(path);
    g_root_read = true;
}

bool active() { return !root().empty(); }

bool is_mapped_folder(const std::string& path) {
    for (const char* f : kMappedFolders)
        if (under(path, f))
            return true;
    for (const char* f : kMappedFiles)
        if (path == f)
            return true;
    return false;
}

std::string map_path(const std::string& path) {
    if (path.empty() || path[0] != '/' || !is_mapped_folder(path))
        return path;
    std::string r = root();
    if (r.empty())
        return path;
    return r + path;
}

std::string map_read_path(const std::string& path) {
    std::string mapped = map_path(path);
    if (mapped == path)
        return path;
    if (under(path, "/proc") || under(path, "/sys")) {
        struct stat st;
        if (::lstat(mapped.c_str(), &st) != 0)
            return path;
    }
    return mapped;
}

std::string exe_path_override() {
    std::lock_guard<std::mutex> guard(g_exe_lock);
    if (!g_exe_read) {
        const char* e = std::getenv("QD_EXE_PATH");
        g_exe = e ? e : "";
        g_exe_read = true;
    }
    return g_exe;
}

void set_exe_path(const char* path) {
    std::lock_guard<std::mutex> guard(g_exe_lock);
    if (path)
        ::setenv("QD_EXE_PATH", path, 1);
    else
        ::unsetenv("QD_EXE_PATH");
    g_exe = path ? path : "";
    g_exe_read = true;
}

std::string exe_path() {
    std::string overridden = exe_path_override();
    if (!overridden.empty())
        return overridden;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    buf[n] = 0;
    return buf;
}

std::string exe_dir() {
    std::string p = exe_path();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return p.substr(0, slash + 1);
}

} // namespace sim
} // namespace qd
