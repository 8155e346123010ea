// The PBX's own SIP event package "korvan.event": its event names, section names,
// keys and answer codes, the bodies the phone writes, and the reader of the bodies
// the PBX sends.
//
// Body syntax (both directions): lines end with "\n"; a line "[name]" opens a
// section; the lines after it, up to the next line starting with "[", are entries
// "key=value". Every body the phone writes starts with the "[event]" section whose
// "name" entry names the event. Only the SUBSCRIBE body has blanks around its "=".
//
// Writers are plain functions of their values, so each text can be checked without
// the SIP stack; PbxGatherPhoneStatus is the one adapter that takes the values of a
// status report from the settings and from call control (through PbxPhoneQuery).
// Every value is written without "\r", "\n" and NUL: a text typed elsewhere (the
// location name on the web site, a call id from the PBX) cannot open a line or a
// section of its own in a body.
//
// The reader takes text from the network with its length and never reads past it
// nor past a NUL byte inside it.
#pragma once

#include "core/qd_string.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// ------------------------------------------------------------------ names

// Value of the Event header of every request of the package.
constexpr const char* kPbxEventPackage = "korvan.event";

// Event names (the "name" entry of the "event" section).
constexpr const char* kPbxEventAll = "korvan.event.*"; // the phone's SUBSCRIBE: every event
constexpr const char* kPbxEventUserLogin = "korvan.event.user.login";
constexpr const char* kPbxEventUserLogout = "korvan.event.user.logout";
constexpr const char* kPbxEventAcdLogin = "korvan.event.acd.login";
constexpr const char* kPbxEventAcdLogout = "korvan.event.acd.logout";
constexpr const char* kPbxEventPagingGroups = "korvan.event.paging.groups";
constexpr const char* kPbxEventSilentMonitor = "korvan.event.call.silent_mon";
constexpr const char* kPbxEventBargeIn = "korvan.event.call.barge_in";
constexpr const char* kPbxEventPhoneStatus = "korvan.event.phone.status";
constexpr const char* kPbxEventPhoneAction = "korvan.event.phone.action";
constexpr const char* kPbxEventStatusInvalidate = "korvan.event.phone.status.invalidate";
constexpr const char* kPbxEventStatusUpdate = "korvan.event.phone.status.update";
constexpr const char* kPbxEventPhoneDebug = "korvan.event.phone.debug";

// Event name of an answer when the body names none.
constexpr const char* kPbxUnknownEvent = "Unknown";

// Sections.
constexpr const char* kPbxSectionEvent = "event";
constexpr const char* kPbxSectionPagingGroups = "paging_groups";
constexpr const char* kPbxSectionCapabilities = "capabilities";
constexpr const char* kPbxSectionDnd = "dnd";
constexpr const char* kPbxSectionMute = "mute";
constexpr const char* kPbxSectionPresence = "user_presence";
constexpr const char* kPbxSectionLocation = "location";
constexpr const char* kPbxSectionAction = "action";
constexpr const char* kPbxSectionConference = "conference";
constexpr const char* kPbxSectionInstantMessaging = "instant_messaging";

// Keys (compared exactly, letter case included).
constexpr const char* kPbxKeyName = "name";                 // event, location
constexpr const char* kPbxKeyUpdateStatus = "update_status"; // SUBSCRIBE body
constexpr const char* kPbxKeySupervisorUri = "supervisor_uri";
constexpr const char* kPbxKeyCallId = "kv_call_id";
constexpr const char* kPbxKeyCapabilities = "capabilities";
constexpr const char* kPbxKeyDnd = "dnd";
constexpr const char* kPbxKeyMute = "mute";
constexpr const char* kPbxKeyPresence = "user_presence";
constexpr const char* kPbxKeyPresenceFunc = "user_presence_func";
constexpr const char* kPbxKeyTimezone = "timezone";
constexpr const char* kPbxKeyButton = "button";
constexpr const char* kPbxKeyEncryption = "encryption";
constexpr const char* kPbxKeyDisconnectCall = "disconnect_call";
constexpr const char* kPbxKeyHold = "hold";
constexpr const char* kPbxKeyAnswerCall = "answer_call";
constexpr const char* kPbxKeyAccess = "access";
constexpr const char* kPbxKeySaveConfig = "save_config";
constexpr const char* kPbxKeyIncoming = "incoming";
constexpr const char* kPbxKeyEncryptionKey = "encryption_key";
constexpr const char* kPbxKeyErrorCode = "error_code";
constexpr const char* kPbxKeyErrorString = "error_string";

// Values (compared exactly).
constexpr const char* kPbxOn = "on";
constexpr const char* kPbxOff = "off";
constexpr const char* kPbxYes = "yes";
constexpr const char* kPbxNo = "no";
constexpr const char* kPbxCapabilitiesList = "list";
constexpr const char* kPbxDisconnectSingle = "single";
constexpr const char* kPbxDisconnectConference = "conference";
constexpr const char* kPbxAnswerDefault = "default";
constexpr const char* kPbxAnswerHeadset = "headset";
constexpr const char* kPbxAnswerSpeaker = "speaker";
constexpr const char* kPbxAccessOpen = "open";
constexpr const char* kPbxIncomingDisabled = "disabled";

// ------------------------------------------------------------------ answer codes

// Outcome of a PBX NOTIFY that could be read but not carried out.
enum PbxErrorKind : int32_t {
    PBX_ERR_UNDEFINED = 0,             // "606" "Undefined error"
    PBX_ERR_BUTTON_NOT_IMPLEMENTED = 1, // "501" "Button not implemented in hardware"
    PBX_ERR_LINE_NOT_AVAILABLE = 2,     // "503" "Line not available"
    PBX_ERR_NO_SESSION = 3,             // "515" "No session with kvCallID=<id>"
    PBX_ERR_LINE_ON_HOLD = 4,           // "514" "Line on hold"
};

// The code and text of an error answer.
struct PbxError {
    QD::String code;
    QD::String text;
};

// The code and text of kind; callId fills the text of PBX_ERR_NO_SESSION (may be
// null). A kind outside the table gives "606" "Undefined error".
PbxError PbxErrorFor(PbxErrorKind kind, const char* callId = nullptr);

// "[event]\nname=%s\nerror_code=%s\nerror_string=%s\n"; an empty or null event
// name is written as "Unknown".
QD::String PbxErrorBody(const char* eventName, const char* code, const char* text);
QD::String PbxErrorBody(const char* eventName, const PbxError& error);

// ------------------------------------------------------------------ writers

// A value as it is written into a body: the text without "\r" and "\n" (null: "").
QD::String PbxBodyValue(const char* value);

// "Event: korvan.event", the header of every request of the package.
QD::String PbxEventHeader();
// "Expires: %d".
QD::String PbxExpiresHeader(int32_t seconds);

// A SUBSCRIBE of the package: its two extra header lines and its body.
struct PbxSubscribeRequest {
    QD::String eventHeader;   // "Event: korvan.event"
    QD::String expiresHeader; // "Expires: %d"
    QD::String body;
};

// "[event]\nname=korvan.event.*\nupdate_status = yes\n" for a new subscription,
// "... = no\n" for a refresh in the existing dialog.
QD::String PbxSubscribeBody(bool newSubscription);
// A new subscription or a refresh for `expires` seconds.
PbxSubscribeRequest PbxSubscribe(int32_t expires, bool newSubscription);
// The end of the subscription: "Expires: 0" and the body with "no".
PbxSubscribeRequest PbxUnsubscribe();

// The PBX call ids of the lines in the local conference.
struct PbxConference {
    // Lines counted (in conference and with a session); -1 when a counted line has
    // no PBX call id: then nothing about the conference is reported.
    int32_t count = 0;
    QD::String callIds; // line 1's id, ", ", line 2's id (as many as counted)
    bool onHold = false; // a line of the conference is on hold
};

// What the status report carries.
struct PbxPhoneStatus {
    QD::String location;     // SEL_LOCATION; empty: no "location" section
    bool dnd = false;
    bool mute = false;
    // The "user_presence" section is written only when presenceValid is set and
    // the state is not "Not applicable"; nothing sets it (presence reporting has no
    // switch), the writer exists for the PBX's side of the format.
    bool presenceValid = false;
    QD::String presence; // presence state name
    PbxConference conference; // a "conference" section when count >= 2
};

// The status report "korvan.event.phone.status": "[event]", then "[location]"
// (when not empty), "[instant_messaging]" with "incoming=disabled", "[dnd]",
// "[mute]", "[user_presence]" (see above) and, with two or more lines in
// conference, "[conference]" with "kv_call_id" and "hold".
QD::String PbxStatusReportBody(const PbxPhoneStatus& status);

// Whether a conference update goes out, and its body: "[event]\nname=
// korvan.event.phone.status\n[conference]\nkv_call_id=%s\n" and, withHold,
// "hold=on\n" or "hold=off\n". False (body untouched) for a conference of exactly
// one line or one whose count is negative; an ended conference (count 0) is sent
// with an empty kv_call_id.
bool PbxConferenceUpdateBody(const PbxConference& conference, bool withHold, QD::String& body);

// The first six characters of the salt text; the whole text when it has six or
// fewer.
QD::String PbxEncryptionKeyText(const char* saltHex);
// The encryption report "korvan.event.phone.action": "[event]\nname=%s\n[action]\n"
// then "encryption=on|off", "kv_call_id=<callId>" and "encryption_key=" with the
// key text of saltHex, empty when encryption is off or there is no salt.
QD::String PbxEncryptionReportBody(bool encrypted, const char* callId, const char* saltHex);

// The paging-group request "[event]\nname=korvan.event.paging.groups\n".
QD::String PbxPagingGroupsRequestBody();

// The capability list that answers a phone.status query, without a final line end.
QD::String PbxCapabilityList();

// ------------------------------------------------------------------ values from the phone

// What the status report needs of the session controller and of the line state.
// Lines are 1 and 2.
class PbxPhoneQuery {
public:
    // The session controller's feature bits (bit value 1: do not disturb).
    virtual uint8_t GetFeatureBits() const = 0;
    // Special state "Line In Conference" or "Line in Conf is Parked".
    virtual bool IsLineInConference(uint8_t line) const = 0;
    // Line state ON_HOLD.
    virtual bool IsLineOnHold(uint8_t line) const = 0;
    // The PBX call id of the line's session; false when the line has no session.
    virtual bool GetLineCallId(uint8_t line, QD::String& callId) const = 0;

protected:
    ~PbxPhoneQuery() = default;
};

// Lines 1 then 2 that are in conference and have a session give their call ids;
// a counted line with an empty id gives count -1 (and no ids). onHold when a line
// in conference is on hold.
PbxConference PbxCollectConference(const PbxPhoneQuery& phone);

// The status report's values: SEL_LOCATION (general settings) and MUTE_STATUS
// (SIP settings), each read under its read guard, do not disturb from the feature
// bits, the conference as above; presence stays off.
PbxPhoneStatus PbxGatherPhoneStatus(const PbxPhoneQuery& phone);

// A SUBSCRIBE for the SUBSCRIPTION_EXPIRES setting.
PbxSubscribeRequest PbxSubscribeFromSettings(bool newSubscription);

// ------------------------------------------------------------------ reader

// Bytes of a section's entries the reader keeps (with each entry's NUL in the
// packed form): an entry that would go beyond stops the reading of the section.
constexpr size_t kPbxSectionBufferSize = 1024;

// One entry of a section: the key before the first "=", blanks and tabs at the
// start and before "=" dropped; the value after "=" and the blanks that follow,
// blanks at its end kept.
struct PbxEntry {
    QD::String key;
    QD::String value;
};

// The entries of one section, in body order.
class PbxSection {
public:
    PbxSection() = default;
    explicit PbxSection(std::vector<PbxEntry> entries) : entries_(std::move(entries)) {}

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<PbxEntry>& entries() const { return entries_; }

    // Value of the first (last) entry whose key equals key exactly; "" when none.
    QD::String First(const char* key) const;
    QD::String Last(const char* key) const;
    // Values of every entry with that key, in order.
    std::vector<QD::String> All(const char* key) const;
    bool Has(const char* key) const;

private:
    std::vector<PbxEntry> entries_;
};

// The entries of the first section named `section` (letter case ignored) in the
// body text of `length` bytes. Reading ends at the length or at the first NUL
// byte, whichever comes first. Lines without "=" or with an empty key are
// skipped; "\r\n", "\r" and "\n" end lines; the section ends at the next line
// starting with "[". At most kPbxSectionBufferSize - 1 bytes of packed entries
// are kept; the first entry that does not fit and everything after it are
// dropped (logged). A null body gives no entries.
PbxSection PbxReadSection(const char* body, size_t length, const char* section);

// Value of the first entry with that key in that section, or "" (the phone.status
// keys).
QD::String PbxGetIniValue(const char* body, size_t length, const char* section, const char* key);

// Every "name" entry of the "event" section, in order: each is an event of its own.
std::vector<QD::String> PbxEventNames(const char* body, size_t length);

// A paging group of the PBX: the entry's key and value.
struct PbxPagingGroup {
    QD::String name;
    QD::String extension;
};
// Every entry of the "paging_groups" section in order, duplicates included.
std::vector<PbxPagingGroup> PbxReadPagingGroups(const char* body, size_t length);
