#include "esl/esl_sys_basics.h"

#include <cstring>
#include <sys/time.h>
#include <time.h>

const char* error_text(int32_t error) {
    if (error < 0)
        return "unknown";
    // The descriptive list without "Unknown error %d" fill-ins: null past its end.
    const char* text = ::strerrordesc_np(error);
    if (text == nullptr || *text == '\0')
        return "unknown";
    return text;
}

uint32_t get_time_ms() {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

void sleep_ms(uint32_t ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    ::nanosleep(&ts, nullptr);
}
