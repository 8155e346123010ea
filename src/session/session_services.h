// What a call session asks of call control above it: the line and hook
// controller (conference state, line reset), the session manager (talk time,
// call end, call-status report to the PBX) and the session controller.
//
// Call sessions sit below session control in the link order. Session control
// installs its implementation when it starts; tests install their own. Every
// operation has a neutral default (no conference, nothing done), which is what a
// session sees while nothing is installed. New operations get a default body too,
// so implementations keep building whoever adds them first.
#pragma once

#include "core/qd_string.h"

#include <cstdint>
#include <list>
#include <sys/time.h>

class HookEvent;
class QDEvent;
class QDSession;
class number_entry;
class SipDelayedReq;
struct SdfCallObject;
struct SipMessage;
namespace QD {
class TimerEvent;
}
struct SipExtraHeader;

// Requests inside the dialog of a call (QDSessionServices::SendRequest).
enum SipRequestKind : int32_t {
    SIP_REQ_BYE = 0,
    SIP_REQ_CANCEL = 1,
    SIP_REQ_HOLD = 2,              // re-INVITE putting the call on hold
    SIP_REQ_REINVITE = 3,          // re-INVITE with the default SDP and the current media
    SIP_REQ_REINVITE_ENCRYPT = 4,  // re-INVITE offering encrypted media with MIKEY
    SIP_REQ_REINVITE_CLEAR = 5,    // re-INVITE offering unencrypted media
    SIP_REQ_NOTIFY = 6,            // NOTIFY inside the dialog
    SIP_REQ_REINVITE_SESSION = 7,  // re-INVITE offering the session's current encryption
};

class QDSessionServices {
public:
    // Line and hook controller.
    // True when the line is a member of the local conference.
    virtual bool IsLineInConference(int line);
    // True when the local conference's first connected line is encrypted.
    virtual bool IsConferenceEncrypted();
    // Ends the line's use in the line table after its call is over.
    virtual void CompleteLineReset(int line);

    // Session manager.
    // Starts and stops the count of the phone's talk time (one per talking line).
    virtual void StartTalkTime();
    virtual void StopTalkTime();
    // A call ended: its call-log kind, the time of its call-log entry and its
    // connect time.
    virtual void RecordCallEnd(int32_t kind, const timeval& logTime, const timeval& connectTime);
    // Reports the conference's call status to the PBX, with or without the hold
    // state.
    virtual void UpdateCallStatus(bool hold);

    // ---- Media, re-INVITE and release of a session (session_media.cpp,
    // session_reinvite.cpp)
    // Session manager: requests and responses on the call (true when handed to the
    // toolkit; the neutral services send nothing and give false).
    virtual bool SendAck(SdfCallObject* call);
    virtual bool SendBye(SdfCallObject* call);
    // 200 to the INVITE of the server transaction with its SDP; hold writes the
    // connection address 0.0.0.0.
    virtual bool Send200ToInvite(SdfCallObject* call, bool hold);
    virtual bool SendResponse(SdfCallObject* call, const char* method, uint16_t status);
    // Removes the call from the call-object table.
    virtual bool DeleteCallFromHash(SdfCallObject* call);
    // Hands an event to call control's queue, which owns it from then on (the
    // neutral services give it to the SIP layer's network host, or release it).
    virtual void PostEvent(QDEvent* event, bool front);
    // Call log and address book.
    virtual void LogReceivedCall(number_entry& entry, timeval* timeOut);
    virtual bool FindAddressBookName(number_entry& entry);
    // Body of the first extension header of that name (letter case ignored); false
    // when absent.
    virtual bool GetUnknownHeaderBody(SipMessage* message, const char* name, QD::String* body);
    // Whether RTP goes through the NAT mapping that STUN found.
    virtual bool UseStunForRtp();
    // Line and hook controller: transfer roles (0 none), held lines, the first
    // active line (0 none), the number of conference lines, the session of a line.
    virtual int GetTransferredLine();
    virtual int GetConsultLine();
    virtual bool IsLineOnHold(int line);
    virtual void ToggleLineHold(int line);
    virtual void CancelConsultCall();
    virtual int GetActiveLine();
    virtual int GetInConfLinesCount();
    virtual QDSession* GetSessionForLine(int line);
    // Session controller: the session with a linked (peer) session, back to idle,
    // and one line's step of a conference encryption change.
    virtual QDSession* FindLinkedSession();
    virtual void SetControllerIdle();
    virtual void NotifyConfEncryptTrans(int line, bool success);

    // ---- Transfer and park (session_transfer.cpp)
    // True when the line's call is being parked.
    virtual bool IsLineParked(int line);
    // Takes the line out of the hold list once its transferred call ended.
    virtual void ReleaseHeldLine(int line);
    // Applies a key or hook event the session built to the line table (the line
    // and hook controller's key processing); the caller keeps the event.
    virtual void UpdateLineController(HookEvent* event);
    // Records a parked call in the call log (kind "parked", stamped now).
    virtual void LogTransferredCall(number_entry& entry);

    // ---- Encryption (session_encryption.cpp)
    // Sends a request of that kind (the session manager's SipRequestKind) inside
    // the call's dialog for the session; true when it went to the toolkit.
    virtual bool SendDialogRequest(SdfCallObject* call, int kind, QDSession* session);
    // Queues a NOTIFY of the PBX event package with one extra header line and the
    // body, of that pending-notify kind; true when it was queued or sent.
    virtual bool SendPbxNotify(const char* header, const char* body, int kind);

    // ---- Incoming calls and session timers (session_incoming.cpp, session_timers.cpp)
    // Line and hook controller: the number of ACTIVE lines, a RINGING line back to
    // IDLE, the call key of a line (BN_CALL1 for line 1 ..., BN_NONE for others).
    virtual int GetActiveLinesCount();
    virtual void ClearRingingLine(int line);
    virtual int GetLineButton(int line);
    // Session manager: its due-time timer, run on "SIP_dispatch" (takes the event
    // and returns its id; the neutral services delete it and give -1); its
    // delayed-request processor (takes the request; the neutral services destroy
    // it); message waiting; the call log of a missed call and of a call rejected
    // while ringing; a response also reported to the unit-test link; CANCEL.
    virtual long AddDueTimer(QD::TimerEvent* event);
    virtual void AddDelayedRequest(SipDelayedReq* request);
    virtual bool IsMessageWaiting();
    virtual void LogMissedCall(const number_entry& entry);
    virtual void LogRejectedCall(SdfCallObject* call);
    virtual bool SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status);
    virtual bool SendCancel(SdfCallObject* call);
    // ---- Outgoing calls, hook and keys (session_outgoing.cpp, session_hook.cpp)
    // Line and hook controller.
    // Marks the line's call as being parked.
    virtual void ParkLine(int line);
    // Session manager.
    // Forms and sends the INVITE of a new call with the SDP offer (mediaAddress
    // null: the profile's address; mikey empty or null: no key management; headers
    // may be null). True: sent, the call table holds its own reference on the call
    // and the caller gives back its own. False: nothing was sent and the sender has
    // released the new call object.
    virtual bool MakeCall(SdfCallObject* call, uint16_t mediaPort, const char* mediaAddress,
                          const char* mediaProtocol, const char* mikey, std::list<SipExtraHeader>* headers);
    // A request inside the dialog of the call (session, headers and body may be null).
    virtual bool SendRequest(SdfCallObject* call, SipRequestKind kind, QDSession* session,
                             std::list<SipExtraHeader>* headers, const char* body);
    // Records a dialled call in the call log and stamps the entry (and timeOut, when
    // given) with the call-log time.
    virtual void LogDialedCall(number_entry& entry, timeval* timeOut);
    // The extension of the PBX paging group of that name; empty when unknown.
    virtual QD::String FindPagingGroupExtension(const char* name);
    // 0 the phone's own PBX, 1 a third-party proxy, 2 not yet known: of the proxy
    // calls use, and of the primary proxy.
    virtual int32_t IsThirdPartyProxy();
    virtual int32_t IsPrimaryThirdPartyProxy();

    // The installed services, or the neutral ones when none are installed; never null.
    static QDSessionServices* get();
    // Installs services (null goes back to the neutral ones) and returns those
    // installed before (null for the neutral ones). They must stay alive while
    // installed. Safe from any thread.
    static QDSessionServices* install(QDSessionServices* services);

protected:
    QDSessionServices() = default;
    virtual ~QDSessionServices() = default;
};
