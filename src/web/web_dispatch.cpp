#include "web/web_dispatch.h"

#include "config/board_info.h"
#include "config/config_manager.h"
#include "core/qd_exception.h"
#include "core/qd_timer.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"
#include "web/web_audio_settings.h"
#include "web/web_backup.h"
#include "web/web_info.h"
#include "web/web_info_logs.h"
#include "web/web_maint.h"
#include "web/web_pages.h"
#include "web/web_protected_settings.h"
#include "web/web_start.h"
#include "web/web_user_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kNoAddress = 0xffffffffu;

template <class... A>
void trace(int level, const char* format, A... args) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, args...);
}

std::string address_text(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "255.255.255.255";
    struct in_addr in;
    in.s_addr = address;
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// 128 random bits as 32 lower-case hex digits.
void random_id(char out[33]) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ESL_Exception("getrandom failed: %s", std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    out[32] = '\0';
}

bool well_formed_id(const QD::String& text) {
    if (text.length() != 32)
        return false;
    for (size_t i = 0; i < 32; ++i) {
        char c = text.c_str()[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool same_id(const char* stored, const QD::String& given) {
    if (!stored[0] || !well_formed_id(given))
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < 32; ++i)
        diff |= static_cast<unsigned char>(stored[i] ^ given.c_str()[i]);
    return diff == 0;
}

UserMode* g_user_mode = nullptr;
std::once_flag g_user_mode_once;

std::vector<WebRoute>& routes() {
    static std::vector<WebRoute> table = {
        {WebRoute::PATH, "/qd7_flash.cfg", downloadSettings, ""},
        {WebRoute::ACTION, "main", pageMainMenu, ""},
        {WebRoute::ACTION, "Login", pageLogin, ""},
        {WebRoute::FORM, "Login", formLogin, ""},
        {WebRoute::ACTION, "Logout", pageLogout, ""},
        {WebRoute::ACTION, "Reboot", pageReboot, ""},
        {WebRoute::ACTION, "IntError", pageIntError, ""},
        {WebRoute::ACTION, "Info", pageInfo, "Info"},
        {WebRoute::ACTION, "Info_Times", pageInfo_Times, ""},
        {WebRoute::ACTION, "Info_Comm", pageInfo_Comm, ""},
        {WebRoute::ACTION, "Info_Manuf", pageInfo_Manuf, ""},
        {WebRoute::ACTION, "Info_Logs", pageInfo_Logs, ""},
        {WebRoute::ACTION, "Info_Logs_RTPcurr", pageInfo_Logs_RTPcurr, ""},
        {WebRoute::ACTION, "Info_Logs_RTPhist", pageInfo_Logs_RTPhist, ""},
        {WebRoute::FORM, "Info_Logs_RTPhist", formInfo_Logs_RTPhist, ""},
        {WebRoute::ACTION, "UserSettings", pageUserSettings, "UserSettings"},
        {WebRoute::ACTION, "USettings_General", pageUSettings_General, ""},
        {WebRoute::ACTION, "USettings_DateTime", pageUSettings_DateTime, ""},
        {WebRoute::ACTION, "USettings_Audio", pageUSettings_Audio, ""},
        {WebRoute::ACTION, "USettings_Regional", pageUSettings_Regional, ""},
        {WebRoute::ACTION, "USettings_Regional_0", pageUSettings_Regional_0, ""},
        {WebRoute::ACTION, "USettings_Restart", pageUSettings_Restart, ""},
        {WebRoute::ACTION, "USettings_FD", pageUSettings_FD, ""},
        {WebRoute::FORM, "USettings_General", formUSettings_General, ""},
        {WebRoute::FORM, "USettings_DateTime", formUSettings_DateTime, ""},
        {WebRoute::FORM, "USettings_Audio", formUSettings_Audio, ""},
        {WebRoute::FORM, "USettings_Regional", formUSettings_Regional, ""},
        {WebRoute::FORM, "USettings_Restart", formUSettings_Restart, ""},
        {WebRoute::FORM, "USettings_FD", formUSettings_FD, ""},
        {WebRoute::ACTION, "PSettings", pagePSettings, "PSettings"},
        {WebRoute::ACTION, "PSettings_Net", pagePSettings_Net, ""},
        {WebRoute::ACTION, "PSettings_VLAN", pagePSettings_VLAN, ""},
        {WebRoute::ACTION, "PSettings_SIP", pagePSettings_SIP, ""},
        {WebRoute::ACTION, "PSettings_Names", pagePSettings_Names, ""},
        {WebRoute::ACTION, "PSettings_Audio", pagePSettings_Audio, ""},
        {WebRoute::FORM, "PSettings_Net", formPSettings_Net, ""},
        {WebRoute::FORM, "PSettings_VLAN", formPSettings_VLAN, ""},
        {WebRoute::FORM, "PSettings_SIP", formPSettings_SIP, ""},
        {WebRoute::FORM, "PSettings_Names", formPSettings_Names, ""},
        {WebRoute::FORM, "PSettings_Audio", formPSettings_Audio, ""},
        // Maintenance.
        {WebRoute::ACTION, "PSettings_Maint", pageMaint, "PSettings_Maint"},
        {WebRoute::ACTION, "Maint_ChangePwd", pageMaint_ChangePwd, ""},
        {WebRoute::ACTION, "Maint_FWupd", pageMaint_FWupd, ""},
        {WebRoute::ACTION, "Maint_BackCfg", pageMaint_BackCfg, ""},
        {WebRoute::ACTION, "Maint_RestCfg", pageMaint_RestCfg, ""},
        {WebRoute::FORM, "Maint_ChangePwd", formMaint_Pwd, ""},
        {WebRoute::FORM, "Maint_FWupd", formMaint_FWupd, ""},
        {WebRoute::FORM, "Maint_RestCfg", formMaint_RestCfg, ""},
    };
    return table;
}

struct MenuItem {
    int level;
    int group;
    const char* action;
    const char* title;
};

const MenuItem kMenu[] = {
    {0, 0, "Root", nullptr},
    {1, 0, "MainMenu", nullptr},
    {1, 0, "Info", "Information"},
    {2, 0, "Info_Times", "Times"},
    {2, 0, "Info_Comm", "Communications"},
    {2, 0, "Info_Manuf", "Manufacture"},
    {2, 0, "Info_Logs", "Logs"},
    {3, 0, "Info_Logs_RTPcurr", "Current RTP status"},
    {3, 0, "Info_Logs_RTPhist", "RTP history"},
    {1, 0, "UserSettings", "User Settings"},
    {2, 0, "USettings_General", "General Info"},
    {2, 0, "USettings_DateTime", "Date and Time"},
    {2, 0, "USettings_Audio", "Audio"},
    {2, 0, "USettings_Regional", "Regional Settings"},
    {2, 0, "USettings_Restart", "Restart Phone"},
    {2, 0, "USettings_FD", "Factory Defaults"},
    {1, 0, "PSettings", "Protected Settings"},
    {2, 0, "PSettings_Net", "Network Setup"},
    {3, 0, "PSettings_Net0", nullptr},
    {3, 0, "PSettings_VLAN", "VLAN"},
    {2, 0, "PSettings_SIP", "SIP Communications"},
    {2, 0, "PSettings_Names", "Names and Numbers"},
    {2, 0, "PSettings_Audio", "Audio"},
    {2, 0, "PSettings_Maint", "Maintenance"},
    {3, 0, "Maint_ChangePwd", "Change Password"},
    {3, 0, "Maint_BackCfg", "Backup Configuration"},
    {3, 0, "Maint_RestCfg", "Restore Configuration"},
    {1, 0, "[%actLogout%]", "[%strLogout%]"},
};
constexpr int kMenuRows = sizeof kMenu / sizeof kMenu[0];

int menu_row(const QD::String& page) {
    for (int i = 0; i < kMenuRows; ++i)
        if (page == kMenu[i].action)
            return i;
    throw ESL_Exception("SideMenu: action '%s' not found", page.c_str());
}

int menu_parent(int row) {
    for (int i = row - 1; i >= 0; --i)
        if (kMenu[i].level < kMenu[row].level)
            return i;
    return -1;
}

void expand(int row, std::vector<bool>& expanded) {
    trace(3, "Expanding %s\n", kMenu[row].title ? kMenu[row].title : "");
    int parent = menu_parent(row);
    if (parent < 0)
        return;
    for (int j = parent + 1; j < kMenuRows && kMenu[j].level >= kMenu[row].level; ++j)
        if (kMenu[j].level == kMenu[row].level && kMenu[j].group == kMenu[row].group)
            expanded[static_cast<size_t>(j)] = true;
    expand(parent, expanded);
}

QD::LoginHold& login_hold() {
    static QD::LoginHold* hold = new QD::LoginHold(kLoginFailuresBeforeHold, kLoginHoldMs);
    return *hold;
}

QD::String cookie_of(HTTP& request) { return sessionCookie(request.cookies()); }

void answer_forbidden(HTTP& request) {
    request.write("HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n"
                  "<html><body><h2>403 Forbidden</h2></body></html>\r\n");
}

// Whether a settings change posted now would be lost: after a reset to factory
// defaults, or once a restored settings text is stored, the store saves nothing
// until the restart that follows.
bool settings_wait_for_restart() {
    QDConfigManager* store = ESL_Singleton<QDConfigManager>::instance();
    return store->IsFactoryReset() || store->MainSavesHeld();
}

void answer_restarting(HTTP& request) {
    request.write("HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n"
                  "<html>\r\n<head><title>Restarting</title><link rel=\"stylesheet\" href=\"/style.css\"></head>\r\n"
                  "<body>\r\n<div id=\"header\">Restarting</div>\r\n<div id=\"content\"><p id=\"message\">"
                  "Nothing was changed: the phone is about to restart with its factory settings or with the restored "
                  "settings file, and keeps no change made before that. Log in again once it is back and make the "
                  "change then.</p></div>\r\n</body>\r\n</html>\r\n");
}

// The message of a caught exception as the internal-error page shows it.
QD::String error_message() {
    QD::String message;
    try {
        throw;
    } catch (const NotFoundException& e) {
        message.format("NotFoundException : %s", e.message());
    } catch (const QD::RTPException& e) {
        message.format("RTPException : %s", e.message());
    } catch (const QD::UIException& e) {
        message.format("UIException : %s", e.message());
    } catch (const QD::QDException& e) {
        message.format("QDException : %s", e.message());
    } catch (const ESL_Out_Of_Memory&) {
        message = "ESL_Out_Of_Memory";
    } catch (const ESL_Exception& e) {
        message.format("ESL_Exception '%s'", e.message());
    } catch (const std::exception& e) {
        message.format("ESL_Exception '%s'", e.what());
    } catch (...) {
        message = "ESL_Exception 'unknown'";
    }
    return message;
}

} // namespace

QD::String sessionCookie(const QD::String& cookies) {
    // "a=1; qd7sid=<id>": the first cookie of that name; at most 64 are looked at.
    std::string header = cookies.c_str();
    size_t at = 0;
    for (int n = 0; n < 64 && at < header.size(); ++n) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(at, end - at);
        size_t start = pair.find_first_not_of(' ');
        if (start != std::string::npos && pair.compare(start, 7, "qd7sid=") == 0)
            return QD::String(pair.substr(start + 7).c_str());
        at = end + 1;
    }
    return QD::String("");
}

UserMode::UserMode()
    : sessionAddress(kNoAddress), rebootRequired(false), section("main"), currentCaller(kNoAddress),
      justLoggedIn(false), loggedIn_(false),
      timerId_(0) {
    sessionId_[0] = '\0';
    formToken_[0] = '\0';
}

void UserMode::restartTimer() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    QD::Timer* timer = QD::UIManager::instance()->GetTimer();
    if (timerId_ != 0 && timer)
        timer->cancel(timerId_);
    timerId_ = 0;
    if (loggedIn_ && timer) {
        auto* event = new QD::TimerEventT<UserMode>(kSessionTimeoutMs, this, &UserMode::onTimeout);
        long id = timer->add(event);
        if (id < 0)
            delete event; // the service is stopped
        else
            timerId_ = id;
    }
}

void UserMode::stopTimer() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    QD::Timer* timer = QD::UIManager::instance()->GetTimer();
    if (timerId_ != 0 && timer)
        timer->cancel(timerId_);
    timerId_ = 0;
}

void UserMode::onTimeout() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    timerId_ = 0;
    loggedIn_ = false;
    sessionId_[0] = '\0';
    formToken_[0] = '\0';
}

QD::String UserMode::beginSession() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    random_id(sessionId_);
    random_id(formToken_);
    loggedIn_ = true;
    justLoggedIn = true;
    QD::String line;
    line.format("Set-Cookie: qd7sid=%s; Path=/; HttpOnly; SameSite=Strict\r\n", sessionId_);
    return line;
}

bool UserMode::isLoggedIn() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return loggedIn_;
}

void UserMode::endSession() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    loggedIn_ = false;
    sessionId_[0] = '\0';
    formToken_[0] = '\0';
}

bool UserMode::isSessionId(const QD::String& id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return loggedIn_ && same_id(sessionId_, id);
}

bool UserMode::isFormToken(const QD::String& token) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return loggedIn_ && same_id(formToken_, token);
}

QD::String UserMode::formToken() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return QD::String(loggedIn_ ? formToken_ : "");
}

UserMode* getUserMode() {
    std::call_once(g_user_mode_once, [] { g_user_mode = new UserMode; });
    return g_user_mode;
}

std::recursive_mutex& handlerLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

void setLoggedIn(bool flag) {
    if (flag)
        getUserMode()->beginSession();
    else
        getUserMode()->endSession();
}

// The request in hand sets both under the handler lock; read from another
// thread they need it too.
QD::String currentSection() {
    std::lock_guard<std::recursive_mutex> guard(handlerLock());
    return getUserMode()->section;
}

bool isRebootRequired() {
    std::lock_guard<std::recursive_mutex> guard(handlerLock());
    return getUserMode()->rebootRequired;
}

uint32_t getCallerAddress(int socket) {
    sockaddr_in peer = {};
    socklen_t size = sizeof peer;
    if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET) {
        trace(0, "Can't getCallerIP: %s\n", std::strerror(socket < 0 ? EBADF : errno));
        return kNoAddress;
    }
    return peer.sin_addr.s_addr;
}

bool loginHeld(uint32_t address) { return login_hold().Held(address); }

long loginHeldSeconds(uint32_t address) { return login_hold().HeldSeconds(address); }

void loginResult(uint32_t address, bool right) { login_hold().Result(address, right); }

size_t loginHeldAddresses() { return login_hold().Size(); }

void AddWebRoute(const WebRoute& route) {
    std::lock_guard<std::recursive_mutex> guard(handlerLock());
    routes().push_back(route);
}

int QD7configHandler(qdweb::Request* serverRequest, const char* prefix, const char* directory, int, const char* url,
                     const char* path, const char* query) {
    ConfigHandlerHook hook = configHandlerHook();
    if (hook)
        return hook(serverRequest, prefix, directory, 0, url, path, query);
    UserMode* mode = getUserMode();
    std::lock_guard<std::recursive_mutex> guard(handlerLock());
    std::unique_ptr<WebsHTTP> request(new WebsHTTP(serverRequest));
    uint32_t caller = getCallerAddress(request->socket());
    trace(2, "QD7configHandler(%s):%s\n", address_text(caller).c_str(), query ? query : "");
    trace(4, "\nurl       = %s\nurlPrefix = %s\nwebDir    = %s\npath      = %s\n", url ? url : "", prefix ? prefix : "",
          directory ? directory : "", path ? path : "");
    QD::String action = request->getVar("action", "");
    try {
        int result = dispatchRequest(*request, caller, path ? path : "", query ? query : "");
        request->done();
        return result;
    } catch (...) {
        QD::String message = error_message();
        trace(0, "%s\n", message.c_str());
        mode->lastError = message;
        if (action == "IntError") {
            // The error page itself failed: no second redirect to it.
            request->write(QD::String("<html><body><pre>") + htmlEscape(message) + "</pre></body></html>\r\n");
        } else {
            redirectPage("IntError", *request);
        }
        request->done();
        return 1;
    }
}

int dispatchRequest(HTTP& request, uint32_t callerAddress, const QD::String& path, const QD::String&) {
    UserMode* mode = getUserMode();
    mode->currentCaller = callerAddress;
    QD::String action = request.getVar("action", "");
    QD::String form = request.getVar("form", "");
    const bool logged_in = mode->isLoggedIn();
    const bool own_address = logged_in && callerAddress == mode->sessionAddress;
    const bool inside = own_address && mode->isSessionId(cookie_of(request));
    if (logged_in && !own_address) {
        trace(2, "!Request from %s rejected\n", address_text(callerAddress).c_str());
        pageBusy(request);
        return 1;
    }
    bool ran_login = false;
    if (!inside) {
        if (form != "Login") {
            trace(2, "!Redirecting %s to login page\n", address_text(callerAddress).c_str());
            pageLogin(request);
            return 1;
        }
        mode->justLoggedIn = false;
        formLogin(request);
        ran_login = true;
    } else {
        mode->restartTimer();
        const WebRoute* chosen = nullptr;
        for (const WebRoute& route : routes()) {
            bool match = (route.kind == WebRoute::PATH && path == route.text) ||
                         (route.kind == WebRoute::ACTION && action == route.text) ||
                         (route.kind == WebRoute::FORM && form == route.text);
            if (match) {
                chosen = &route;
                break;
            }
        }
        if (!chosen) {
            if (action.length())
                trace(0, "Action not implemented: %s\n", action.c_str());
            else if (form.length())
                trace(0, "Form not implemented: %s\n", form.c_str());
            else
                trace(0, "Both action and form vars are empty\n");
            return 1;
        }
        const bool login_row = chosen->kind == WebRoute::FORM && std::strcmp(chosen->text, "Login") == 0;
        if (chosen->kind == WebRoute::FORM && !login_row && !mode->isFormToken(request.getVar("csrf", ""))) {
            trace(0, "Form %s refused: bad form token\n", chosen->text);
            answer_forbidden(request);
            return 1;
        }
        // A settings form's "Update" while a reset to factory defaults or a restore
        // waits for its restart: the change would be dropped without a word. (The
        // uploads store what they carry themselves.)
        if (chosen->kind == WebRoute::FORM && request.getVar("Save", "") == "Update" &&
            std::strncmp(path.c_str(), "/qd7upload", 10) != 0 && settings_wait_for_restart()) {
            trace(0, "Form %s refused: the phone waits for its restart after factory defaults or a restore\n",
                  chosen->text);
            answer_restarting(request);
            return 1;
        }
        QD::String section = chosen->section;
        mode->justLoggedIn = false;
        chosen->operation(request);
        ran_login = login_row;
        if (chosen->operation == pageLogout) {
            mode->stopTimer();
            trace(2, "Logged out: %s\n", address_text(mode->sessionAddress).c_str());
            mode->sessionAddress = kNoAddress;
        }
        if (section.length())
            mode->section = section;
    }
    if (ran_login && mode->justLoggedIn) {
        mode->justLoggedIn = false;
        mode->sessionAddress = callerAddress;
        trace(2, "Logged in: %s\n", address_text(callerAddress).c_str());
    }
    if (ESL_Singleton<QDConfigManager>::instance()->CheckReboot())
        mode->rebootRequired = true;
    return 1;
}

QD::String commonPageValue(const QD::String& name, const QD::String& page) {
    UserMode* mode = getUserMode();
    const char* logout_action = mode->rebootRequired ? "Reboot" : "Logout";
    const char* logout_text = mode->rebootRequired ? "Restart phone" : "Log out";
    if (name == "actLogout")
        return QD::String(logout_action);
    if (name == "strLogout")
        return QD::String(logout_text);
    if (name == "sidemenu")
        return replaceAll(replaceAll(SideMenu(page), "[%actLogout%]", logout_action), "[%strLogout%]", logout_text);
    if (name == "toppath")
        return TopPath(page);
    if (name == "phone_name")
        return htmlEscape(config_model_name());
    if (name == "csrf")
        return mode->formToken();
    return QD::String("");
}

QD::String SideMenu(const QD::String& page) {
    std::vector<bool> expanded(kMenuRows);
    for (int i = 0; i < kMenuRows; ++i)
        expanded[static_cast<size_t>(i)] = kMenu[i].level == 1;
    expand(menu_row(page), expanded);
    std::string text;
    for (int i = 0; i < kMenuRows; ++i) {
        if (!kMenu[i].title || !expanded[static_cast<size_t>(i)])
            continue;
        if (!text.empty() && kMenu[i].level == 1)
            text += "<br>";
        text += "\r\n";
        for (int l = 1; l < kMenu[i].level; ++l)
            text += "&nbsp;&nbsp;&nbsp;";
        text += std::string("<a href=\"qd7config?action=") + kMenu[i].action + "\">" + kMenu[i].title + "</a><br>";
    }
    text += "\r\n";
    return QD::String(text.c_str());
}

QD::String TopPath(const QD::String& page) {
    std::string text;
    for (int row = menu_row(page); row >= 0 && kMenu[row].level > 0; row = menu_parent(row))
        if (kMenu[row].title)
            text = std::string(" &gt;&gt; ") + kMenu[row].title + text;
    return QD::String(("<a href=\"qd7config?action=main\">Home</a>" + text).c_str());
}
