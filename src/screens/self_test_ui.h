// The self-test screen interface of a test window (drivers/self_test_ui.h): a
// test routine on its own thread prints into the window, clears it and waits
// for the keys the window hands over from the UI thread.
//
// Keys queue without limit in arrival order; 0 reads as no key. The window must
// outlive the interface; deleting the interface drops the keys still queued.
#pragma once

#include "core/qd_monitor.h"
#include "drivers/self_test_ui.h"

#include <cstdint>
#include <deque>

namespace QD {

class SelfTestUI_Impl : public SelfTestUI {
public:
    explicit SelfTestUI_Impl(Window* window);
    ~SelfTestUI_Impl() override;

    void print(int column, int row, const char* format, ...) override __attribute__((format(printf, 4, 5)));
    void clear() override;
    int32_t getKey(int32_t timeout_ms) override;
    void putKey(int32_t key) override;
    // The phone's stop flag (the quit signal and the quit command set it).
    bool isStopping() override;

    class KeyQueue : public Monitor {
    public:
        std::deque<int32_t> keys;
    };

private:
    Window* window_;
    KeyQueue queue_;
};

} // namespace QD
