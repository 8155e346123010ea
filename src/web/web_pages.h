// The page data of the site's pages and the basic pages: main menu, login and
// its form, logout, busy, internal error and reboot, with their pop-up forms
// ("closing=yes").
//
// Page data answers a template's variables: first the common page variables of
// the dispatcher (side menu, path bar, log-out entry, model name, form token),
// then the page's own, and "?" + name for any other. Every value that is not
// widget HTML is escaped.
#pragma once

#include "web/web_http.h"
#include "web/web_template.h"

#include <string>

// The page data of pages that show only the common variables.
class DefaultTemplate : public TemplateData {
public:
    explicit DefaultTemplate(const QD::String& page) : page_(page) {}
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }

protected:
    QD::String page_;
};

class LoginTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class IntErrorTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

// The pop-up pages' data: every variable is empty, no block runs.
class PopupTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String&) override { return QD::String(""); }
    bool repeat(const QD::String&) override { return false; }
};
extern PopupTemplateData popupTemplateData;

// Shown once on the next login page ("Login incorrect" after a wrong password,
// or that logins from the address are held and for how many seconds).
extern std::string loginMessage;

// Renders "/template/<name>.html" of the request's document directory.
void renderPage(HTTP& request, const char* name, TemplateData& data);

void pageMainMenu(HTTP& request);
// Shows the reboot page, then restarts the phone (requestPhoneRestart) once the
// page has gone to the browser.
void pageReboot(HTTP& request);
// Asks the phone to restart without waiting for the user interface: the whole
// system when its system-reboot flag is set, else the program. Either way its
// calls end first.
void requestPhoneRestart();
void pageLogin(HTTP& request);
void pageLogout(HTTP& request);
void pageBusy(HTTP& request);
void pageIntError(HTTP& request);
void formLogin(HTTP& request);
