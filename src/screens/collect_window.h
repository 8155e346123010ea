// The window where a call is dialled: "<line> " in the first two columns of
// row 0 and a one-row entry field of 12 columns beside it that takes up to 64
// characters, scrolling sideways.
//
// It opens with the key that started dialling, handled at its first
// activation. The first call key (hook, speaker, a line key, send, soft hook,
// transfer) starts the call: call control gets HookEvent(key, no digits) and
// reports the line it activated (telephony type 1), whose number the window
// then shows. From then on each key restarts the DIGITS_TIMEOUT of the general
// settings; when it runs out the window sends the digits as if the send key
// had been pressed (not for the consultation call of a transfer). The send,
// pound and enter keys hand HookEvent(BN_SEND, digits) to call control, once;
// another call key hands HookEvent(key, digits). Digits typed before any call
// key only wait for one. The first dial character after the line was reported
// posts a DialingEvent for it (the LED manager shows the line as dialling); up
// and down before it open the volume window, otherwise they move the cursor
// and erase.
//
// Its base adds the dialling shortcuts (screens/dial_window.h), and replaces the
// window by the proceeding window when call control reports the call as
// proceeding. The window closes on the release of its call (types 5, 17), the
// start of its conference (16), an idle report once the call was started (0),
// and, once it is shown again, after a connection (4). UI thread only.
#pragma once

#include "core/qd_string.h"
#include "screens/dial_window.h"
#include "ui/window_timer.h"

#include <cstdint>
#include <form.h>

class QDbaseSession;
class TelephonyEvent;

namespace QD {

class CollectWindow : public DialWindow<FormWindow> {
public:
    enum { MAX_DIGITS = 64, FIELD_COLUMNS = 12, VOLUME_TIMEOUT_MS = 2000 };

    // first_key: the key that opened the window (copied; null: none).
    CollectWindow(Screen* screen, KeyEvent* first_key);
    // Frees the form and its field.
    ~CollectWindow() override;

    bool handleEvent(QDEvent* event) override;
    void deactivate() override;
    // UI state 3; a pending close closes the window; the first activation
    // handles the opening key.
    void activate(Window* previous) override;
    // Covered: the window's own handleEvent.
    void notifyEvent(QDEvent* event) override;
    // The field editor, behind the dialling shortcuts.
    bool editKey(KeyEvent& event) override;
    // The line number, then the form.
    void refreshForm() override;
    // In memory mode digits only select a location: they do not open a blank
    // in the field.
    bool TranslateKey(KeyEvent& event) override;

    // The field's text without surrounding blanks.
    String digits();

    bool started() const { return started_; }
    bool numberSent() const { return number_sent_; }
    QDbaseSession* session() const { return session_; }
    WindowTimer* inputTimer() { return &input_timer_; }
    int digitTimeoutMs() const { return digit_timeout_; }

private:
    bool onTelephony(TelephonyEvent* event);
    // Hands the key and the digits to call control.
    void postHook(int function, const char* digits);
    // Marks the close pending and closes when shown.
    void closeWhenShown();
    // The session of line 1 or 2 at the session controller.
    static QDbaseSession* lineSession(int line);

    FIELD* fields_[2] = {nullptr, nullptr};
    bool started_ = false;
    bool number_sent_ = false;
    int32_t first_tkey_ = -1;
    int32_t digit_timeout_ = 0;
    WindowTimer input_timer_;
    QDbaseSession* session_ = nullptr;
    KeyEvent* first_key_ = nullptr;
    bool dialing_sent_ = false;
    bool send_allowed_ = true;
};

} // namespace QD
