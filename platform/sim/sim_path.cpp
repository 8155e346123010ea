#include "sim_path.h"

#include <cstdlib>
#include <cstring>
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

} // namespace

std::string root() {
    const char* r = std::getenv("QD_SIM_ROOT");
    if (!r || !*r)
        return std::string();
    std::string s(r);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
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

std::string exe_path() {
    const char* e = std::getenv("QD_EXE_PATH");
    if (e && *e)
        return e;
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
