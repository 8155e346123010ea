#include "core/emergency_log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace QD {

namespace {

std::atomic<EmergencyLogSink> g_sink{nullptr};

void write_all(const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

EmergencyLogSink SetEmergencyLogSink(EmergencyLogSink sink) {
    return g_sink.exchange(sink);
}

void EmergencyWriteStderr(const char *line) {
    if (line)
        write_all(line, std::strlen(line));
    write_all("\n", 1);
}

void EmergencyLog(int level, const char *line) {
    int saved_errno = errno;
    if (EmergencyLogSink sink = g_sink.load())
        sink(level, line ? line : "");
    else
        EmergencyWriteStderr(line);
    errno = saved_errno;
}

} // namespace QD
