// The request dispatcher of the site's URLs ("/qd7config", "/qd7_flash.cfg",
// "/qd7upload") and the one login session.
//
// A request is inside the session only when someone is logged in, it comes from
// the session's address and it carries the session's cookie "qd7sid". Outside:
// nobody logged in or the session's own address without the cookie gets the
// login page (the login form runs); another address gets the Busy page. Forms
// other than the login carry the session's form token "csrf"; without it they
// are refused with 403. 30 minutes without a request end the session.
#pragma once

#include "core/login_hold.h"
#include "core/qd_string.h"
#include "web/web_http.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace QD {
class Timer;
}

class UserMode {
public:
    UserMode();

    // The session's inactivity time-out on the UI manager's timer service.
    void restartTimer();
    void stopTimer();
    void onTimeout();

    // Logged in: a new session id and form token; returns the cookie line
    // ("Set-Cookie: ...\r\n") the answer must carry.
    QD::String beginSession();
    // Logged out: the id and token are forgotten.
    void endSession();
    // Under the lock: the time-out clears it on the timer's thread.
    bool isLoggedIn() const;
    // Whether the cookie text is the session's id (constant time); a text that is
    // no well-formed id never is.
    bool isSessionId(const QD::String& id);
    // Whether the form token is the session's (constant time).
    bool isFormToken(const QD::String& token);
    // The form token while logged in, else "".
    QD::String formToken();

    QD::String lastError;
    uint32_t sessionAddress; // network order; all ones: none
    bool rebootRequired;
    QD::String section;
    uint32_t currentCaller; // the address of the request in hand
    bool justLoggedIn;      // set by beginSession; the dispatcher binds the address

private:
    mutable std::recursive_mutex lock_;
    bool loggedIn_;
    long timerId_;
    char sessionId_[33];
    char formToken_[33];
};

// The session (created on first use) and the handler lock held for each request.
UserMode* getUserMode();
std::recursive_mutex& handlerLock();

void setLoggedIn(bool flag);
// The section shown last and whether a restart is due, under the handler lock.
QD::String currentSection();
bool isRebootRequired();

// The session id of a "Cookie" header (the first "qd7sid"), "" without one.
QD::String sessionCookie(const QD::String& cookies);

// The peer's IPv4 address (network order); all ones on failure.
uint32_t getCallerAddress(int socket);

int dispatchRequest(HTTP& request, uint32_t callerAddress, const QD::String& path, const QD::String& query);

// A row of the routing table: the path, an action or a form that selects it, the
// operation, and the section it makes current ("" none).
struct WebRoute {
    enum Kind { PATH, ACTION, FORM } kind;
    const char* text;
    void (*operation)(HTTP& request);
    const char* section;
};
// Appends a row (later rows of other pages); rows are tested in order.
void AddWebRoute(const WebRoute& route);

// The common page variables: "actLogout", "strLogout", "sidemenu", "toppath",
// "phone_name" and the form token "csrf"; "" for any other name.
QD::String commonPageValue(const QD::String& name, const QD::String& page);
// Side menu and path bar of a page; an unknown page throws ESL_Exception.
QD::String SideMenu(const QD::String& page);
QD::String TopPath(const QD::String& page);

// The time-out of the session in milliseconds (30 minutes).
constexpr unsigned long kSessionTimeoutMs = 1800000;
// Wrong passwords from one address before its logins are refused unchecked, and
// for how long after the last failure (the hold of core/login_hold.h; at most
// 1024 addresses are kept, the one wrong the longest time ago making room).
constexpr int kLoginFailuresBeforeHold = QD::LoginHold::kFailures;
constexpr long kLoginHoldMs = QD::LoginHold::kHoldMs;
// Whether a login from the address is held back (too many wrong passwords).
bool loginHeld(uint32_t address);
// The seconds left of the address's hold (rounded up), 0 when it is not held.
long loginHeldSeconds(uint32_t address);
// Counts a wrong (false) or right (true) password from the address.
void loginResult(uint32_t address, bool right);
// The addresses the hold keeps.
size_t loginHeldAddresses();
