// The dialling shortcuts shared by the idle window and the collect window,
// added to their window class W (QD::UIWindow or QD::FormWindow):
//
// - memory mode: the memory key, then two digits, dials that phone-book
//   location (00 to 99); 60 s without a key, Esc or the memory key again leave
//   it. Every change of the mode is posted as a MemButtonEvent with the new state;
// - the memory-location keys M01 to M05 dial locations 1 to 5;
// - the message key dials location 00 (it posts the memory key and two zeros);
// - the redial key dials the newest dialled number, or the special redial
//   extension of the SIP settings when the key is not a normal redial key; once
//   per activation;
// - a call reported as proceeding (telephony type 2) while the window is shown
//   replaces it by the proceeding window.
//
// A location is dialled by posting a DialLocationEvent, which the UI manager's
// default handler hands to call control; an empty location shows the
// EmptyLocationError pop-up over the window. Keys and events the template does
// not take go on to W::handleEvent. All of it runs on the UI thread.
#pragma once

#include "core/qd_string.h"
#include "ui/form_window.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <cstdint>

class QDEvent;

namespace QD {

class Screen;
class KeyEvent;

template <class W>
class DialWindow : public W {
public:
    enum { MEMORY_TIMEOUT_MS = 60000 };

    // W(screen, column 0, row 0, 14 columns, 2 rows); memory mode off.
    explicit DialWindow(Screen* screen);
    ~DialWindow() override;

    bool handleEvent(QDEvent* event) override;
    // Stops the memory timer, leaves memory mode, forgets a redial; then W's.
    void deactivate() override;

    // Dials phone-book location `location`, or shows that it is empty; then
    // memory mode is off.
    void dialLocation(int location);

    bool memoryMode() const { return memory_mode_; }
    const String& location() const { return location_; }
    bool redialed() const { return redialed_; }
    WindowTimer* memoryTimer() { return &timer_; }

private:
    bool handleKey(KeyEvent* key);
    // The rule for keys the table does not take.
    bool defaultKey(KeyEvent* key);
    void redial();
    // Memory mode on or off, posting the change.
    void setMemoryMode(bool on);

    WindowTimer timer_;
    String location_;
    bool memory_mode_ = false;
    bool redialed_ = false;
};

extern template class DialWindow<UIWindow>;
extern template class DialWindow<FormWindow>;

// A character that dialling starts with: a decimal digit or '*'.
bool isDialDigit(int tkey);

} // namespace QD
