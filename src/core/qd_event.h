// The root of all events and the key, hook and network events.
//
// Every event carries a category code, which names its family in logs, and a
// hold count. A queue that keeps an event holds it while it is queued; whoever
// finishes with an event releases it, and release deletes it once nothing holds
// it any more. Every event describes itself as one line of text (dump).
#pragma once

#include "core/qd_object.h"
#include "core/qd_string.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Category codes. Codes without a name of their own print as "Unknown".
enum QDEventCategory : unsigned char {
    QD_Telephony_Event = 0,
    QD_Button_Event = 1,
    QD_Hook_Event = 2,
    QD_UI_Event = 3,
    QD_Network_Event = 4,
    QD_Sip_Event = 5,
    QD_Session_Event = 6,
    QD_System_Event = 7,
    QD_UsrAcdLogin_Event = 8,
    QD_PagingGroups_Event = 9,
    QD_I18n_Event = 11,
    QD_DnResolve_Event = 13,
};

// The name of a category code: "QD_Telephony_Event" .. "QD_UsrAcdLogin_Event" for
// 0 .. 8, "QD_DnResolve_Event" for 13, "Unknown" for every other code.
const char* EventCategoryName(int category);

class QDEvent : public QD::Object {
public:
    explicit QDEvent(unsigned char category) : category_(category) {}
    // A copy is a new event: same category, held by nobody.
    QDEvent(const QDEvent& other) : QD::Object(), category_(other.category_) {}
    QDEvent& operator=(const QDEvent&) = delete;
    ~QDEvent() override = default;

    // Not locked: the queue that holds the event calls them under its own lock.
    void hold() { ++hold_count_; }
    void unhold() { --hold_count_; }
    int GetHoldCount() const { return hold_count_; }

    unsigned char GetCategory() const { return category_; }
    QD::String EventCategoryName() const;

    // Deletes the event unless something still holds it (hold count above 0).
    // The hold count is left as it is.
    virtual void release();

    // One line describing the event: "<class name> : <category name>".
    virtual QD::String dump() const;

private:
    unsigned char category_;
    std::int32_t hold_count_ = 0;
};

namespace QD {

// Receives the events of the types it registered for with the UI manager, on the
// UI thread. The UI thread releases each event after the call, so a listener that
// keeps one holds it first. Listeners are destroyed through their own class.
class EventListener {
public:
    virtual void notifyEvent(QDEvent* event) = 0;

protected:
    EventListener() = default;
    EventListener(const EventListener&) = default;
    EventListener& operator=(const EventListener&) = default;
    ~EventListener() = default;
};

} // namespace QD

// A button pressed (category 1). The value is the line the press concerns; every
// creator that has no line passes -1.
class ButtonEvent : public QDEvent {
public:
    ButtonEvent(int button, int value) : QDEvent(QD_Button_Event), button_(button), value_(value) {}

    int GetButton() const { return button_; }
    int GetValue() const { return value_; }
    int GetLine() const { return value_; }
    void SetLine(int line) { value_ = line; }

    // "QD_Button_Event(BN_HOLD)"
    QD::String dump() const override;

private:
    std::int32_t button_;
    std::int32_t value_;
};

// A button with an on/off state, for the LED of the key. A non-zero state is off.
class ButtonStateEvent : public ButtonEvent {
public:
    ButtonStateEvent(int button, int state) : ButtonEvent(button, -1), state_(state) {}

    int GetState() const { return state_; }

    // "ButtonStateEvent(BN_SPEAKER: off)", ": on" for state 0.
    QD::String dump() const override;

private:
    std::int32_t state_;
};

// A hook switch changed or a key acts like one (category 2): the hook switches,
// the speaker, the line keys, or BN_NONE/BN_SEND with a number to dial as text.
//
// State: 0 the hook was lifted (off hook, speaker switched on), 1 it was put
// down (on hook), -1 not given. An event of type BN_HOOK built without a state
// takes the hook flag of the UI's current key translator (QD::CurrentHookState).
class HookEvent : public QDEvent {
public:
    // Which hook: 0 the primary hook switch, 1 the secondary hook, 2 the speaker
    // (also used for an automatic answer); 3 names none of them.
    struct HookId {
        explicit HookId(int id) : value(id) {}
        std::int32_t value;
    };
    // The line the event is about.
    struct Line {
        explicit Line(int line) : value(line) {}
        std::int32_t value;
    };

    // Hook id 3, line -1; a state of -1 for BN_HOOK becomes the current hook state.
    HookEvent(int type, const char* text, int state);
    // Line -1; the state is the current hook state for BN_HOOK, else -1.
    HookEvent(int type, const char* text, HookId hook_id);
    // Hook id 3; the state is the current hook state for BN_HOOK, else -1.
    HookEvent(int type, const char* text, Line line);
    // The copy owns its own copy of the text.
    HookEvent(const HookEvent& other);
    ~HookEvent() override = default;

    int GetType() const { return type_; }
    // The text given by the creator (the number to dial), or null.
    const char* GetDnis() const { return text_.get(); }
    void ClearDnis() { text_.reset(); }
    int GetState() const { return state_; }
    int GetHookId() const { return hook_id_; }
    int GetLine() const { return line_; }
    void SetLine(int line) { line_ = line; }

    // "QD_Hook_Event(NULL, 1, Assoc Line=-1)"
    QD::String dump() const override;

private:
    HookEvent(int type, const char* text, int state, int hook_id, int line);

    std::int32_t type_;
    std::unique_ptr<char[]> text_;
    std::int32_t state_;
    std::int32_t hook_id_;
    std::int32_t line_;
};

// One received datagram (category 4), with its own copy of the bytes.
class NetworkEvent : public QDEvent {
public:
    // Copies `length` bytes of `data` and the dotted text of `sender` (network
    // order). `handle` is -1 for a datagram; ports in host order; transport 0 is UDP.
    NetworkEvent(const void* data, size_t length, int handle, in_addr sender, unsigned short local_port,
                 unsigned short sender_port, int transport);
    // The copy owns its own bytes and sender text.
    NetworkEvent(const NetworkEvent& other);
    ~NetworkEvent() override = default;

    const char* GetData() const { return data_.get(); }
    std::uint32_t GetLength() const { return length_; }
    int GetHandle() const { return handle_; }
    // The sender's address as dotted text, or null.
    const char* GetSender() const { return sender_.get(); }
    unsigned short GetLocalPort() const { return local_port_; }
    unsigned short GetSenderPort() const { return sender_port_; }
    int GetTransport() const { return transport_; }

private:
    std::unique_ptr<char[]> data_;
    std::uint32_t length_;
    std::int32_t handle_;
    std::unique_ptr<char[]> sender_;
    std::uint16_t local_port_;
    std::uint16_t sender_port_;
    std::int32_t transport_;
};

// An event of a session's timer for call control (category 6); no fields of its
// own. The timer events of the sessions derive from it.
class SessionEvent : public QDEvent {
public:
    SessionEvent() : QDEvent(QD_Session_Event) {}
    SessionEvent(const SessionEvent& other) = default;
    ~SessionEvent() override = default;
};

// A user or ACD login report (category 8): a text ("" for none) and two values.
class UsrAcdLoginEvent : public QDEvent {
public:
    UsrAcdLoginEvent(const char* text, int value1, int value2);
    UsrAcdLoginEvent(const UsrAcdLoginEvent& other);
    ~UsrAcdLoginEvent() override = default;

    const char* GetText() const { return text_.get(); }
    int GetValue1() const { return value1_; }
    int GetValue2() const { return value2_; }

private:
    std::unique_ptr<char[]> text_;
    std::int32_t value1_;
    std::int32_t value2_;
};
