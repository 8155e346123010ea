#include "control/pbx_event_package.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "esl/esl_ini.h"
#include "esl/esl_string_list.h"
#include "sip/sip_log.h"

#include <cstring>

namespace {

// ------------------------------------------------------------------ writing

// Appends "[section]\n".
void add_section(QD::String& body, const char* section) {
    body += "[";
    body += section;
    body += "]\n";
}

// Appends "key=value\n" with the value made safe for a body.
void add_entry(QD::String& body, const char* key, const char* value) {
    body += key;
    body += "=";
    body += PbxBodyValue(value);
    body += "\n";
}

// "[event]\nname=<event>\n", the start of every body.
QD::String event_head(const char* eventName) {
    QD::String body;
    add_section(body, kPbxSectionEvent);
    add_entry(body, kPbxKeyName, eventName);
    return body;
}

const char* on_off(bool on) { return on ? kPbxOn : kPbxOff; }

// Name of the presence state that is never reported.
constexpr const char* kPresenceNotApplicable = "Not applicable";

// The capabilities the phone announces, in this order.
constexpr const char* kCapabilities[] = {"hold",       "dnd",
                                         "mute",       "encryption",
                                         "auto_answer_incoming", "auto_answer_third_party",
                                         "auto_disconnect",      "button_emulation"};

// ------------------------------------------------------------------ reading

// Owns the strings of a string list.
struct StringList {
    ESL_Pointer_Vector<ESL_String> list;
    StringList() = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { esl_clear_strings(list); }
};

// The section's packed entries read into `size` bytes, as single strings.
void read_packed(const char* begin, const char* end, const char* section, char* buffer, size_t size,
                 StringList& out) {
    size_t used = ini_get_section(begin, end, section, buffer, size);
    esl_split_multi_string(out.list, buffer, used);
}

} // namespace

// ---------------------------------------------------------------------------
// Answer codes

PbxError PbxErrorFor(PbxErrorKind kind, const char* callId) {
    PbxError error;
    switch (kind) {
    case PBX_ERR_BUTTON_NOT_IMPLEMENTED:
        error.code = "501";
        error.text = "Button not implemented in hardware";
        break;
    case PBX_ERR_LINE_NOT_AVAILABLE:
        error.code = "503";
        error.text = "Line not available";
        break;
    case PBX_ERR_NO_SESSION:
        error.code = "515";
        error.text = "No session with kvCallID=";
        error.text += callId ? callId : "";
        break;
    case PBX_ERR_LINE_ON_HOLD:
        error.code = "514";
        error.text = "Line on hold";
        break;
    case PBX_ERR_UNDEFINED:
    default:
        error.code = "606";
        error.text = "Undefined error";
        break;
    }
    return error;
}

QD::String PbxErrorBody(const char* eventName, const char* code, const char* text) {
    QD::String body = event_head(eventName && *eventName ? eventName : kPbxUnknownEvent);
    add_entry(body, kPbxKeyErrorCode, code);
    add_entry(body, kPbxKeyErrorString, text);
    return body;
}

QD::String PbxErrorBody(const char* eventName, const PbxError& error) {
    return PbxErrorBody(eventName, error.code.c_str(), error.text.c_str());
}

// ---------------------------------------------------------------------------
// Writers

QD::String PbxBodyValue(const char* value) {
    QD::String out;
    if (!value)
        return out;
    const char* run = value;
    for (const char* p = value;; ++p) {
        if (*p == '\r' || *p == '\n' || *p == '\0') {
            if (p > run)
                out.append(run, size_t(p - run));
            if (*p == '\0')
                break;
            run = p + 1;
        }
    }
    return out;
}

QD::String PbxEventHeader() {
    QD::String header("Event: ");
    header += kPbxEventPackage;
    return header;
}

QD::String PbxExpiresHeader(int32_t seconds) {
    QD::String header;
    header.format("Expires: %d", static_cast<int>(seconds));
    return header;
}

QD::String PbxSubscribeBody(bool newSubscription) {
    QD::String body = event_head(kPbxEventAll);
    // The one entry of the package written with blanks around "=".
    body += kPbxKeyUpdateStatus;
    body += " = ";
    body += newSubscription ? kPbxYes : kPbxNo;
    body += "\n";
    return body;
}

PbxSubscribeRequest PbxSubscribe(int32_t expires, bool newSubscription) {
    PbxSubscribeRequest request;
    request.eventHeader = PbxEventHeader();
    request.expiresHeader = PbxExpiresHeader(expires);
    request.body = PbxSubscribeBody(newSubscription);
    return request;
}

PbxSubscribeRequest PbxUnsubscribe() { return PbxSubscribe(0, false); }

QD::String PbxStatusReportBody(const PbxPhoneStatus& status) {
    QD::String body = event_head(kPbxEventPhoneStatus);
    QD::String location = PbxBodyValue(status.location.c_str());
    if (!location.empty()) {
        add_section(body, kPbxSectionLocation);
        add_entry(body, kPbxKeyName, location.c_str());
    }
    add_section(body, kPbxSectionInstantMessaging);
    add_entry(body, kPbxKeyIncoming, kPbxIncomingDisabled);
    add_section(body, kPbxSectionDnd);
    add_entry(body, kPbxKeyDnd, on_off(status.dnd));
    add_section(body, kPbxSectionMute);
    add_entry(body, kPbxKeyMute, on_off(status.mute));
    if (status.presenceValid && status.presence != kPresenceNotApplicable) {
        add_section(body, kPbxSectionPresence);
        add_entry(body, kPbxKeyPresence, status.presence.c_str());
    }
    if (status.conference.count >= 2) {
        add_section(body, kPbxSectionConference);
        add_entry(body, kPbxKeyCallId, status.conference.callIds.c_str());
        add_entry(body, kPbxKeyHold, on_off(status.conference.onHold));
    }
    return body;
}

bool PbxConferenceUpdateBody(const PbxConference& conference, bool withHold, QD::String& body) {
    // A conference of one line is not reported; one whose ids are incomplete
    // neither.
    if (conference.count < 0 || conference.count == 1)
        return false;
    body = event_head(kPbxEventPhoneStatus);
    add_section(body, kPbxSectionConference);
    add_entry(body, kPbxKeyCallId, conference.count == 0 ? "" : conference.callIds.c_str());
    if (withHold)
        add_entry(body, kPbxKeyHold, on_off(conference.onHold));
    return true;
}

QD::String PbxEncryptionKeyText(const char* saltHex) {
    QD::String salt = PbxBodyValue(saltHex);
    if (salt.length() <= 6)
        return salt;
    return salt.substr(0, 6);
}

QD::String PbxEncryptionReportBody(bool encrypted, const char* callId, const char* saltHex) {
    QD::String body = event_head(kPbxEventPhoneAction);
    add_section(body, kPbxSectionAction);
    add_entry(body, kPbxKeyEncryption, on_off(encrypted));
    add_entry(body, kPbxKeyCallId, callId);
    QD::String key;
    if (encrypted)
        key = PbxEncryptionKeyText(saltHex);
    add_entry(body, kPbxKeyEncryptionKey, key.c_str());
    return body;
}

QD::String PbxPagingGroupsRequestBody() { return event_head(kPbxEventPagingGroups); }

QD::String PbxCapabilityList() {
    QD::String body = event_head(kPbxEventPhoneStatus);
    add_section(body, kPbxSectionCapabilities);
    body += kPbxKeyCapabilities;
    body += "=";
    for (const char* capability : kCapabilities) {
        body += capability;
        body += ";";
    }
    return body;
}

// ---------------------------------------------------------------------------
// Values from the phone

PbxConference PbxCollectConference(const PbxPhoneQuery& phone) {
    PbxConference conference;
    for (uint8_t line = 1; line <= 2; ++line) {
        if (!phone.IsLineInConference(line))
            continue;
        if (phone.IsLineOnHold(line))
            conference.onHold = true;
        QD::String callId;
        if (!phone.GetLineCallId(line, callId))
            continue;
        if (callId.empty()) {
            // Without every id the PBX could not tell the conference's calls.
            conference.count = -1;
            conference.callIds.reset();
            return conference;
        }
        if (conference.count > 0)
            conference.callIds += ", ";
        conference.callIds += callId;
        ++conference.count;
    }
    return conference;
}

PbxPhoneStatus PbxGatherPhoneStatus(const PbxPhoneQuery& phone) {
    PbxPhoneStatus status;
    {
        general_info_RA general;
        status.location = general->sel_location;
    }
    {
        sip_config_RA sip;
        status.mute = sip->mute_status;
    }
    status.dnd = (phone.GetFeatureBits() & 1u) != 0;
    status.conference = PbxCollectConference(phone);
    return status;
}

PbxSubscribeRequest PbxSubscribeFromSettings(bool newSubscription) {
    return PbxSubscribe(int32_t(UsableSubscriptionExpires()), newSubscription);
}

// ---------------------------------------------------------------------------
// Reader

QD::String PbxSection::First(const char* key) const {
    for (const PbxEntry& entry : entries_)
        if (entry.key == key)
            return entry.value;
    return QD::String();
}

QD::String PbxSection::Last(const char* key) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->key == key)
            return it->value;
    return QD::String();
}

std::vector<QD::String> PbxSection::All(const char* key) const {
    std::vector<QD::String> values;
    for (const PbxEntry& entry : entries_)
        if (entry.key == key)
            values.push_back(entry.value);
    return values;
}

bool PbxSection::Has(const char* key) const {
    for (const PbxEntry& entry : entries_)
        if (entry.key == key)
            return true;
    return false;
}

PbxSection PbxReadSection(const char* body, size_t length, const char* section) {
    if (!body || !section || length == 0)
        return PbxSection();
    const char* begin = body;
    const void* nul = std::memchr(body, 0, length);
    const char* end = nul ? static_cast<const char*>(nul) : body + length;
    if (nul) {
        // A body may end with its terminating NUL; text after one is not read.
        for (const char* p = end; p < body + length; ++p) {
            if (*p != 0) {
                SipLog().warning("PBX body: NUL byte at offset %u of %u, the rest is not read",
                                 static_cast<unsigned>(end - body), static_cast<unsigned>(length));
                break;
            }
        }
    }
    const size_t textLength = size_t(end - begin);

    char buffer[kPbxSectionBufferSize];
    StringList kept;
    read_packed(begin, end, section, buffer, sizeof buffer, kept);

    // The section reader drops an entry that does not fit and still tries the
    // shorter ones after it. Here the first entry that does not fit ends the
    // section: read it whole once more and keep what both readings agree on.
    if (textLength + 2 > sizeof buffer) {
        std::vector<char> whole(textLength + 2);
        StringList all;
        read_packed(begin, end, section, whole.data(), whole.size(), all);
        ESL_UINT32 same = 0;
        while (same < kept.list.size() && same < all.list.size() && kept.list[same] == all.list[same])
            ++same;
        if (same < all.list.size()) {
            SipLog().warning("PBX body: section [%s] holds more than %u bytes, %u of its %u entries dropped",
                             section, static_cast<unsigned>(sizeof buffer - 1),
                             static_cast<unsigned>(all.list.size() - same), static_cast<unsigned>(all.list.size()));
            while (kept.list.size() > same)
                esl_remove_string_at(kept.list, kept.list.size() - 1);
        }
    }

    std::vector<PbxEntry> entries;
    entries.reserve(kept.list.size());
    for (ESL_UINT32 i = 0; i < kept.list.size(); ++i)
        entries.push_back(PbxEntry{esl_string_key_at(kept.list, i), esl_string_value_at(kept.list, i)});
    return PbxSection(std::move(entries));
}

QD::String PbxGetIniValue(const char* body, size_t length, const char* section, const char* key) {
    return PbxReadSection(body, length, section).First(key);
}

std::vector<QD::String> PbxEventNames(const char* body, size_t length) {
    return PbxReadSection(body, length, kPbxSectionEvent).All(kPbxKeyName);
}

std::vector<PbxPagingGroup> PbxReadPagingGroups(const char* body, size_t length) {
    PbxSection section = PbxReadSection(body, length, kPbxSectionPagingGroups);
    std::vector<PbxPagingGroup> groups;
    groups.reserve(section.size());
    for (const PbxEntry& entry : section.entries())
        groups.push_back(PbxPagingGroup{entry.key, entry.value});
    return groups;
}
