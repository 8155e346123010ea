#include "screens/collect_window.h"

#include "config/config_guards.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "core/qd_telephony_event.h"
#include "screens/volume_window.h"
#include "session/session.h"
#include "ui/curses_lock.h"
#include "ui/ui_manager.h"
#include "ui/ui_text.h"
#include "ui/window_events.h"

#include <typeinfo>

namespace QD {

namespace {

bool same(QDbaseSession* session, QDSessionBase* other) {
    return session && static_cast<QDSessionBase*>(session) == other;
}

} // namespace

CollectWindow::CollectWindow(Screen* screen, KeyEvent* first_key)
    : DialWindow<FormWindow>(screen), input_timer_(this) {
    if (first_key)
        first_key_ = new KeyEvent(first_key->GetTKey(), first_key->GetFunction());
    {
        general_info_RA general;
        digit_timeout_ = general->digits_timeout;
    }
    auto* area = new Window(this, 2, 0, FIELD_COLUMNS, 1); // deleted with this window
    {
        CursesGuard curses;
        fields_[0] = ::new_field(1, FIELD_COLUMNS, 0, 0, 0, 0);
        ::field_opts_off(fields_[0], O_BLANK | O_AUTOSKIP | O_STATIC);
        ::set_max_field(fields_[0], MAX_DIGITS);
        FORM* form = ::new_form(fields_);
        ::set_form_win(form, static_cast<WINDOW*>(getCursesWindow()));
        ::set_form_sub(form, static_cast<WINDOW*>(area->getCursesWindow()));
        ::post_form(form);
        setForm(form);
    }
    refreshForm();
    addListener(typeid(TelephonyEvent));
    diag("CollectWindow created");
}

CollectWindow::~CollectWindow() {
    input_timer_.Stop();
    delete first_key_;
    freeForm(fields_, 1);
}

void CollectWindow::activate(Window* previous) {
    diag("CollectWindow activated");
    UIManagerImpl::current()->SetUIState(3);
    if (isClosePending()) {
        close();
        return;
    }
    DialWindow<FormWindow>::activate(previous);
    if (KeyEvent* first = first_key_) {
        first_key_ = nullptr;
        TranslateKey(*first);
        handleEvent(first);
        delete first;
    }
}

void CollectWindow::deactivate() {
    DialWindow<FormWindow>::deactivate();
    input_timer_.Stop();
    diag("CollectWindow deactivated");
}

void CollectWindow::notifyEvent(QDEvent* event) {
    if (!isActive())
        handleEvent(event);
}

void CollectWindow::refreshForm() {
    String line;
    if (session_)
        line.format(translated_format("%d ").c_str(), session_->GetLine());
    else
        line = Locale::translate("1 ");
    print(0, 0, line.c_str());
    DialWindow<FormWindow>::refreshForm();
}

bool CollectWindow::TranslateKey(KeyEvent& event) {
    if (!memoryMode())
        return DialWindow<FormWindow>::TranslateKey(event);
    defKeyTranslator()->TranslateKey(event);
    return true;
}

String CollectWindow::digits() { return getFieldText(0); }

void CollectWindow::closeWhenShown() {
    setClosePending(true);
    if (isActive())
        close();
}

bool CollectWindow::handleEvent(QDEvent* event) {
    if (event == static_cast<QDEvent*>(&input_timer_) && isActive() && started_) {
        if (session_ && session_->IsConsultLine()) {
            diag("CollectWindow: ignore input timeout for transfer consult call");
        } else {
            diag("CollectWindow: input timeout");
            postEvent(new KeyEvent('#', BN_SEND), true);
            return true;
        }
    }
    if (auto* telephony = dynamic_cast<TelephonyEvent*>(event)) {
        if (onTelephony(telephony))
            return true;
    }
    return DialWindow<FormWindow>::handleEvent(event);
}

bool CollectWindow::onTelephony(TelephonyEvent* event) {
    switch (event->GetType()) {
    case QD_Tel_Idle_Ev_Type:
        if (!started_)
            return false;
        closeWhenShown();
        return true;
    case QD_Tel_Line_Activated_Ev_Type:
        session_ = dynamic_cast<QDbaseSession*>(event->GetSession());
        number_sent_ = false;
        dialing_sent_ = false;
        refreshForm();
        return true;
    case QD_Tel_Ringing_Ev_Type:
        input_timer_.Stop();
        return false;
    case QD_Tel_Connected_Ev_Type:
        setClosePending(true);
        return false;
    case QD_Tel_Disconnected_Ev_Type:
    case QD_Tel_Conf_Stopped_Ev_Type:
        if (!same(session_, event->GetSession()))
            return false;
        closeWhenShown();
        return true;
    case QD_Tel_Conf_Started_Ev_Type:
        if (same(session_, event->GetSession()))
            closeWhenShown();
        return false;
    default:
        return false;
    }
}

QDbaseSession* CollectWindow::lineSession(int line) {
    if (line < 1 || line > 2)
        return nullptr;
    QDSessionController* controller = QDSessionManager::instance()->GetSessionController();
    return controller ? controller->GetSession(static_cast<uint8_t>(line)) : nullptr;
}

void CollectWindow::postHook(int function, const char* text) {
    UIManagerImpl::current()->GetCallOps()->PostToCallControl(new HookEvent(function, text, -1));
}

bool CollectWindow::editKey(KeyEvent& event) {
    int func = event.GetFunction();
    const int tkey = event.GetTKey();
    if (func == BN_ESC && started_)
        return true;
    if (func == BN_CALC || func == BN_MENU)
        return false;
    if (func == BN_ENTER || func == BN_POUND)
        func = BN_SEND;
    if (func == BN_SEND && !number_sent_ && first_tkey_ == -1)
        return true;
    if (isTelephonyKey(func) || func == BN_TRANS) {
        if (isLineKey(func) && started_) {
            QDbaseSession* line = lineSession(func - BN_CALL1 + 1);
            if (line && line->GetLineStatusCode() == 0) {
                session_ = line;
                driveForm(getForm(), REQ_CLR_FIELD);
                refreshForm();
            }
        }
        if (first_tkey_ == -1 || (!started_ && digits().empty())) {
            first_tkey_ = tkey;
            started_ = true;
            postHook(func, nullptr);
            return true;
        }
        input_timer_.Stop();
        const String number = digits();
        if (func != BN_SEND || send_allowed_) {
            postHook(func, number.c_str_or_null());
            if (func == BN_SEND)
                send_allowed_ = false;
        }
        if (!number.empty() && func == BN_SEND)
            number_sent_ = true;
        return true;
    }
    if (first_tkey_ == -1)
        first_tkey_ = tkey;
    if (started_) {
        input_timer_.Stop();
        input_timer_.Start(digit_timeout_);
    }
    if (started_ && !dialing_sent_) {
        if (func == BN_UP || func == BN_DOWN) {
            (new VolumeWindow(getScreen(), false, VOLUME_TIMEOUT_MS))->showAlt();
            return true;
        }
        if (session_ && isDialDigit(tkey)) {
            dialing_sent_ = true;
            postEvent(new DialingEvent(session_->GetLine()));
        }
    }
    // A code beyond the terminal's keys would reach the form as a request.
    const bool moves = func == BN_UP || func == BN_UP2 || func == BN_DOWN || func == BN_DOWN2;
    if (!moves && !isNonMenuKey(func) && (tkey < 0 || tkey >= MIN_FORM_COMMAND)) {
        refreshForm();
        return true;
    }
    return DialWindow<FormWindow>::editKey(event);
}

} // namespace QD
