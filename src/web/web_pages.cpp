#include "web/web_pages.h"

#include "web/web_config.h"
#include "web/web_dispatch.h"
#include "web/web_forms.h"
#include "web/web_maint.h"
#include "web/web_phone.h"
#include "web/web_start.h"

#include <atomic>
#include <string>

PopupTemplateData popupTemplateData;
std::string loginMessage;

namespace {

template <class... A>
void trace(int level, const char* format, A... args) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, args...);
}

QD::String unknown(const QD::String& name) { return QD::String("?") + htmlEscape(name); }

bool closing(HTTP& request) { return request.getVar("closing", "") == "yes"; }

} // namespace

QD::String DefaultTemplate::getValue(const QD::String& name) {
    QD::String common = commonPageValue(name, page_);
    if (common.length())
        return common;
    return unknown(name);
}

QD::String LoginTemplateData::getValue(const QD::String& name) {
    QD::String common = commonPageValue(name, "Login");
    if (common.length())
        return common;
    if (name == "password")
        return QD::String("");
    if (name == "message") {
        QD::String message(loginMessage.c_str());
        loginMessage.clear();
        return htmlEscape(message);
    }
    return unknown(name);
}

QD::String IntErrorTemplateData::getValue(const QD::String& name) {
    QD::String common = commonPageValue(name, "IntError");
    if (common.length())
        return common;
    if (name == "msg")
        return htmlEscape(getUserMode()->lastError);
    return unknown(name);
}

void renderPage(HTTP& request, const char* name, TemplateData& data) {
    QD::String path = request.docDir();
    path += "/template/";
    path += name;
    path += ".html";
    renderTemplate(path, request, data);
}

void pageMainMenu(HTTP& request) {
    DefaultTemplate data("MainMenu");
    renderPage(request, "MainMenu", data);
}

void pageReboot(HTTP& request) {
    if (closing(request)) {
        renderPage(request, "RebootPop", popupTemplateData);
    } else {
        DefaultTemplate data("Reboot");
        renderPage(request, "Reboot", data);
    }
    // The restart a firmware update, a restore or factory defaults left pending
    // happens now, once this page has reached the browser: a restart of the whole
    // system ends the program at once, and the page asked for would never arrive.
    fwUpdRestart.Stop();
    restoreRestart.Stop();
    factoryRestart.Stop();
    request.afterAnswer([] {
        trace(3, "Reboot page request ended: restarting phone\n");
        requestPhoneRestart();
    });
}

void requestPhoneRestart() {
    if (QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider())
        phone->RequestReboot();
    else
        trace(0, "Reboot: no phone to restart\n");
}

void pageLogin(HTTP& request) {
    if (closing(request)) {
        renderPage(request, "LogoutPop", popupTemplateData);
        return;
    }
    LoginTemplateData data;
    renderPage(request, "Login", data);
}

void pageLogout(HTTP& request) {
    setLoggedIn(false);
    if (closing(request)) {
        renderPage(request, "LogoutPop", popupTemplateData);
        return;
    }
    DefaultTemplate data("Logout");
    renderPage(request, "Logout", data);
}

void pageBusy(HTTP& request) {
    DefaultTemplate data("Busy");
    renderPage(request, "Busy", data);
}

void pageIntError(HTTP& request) {
    IntErrorTemplateData data;
    renderPage(request, "IntError", data);
}

void formLogin(HTTP& request) {
    static const char* const secrets[] = {"password", nullptr};
    trace(3, "formLogin: QUERY=%s\n", qdweb::MaskedQuery(request.query(), secrets).c_str());
    if (request.getVar("Save", "") != "Login")
        return;
    UserMode* mode = getUserMode();
    uint32_t caller = mode->currentCaller;
    bool right = false;
    // A held address's password is not even looked at: the page says so, with
    // the time left, rather than calling it wrong.
    const long held = loginHeldSeconds(caller);
    if (!held) {
        QD::String entered = request.getVar("password", "");
        right = qdweb::CheckPassword(std::string(entered.c_str(), entered.length()));
        loginResult(caller, right);
    }
    if (!right) {
        loginMessage = held ? QD::LoginHold::HeldText(held) : "Login incorrect";
        redirectNext(request);
        return;
    }
    QD::String cookie = mode->beginSession();
    redirectPage(mode->section, request, cookie);
}

namespace QD {

namespace {
std::atomic<WebPhoneProvider*> g_phone{nullptr};
}

WebPhoneProvider* SetWebPhoneProvider(WebPhoneProvider* provider) { return g_phone.exchange(provider); }
WebPhoneProvider* GetWebPhoneProvider() { return g_phone.load(); }

} // namespace QD
