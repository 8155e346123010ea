// The site's information section: the times page (time zone, location, power-on,
// network and registration times, talk time), the communication page (Ethernet
// ports, provisioning server and file) and the manufacturing page (Ethernet
// address, software, boot and hardware versions, manufacturing date). The RTP
// log pages of the section are in web_info_logs.h.
//
// "Info" shows the page of the section shown last (lastInfoPage). A page records
// itself only once it was rendered; a page that throws leaves the value alone.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_template.h"

#include <cstdint>

// The information page shown last: 0 times, 1 communication, 2 manufacturing
// data, 3 logs; any other value shows the times. One value for the process.
extern int lastInfoPage;

class ITimesTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }

    // A moment of the phone's life: with the clock set, the UI's date and time
    // texts of the wall-clock time `value` ("<date> <time>"); else `value` is the
    // seconds elapsed since then, as the duration text followed by " ago".
    static QD::String formatTime(int value, bool elapsed, bool withSeconds);
};

class ICommTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }

    // The switch port's link as "----" (no link), "100F", "100H", " 10F" or " 10H".
    static QD::String portStatus(int32_t port);
};

class IManufTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

// The duration text of the time service for that many seconds, then " ago"
// (a negative count reads as 0).
QD::String elapsedText(long long seconds, bool withSeconds);

void pageInfo(HTTP& request);
void pageInfo_Times(HTTP& request);
void pageInfo_Comm(HTTP& request);
void pageInfo_Manuf(HTTP& request);
