// Steps shared by the session manager's senders of in-dialog and PBX requests:
// the route-set guard, the extra headers and the text body of a request.
#pragma once

#include "sip/sip_headers.h"
#include "sipstack/sdf_toolkit.h"

#include <list>

class QDProfileManager;

// While a request of a call whose dialog has a route set is formed, the outbound
// proxy of the call's profile is taken out so that the request follows the route
// set; it is put back by Restore or at the latest when the guard ends, on every
// path. Meanwhile the profile lock is held, so that no other thread forms a
// request on the half-changed profile. Without a route set the profile is not
// touched and no lock is taken. With dropRequestUri (an ACK) the request address
// the call keeps for requests outside the dialog is released as well.
class RouteSetProxyGuard {
public:
    RouteSetProxyGuard(QDProfileManager* profiles, SdfCallObject* call, bool dropRequestUri);
    ~RouteSetProxyGuard();
    RouteSetProxyGuard(const RouteSetProxyGuard&) = delete;
    RouteSetProxyGuard& operator=(const RouteSetProxyGuard&) = delete;

    // Puts the outbound proxy back and releases the profile lock (once).
    void Restore();
    // Whether the call has a route set (the proxy was taken out).
    bool HasRouteSet() const { return locked_; }

private:
    QDProfileManager* profiles_ = nullptr;
    bool locked_ = false;
    SdfInitData* profile_ = nullptr;
    SdfTransportInfo* saved_ = nullptr;
};

// Header codes inserted ahead of the headers of their type; every other code
// replaces the header of its type.
inline bool IsInsertedHeaderType(int32_t type) { return type == SipHdrTypeUnknown || type == SipHdrTypeBadHeader; }

// Adds the headers, in list order, to the current message of the call's client
// transaction at index 0 (inserted or replacing, see IsInsertedHeaderType) and
// records each in the call's persistent headers. On the first header that cannot
// be added, false with *failed pointing at it (headers before it stay added).
bool AddExtraHeadersToRequest(SdfCallObject* call, const std::list<SipExtraHeader>& headers,
                              const SipExtraHeader** failed);

// The text as a "text/plain" body of the request in the call's client transaction
// (the previous request's persistent body of the call is dropped first, the new
// one kept in its place). A failure is thrown as an ESL_Exception whose message is
// the log text.
void AddTextBodyToRequest(SdfCallObject* call, const char* text);
