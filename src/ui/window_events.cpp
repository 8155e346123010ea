#include "ui/window_events.h"

#include "ui/window.h"

namespace QD {

DestroyWindowEvent::DestroyWindowEvent(Window* window) : window_(window) {
    if (window_)
        window_->addRef();
}

DestroyWindowEvent::~DestroyWindowEvent() {
    if (window_)
        window_->releaseRef();
}

void DestroyWindowEvent::execute() {
    if (window_)
        window_->destroy();
}

String DestroyWindowEvent::dump() const {
    String text("DestroyWindowEvent: dest_win= ");
    text += window_ ? window_->className() : "null";
    return text;
}

WindowChangedEvent::WindowChangedEvent(Window* from, Window* to) : from_(from), to_(to) {
    if (from_)
        from_->addRef();
    if (to_)
        to_->addRef();
}

// Dropped at deletion rather than at each release: an event somebody holds is
// released more than once.
WindowChangedEvent::~WindowChangedEvent() {
    if (to_)
        to_->releaseRef();
    if (from_)
        from_->releaseRef();
}

String WindowChangedEvent::dump() const {
    String text("WindowChangedEvent (from ");
    text += from_ ? from_->className() : "null";
    text += " to ";
    text += to_ ? to_->className() : "null";
    text += ")";
    return text;
}

DialLocationEvent::DialLocationEvent(const number_entry& entry, int key_function)
    : entry_(entry), key_function_(key_function) {}

String DialLocationEvent::dump() const {
    String text("DialLocationEvent: name=");
    text += entry_.name.c_str();
    text += " number=";
    text += entry_.GetNumber().c_str();
    return text;
}

String EncryptEvent::dump() const {
    String text("EncryptEvent: ");
    text += text_;
    return text;
}

String MemButtonEvent::dump() const {
    String text("MemButtonEvent: active=");
    text += active_ ? "Y" : "N";
    return text;
}

String DialingEvent::dump() const {
    String text;
    text.format("DialingEvent: line=%d", static_cast<int>(line_));
    return text;
}

String SysWindowEvent::dump() const {
    String text;
    text.format("SysWindowEvent: active=%s", flag_ ? "Y" : "N");
    return text;
}

} // namespace QD
