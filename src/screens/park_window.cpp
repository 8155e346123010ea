#include "screens/park_window.h"

#include "core/qd_key_event.h"
#include "core/qd_locale.h"
#include "core/qd_telephony_event.h"
#include "screens/in_call_window.h"
#include "screens/ringing_window.h"
#include "screens/screen_settings.h"
#include "session/session.h"
#include "ui/ui_manager.h"
#include "ui/ui_text.h"
#include "ui/window_finders.h"

#include <cstdio>

namespace QD {

namespace {

// The identifier as one row may show it: white space around it removed,
// control bytes inside it shown as blanks.
String printable_id(const ParkEvent* event) {
    String id = event ? ::trim(event->GetParkId().c_str(), nullptr) : String();
    std::string text(id.c_str());
    for (char& c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = ' ';
    }
    return String(text.c_str());
}

} // namespace

ParkWindow::ParkWindow(Screen* screen, ParkEvent* event)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), timer_(this), failed_(!event || event->GetFailureCode() != 0) {
    lines_.push_back(printable_id(event));
    display();
    diag("ParkWindow created");
}

ParkWindow::~ParkWindow() = default;

void ParkWindow::display() {
    erase();
    if (failed_) {
        print(0, 0, Locale::translate("Pr FAIL").c_str());
    } else {
        // The identifier is an argument only, and the text is cut to the row.
        char row[SCREEN_COLS + 1];
        std::snprintf(row, sizeof row, translated_format("Pr Id: %s").c_str(), lines_.front().c_str());
        print(0, 0, row);
    }
    refresh(false);
}

void ParkWindow::activate(Window*) {
    diag("ParkWindow activated");
    if (isClosePending()) {
        close();
        return;
    }
    // The display time runs from the first showing, through covered times.
    if (!timed_out_ && !timer_.isPending())
        timer_.Start(DisplayEventsMs());
    hideCursor();
}

void ParkWindow::deactivate() {
    diag("ParkWindow deactivated");
    UIWindow::deactivate();
}

void ParkWindow::onDestroy() {
    timer_.Stop();
    UIWindow::onDestroy();
}

bool ParkWindow::handleEvent(QDEvent* event) {
    if (auto* telephony_event = dynamic_cast<TelephonyEvent*>(event))
        return telephony(telephony_event);
    if (dynamic_cast<KeyEvent*>(event)) {
        setClosePending(true);
        if (isActive())
            close();
        return false; // the key goes on to the default handling
    }
    if (event == static_cast<QDEvent*>(&timer_)) {
        if (!timed_out_) {
            timed_out_ = true;
            setClosePending(true);
            if (call_arrived_ && isActive())
                close();
        }
        return true;
    }
    return false;
}

bool ParkWindow::telephony(TelephonyEvent* event) {
    const int type = event->GetType();
    if (type != QD_Tel_Ringing_Ev_Type && type != QD_Tel_Connected_Ev_Type)
        return false;
    if (type == QD_Tel_Ringing_Ev_Type)
        call_arrived_ = true;
    if (timed_out_) {
        setClosePending(true);
        return false;
    }
    auto* session = dynamic_cast<QDbaseSession*>(event->GetSession());
    UIManagerImpl* ui = UIManagerImpl::current();
    if (type == QD_Tel_Ringing_Ev_Type) {
        // A ringing window on the stack follows the call itself.
        ringing_comp ringing;
        if (!ui->FindWindow(ringing))
            ui->PushWindow(new RingingWindow(getScreen(), session), nullptr);
        return true;
    }
    in_call_comp any_call;
    Window* in_call = ui->FindWindow(any_call);
    if (!in_call)
        in_call = new InCallWindow(getScreen(), session);
    ui->PopWindow(in_call);
    ui->PushWindow(in_call, nullptr);
    return true;
}

} // namespace QD
