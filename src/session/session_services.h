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
#include <sys/time.h>

class QDEvent;
class QDSession;
class number_entry;
struct SdfCallObject;
struct SipMessage;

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
    virtual void NotifyConfEncryptTrans(bool success);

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
