// What the SIP transport and the SIP profiles ask of the session manager.
//
// The session manager belongs to session control, a layer above the SIP layer. It
// installs this interface at its start (and removes it at its end); the profile
// manager and the SIP network manager reach its run state, its event queue and the
// phone's addresses through it. Tests install their own.
#pragma once

#include "core/qd_string.h"

#include <cstdint>

class QDEvent;
class QDProfileManager;
class QDSipNetworkManager;

class SipNetworkHost {
public:
    // True while call control runs; the SIP receive thread ends when it turns false.
    virtual bool IsActive() const = 0;
    // Hands an event over to call control's queue (which owns it from then on), at
    // the back or, with front, before every other.
    virtual void PostEvent(QDEvent* event, bool front) = 0;
    // The phone's IPv4 address as dotted text, taken at the start of call control.
    virtual QD::String GetLocalIpText() = 0;
    // Whether SIP goes through the NAT mapping that STUN found, and the address
    // text and port of the SIP socket as seen from outside (the local ones when
    // STUN is not used for SIP).
    virtual bool UseStunForSip() = 0;
    virtual QD::String GetPublicIpText() = 0;
    virtual uint16_t GetPublicSipPort() = 0;
    // The profiles and the SIP socket's owner while call control runs; null before.
    virtual QDProfileManager* GetProfileManager() = 0;
    virtual QDSipNetworkManager* GetNetworkManager() = 0;

protected:
    ~SipNetworkHost() = default;
};

// Installs the host (null removes it) and returns the one installed before. It
// must stay alive while installed. Safe from any thread.
SipNetworkHost* SetSipNetworkHost(SipNetworkHost* host);
// The installed host, or null.
SipNetworkHost* GetSipNetworkHost();
