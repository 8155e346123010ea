#include "screens/self_test_ui.h"

#include "config/config_phone.h"
#include "esl/esl_string.h"
#include "ui/window.h"

#include <cstdarg>
#include <ctime>

namespace QD {

SelfTestUI* SelfTestUI::create(Window* window) { return new SelfTestUI_Impl(window); }

SelfTestUI_Impl::SelfTestUI_Impl(Window* window) : window_(window) {}

SelfTestUI_Impl::~SelfTestUI_Impl() = default;

// Through the window's own printf, so that the display's glyphs (0x80 and up)
// are drawn as such rather than in curses's printable form.
void SelfTestUI_Impl::print(int column, int row, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ESL_String text;
    text.vformat(format, args);
    va_end(args);
    window_->printf(column, row, "%s", text.c_str());
    window_->refresh(false);
}

void SelfTestUI_Impl::clear() {
    window_->erase();
    window_->refresh(false);
}

// A wake-up without a key (another reader took it, or a spurious one) waits on
// for the rest of the time.
int32_t SelfTestUI_Impl::getKey(int32_t timeout_ms) {
    MonitorLock guard(&queue_);
    if (queue_.keys.empty() && timeout_ms != 0) {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const timespec deadline = Monitor::deadline_after(now, timeout_ms > 0 ? static_cast<unsigned long>(timeout_ms) : 0);
        while (queue_.keys.empty()) {
            unsigned long left = 0;
            if (timeout_ms > 0) {
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
                if (ms <= 0)
                    break;
                left = static_cast<unsigned long>(ms);
            }
            guard.wait(left);
        }
    }
    if (queue_.keys.empty())
        return 0;
    const int32_t key = queue_.keys.front();
    queue_.keys.pop_front();
    return key;
}

void SelfTestUI_Impl::putKey(int32_t key) {
    MonitorLock guard(&queue_);
    queue_.keys.push_back(key);
    guard.notifyAll();
}

bool SelfTestUI_Impl::isStopping() {
    ConfigPhoneProvider* phone = GetConfigPhoneProvider();
    return phone && phone->IsStopRequested();
}

} // namespace QD
