#include "web/web_user_settings.h"

#include "config/config_guards.h"
#include "drivers/display.h"
#include "esl/esl_time_zone.h"
#include "net/time_service.h"
#include "web/web_audio_settings.h"
#include "web/web_dispatch.h"
#include "web/web_field_limits.h"
#include "web/web_forms.h"
#include "web/web_maint.h"
#include "web/web_pages.h"
#include "web/web_phone.h"
#include "web/web_start.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int lastUserSettingsPage = 0;
RegionData* regionalPageData = nullptr;

namespace {

using qdweb::Trace;

QD::String unknown(const QD::String& name) { return qdweb::UnknownVariable(name); }

// The answer of the common variables, or "" (then the page answers).
QD::String common(const QD::String& name, const char* page) { return commonPageValue(name, page); }

const char* const kContrastLabels[] = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
                                       "12", "13", "14", "15", "16", "17", "18", "19", "20", nullptr};
const char* const kEventLabels[] = {"", "", "2", "3", "4", "5", "6", "7", "8", "9", "10", nullptr};
const char* const kDigitsLabels[] = {"",   "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10",
                                     "11", "12", "13", "14", "15", "16", "17", "18", "19", "20", "21",
                                     "22", "23", "24", "25", "26", "27", "28", "29", "30", nullptr};
const char* const kClearLabels[] = {"Never", "On next power on", "On each power on", nullptr};

struct tm service_local_time() {
    time_t now = g_time_service->time(nullptr);
    struct tm fields = {};
    qd::tz::local_time(now, &fields);
    return fields;
}

} // namespace

// ------------------------------------------------------------------ section

void pageUserSettings(HTTP& request) {
    switch (lastUserSettingsPage) {
    case 1: pageUSettings_DateTime(request); break;
    case 2: pageUSettings_Audio(request); break;
    case 3: pageUSettings_Regional(request); break;
    case 4: pageUSettings_Restart(request); break;
    case 5: pageUSettings_FD(request); break;
    default: pageUSettings_General(request); break;
    }
}

// ------------------------------------------------------------------ General

QD::String GeneralData::getValue(const QD::String& name) {
    QD::String answer = common(name, "USettings_General");
    if (answer.length())
        return answer;
    if (name == "lcd_contrast") {
        hw_config_RA hw;
        return labelListSelect("lcd_contrast", kContrastLabels, hw->lcd_contrast - 1, false, "");
    }
    if (name == "display_events") {
        general_info_RA general;
        return labelListSelect("display_events", kEventLabels, general->display_events / 1000, false, "");
    }
    if (name == "digits_timeout") {
        general_info_RA general;
        return labelListSelect("digits_timeout", kDigitsLabels, general->digits_timeout / 1000, false, "");
    }
    if (name == "clear_settings") {
        general_info_RA general;
        return labelListSelect("clear_settings", kClearLabels, general->clear_settings, false, "");
    }
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pageUSettings_General(HTTP& request) {
    GeneralData data;
    renderPage(request, "USettings_General", data);
    lastUserSettingsPage = 0;
}

void formUSettings_General(HTTP& request) {
    static const char* const form = "formUSettings_General";
    qdweb::TraceFormQuery(request, "formUSettings_General: QUERY =%s\n");
    if (qdweb::SaveRequested(request)) {
        hw_config_WA hw;
        general_info_WA general;
        // Each box posted as the page shows it keeps the stored value, also one
        // the box shows rounded (4500 ms as 4 s) or cannot show.
        long value;
        if (qdweb::NumberField(request, form, "lcd_contrast", "Display contrast", 0,
                               std::to_string(hw->lcd_contrast - 1), qdweb::ContrastProblem, value)) {
            hw->lcd_contrast = int32_t(value + 1);
            if (QD::Display* display = lcd_driver)
                display->set_contrast(static_cast<int16_t>(hw->lcd_contrast - 1));
        }
        if (qdweb::NumberField(request, form, "display_events", "Events shown on the display", 0,
                               std::to_string(general->display_events / 1000), qdweb::DisplayEventsProblem, value))
            general->display_events = int32_t(value * 1000);
        if (qdweb::NumberField(request, form, "digits_timeout", "Dialling time-out", 0,
                               std::to_string(general->digits_timeout / 1000), qdweb::DigitsTimeoutProblem, value))
            general->digits_timeout = int32_t(value * 1000);
        if (qdweb::NumberField(request, form, "clear_settings", "Clear settings at provisioning", 0,
                               std::to_string(general->clear_settings), qdweb::ClearSettingsProblem, value))
            general->clear_settings = int32_t(value);
    }
    redirectNext(request);
}

// ------------------------------------------------------------------ date and time

namespace {

// The entry of the zone table that is the zone the phone runs with; -1 when none
// is: an offset the table lacks, or a zone with summer time (a location's).
int running_zone_entry() {
    if (qd::tz::local_summer_time())
        return -1;
    return timezone_table_find(time_service_utc_offset());
}

} // namespace

QD::String DateTimeData::timeZoneSelect() {
    const int index = running_zone_entry();
    const int offset = time_service_utc_offset();
    // A zone the table lacks is an entry of its own, in its place by offset. It
    // posts no index, which keeps the zone as it is, rule and all.
    QD::String running;
    if (index < 0) {
        QD::String text;
        running = QD::String("GMT") + format_utc_offset(text, offset);
        if (qd::tz::local_summer_time())
            running += QD::String(" (") + qd::tz::local_zone().c_str() + ")";
    }
    HtmlSelect select("tz_shift", false, "");
    for (int i = 0; i < timezone_table_size(); ++i) {
        if (running.length() && timezone_table_at(i) < offset) {
            select.addOption("", running, true);
            running = "";
        }
        QD::String text;
        select.addOption(intToText(i), QD::String("GMT") + timezone_table_text(text, i), i == index);
    }
    if (running.length())
        select.addOption("", running, true);
    return select.close();
}

namespace {

// The hidden field that carries back what the page shows in a time or date
// field: a post whose field still holds it changes nothing of the clock, however
// long the page was open. Written with its field, so that every template of the
// page has it.
QD::String shown_field(const char* name, const QD::String& value, bool disabled) {
    QD::String html = QD::String("<input type='hidden' name='") + name + "_shown'";
    if (disabled)
        html += " disabled";
    html += QD::String(" value='") + htmlEscape(value) + "'>";
    return html;
}

} // namespace

QD::String DateTimeData::getValue(const QD::String& name) {
    QD::String answer = common(name, "USettings_DateTime");
    if (answer.length())
        return answer;
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    struct tm now = service_local_time();
    Trace(3, "Current user time:year:%d mon:%d mday:%d hour:%d min:%d sec:%d\n", now.tm_year, now.tm_mon,
          now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    const bool editable = g_time_service->is_ntp_unavailable();
    const bool known = g_time_service->is_time_set();
    char text[64];
    if (name == "user_time") {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
        const QD::String value = known ? text : "";
        return textInput("user_time", value, !editable, 20, 0, false, "") + shown_field("user_time", value, !editable);
    }
    if (name == "user_date") {
        std::snprintf(text, sizeof text, "%02d/%02d/%04d", now.tm_mon + 1, now.tm_mday, now.tm_year + 1900);
        const QD::String value = known ? text : "";
        return textInput("user_date", value, !editable, 20, 0, false, "") + shown_field("user_date", value, !editable);
    }
    if (name == "tz_shift")
        return timeZoneSelect();
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pageUSettings_DateTime(HTTP& request) {
    DateTimeData data;
    renderPage(request, "USettings_DateTime", data);
    lastUserSettingsPage = 1;
}

namespace {

const char* const kDateTimeForm = "formUSettings_DateTime";

std::string text_of(const QD::String& text) { return std::string(text.c_str(), text.length()); }

// Whether the post changes the field: it holds other than what the page showed
// (a post that does not say what was shown, as a hand-made one, changes it).
bool typed(HTTP& request, const char* name, const QD::String& value) {
    const std::string shown = std::string(name) + "_shown";
    return !qdweb::FieldPosted(request, shown.c_str()) || request.getVar(shown.c_str(), "") != value;
}

// Sets the service's time from the posted time of day and date, local time in
// the phone's zone (summer time where it holds then). Both posted as shown
// change nothing. A typed time goes with the date the page shows, even when the
// clock has passed midnight since (the person read that date and left it); a
// typed date alone keeps the running time of day. A time or date that does not
// read is refused with the page's message.
void set_user_time(HTTP& request) {
    const QD::String time_text = request.getVar("user_time", "");
    const QD::String date_text = request.getVar("user_date", "");
    const bool time_typed = typed(request, "user_time", time_text);
    const bool date_typed = typed(request, "user_date", date_text);
    if ((!time_typed && !date_typed) || (time_text.length() == 0 && date_text.length() == 0))
        return;
    if (time_text.length() == 0 || date_text.length() == 0) {
        Trace(0, "%s: the time and the date go together: '%s' '%s'\n", kDateTimeForm, time_text.c_str(),
              date_text.c_str());
        qdweb::AddRefusalMessage("Time and date",
                                 "write both, the time of day as hh:mm:ss and the date as mm/dd/yyyy");
        return;
    }
    struct tm parsed = service_local_time();
    bool usable = true;
    if (time_typed && !qdweb::ReadTimeOfDay(text_of(time_text), &parsed)) {
        Trace(0, "Time parse error: %s\n", time_text.c_str());
        qdweb::RefuseField(kDateTimeForm, "user_time", "Time", time_text, qdweb::TimeOfDayProblem(text_of(time_text)));
        usable = false;
    }
    if (!qdweb::ReadDate(text_of(date_text), &parsed)) {
        Trace(0, "Date parse error: %s", date_text.c_str());
        qdweb::RefuseField(kDateTimeForm, "user_date", "Date", date_text, qdweb::DateProblem(text_of(date_text)));
        usable = false;
    }
    if (!usable)
        return;
    struct tm fields = {};
    fields.tm_sec = parsed.tm_sec;
    fields.tm_min = parsed.tm_min;
    fields.tm_hour = parsed.tm_hour;
    fields.tm_mday = parsed.tm_mday;
    fields.tm_mon = parsed.tm_mon;
    fields.tm_year = parsed.tm_year;
    fields.tm_isdst = -1;
    Trace(3, "Updating user time:year:%d mon:%d mday:%d hour:%d min:%d sec:%d\n", fields.tm_year, fields.tm_mon,
          fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    time_t seconds = qd::tz::make_local_time(&fields);
    if (seconds == time_t(-1)) {
        Trace(0, "Date parse error: %s\n", date_text.c_str());
        qdweb::AddRefusalMessage("Date", qdweb::DateProblem(""));
        return;
    }
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    g_time_service->set_time(&tv, QD::TIME_SOURCE_USER);
}

} // namespace

void formUSettings_DateTime(HTTP& request) {
    qdweb::TraceFormQuery(request, "formUSettings_DateTime: QUERY =%s\n");
    if (qdweb::SaveRequested(request)) {
        long index = -1;
        // No zone posted (the entry of a zone the table lacks) leaves the zone
        // as it is; an entry of the table replaces any other zone.
        if (qdweb::NumberField(request, kDateTimeForm, "tz_shift", "Time zone", -1, "", qdweb::TimeZoneEntryProblem,
                               index) &&
            index != running_zone_entry()) {
            int offset = timezone_table_at(int(index));
            time_service_set_utc_offset(offset, QD::TZ_SOURCE_USER_INPUT);
            general_info_WA general;
            general->timezone = intToText(offset);
        }
        if (g_time_service->is_ntp_unavailable())
            set_user_time(request);
    }
    redirectNext(request);
}

// ------------------------------------------------------------------ regional

namespace {
const char* const kDateFormats[] = {general_cfg::DATE_FMT_MDY, general_cfg::DATE_FMT_DMY, general_cfg::DATE_FMT_YMD};
}

void RegionData::loadFromSettings() {
    general_info_RA general;
    country = general->get_country();
    timeFormat = general->GetTimeFormat();
    dateFormat = general->GetDateFormat();
}

QD::String RegionData::countrySelect() {
    HtmlSelect select("country", false, "");
    country_info_RA table;
    for (const auto& row : table->countries)
        select.addOption(row.first, row.first, row.first == country);
    return select.close();
}

QD::String RegionData::timeFormatSelect() {
    HtmlSelect select("time_fmt", false, "");
    select.addOption(general_cfg::TIME_FMT_24H, "24 hour", timeFormat == general_cfg::TIME_FMT_24H);
    select.addOption(general_cfg::TIME_FMT_12H, "12 hour", timeFormat == general_cfg::TIME_FMT_12H);
    return select.close();
}

QD::String RegionData::dateFormatSelect() {
    HtmlSelect select("date_fmt", false, "");
    struct tm now = service_local_time();
    for (const char* format : kDateFormats) {
        char label[64];
        if (::strftime(label, sizeof label, format, &now) == 0)
            label[0] = '\0';
        select.addOption(format, label, dateFormat == format);
    }
    return select.close();
}

QD::String RegionData::getValue(const QD::String& name) {
    QD::String answer = common(name, "USettings_Regional");
    if (answer.length())
        return answer;
    if (name == "country")
        return countrySelect();
    if (name == "time_fmt")
        return timeFormatSelect();
    if (name == "date_fmt")
        return dateFormatSelect();
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pageUSettings_Regional(HTTP& request) {
    delete regionalPageData;
    regionalPageData = nullptr;
    regionalPageData = new RegionData;
    regionalPageData->loadFromSettings();
    pageUSettings_Regional_0(request);
    lastUserSettingsPage = 3;
}

void pageUSettings_Regional_0(HTTP& request) {
    if (!regionalPageData) {
        redirectPage("USettings_Regional", request);
        return;
    }
    renderPage(request, "USettings_Regional", *regionalPageData);
}

void formUSettings_Regional(HTTP& request) {
    qdweb::TraceFormQuery(request, "formUSettings_Regional: QUERY =%s\n");
    if (!regionalPageData) {
        // A post before any view: start from the saved settings as the page does.
        regionalPageData = new RegionData;
        regionalPageData->loadFromSettings();
    }
    regionalPageData->country = request.getVar("country", "");
    regionalPageData->timeFormat = request.getVar("time_fmt", "");
    regionalPageData->dateFormat = request.getVar("date_fmt", "");
    if (qdweb::SaveRequested(request)) {
        general_info_WA general;
        general->set_country(regionalPageData->country);
        general->set_time_fmt(regionalPageData->timeFormat.c_str());
        general->set_date_fmt(regionalPageData->dateFormat.c_str());
    }
    redirectPage("USettings_Regional_0", request);
}

// ------------------------------------------------------------------ restart and factory defaults

QD::String RestartPhoneData::getValue(const QD::String& name) {
    QD::String answer = common(name, "USettings_Restart");
    return answer.length() ? answer : unknown(name);
}

QD::String FactoryDefaultsTemplateData::getValue(const QD::String& name) {
    QD::String answer = common(name, "USettings_FD");
    return answer.length() ? answer : unknown(name);
}

void pageUSettings_Restart(HTTP& request) {
    RestartPhoneData data;
    renderPage(request, "USettings_Restart", data);
    lastUserSettingsPage = 4;
}

void pageUSettings_FD(HTTP& request) {
    FactoryDefaultsTemplateData data;
    renderPage(request, "USettings_FD", data);
    lastUserSettingsPage = 5;
}

void formUSettings_Restart(HTTP& request) {
    qdweb::TraceFormQuery(request, "formUSettings_Restart: QUERY =%s\n");
    if (request.getVar("reboot", "") == "Yes")
        redirectPage("Reboot", request);
    else
        redirectNext(request);
}

void formUSettings_FD(HTTP& request) {
    qdweb::TraceFormQuery(request, "formUSettings_FD: QUERY=%s\n");
    if (request.getVar("reboot", "") != "Yes") {
        redirectNext(request);
        return;
    }
    if (QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider())
        phone->RestoreFactoryDefaults();
    else
        Trace(0, "formUSettings_FD: no phone to reset\n");
    // The phone restarts by itself when the reboot page is never loaded: until
    // then it runs on the settings it had and saves nothing, and the settings
    // forms are refused (a change would not be kept).
    factoryRestart.Start();
    redirectPage("Reboot", request);
}
