#include "screens/time_zone_setup.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "screens/main_menu.h"
#include "ui/ui_text.h"

#include <cstdlib>

namespace QD {

namespace {

MainMenu* menu() { return ESL_Singleton<MainMenu>::instance(); }

} // namespace

TimeZoneSetup::TimeZoneSetup(Screen* screen) : UIWindow(screen, 0, 0, SCREEN_COLS, 2) {
    index_ = timezone_table_find(time_service_utc_offset());
    if (index_ == -1)
        index_ = timezone_table_find(0);
    diag("TimeZoneSetup created");
}

String TimeZoneSetup::formatOffset(int index) {
    const int offset = timezone_table_at(index);
    const int minutes = std::abs(offset);
    String text;
    text.format("%c%02d:%02d", offset < 0 ? '-' : ' ', minutes / 60, minutes % 60);
    return text;
}

void TimeZoneSetup::activate(Window* previous) {
    if (!menu()->activate())
        return;
    UIWindow::activate(previous);
    hideCursor();
    display();
    diag("TimeZoneSetup activated");
}

bool TimeZoneSetup::handleEvent(QDEvent* event) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key)
        return false;
    if (menu()->onKey(key))
        return true;
    const int f = key->GetFunction();
    const int size = timezone_table_size();
    if (f == BN_DOWN || f == BN_DOWN2 || f == BN_UP || f == BN_UP2) {
        if (f == BN_DOWN || f == BN_DOWN2) {
            if (++index_ >= size)
                index_ = 0;
        } else if (--index_ < 0) {
            index_ = size - 1;
        }
        changed_ = true;
        display();
        return true;
    }
    return !isNonMenuKey(f);
}

void TimeZoneSetup::display() {
    erase();
    printf(0, 0, translated_format("F%02d t OFFSEt").c_str(), menu()->getSelNum());
    const String text = formatOffset(index_);
    print(13 - static_cast<int>(text.length()), 1, text.c_str());
    refresh(false);
}

void TimeZoneSetup::onDestroy() {
    if (isClosePending() && changed_) {
        const int offset = timezone_table_at(index_);
        time_service_set_utc_offset(offset, 4);
        general_info_WA general;
        general->timezone.format("%d", offset);
    }
    menu()->windowGone(this);
    UIWindow::onDestroy();
}

} // namespace QD
