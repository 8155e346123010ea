#include "screens/self_test_ui.h"

#include "config/config_phone.h"
#include "esl/esl_string.h"
#include "ui/window.h"

#include <cstdarg>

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

// One wait at most: a wake-up that brought no key (another reader took it, or
// a spurious one) gives 0 like a time-out.
int32_t SelfTestUI_Impl::getKey(int32_t timeout_ms) {
    MonitorLock guard(&queue_);
    if (queue_.keys.empty()) {
        if (timeout_ms == 0)
            return 0;
        guard.wait(timeout_ms > 0 ? static_cast<unsigned long>(timeout_ms) : 0);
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
