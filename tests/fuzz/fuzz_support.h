// Helpers of the fuzz targets: the library started once per process, and a private
// simulation root for targets that read device and /proc files.
#pragma once

#include "esl/esl_object_manager.h"
#include "sim/sim_path.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qdfuzz {

// Starts the foundation library (locks, strings, threads, debug manager) the first
// time, and stops it when the process exits (so that the leak check sees the
// string manager's blocks returned).
inline void start_library() {
    static bool started = false;
    if (!started) {
        ESL_Object_Manager::initialize();
        std::atexit([] { ESL_Object_Manager::finalize(); });
        started = true;
    }
}

// A temporary simulation root, made and set in QD_SIM_ROOT the first time. Targets
// write the files they feed below it, so nothing of the host is read or changed.
inline const std::string& sim_root() {
    static std::string root;
    if (root.empty()) {
        char tmpl[] = "/tmp/qd_fuzz_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        root = tmpl;
        qd::sim::set_root(root.c_str());
        ::setenv("KV_LOG_PATH", root.c_str(), 1);
    }
    return root;
}

// Creates every folder of rel below the root ("/proc/net").
inline void make_dirs(const std::string& rel) {
    std::string path = sim_root();
    size_t pos = 1;
    while (pos <= rel.size()) {
        size_t next = rel.find('/', pos);
        if (next == std::string::npos)
            next = rel.size();
        path = sim_root() + rel.substr(0, next);
        ::mkdir(path.c_str(), 0700);
        pos = next + 1;
    }
}

// Writes data as the file rel below the root, making its folder.
inline void write_file(const std::string& rel, const void* data, size_t size) {
    make_dirs(rel.substr(0, rel.rfind('/')));
    std::string path = sim_root() + rel;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// Splits the input at the first NUL: the text before it and the bytes after (none
// when there is no NUL).
inline void split(const uint8_t* data, size_t size, std::string& head, std::string& tail) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t i = 0;
    while (i < size && p[i] != '\0')
        ++i;
    head.assign(p, i);
    tail.assign(i < size ? p + i + 1 : p + size, i < size ? size - i - 1 : 0);
}

} // namespace qdfuzz
