// The user settings section of the site: General, date and time, regional,
// restart and factory-defaults pages with their forms.
//
// Each page renders its template with a page-data object and records itself in
// lastUserSettingsPage, which "UserSettings" shows again. Each form traces its
// query, changes settings only when "Save" is "Update" (the restart and factory
// forms: when "reboot" is "Yes"), and sends the browser on. A number is a plain
// decimal one that its page offers, a time and a date are as the page writes
// them; anything else is refused with a trace and the page's message, and the
// stored value stays.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_template.h"

// The user settings page shown last: 0 General, 1 date and time, 2 audio,
// 3 regional, 4 restart, 5 factory defaults. One value for the process.
extern int lastUserSettingsPage;

class GeneralData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class DateTimeData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
    // The "tz_shift" box: the table's 37 offsets, the current one selected (UTC
    // when the current offset is not in the table).
    QD::String timeZoneSelect();
};

// The regional page's held choices: the form writes the posted ones here, the
// page shows them before they are saved.
class RegionData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
    QD::String countrySelect();
    QD::String timeFormatSelect();
    // Labels: the service's present local date in each format.
    QD::String dateFormatSelect();
    // Fills the three texts from the general settings.
    void loadFromSettings();

    QD::String country;
    QD::String timeFormat;
    QD::String dateFormat;
};

// The held data of the regional page (none until its first view or form).
extern RegionData* regionalPageData;

class RestartPhoneData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class FactoryDefaultsTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

void pageUserSettings(HTTP& request);
void pageUSettings_General(HTTP& request);
void pageUSettings_DateTime(HTTP& request);
void pageUSettings_Regional(HTTP& request);
void pageUSettings_Regional_0(HTTP& request);
void pageUSettings_Restart(HTTP& request);
void pageUSettings_FD(HTTP& request);
void formUSettings_General(HTTP& request);
void formUSettings_DateTime(HTTP& request);
void formUSettings_Regional(HTTP& request);
void formUSettings_Restart(HTTP& request);
void formUSettings_FD(HTTP& request);
