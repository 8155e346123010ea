#include "core/qd_sip_event.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace {

const char* const sip_event_type_names[] = {
    "QD_Sip_Invite",
    "QD_Sip_ReInvt",
    "QD_Sip_Ringing",
    "QD_Sip_Session_Progress",
    "QD_Sip_Ok",
    "QD_Sip_ReInvt_Ok",
    "QD_Sip_Ack",
    "QD_Sip_ReInvt_Ack",
    "QD_Sip_Bye",
    "QD_Sip_Cancel",
    "QD_Sip_Cancel_Completed",
    "QD_Sip_Call_Failed",
    "QD_Sip_ReInvt_Failed",
    "QD_Sip_Refer",
    "QD_Sip_Refer_Accepted",
    "QD_Sip_Notify_On_Refer",
    "QD_Sip_Notify_On_Refer_Ok",
    "QD_Sip_Redirected",
    "QD_Sip_Timeout",
};

std::atomic<const SipCallReferenceOps*> call_reference_ops{nullptr};

const char* const media_direction_names[] = {"sendonly", "recvonly", "inactive", "sendrecv"};

// How many characters of the key-management text the media dump shows.
constexpr size_t mikey_dump_length = 12;

} // namespace

// ---- SdpMediaInfo

SdpMediaInfo::SdpMediaInfo()
    : address(), encrypted(false), payload(-1), dtmf_payload(-1), other_dynamic_maps(0), ptime(20), direction(3) {
    address.sin_family = AF_INET;
}

bool SdpMediaInfo::MapsOtherFormat(std::int32_t type) const {
    return type >= 96 && type <= 127 && (other_dynamic_maps >> (type - 96) & 1u) != 0;
}

void SdpMediaInfo::AddOtherMap(std::int32_t type) {
    if (type >= 96 && type <= 127)
        other_dynamic_maps |= 1u << (type - 96);
}

QD::String SdpMediaInfo::MediaDirectionName() const {
    if (direction < 0 || direction > 3)
        return QD::String("Unknown");
    return QD::String(media_direction_names[direction]);
}

QD::String SdpMediaInfo::dump() const {
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    QD::String key;
    if (mikey.length()) {
        key = mikey.substr(0, static_cast<int>(mikey_dump_length));
        key += "...";
    }
    QD::String text;
    text.format("%s %d encrypted=%s payload=%d mikey=%s sdp_state_attr=%s dtmf_payload=%d", dotted,
                static_cast<int>(ntohs(address.sin_port)), encrypted ? "yes" : "no",
                static_cast<int>(payload), key.c_str(), MediaDirectionName().c_str(),
                static_cast<int>(dtmf_payload));
    return text;
}

// ---- SipEvent

void SetSipCallReferenceOps(const SipCallReferenceOps* ops) { call_reference_ops.store(ops); }

SipEvent::SipEvent(int type, SipCallObject* call)
    : QDEvent(QD_Sip_Event), type_(type), call_(call), media_(nullptr), extra_(0) {
    HoldCall();
}

SipEvent::SipEvent(int type, SipCallObject* call, SdpMediaInfo* media)
    : QDEvent(QD_Sip_Event), type_(type), call_(call), media_(media), extra_(0) {
    HoldCall();
}

SipEvent::SipEvent(int type, SipCallObject* call, int extra)
    : QDEvent(QD_Sip_Event), type_(type), call_(call), media_(nullptr), extra_(extra) {
    HoldCall();
}

SipEvent::SipEvent(const SipEvent& other)
    : QDEvent(other), type_(other.type_), call_(other.call_),
      media_(other.media_ ? new SdpMediaInfo(*other.media_) : nullptr), extra_(other.extra_) {
    HoldCall();
}

SipEvent::~SipEvent() {
    delete media_;
    if (held_)
        held_->give_back(call_);
}

void SipEvent::HoldCall() {
    const SipCallReferenceOps* ops = call_reference_ops.load();
    if (!call_ || !ops)
        return;
    ops->hold(call_);
    held_ = ops;
}

QD::String SipEvent::SipEventTypeName() const {
    if (type_ < 0 || type_ >= static_cast<int>(sizeof sip_event_type_names / sizeof sip_event_type_names[0]))
        return QD::String("Unknown");
    return QD::String(sip_event_type_names[type_]);
}

QD::String SipEvent::dump() const {
    QD::String text = EventCategoryName();
    text += "(";
    text += SipEventTypeName();
    text += ")";
    return text;
}

int sip_status_to_failure_code(unsigned short status) {
    switch (status) {
    case 410:
    case 480:
    case 486:
    case 487:
    case 600:
        return 1;
    case 415:
    case 606:
        return 3;
    case 603:
        return 8;
    case 481:
        return 13;
    default:
        return 2;
    }
}
