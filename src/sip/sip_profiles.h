// The phone's five SIP profiles: toolkit init data built from the SIP and network
// settings when call control starts, handed out by index. Every call object and
// every request the phone forms takes its defaults (From, Contact, own transport,
// outbound proxy, registrar, headers, default SDP) from one of them.
//
//   index 0  primary: calls and answers without encryption, the SIP socket
//         1  encrypted offers (one RTP/SAVP media line)
//         2  answers to received offers (an RTP/AVP and an RTP/SAVP line)
//         3  REGISTER to the primary proxy and SUBSCRIBE
//         4  REGISTER to the backup proxy
//
// Callers hold the profile lock (GetLock, with an ESL_Guard) around GetProfile and
// the toolkit calls that use the profile; the update and address operations take it
// themselves. When the call-object table's lock is needed too, the profile lock
// comes first.
#pragma once

#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_sync.h"
#include "sipstack/sdf_toolkit.h"

#include <cstdint>

class sip_cfg;

class QDProfileManager : public QD::KLog {
public:
    static constexpr int kProfileCount = 5;

    // Builds profiles 0 to 4; a toolkit failure is thrown as a new TSipError (and
    // no profile is kept). Runs before any other thread can reach the manager.
    QDProfileManager();
    // Drops the manager's references on the profiles; calls that still hold one
    // keep theirs.
    ~QDProfileManager() override;

    QDProfileManager(const QDProfileManager&) = delete;
    QDProfileManager& operator=(const QDProfileManager&) = delete;

    // The init data of profile 0 to 4, or null for any other index.
    SdfInitData* GetProfile(int index);
    ESL_Mutex& GetLock() { return lock_; }

    // Repoint the outbound proxy or the registrar of a profile. A null address
    // changes nothing and answers true; false when the toolkit refuses.
    bool UpdateOutboundProxy(int index, const char* address, uint16_t port);
    bool UpdateRegistrar(int index, const char* address, uint16_t port);
    // The host of the profile's outbound proxy or registrar; empty when it has none.
    QD::String GetOutboundProxyAddress(int index);
    QD::String GetRegistrarAddress(int index);

    // SDP media lines of the phone's offers into list (made anew; its elements are
    // SdpMedia*, released by the list): mode 1 one RTP/SAVP line (with the MIKEY
    // key-management lines when keyData is not empty), mode 2 an RTP/AVP line on
    // port and an RTP/SAVP line on the default media port, any other mode one
    // RTP/AVP line. Throws a new TSipError on failure.
    static void MakeSdpMediaList(SdfList* list, int mode, uint16_t port, const char* keyData);

private:
    // What a profile is built from, read once before any settings lock is taken.
    struct Inputs {
        QD::String local_ip;
        QD::String contact_ip;
        uint16_t contact_port = 0;
        uint16_t own_port = 0; // the SIP port the phone runs with
        QD::String serial;
        QD::String model;
        QD::String firmware;
    };

    SdfInitData* InitProfile(int index, const Inputs& in);
    SipMsgBody* MakeDefaultMsgBody(int index, const Inputs& in, const sip_cfg& sip);
    static void FillSdpMediaList(const sip_cfg& sip, SdfList* list, int mode, uint16_t port,
                                 const char* keyData);
    bool UpdateTransport(int index, const char* address, uint16_t port, bool proxy);
    QD::String ReadTransportAddress(int index, bool proxy);

    SdfInitData* profiles_[kProfileCount];
    ESL_Mutex lock_;
};
