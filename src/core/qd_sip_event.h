// What the SIP stack's callbacks learned about a call, on its way to call control:
// the SIP event, the media description of a message's SDP, and the mapping from a
// SIP final status to the call-failure code.
#pragma once

#include "core/qd_event.h"
#include "core/qd_string.h"

#include <netinet/in.h>

#include <cstdint>

// The SIP stack's call object and the target of a received REFER; both are
// defined by the SIP layers above (the call object by the toolkit,
// platform/sipstack/sdf_call.h).
struct SdfCallObject;
typedef SdfCallObject SipCallObject;
class ReferToTarget;

enum SipEventType : std::int32_t {
    QD_Sip_Invite = 0,
    QD_Sip_ReInvt,
    QD_Sip_Ringing,
    QD_Sip_Session_Progress,
    QD_Sip_Ok,
    QD_Sip_ReInvt_Ok, // 5
    QD_Sip_Ack,
    QD_Sip_ReInvt_Ack,
    QD_Sip_Bye,
    QD_Sip_Cancel,
    QD_Sip_Cancel_Completed, // 10
    QD_Sip_Call_Failed,
    QD_Sip_ReInvt_Failed,
    QD_Sip_Refer,
    QD_Sip_Refer_Accepted,
    QD_Sip_Notify_On_Refer, // 15
    QD_Sip_Notify_On_Refer_Ok,
    QD_Sip_Redirected,
    QD_Sip_Timeout,
};

// The media description of one SDP media line. The SIP layer fills the fields.
struct SdpMediaInfo {
    // Zero address, not encrypted, payloads -1 (none), no texts, packet time 20,
    // direction 3 (sendrecv).
    SdpMediaInfo();

    sockaddr_in address;       // remote media address and port (network order)
    bool encrypted;            // the media line uses "RTP/SAVP"
    QD::String mikey;          // key-management data, empty when none
    std::int32_t payload;      // RTP payload type for voice, -1 none
    std::int32_t dtmf_payload; // RTP payload type of telephone events, -1 none
    // Bit n: an rtpmap of the media line gives the dynamic payload type 96 + n a
    // format other than telephone-event/8000 (a codec, another event clock).
    std::uint32_t other_dynamic_maps;
    QD::String origin;         // the SDP origin line, to tell a changed description
    std::int32_t ptime;        // packet time in milliseconds
    std::int32_t direction;    // 0 sendonly, 1 recvonly, 2 inactive, 3 sendrecv

    // "sendonly", "recvonly", "inactive", "sendrecv"; "Unknown" otherwise.
    QD::String MediaDirectionName() const;
    // Whether the media line gives the payload type a meaning other than
    // telephone-event/8000 (only dynamic types, 96 to 127, are recorded).
    bool MapsOtherFormat(std::int32_t type) const;
    // Records that an rtpmap gives the type such a meaning; other than 96 to 127: nothing.
    void AddOtherMap(std::int32_t type);

    // "<address> <port> encrypted=yes payload=0 mikey=<first 12 chars>...
    //  sdp_state_attr=sendrecv dtmf_payload=101"; mikey= is followed by nothing
    // when there is no key-management text.
    QD::String dump() const;
};

// How a SIP event keeps its call object alive. The SIP toolkit, which owns call
// objects, installs the two operations when it makes its first call object; an
// event made while none are installed holds a plain pointer.
struct SipCallReferenceOps {
    void (*hold)(SipCallObject* call);      // adds one reference
    void (*give_back)(SipCallObject* call); // drops it again (may free the call)
};
// Installs ops (null: events hold plain pointers from now on).
void SetSipCallReferenceOps(const SipCallReferenceOps* ops);

// An occurrence on a SIP call (category 5). The event owns its media description
// and one reference on its call object for its whole life, given back once when it
// is destroyed, so a call removed on another thread is never freed under the
// event's handler. The REFER target belongs to others (the handler of a
// QD_Sip_Refer event takes the target over).
class SipEvent : public QDEvent {
public:
    SipEvent(int type, SipCallObject* call);
    // Takes ownership of media (may be null).
    SipEvent(int type, SipCallObject* call, SdpMediaInfo* media);
    SipEvent(int type, SipCallObject* call, int extra);
    // Copies type, call and extra and the media description; the copy holds its own
    // reference, is not invalidated and carries no REFER target (that has one owner).
    SipEvent(const SipEvent& other);
    SipEvent& operator=(const SipEvent&) = delete;
    ~SipEvent() override;

    int GetType() const { return type_; }
    SipCallObject* GetCallObject() const { return call_; }
    SdpMediaInfo* GetMediaInfo() const { return media_; }
    // For QD_Sip_Call_Failed the call-failure code; for QD_Sip_Refer_Accepted 0
    // when the REFER was accepted, else the failure code of the final response.
    int extra() const { return extra_; }

    // The target of a received REFER (QD_Sip_Refer only), not owned; set by the
    // SIP layer right after construction.
    ReferToTarget* GetReferTarget() const { return refer_; }
    void SetReferTarget(ReferToTarget* target) { refer_ = target; }

    // The session manager marks an event whose call was removed while it waited.
    bool IsInvalidated() const { return invalidated_ != 0; }
    void Invalidate() { invalidated_ = 1; }

    // "QD_Sip_Invite" .. "QD_Sip_Timeout"; "Unknown" outside the table.
    QD::String SipEventTypeName() const;

    // "QD_Sip_Event(QD_Sip_Invite)"
    QD::String dump() const override;

private:
    void HoldCall();

    std::int32_t type_;
    SipCallObject* call_;
    const SipCallReferenceOps* held_ = nullptr; // the ops that took the reference
    SdpMediaInfo* media_;
    std::int32_t extra_;
    ReferToTarget* refer_ = nullptr;
    std::uint8_t invalidated_ = 0;
};

// The call-failure code of a SIP final status: 410, 480, 486, 487, 600 give 1;
// 415, 606 give 3; 603 gives 8; 481 gives 13; every other status gives 2.
int sip_status_to_failure_code(unsigned short status);
