#include "esl/esl_debug_device.h"

#include "esl/esl_format.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

ESL_Debug_Device::~ESL_Debug_Device() {}

void ESL_Debug_Device::printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
}

namespace {

// Paths this process has opened as trace files. A path seen before is opened
// for appending, so creating a device again on the same file keeps what the
// earlier device wrote.
std::mutex g_opened_mutex;
std::set<std::string> g_opened_paths;

bool first_open(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_opened_mutex);
    return g_opened_paths.insert(path).second;
}

} // namespace

ESL_File_Debug_Device::ESL_File_Debug_Device(const char* path)
    : stream_(nullptr), owns_stream_(true), enabled_(true) {
    const char* name = path ? path : "";
    std::string mapped = qd::sim::map_path(name);
    stream_ = std::fopen(mapped.c_str(), first_open(mapped) ? "w" : "a");
    if (stream_) {
        esl_printf("ESL_File_Debug_Device created for '%s'\n", name);
    } else {
        int err = errno;
        char text[128];
        esl_printf("ESL_File_Debug_Device, cannot open '%s', errno = %d (%s)\n", name, err,
                   strerror_r(err, text, sizeof text));
    }
}

ESL_File_Debug_Device::ESL_File_Debug_Device(FILE* stream)
    : stream_(stream), owns_stream_(false), enabled_(true) {
    esl_printf("ESL_File_Debug_Device created for standard device\n");
}

ESL_File_Debug_Device::~ESL_File_Debug_Device() {
    if (owns_stream_ && stream_)
        std::fclose(stream_);
}

void ESL_File_Debug_Device::lock(int) {
    if (stream_)
        ::flockfile(stream_);
}

void ESL_File_Debug_Device::unlock() {
    if (stream_) {
        std::fflush(stream_);
        ::funlockfile(stream_);
    }
}

void ESL_File_Debug_Device::vprintf(const char* fmt, va_list args) {
    if (stream_)
        esl_vfprintf(stream_, fmt, args);
}

bool ESL_File_Debug_Device::is_enabled() const { return stream_ && enabled_; }

void ESL_File_Debug_Device::set_enabled(bool on) { enabled_ = on; }

void ESL_File_Debug_Device::shutdown() {}

ESL_OS_Debug_Device::ESL_OS_Debug_Device() : ESL_File_Debug_Device(stderr) {}
