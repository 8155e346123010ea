// Events about windows and dialling that travel through the UI queue.
//
// DestroyWindowEvent: the screen posts it for the window that lost the display;
// on the UI thread it calls the window's destroy. WindowChangedEvent: the shown
// window changed, from which to which (either may be null). Both hold one
// reference on each window they name from construction until they are deleted,
// so the garbage collector cannot delete a window while the event waits.
// DialLocationEvent asks the default handler to dial a phone-book entry;
// MemButtonEvent reports the memory mode of a dialling window. DialingEvent: the
// first dial character of a call was typed on that line. SysWindowEvent: a system
// window was created (flag 1; calls are blocked) or destroyed (flag 0).
// EncryptEvent carries an encryption notice for the outgoing-call window.
#pragma once

#include "config/config_records.h"
#include "core/qd_key_event.h"

namespace QD {

class Window;

class DestroyWindowEvent : public NonDispatchEvent {
public:
    explicit DestroyWindowEvent(Window* window);
    ~DestroyWindowEvent() override;
    // The window's destroy.
    void execute() override;
    Window* GetWindow() const { return window_; }
    // "DestroyWindowEvent: dest_win= <class>"
    String dump() const override;

private:
    Window* window_;
};

class WindowChangedEvent : public UIEvent {
public:
    WindowChangedEvent(Window* from, Window* to);
    // Drops the references, once.
    ~WindowChangedEvent() override;
    Window* GetFrom() const { return from_; }
    Window* GetTo() const { return to_; }
    // "WindowChangedEvent (from <class or null> to <class or null>)"
    String dump() const override;

private:
    Window* from_;
    Window* to_;
};

class DialLocationEvent : public UIEvent {
public:
    DialLocationEvent(const number_entry& entry, int key_function);
    const number_entry& GetEntry() const { return entry_; }
    int GetKeyFunction() const { return key_function_; }
    // "DialLocationEvent: name=<name> number=<number>"
    String dump() const override;

private:
    number_entry entry_;
    int32_t key_function_;
};

class EncryptEvent : public UIEvent {
public:
    explicit EncryptEvent(const String& text) : text_(text) {}
    const String& GetText() const { return text_; }
    // "EncryptEvent: " + text
    String dump() const override;

private:
    String text_;
};

class MemButtonEvent : public UIEvent {
public:
    explicit MemButtonEvent(bool active) : active_(active) {}
    bool IsActive() const { return active_ != 0; }
    // "MemButtonEvent: active=Y" or "N"
    String dump() const override;

private:
    uint8_t active_;
};

class DialingEvent : public UIEvent {
public:
    explicit DialingEvent(int line) : line_(line) {}
    int GetLine() const { return line_; }
    // "DialingEvent: line=1"
    String dump() const override;

private:
    int32_t line_;
};

class SysWindowEvent : public UIEvent {
public:
    explicit SysWindowEvent(bool flag) : flag_(flag ? 1 : 0) {}
    bool GetFlag() const { return flag_ != 0; }
    // "SysWindowEvent: active=Y" or "N"
    String dump() const override;

private:
    uint8_t flag_;
};

} // namespace QD
