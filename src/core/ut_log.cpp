#include "core/ut_log.h"

#include "esl/esl_format.h"

#include <cstdarg>
#include <mutex>

namespace QD {

namespace {

// Held while the sink is used, so that a sink being removed is never called.
std::mutex& sink_lock() {
    static std::mutex lock;
    return lock;
}

UnitTestLogSink* ut_sink = nullptr;

} // namespace

UnitTestLogSink* SetUnitTestLogSink(UnitTestLogSink* sink) {
    std::lock_guard<std::mutex> guard(sink_lock());
    UnitTestLogSink* previous = ut_sink;
    ut_sink = sink;
    return previous;
}

bool UtIsConnected() {
    std::lock_guard<std::mutex> guard(sink_lock());
    return ut_sink && ut_sink->IsConnected();
}

void UtLog(unsigned channel, const char* format, ...) {
    std::lock_guard<std::mutex> guard(sink_lock());
    if (!ut_sink || !ut_sink->IsConnected())
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    esl_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ut_sink->Send(channel, text);
}

} // namespace QD
