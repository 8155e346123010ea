#include "screens/proceeding_window.h"
#include "screens/screen_settings.h"

#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "ui/ui_text.h"
#include "session/session.h"
#include "ui/ui_manager.h"
#include "ui/window_events.h"

#include <typeinfo>

namespace QD {

namespace {

bool same(QDbaseSession* session, QDSessionBase* other) {
    return session && static_cast<QDSessionBase*>(session) == other;
}

} // namespace

ProceedingWindow::ProceedingWindow(Screen* screen, TelephonyEvent* event)
    : CallWindow(screen, "ProceedingWindow"), status_code_(event ? event->GetFailureCode() : 0), timer_(this) {
    auto* session = event ? dynamic_cast<QDbaseSession*>(event->GetSession()) : nullptr;
    if (session) {
        setPrimarySession(session);
        addSession(session);
        setCurrentSession(session);
    }
    addListener(typeid(TelephonyEvent));
    updateView();
    diag("ProceedingWindow created");
}

ProceedingWindow::~ProceedingWindow() = default;

void ProceedingWindow::printExpanded(int code) {
    if (getCurrentSession() && getCurrentSession() == getPrimarySession())
        LineView::printExpanded(10); // far end ringing, whatever the call's own state
    else
        LineView::printExpanded(code);
}

bool ProceedingWindow::heldLikeARefusedCall() {
    // A call that could not be sent while the user was on the line ended as a
    // refused call does (its tone plays): it stays until the line is hung up.
    QDbaseSession* call = getPrimarySession();
    return call && call->GetState() == S_State_Call_End;
}

void ProceedingWindow::onCreate() {
    if (status_code_ == CODE_NOT_PLACED && heldLikeARefusedCall()) {
        // Nothing to dismiss: shown until the line is hung up.
    } else if (status_code_ == CODE_NOT_PLACED) {
        failure_shown_ = true;
        timer_.Start(DisplayEventsMs());
    } else if (status_code_ == CODE_HOLD_FAILED || status_code_ == CODE_OFF_HOLD_FAILED) {
        failure_shown_ = true;
        hang_up_on_dismiss_ = false;
        timer_.Start(DisplayEventsMs());
    }
    CallWindow::onCreate();
}

void ProceedingWindow::notifyEvent(QDEvent* event) {
    if (isActive())
        return;
    auto* telephony = dynamic_cast<TelephonyEvent*>(event);
    if (telephony && telephony->GetType() == QD_Tel_Disconnected_Ev_Type)
        handleEvent(event);
}

void ProceedingWindow::dismiss() {
    QDbaseSession* call = getPrimarySession();
    if (hang_up_on_dismiss_ && call) {
        // The same press of the line's call key the user could give.
        postLineKey(BN_CALL1 - 1 + call->GetLine());
    } else {
        // A hold change, or no call to hang up: the window just goes.
        closeWhenShown();
    }
    dismissed_ = true;
}

bool ProceedingWindow::handleEvent(QDEvent* event) {
    if (auto* key = dynamic_cast<KeyEvent*>(event)) {
        if (volumeKey(event))
            return true;
        if (failure_shown_ && !released_ && !dismissed_ && !isTelephonyKey(key->GetFunction()))
            dismiss();
        return LineView::handleEvent(event);
    }
    if (auto* telephony_event = dynamic_cast<TelephonyEvent*>(event))
        return telephony(telephony_event);
    if (event == static_cast<QDEvent*>(&timer_)) {
        setClosePending(true);
        if (!released_ && !dismissed_)
            dismiss();
        return true;
    }
    if (dynamic_cast<EncryptEvent*>(event))
        return true;
    return LineView::handleEvent(event);
}

bool ProceedingWindow::telephony(TelephonyEvent* event) {
    QDSessionBase* session = event->GetSession();
    switch (event->GetType()) {
    case QD_Tel_Line_Activated_Ev_Type: {
        QDbaseSession* line = callSession(event);
        if (!line)
            return false;
        setPrimarySession(line);
        printf(0, 0, translated_format("%d. Calling").c_str(), line->GetLine());
        refresh(false);
        return true;
    }
    case QD_Tel_Proceeding_Ev_Type:
        status_code_ = event->GetFailureCode();
        if (status_code_ == CODE_NOT_PLACED && !heldLikeARefusedCall()) {
            failure_shown_ = true;
            timer_.Stop();
            timer_.Start(DisplayEventsMs());
        }
        updateView();
        return true;
    case QD_Tel_Ringing_Ev_Type:
        return false;
    case QD_Tel_Connected_Ev_Type:
        setClosePending(true); // the in-call window opens over it
        return false;
    case QD_Tel_Disconnected_Ev_Type:
        released_ = true;
        if (same(getPrimarySession(), session))
            closeWhenShown();
        return true;
    case QD_Tel_FarEndDisconnect_Ev_Type:
        if (same(getPrimarySession(), session)) {
            released_ = true;
            closeWhenShown();
            // The window below handles the release next; the event being
            // dispatched is released after this dispatch, so a copy goes.
            postEvent(new TelephonyEvent(event->GetType(), session, event->GetFailureCode()), true);
        }
        return true;
    case QD_Tel_Encrypt_Rejected_Ev_Type:
        return true;
    default:
        return LineView::handleEvent(event);
    }
}

void ProceedingWindow::activate(Window*) {
    diag("ProceedingWindow activated");
    if (closedAtActivation())
        return;
    UIManagerImpl::current()->SetUIState(4);
    hideCursor();
}

void ProceedingWindow::onDestroy() {
    UIManagerImpl::current()->RemoveListener(this);
    timer_.Stop();
    QDbaseSession* call = getPrimarySession();
    if (!released_ && call) {
        // The windows below show the hold state the line really kept.
        if (status_code_ == CODE_HOLD_FAILED)
            postEvent(new TelephonyEvent(QD_Tel_OffHold_Ev_Type, call, 0), true);
        else if (status_code_ == CODE_OFF_HOLD_FAILED)
            postEvent(new TelephonyEvent(QD_Tel_OnHold_Ev_Type, call, 0), true);
    }
    CallWindow::onDestroy();
}

} // namespace QD
