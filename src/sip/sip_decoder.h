// The message decoder: every datagram the SIP receive thread posts reaches
// DecodeSipMessage on call control's dispatch thread. It decodes the bytes into a
// temporary call object of the toolkit, answers what cannot be decoded, checks the
// message against the phone's profile (the receive port above all), looks the
// call up in the call-object table and hands the message to the toolkit, whose
// callbacks turn it into SIP events for call control. It also sends again an
// answer the toolkit formed, acknowledges a repeated 2xx of a call the phone no
// longer has, acknowledges and ends with a BYE the dialog of a 2xx that answers a
// call's INVITE after the 2xx the call took (a forking proxy's other branch),
// acknowledges a final failure to an INVITE of ours whose call has gone, and
// answers a BYE the toolkit rejects in the call's state.
//
// Answers go out through the session manager's senders (SipSessionOperations)
// and the toolkit; the profiles come from the network host (SipNetworkHost).
// Lock order: the profile lock first, the call-object table's lock second.
#pragma once

#include "core/qd_log.h"
#include "sipstack/sdf_toolkit.h"

#include <cstddef>
#include <cstdint>

class NetworkEvent;

class QDSipMsgDecoder : public QD::KLog {
public:
    QDSipMsgDecoder();
    ~QDSipMsgDecoder() override;

    QDSipMsgDecoder(const QDSipMsgDecoder&) = delete;
    QDSipMsgDecoder& operator=(const QDSipMsgDecoder&) = delete;

    // Handles one datagram; always 0. Never throws; every failure is logged and
    // ends the handling of that datagram. The caller keeps the event.
    virtual int DecodeSipMessage(NetworkEvent* event);

    // True when the decoded message of call may be processed. status receives the
    // SIP status to refuse it with; portMatched (true on entry) is cleared by the
    // port check alone. The caller holds the profile lock.
    bool ValidateAgainstProfile(SdfCallObject* call, SdfInitData* profile, uint16_t receivePort,
                                uint16_t& status, bool& portMatched, SipError& err);
    // False when the check cannot be made; otherwise true with the verdict in
    // portMatched: the message arrived on the port its call expects and names it.
    bool ValidateReceivePort(SdfCallObject* call, SdfInitData* profile, uint16_t receivePort,
                             bool& portMatched);

    // True when text (length bytes), after leading blanks, has at least three
    // characters and does not begin with "SIP" in any letter case.
    static bool IsRequestText(const char* text, size_t length);

    // Whether the session of a line holds no call (false when the line has no
    // session) and whether it holds one (false when there is no session).
    static bool IsLineFree(int line);
    static bool IsLineBusy(int line);

private:
    void SendBadRequest(NetworkEvent* event, SipTranspAddr* addr);
    void HandleNewMessage(SdfCallObject*& call, SdfEventContext* ctx, SipMessage* msg,
                          bool isRequest, bool hasToTag, const char* method, bool& handedOver,
                          bool& done);
    void HandleStoredCall(SdfCallObject* call, SdfCallObject* stored, SdfEventContext* ctx,
                          SipMessage* msg, bool isRequest, const char* method);
    // Acknowledges a 2xx to the INVITE of one of our calls that comes from another
    // dialog than the call's, and ends that dialog with a BYE.
    void EndOtherDialog(SdfCallObject* call, SipMessage* msg);
    // Acknowledges a 2xx to an INVITE of no call (none in the table, none that
    // ended lately) and ends the dialog it set up with a BYE.
    void EndOrphanDialog(SdfCallObject* call, SipMessage* msg);
    // The two above: the temporary call object becomes the dialog, gets its ACK,
    // is noted as ended and enters the table until its BYE is answered.
    void AckAndEndDialog(SdfCallObject* call, SipMessage* msg);
    // Whether the response's dialog is one of the ended dialogs still kept.
    static bool IsEndedDialogOf(SdfCallObject* call);
    // Counts a copy of the 2xx of such a dialog that is acknowledged again; false
    // when its copies have had their ACKs.
    static bool TakeEndedDialogCopyOf(SdfCallObject* call);
    // Whether the response's From tag is one the phone gave an INVITE of its own;
    // madeAt: when that tag was made (seconds of the phone's clock).
    static bool IsOwnInviteAnswer(SdfCallObject* call, int64_t* madeAt);
    // Whether the 2xx of another branch to one of our INVITEs (in a call of the
    // table, or of none) is acknowledged and ended; one that is not is dropped and
    // logged (once for each INVITE and reason within a while).
    bool TakeOtherBranchAnswer(SdfCallObject* call, bool inCall, int64_t madeAt);
    // Leaves a final answer (code) to an INVITE the phone did not send unanswered,
    // and logs it (once for its copies).
    void DropForeignAnswer(SdfCallObject* call, uint16_t code);
    // Acknowledges a final failure answer (code) to an INVITE of ours whose call
    // has gone: in the INVITE's transaction, which the toolkit keeps for a while
    // after the call; else, for an INVITE of ours no longer kept, with an ACK made
    // from the answer (a few for each INVITE, while answers to it are in time).
    // One to an INVITE the phone did not send is dropped.
    void AckFailureOfNoCall(SdfCallObject* call, SipMessage* msg, uint16_t code);
};

// The sender address (dotted text) and port of the datagram being decoded on this
// thread, for the callbacks the toolkit runs from the decoder; "" and 0 outside.
const char* SipDecoderCurrentSender();
uint16_t SipDecoderCurrentSenderPort();
