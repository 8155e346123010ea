#include "ui/form_window.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "esl/esl_assert.h"
#include "ui/curses_lock.h"
#include "ui/ui_manager.h"
#include "ui/ui_text.h"

#include <cstring>

namespace QD {

namespace {

// The form library numbers its requests from here; lower codes are characters.
constexpr int kFirstRequest = MIN_FORM_COMMAND;
constexpr int kFullFieldToneMs = 90;

UIManagerImpl* ui_manager() { return UIManagerImpl::current(); }

} // namespace

FormWindow::FormWindow(Screen* screen, int column, int row, int columns, int rows)
    : UIWindow(screen, column, row, columns, rows), def_key_trans_(ui_manager()->GetKeyTranslator()) {}

FormWindow::~FormWindow() = default;

void FormWindow::freeForm(FIELD** fields, size_t count) {
    CursesGuard curses;
    if (form_) {
        ::unpost_form(form_);
        ::free_form(form_);
        form_ = nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (fields[i])
            ::free_field(fields[i]);
        fields[i] = nullptr;
    }
}

bool FormWindow::handleEvent(QDEvent* event) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key)
        return false;
    if (isReadOnly() && key->GetFunction() != BN_FUNC && key->GetFunction() != BN_ESC)
        return false;
    return editKey(*key);
}

void FormWindow::deactivate() {
    saved_func_state_ = getFuncState() ? 1 : 0;
    diag("saved Func state: %d", int(saved_func_state_));
    ESL_ASSERT(def_key_trans_);
    def_key_trans_->reset();
    ui_manager()->SetKeyTranslator(def_key_trans_);
    UIWindow::deactivate();
}

void FormWindow::activate(Window* previous) {
    {
        CursesGuard curses;
        if (form_)
            ::pos_form_cursor(form_);
    }
    if (isReadOnly())
        hideCursor();
    else
        showCursor();
    def_key_trans_ = ui_manager()->SetKeyTranslator(this);
    ESL_ASSERT(def_key_trans_);
    def_key_trans_->setFuncKeyTimeout(0);
    UIWindow::activate(previous);
}

void FormWindow::onCreate() {
    driveForm(form_, REQ_OVL_MODE);
    UIWindow::onCreate();
}

void FormWindow::onDestroy() { UIWindow::onDestroy(); }

FIELD* FormWindow::field_at(int index) {
    if (!form_)
        return nullptr;
    CursesGuard curses;
    if (index < 0)
        return ::current_field(form_);
    if (index >= ::field_count(form_))
        return nullptr;
    return ::form_fields(form_)[index];
}

int FormWindow::capacity(FIELD* field, bool whole) {
    CursesGuard curses;
    int rows = 0, columns = 0, grow = 0;
    ::dynamic_field_info(field, &rows, &columns, &grow);
    if (grow != 0)
        return grow;
    int frow = 0, fcol = 0, offscreen = 0, buffers = 0;
    ::field_info(field, &rows, &columns, &frow, &fcol, &offscreen, &buffers);
    return whole ? rows * columns : columns;
}

void FormWindow::inputKey(int code) {
    FIELD* fld = field_at(-1);
    ESL_ASSERT(fld);
    const int cap = capacity(fld, true);
    const int len = int(getFieldText(-1).length());
    if (len != cap) {
        driveForm(form_, code);
        return;
    }
    beep(kFullFieldToneMs);
    // A character overwrites the one at the cursor; a request only moves while
    // the cursor is before the last column.
    if (code < kFirstRequest || form_->curcol < cap - 1)
        driveForm(form_, code);
}

bool FormWindow::editKey(KeyEvent& event) {
    const int f = event.GetFunction();
    if (isNonMenuKey(f))
        return false;
    if (f == BN_UP || f == BN_UP2 || f == BN_DOWN || f == BN_DOWN2) {
        FIELD* fld = field_at(-1);
        ESL_ASSERT(fld);
        const int len = int(getFieldText(-1).length());
        const int cap = capacity(fld, false);
        const bool full = len == cap;
        if (f == BN_UP || f == BN_UP2) {
            int rows = 0, columns = 0, frow = 0, fcol = 0, offscreen = 0, buffers = 0;
            {
                CursesGuard curses;
                ::field_info(fld, &rows, &columns, &frow, &fcol, &offscreen, &buffers);
            }
            // Before the end of the text (before the last character when the
            // field is full) the cursor moves on; else it wraps to the start.
            if (form_->curcol + (full ? 1 : 0) < len - columns * form_->currow)
                driveForm(form_, REQ_NEXT_CHAR);
            else
                driveForm(form_, REQ_BEG_FIELD);
        } else {
            // A full field loses the character under the cursor.
            if (len < cap)
                driveForm(form_, REQ_PREV_CHAR);
            driveForm(form_, REQ_DEL_CHAR);
            if (form_->begincol > 0) {
                driveForm(form_, REQ_SCR_BCHAR);
                driveForm(form_, REQ_NEXT_CHAR);
            }
        }
    } else {
        inputKey(event.GetTKey());
    }
    refreshForm();
    return true;
}

void FormWindow::refreshForm() {
    {
        CursesGuard curses;
        if (form_)
            ::pos_form_cursor(form_);
    }
    // The cursor put on the form first, so the refresh leaves the terminal's
    // cursor there.
    refresh(false);
}

int FormWindow::driveForm(FORM* form, int request) {
    if (!form)
        return E_BAD_ARGUMENT;
    CursesGuard curses;
    return ::form_driver(form, request);
}

bool FormWindow::isReadOnly() { return false; }

bool FormWindow::TranslateKey(KeyEvent& event) {
    ESL_ASSERT(def_key_trans_);
    def_key_trans_->TranslateKey(event);
    if (isReadOnly())
        return false;
    const int f = event.GetFunction();
    if (f >= BN_ONE && f <= BN_STAR) // digits and star: not pound
        driveForm(form_, REQ_INS_CHAR);
    return true;
}

bool FormWindow::getFuncState() { return false; }

bool FormWindow::getHookState() {
    ESL_ASSERT(def_key_trans_);
    return def_key_trans_->getHookState();
}

void FormWindow::setFuncKeyTimeout(int) {}

void FormWindow::reset() {
    ESL_ASSERT(def_key_trans_);
    def_key_trans_->reset();
}

char FormWindow::charAtCursor() {
    FIELD* fld = field_at(-1);
    ESL_ASSERT(fld);
    driveForm(form_, REQ_VALIDATION);
    CursesGuard curses;
    int rows = 0, columns = 0, frow = 0, fcol = 0, offscreen = 0, buffers = 0;
    ::field_info(fld, &rows, &columns, &frow, &fcol, &offscreen, &buffers);
    const char* buffer = ::field_buffer(fld, 0);
    if (!buffer)
        return '\0';
    const size_t at = size_t(form_->currow) * size_t(columns) + size_t(form_->curcol);
    return at < std::strlen(buffer) ? buffer[at] : '\0';
}

String FormWindow::getFieldText(int index) {
    driveForm(form_, REQ_VALIDATION);
    FIELD* fld = field_at(index);
    if (!fld)
        return String();
    CursesGuard curses;
    const char* buffer = ::field_buffer(fld, 0);
    return buffer ? ::trim(buffer, nullptr) : String();
}

void FormWindow::setFieldText(const char* text, int index) {
    FIELD* fld = field_at(index);
    if (!fld)
        return;
    CursesGuard curses;
    ::set_field_buffer(fld, 0, text ? text : "");
}

EmptyLocationError::EmptyLocationError(Window* owner, int location)
    : UIWindow(owner->getScreen(), 0, 0, SCREEN_COLS, 2), timer_(this), owner_(owner) {
    String text;
    text.format(translated_format("Error! Phone\nbook location\n%02d is empty.").c_str(), location);
    print(0, 0, text.c_str());
}

EmptyLocationError::~EmptyLocationError() { timer_.Stop(); }

void EmptyLocationError::activate(Window*) {
    if (isClosePending()) {
        close();
        return;
    }
    int ms;
    {
        general_info_RA general;
        ms = general->display_events;
    }
    timer_.Start(ms);
}

bool EmptyLocationError::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        close();
        if (isTelephonyKey(key->GetFunction()))
            return owner_->handleEvent(event);
        return true;
    }
    if (event == &timer_) {
        setClosePending(true);
        if (isActive())
            close();
        return true;
    }
    return false;
}

} // namespace QD
