#include "core/ui_event_sink.h"

#include "core/qd_event.h"

#include <mutex>

namespace QD {

namespace {

// Held while a post runs, so that removing the sink waits for posts in progress
// and a sink being destroyed is never called.
std::mutex& sink_lock() {
    static std::mutex lock;
    return lock;
}

UIEventSink* ui_event_sink = nullptr;

} // namespace

UIEventSink* SetUIEventSink(UIEventSink* sink) {
    std::lock_guard<std::mutex> guard(sink_lock());
    UIEventSink* previous = ui_event_sink;
    ui_event_sink = sink;
    return previous;
}

bool PostToUI(QDEvent* event, bool front) {
    if (!event)
        return false;
    {
        std::lock_guard<std::mutex> guard(sink_lock());
        if (ui_event_sink) {
            ui_event_sink->PostUIEvent(event, front);
            return true;
        }
    }
    event->release();
    return false;
}

} // namespace QD
