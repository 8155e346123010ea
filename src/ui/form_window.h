// The window of every screen on which the user types text into fields, and the
// pop-up that tells the user a phone-book location is empty.
//
// QD::FormWindow is a UI window that owns a curses form (the form library of
// ncurses). The subclass builds the fields and the form on the window's curses
// window (set_form_win, set_form_sub on a child), posts it and hands it over with
// setForm before the window is first shown; its destructor unposts and frees the
// form and its fields (on the collector's thread, under the curses lock like
// every call into curses and the form library).
//
// The editing model is that of a keypad: digits and star are inserted at the
// cursor (the form's TranslateKey opens a blank in front of the cursor, the key
// then overwrites it; the form is in overlay mode from its first showing), the
// up keys move the cursor right and wrap to the start of the field, the down
// keys erase the character before the cursor (in a full field the one under
// it), and every key that reaches a full field sounds a 90 ms tone. Telephony
// and the other non-menu keys are never consumed, so they reach the default
// handler.
//
// While the window is active the form is the UI manager's current key
// translator: it sees each key before dispatch, translated first by the
// translator that was current before (kept in def_key_trans_, whose Func key
// becomes a plain toggle meanwhile). Deactivation gives that translator back
// with Func off and its 2000 ms timeout.
//
// EmptyLocationError is the pop-up a dialling window shows with showAlt when a
// memory key points at an empty phone-book location: the first key closes it
// (a telephony key then goes to the dialling window under it), and so does the
// end of the DISPLAY_EVENTS time of the general settings; covered by another
// window at that moment, it closes at its next activation.
#pragma once

#include "core/qd_key_event.h"
#include "core/qd_string.h"
#include "ui/key_translator.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"

#include <cstddef>
#include <cstdint>
#include <form.h>

namespace QD {

class FormWindow : public UIWindow, public KeyTranslator {
public:
    // A window like UIWindow's; no form yet; def_key_trans_ is the UI manager's
    // current translator.
    FormWindow(Screen* screen, int column, int row, int columns, int rows);
    // The form is the subclass's to free (freeForm).
    ~FormWindow() override;

    // Key events go to the editor (only Func and Esc while read-only); others
    // are not consumed.
    bool handleEvent(QDEvent* event) override;
    // Saves and logs the Func state, resets the kept translator and makes it
    // current again.
    void deactivate() override;
    // Cursor on the form (hidden while read-only); the form becomes the current
    // translator, the one before it with Func as a plain toggle.
    void activate(Window* previous) override;
    // Overlay mode: typed characters overwrite the one at the cursor.
    void onCreate() override;
    void onDestroy() override;

    // Drives the current field with a character or a form request; a full field
    // sounds the 90 ms tone, then still takes a character (it overwrites) or a
    // request while the cursor is before its last column.
    virtual void inputKey(int code);
    // The field editor; true when the key was consumed.
    virtual bool editKey(KeyEvent& event);
    // Refreshes the window (no full redraw) with the terminal cursor on the form.
    virtual void refreshForm();
    // The form library's driver on form (always this window's form); its result.
    virtual int driveForm(FORM* form, int request);
    virtual bool isReadOnly();

    // The key translator while the form is active: the kept translator
    // translates, then a digit or star opens a blank at the cursor.
    bool TranslateKey(KeyEvent& event) override;
    // Always false.
    bool getFuncState() override;
    // The kept translator's.
    bool getHookState() override;
    // Does nothing.
    void setFuncKeyTimeout(int ms) override;
    // The kept translator's reset.
    void reset() override;

    // The character under the form cursor.
    virtual char charAtCursor();
    // A field's text without leading and trailing white space; index below 0:
    // the current field. An index beyond the fields gives an empty text.
    virtual String getFieldText(int index);
    // Replaces a field's text (index below 0: the current field); an index beyond
    // the fields changes nothing.
    virtual void setFieldText(const char* text, int index);

    FORM* getForm() { return form_; }
    // The subclass's built and posted form.
    void setForm(FORM* form) { form_ = form; }
    // Under the curses lock: unposts and frees the form, then frees the fields
    // of the array that are not null and clears them (for the subclass's
    // destructor, which owns both).
    void freeForm(FIELD** fields, size_t count);
    // The translator current before the form (the one it gives back).
    KeyTranslator* defKeyTranslator() const { return def_key_trans_; }
    bool savedFuncState() const { return saved_func_state_ != 0; }

protected:
    // The field at index (below 0: the current one), null beyond the fields.
    FIELD* field_at(int index);
    // A field's capacity: its maximum growth, else its size (rows times columns
    // when whole, columns alone otherwise).
    static int capacity(FIELD* field, bool whole);

    FORM* form_ = nullptr;
    KeyTranslator* def_key_trans_;
    uint8_t saved_func_state_ = 0;
};

class EmptyLocationError : public UIWindow {
public:
    // On the owner's screen, 14 x 2, with "Error! Phone\nbook location\n%02d is
    // empty." (translated) for the location.
    EmptyLocationError(Window* owner, int location);
    // Stops the timer.
    ~EmptyLocationError() override;

    // Closes when the close is pending, else starts the DISPLAY_EVENTS timer.
    void activate(Window* previous) override;
    // A key closes the window: a telephony key then goes to the owner, any other
    // is consumed. The timer closes it (or marks it to close once it is active
    // again). Other events are left to the rest of the UI.
    bool handleEvent(QDEvent* event) override;

    WindowTimer* timer() { return &timer_; }

private:
    WindowTimer timer_;
    Window* owner_;
};

} // namespace QD
