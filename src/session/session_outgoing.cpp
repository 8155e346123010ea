// Outgoing calls of a line session: the INVITE, far-end ringing, early media, answer, failure and redirection.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"

#include <string>

void QDSession::MakeCall(const char*, std::vector<SipExtraHeader*>*, const char*) { NotBuilt("MakeCall"); }

SdfCallObject* QDSession::CreateNewCall(const char*) {
    NotBuilt("CreateNewCall");
    return nullptr;
}

void QDSession::NotifyCallRinging(SdfCallObject*) { NotBuilt("NotifyCallRinging"); }

void QDSession::NotifyEarlyMedia(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyEarlyMedia"); }

void QDSession::NotifyCallAccepted(SdfCallObject*, SdpMediaInfo*) { NotBuilt("NotifyCallAccepted"); }

void QDSession::NotifyCallFailed(int, SdfCallObject*) { NotBuilt("NotifyCallFailed"); }

void QDSession::NotifyCallRedirected(SdfCallObject*) { NotBuilt("NotifyCallRedirected"); }

QD::String BuildSipUrlFromDestination(const char* destination) {
    const std::string dest = destination ? destination : "";
    std::string host;
    uint16_t port = 0;
    SipNetworkHost* network = GetSipNetworkHost();
    QDProfileManager* profiles = network ? network->GetProfileManager() : nullptr;
    if (profiles) {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        SdfInitData* profile = profiles->GetProfile(0);
        if (profile && profile->outboundProxy && profile->outboundProxy->address &&
            *profile->outboundProxy->address) {
            host = profile->outboundProxy->address;
            port = profile->outboundProxy->port;
        }
    }
    const bool addPort = !host.empty() && port != 5060 && port > 1024;
    const bool digits = !dest.empty() && IsAllDigits(dest.c_str());
    std::string url;
    if (digits) {
        url = "sip:" + dest;
    } else {
        url = dest.find("sip:") == std::string::npos ? "sip:" + dest : dest;
        if (dest.find('@') != std::string::npos)
            return QD::String(url.c_str());
    }
    if (!host.empty()) {
        url += "@" + host;
        if (addPort)
            url += ":" + std::to_string(port);
    }
    return QD::String(url.c_str());
}
