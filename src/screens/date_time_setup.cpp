#include "screens/date_time_setup.h"

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "esl/esl_singleton.h"
#include "esl/esl_time_zone.h"
#include "net/time_service.h"
#include "screens/main_menu.h"
#include "ui/curses_lock.h"
#include "ui/ui_text.h"

#include <cstdlib>
#include <sys/time.h>

namespace QD {

namespace {

MainMenu* menu() { return ESL_Singleton<MainMenu>::instance(); }

struct FieldPlace {
    int row, column, width;
};

constexpr int kNoonSeconds = 43200;

} // namespace

DateTimeSetup::DateTimeSetup(Screen* screen) : FormWindow(screen, 0, 0, SCREEN_COLS, 2) {
    {
        general_info_RA general;
        const String date = general->GetDateFormat();
        const String time = general->GetTimeFormat();
        if (date == "%m-%d-%y")
            date_format_ = 1;
        else if (date == "%d-%m-%y")
            date_format_ = 0;
        else
            date_format_ = 2;
        clock_mode_ = time == "%l:%M%f" ? 12 : 24;
    }
    switch (date_format_) {
    case 0: day_index_ = 0; month_index_ = 1; year_index_ = 2; break;
    case 1: month_index_ = 0; day_index_ = 1; year_index_ = 2; break;
    default: year_index_ = 0; month_index_ = 1; day_index_ = 2; break;
    }
    const bool long_year = date_format_ == 2;
    const FieldPlace places[FIELDS] = {
        {0, long_year ? 0 : 1, long_year ? 4 : 2},
        {0, long_year ? 5 : 4, 2},
        {0, long_year ? 8 : 7, 2},
        {1, 4, 2},
        {1, 7, 2},
        {1, 9, 1},
    };
    area_ = new Window(this, 4, 0, 10, 2); // deleted with this window
    {
        CursesGuard curses;
        for (int i = 0; i < FIELDS; ++i) {
            fields_[i] = ::new_field(1, places[i].width, places[i].row, places[i].column, 0, 0);
            ::field_opts_off(fields_[i], O_BLANK);
            if (i == AMPM_FIELD)
                ::field_opts_off(fields_[i], O_AUTOSKIP);
            else
                ::field_opts_on(fields_[i], O_AUTOSKIP);
        }
    }
    fill();
    {
        CursesGuard curses;
        FORM* form = ::new_form(fields_);
        ::set_form_win(form, static_cast<WINDOW*>(getCursesWindow()));
        ::set_form_sub(form, static_cast<WINDOW*>(area_->getCursesWindow()));
        ::post_form(form);
        setForm(form);
    }
    refreshForm();
    modified_ = false;
    diag("DateTimeSetup created");
}

DateTimeSetup::~DateTimeSetup() {
    freeForm(fields_, FIELDS + 1);
}

void DateTimeSetup::fill() {
    const bool long_year = date_format_ == 2;
    String texts[FIELDS];
    if (!g_time_service || !g_time_service->is_time_set()) {
        texts[day_index_] = "dd";
        texts[month_index_] = "nn";
        texts[year_index_] = long_year ? "YYYY" : "YY";
        texts[3] = "hh";
        texts[4] = "nn";
    } else {
        const time_t now = g_time_service->time(nullptr);
        struct tm local = {};
        qd::tz::local_time(now, &local);
        int year = local.tm_year + 1900;
        if (year < 2004)
            year = 2004;
        int hour = local.tm_hour;
        if (clock_mode_ == 12 && hour * 3600 + local.tm_min * 60 + local.tm_sec > kNoonSeconds) {
            pm_ = true;
            if (hour > 12)
                hour -= 12;
        }
        texts[day_index_].format("%02d", local.tm_mday);
        texts[month_index_].format("%02d", local.tm_mon + 1);
        if (long_year)
            texts[year_index_].format("%04d", year);
        else
            texts[year_index_].format("%02d", year - 2000);
        texts[3].format("%02d", hour);
        texts[4].format("%02d", local.tm_min);
    }
    if (clock_mode_ == 12)
        texts[AMPM_FIELD] = pm_ ? "P" : "A";
    CursesGuard curses;
    for (int i = 0; i < FIELDS; ++i)
        ::set_field_buffer(fields_[i], 0, texts[i].c_str());
}

void DateTimeSetup::refreshForm() {
    printf(0, 0, translated_format("F%02d").c_str(), menu()->getSelNum());
    const bool long_year = date_format_ == 2;
    print(long_year ? 8 : 7, 0, "-");
    print(long_year ? 11 : 10, 0, "-");
    print(10, 1, ":");
    FormWindow::refreshForm();
}

void DateTimeSetup::activate(Window* previous) {
    if (!menu()->activate())
        return;
    diag("DateTimeSetup activated");
    FormWindow::activate(previous);
}

bool DateTimeSetup::handleEvent(QDEvent* event) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key)
        return false;
    if (menu()->onKey(key))
        return true;
    FORM* form = getForm();
    const int f = key->GetFunction();
    int field = 0;
    {
        CursesGuard curses;
        field = form ? ::field_index(::current_field(form)) : 0;
    }
    const bool at_start = !form || form->curcol == 0;
    if (f >= BN_ONE && f <= BN_ZERO) {
        if (field == AMPM_FIELD) {
            // The translator opened a blank for the digit: it goes again.
            driveForm(form, REQ_DEL_CHAR);
            setFieldText(pm_ ? "P" : (clock_mode_ == 12 ? "A" : ""), AMPM_FIELD);
            refreshForm();
            return true;
        }
        driveForm(form, at_start ? REQ_CLR_FIELD : REQ_DEL_CHAR);
        modified_ = true;
    } else if (f == BN_DOWN || f == BN_DOWN2) {
        if (!modified_)
            return true;
        if (at_start && field != 0) {
            driveForm(form, REQ_PREV_FIELD);
            driveForm(form, REQ_END_FIELD);
        }
    } else if (f == BN_UP || f == BN_UP2) {
        if (field == AMPM_FIELD && clock_mode_ == 12) {
            pm_ = !pm_;
            setFieldText(pm_ ? "P" : "A", AMPM_FIELD);
            refreshForm();
            modified_ = true;
        }
        return true;
    } else if (isNonMenuKey(f)) {
        return false;
    }
    return FormWindow::handleEvent(event);
}

bool DateTimeSetup::isNumber(const String& text) {
    if (text.empty())
        return false;
    for (const char* c = text.c_str(); *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

bool DateTimeSetup::validate() {
    struct tm unused = {};
    return enteredTime(&unused);
}

bool DateTimeSetup::enteredTime(struct tm* out) {
    const String day = getFieldText(day_index_);
    const String month = getFieldText(month_index_);
    const String year = getFieldText(year_index_);
    const String hours = getFieldText(3);
    const String minutes = getFieldText(4);
    if (!isNumber(day) || !isNumber(month) || !isNumber(year) || !isNumber(hours) || !isNumber(minutes))
        return false;
    const int d = std::atoi(day.c_str());
    const int m = std::atoi(month.c_str());
    const int h = std::atoi(hours.c_str());
    const int n = std::atoi(minutes.c_str());
    if (d < 1 || d > 31 || m < 1 || m > 12 || h > clock_mode_ || n >= 60)
        return false;
    int y = std::atoi(year.c_str());
    if (date_format_ != 2)
        y += 2000;
    struct tm t = {};
    t.tm_sec = 0;
    t.tm_min = n;
    t.tm_hour = h;
    t.tm_mday = d;
    t.tm_mon = m - 1;
    t.tm_year = y - 1900;
    t.tm_isdst = -1;
    if (clock_mode_ == 12 && pm_ && (h < 12 || (h == 12 && n == 0)))
        t.tm_hour += 12;
    *out = t;
    return true;
}

void DateTimeSetup::onDestroy() {
    struct tm entered = {};
    if (isClosePending() && modified_ && enteredTime(&entered)) {
        info("Updating user time: %d/%d/%d %d:%02d:%02d", entered.tm_year + 1900, entered.tm_mon + 1,
             entered.tm_mday, entered.tm_hour, entered.tm_min, entered.tm_sec);
        struct timeval tv = {};
        tv.tv_sec = qd::tz::make_local_time(&entered);
        tv.tv_usec = 0;
        if (g_time_service)
            g_time_service->set_time(&tv, 2);
    }
    menu()->windowGone(this);
    FormWindow::onDestroy();
}

} // namespace QD
