#include "core/qd_event.h"

#include "core/qd_button.h"
#include "core/qd_hook_state.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

const char* const category_names[] = {
    "QD_Telephony_Event", "QD_Button_Event",  "QD_Hook_Event",   "QD_UI_Event",          "QD_Network_Event",
    "QD_Sip_Event",       "QD_Session_Event", "QD_System_Event", "QD_UsrAcdLogin_Event",
};

// A heap copy of s, or null for a null s.
std::unique_ptr<char[]> copy_text(const char* s) {
    if (!s)
        return nullptr;
    const size_t n = std::strlen(s) + 1;
    std::unique_ptr<char[]> copy(new char[n]);
    std::memcpy(copy.get(), s, n);
    return copy;
}

std::unique_ptr<char[]> copy_bytes(const char* data, size_t length) {
    std::unique_ptr<char[]> copy(new char[length ? length : 1]);
    if (length)
        std::memcpy(copy.get(), data, length);
    return copy;
}

} // namespace

const char* EventCategoryName(int category) {
    if (category == QD_DnResolve_Event)
        return "QD_DnResolve_Event";
    if (category < 0 || category >= static_cast<int>(sizeof category_names / sizeof category_names[0]))
        return "Unknown";
    return category_names[category];
}

// ---- QDEvent

QD::String QDEvent::EventCategoryName() const {
    return QD::String(::EventCategoryName(category_));
}

void QDEvent::release() {
    if (hold_count_ > 0)
        return;
    delete this;
}

QD::String QDEvent::dump() const {
    QD::String text;
    text.format("%s : ", className());
    text += EventCategoryName();
    return text;
}

// ---- ButtonEvent, ButtonStateEvent

QD::String ButtonEvent::dump() const {
    QD::String text = EventCategoryName();
    text += "(";
    text += ButtonName(button_);
    text += ")";
    return text;
}

QD::String ButtonStateEvent::dump() const {
    QD::String text("ButtonStateEvent(");
    text += ButtonName(GetButton());
    text += state_ ? ": off" : ": on";
    text += ")";
    return text;
}

// ---- HookEvent

HookEvent::HookEvent(int type, const char* text, int state, int hook_id, int line)
    : QDEvent(QD_Hook_Event), type_(type), text_(copy_text(text)), state_(state), hook_id_(hook_id),
      line_(line) {
    if (state_ == -1 && type_ == BN_HOOK)
        state_ = QD::CurrentHookState();
}

HookEvent::HookEvent(int type, const char* text, int state) : HookEvent(type, text, state, 3, -1) {}

HookEvent::HookEvent(int type, const char* text, HookId hook_id)
    : HookEvent(type, text, -1, hook_id.value, -1) {}

HookEvent::HookEvent(int type, const char* text, Line line) : HookEvent(type, text, -1, 3, line.value) {}

HookEvent::HookEvent(const HookEvent& other)
    : QDEvent(other), type_(other.type_), text_(copy_text(other.text_.get())), state_(other.state_),
      hook_id_(other.hook_id_), line_(other.line_) {}

QD::String HookEvent::dump() const {
    QD::String text = EventCategoryName();
    text += "(";
    text += text_ ? text_.get() : "NULL";
    QD::String rest;
    rest.format(", %ld, Assoc Line=%ld)", static_cast<long>(state_), static_cast<long>(line_));
    text += rest;
    return text;
}

// ---- NetworkEvent

NetworkEvent::NetworkEvent(const void* data, size_t length, int handle, in_addr sender,
                           unsigned short local_port, unsigned short sender_port, int transport)
    : QDEvent(QD_Network_Event), length_(data ? static_cast<std::uint32_t>(length) : 0), handle_(handle),
      local_port_(local_port), sender_port_(sender_port), transport_(transport) {
    data_ = copy_bytes(static_cast<const char*>(data), length_);
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sender, dotted, sizeof dotted))
        sender_ = copy_text(dotted);
}

NetworkEvent::NetworkEvent(const NetworkEvent& other)
    : QDEvent(other), data_(copy_bytes(other.data_.get(), other.length_)), length_(other.length_),
      handle_(other.handle_), sender_(copy_text(other.sender_.get())), local_port_(other.local_port_),
      sender_port_(other.sender_port_), transport_(other.transport_) {}

// ---- UsrAcdLoginEvent

UsrAcdLoginEvent::UsrAcdLoginEvent(const char* text, int value1, int value2)
    : QDEvent(QD_UsrAcdLogin_Event), text_(copy_text(text ? text : "")), value1_(value1), value2_(value2) {}

UsrAcdLoginEvent::UsrAcdLoginEvent(const UsrAcdLoginEvent& other)
    : QDEvent(other), text_(copy_text(other.text_.get())), value1_(other.value1_), value2_(other.value2_) {}
