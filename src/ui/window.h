// What the UI manager needs of a window: the event handler the UI thread calls
// for the window the display shows, whether the screen shows it, and the
// reference count that keeps a window waiting on the window stack alive.
#pragma once

#include "core/qd_object.h"

#include <atomic>

class QDEvent;

namespace QD {

class Window : public Object {
public:
    ~Window() override = default;

    // Called on the UI thread for the shown window; true when the window took
    // the event (the default handler is then not asked).
    virtual bool handleEvent(QDEvent* event) = 0;

    // Whether the screen shows this window.
    virtual bool isActive() { return false; }

    // One reference per place that keeps the window (the window stack).
    virtual void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    virtual void releaseRef() { refs_.fetch_sub(1, std::memory_order_relaxed); }
    int refCount() const { return refs_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> refs_{0};
};

} // namespace QD
