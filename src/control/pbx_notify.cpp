// The PBX's NOTIFYs of its event package: an empty one confirms the subscription
// (refresh armed, status report), one with a body names its events in the "event"
// section, each handled in turn; the answer is 200, with the capability list or an
// error body, or 606 when the body cannot be read at all.
//
// Only NOTIFYs in the subscription dialog are acted on: any host could otherwise
// press keys, answer calls or start silent monitoring to an address of its choice.
#include "control/pbx_notify.h"

#include "sip/refer_progress.h"

#include "config/config_guards.h"
#include "control/pbx_event_package.h"
#include "control/session_manager.h"
#include "core/ui_event_sink.h"
#include "esl/esl_singleton.h"
#include "sip/call_object_keys.h"
#include "sip/sip_app_hooks.h"
#include "sip/sip_log.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* YesNo(bool value) { return value ? "Yes" : "No"; }

SipMessage* ServerRequest(SdfCallObject* call) {
    return call && call->uasTransaction ? call->uasTransaction->message : nullptr;
}

// The decimal value of a "Content-Length: n" line; false when there is none.
bool ParseContentLength(const char* line, uint32_t& length) {
    const char* colon = line ? std::strchr(line, ':') : nullptr;
    const char* p = colon ? colon + 1 : line;
    if (!p)
        return false;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n'))
        ++end;
    if (!end || *end || value > 0xffffffffUL)
        return false;
    length = static_cast<uint32_t>(value);
    return true;
}

} // namespace

// ------------------------------------------------------------------ presence

const char* TTOVPresence::StateName(int32_t state) {
    static const char* const names[] = {"Not applicable", "LoggedOut",     "Avaliable",   "NotAvaliable",
                                        "Busy",           "AtLunch",       "InAMeeting",  "BeRightBack",
                                        "AppearOffline",  "WrapUp",        "Active",      "OnThePhone"};
    if (state < 0 || state > 11)
        return "Unknown";
    return names[state];
}

int32_t TTOVPresence::StateFromName(const char* name) {
    if (!name || !*name)
        return 12;
    struct Entry {
        const char* name;
        int32_t state;
    };
    static const Entry states[] = {{"Not applicable", 0}, {"LoggedOut", 1},     {"Avaliable", 2},
                                   {"NotAvaliable", 3},   {"Busy", 4},          {"AtLunch", 5},
                                   {"InAMeeting", 6},     {"BeRightBack", 7},   {"AppearOffline", 8},
                                   {"WrapUp", 9},         {"Active", 10},       {"OnThePhone", 11}};
    for (const Entry& entry : states)
        if (std::strcmp(name, entry.name) == 0)
            return entry.state;
    return 12;
}

QD::String TTOVPresenceEvent::dump() const {
    return QD::String("TTOVPresenceEvent:state = ") + presence_.GetStateName();
}

// ------------------------------------------------------------------ buttons

RemoteButtonMap* RemoteButtonMap::instance() { return ESL_Singleton<RemoteButtonMap>::instance(); }

RemoteButtonMap::RemoteButtonMap() {
    static const struct {
        const char* name;
        int32_t code;
    } table[] = {
        {"Button_dig_1", 0}, {"Button_dig_2", 1}, {"Button_dig_3", 2}, {"Button_dig_4", 3}, {"Button_dig_5", 4},
        {"Button_dig_6", 5}, {"Button_dig_7", 6}, {"Button_dig_8", 7}, {"Button_dig_9", 8}, {"Button_dig_0", 9},
        {"*", 10},           {"#", 11},           {"Hook", 13},        {"Redial", 14},      {"Speaker", 15},
        {"Call1", 16},       {"Call2", 17},       {"Call3", 18},       {"Call4", 19},       {"F", 22},
        {"Up", 24},          {"Hold", 25},        {"Trans", 26},       {"Conf", 27},        {"Menu", 28},
        {"Esc", 29},         {"Up2", 30},         {"Down2", 31},       {"Enter", 32},       {"Msg", 33},
        {"DND", 34},         {"Mem", 35},         {"Park", 36},        {"Mute", 37},
    };
    for (const auto& entry : table)
        buttons_[entry.name] = entry.code;
}

bool RemoteButtonMap::Find(const char* name, int32_t& code) const {
    if (!name)
        return false;
    auto it = buttons_.find(name);
    if (it == buttons_.end())
        return false;
    code = it->second;
    return true;
}

// ------------------------------------------------------------------ the manager's part

void QDSessionManager::SetPbxCallActions(PbxCallActions* actions) { pbx_actions_ = actions; }

PbxCallActions* QDSessionManager::GetPbxCallActions() {
    if (PbxCallActions* actions = pbx_actions_.load())
        return actions;
    return dynamic_cast<PbxCallActions*>(controller_);
}

bool QDSessionManager::IsSubscriptionDialog(SdfCallObject* call) {
    if (!call || !subscription_call_)
        return false;
    if (call == subscription_call_)
        return true;
    SdfCallObjectKey* a = nullptr;
    SdfCallObjectKey* b = nullptr;
    bool same = false;
    if (sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &a, nullptr) &&
        sdf_ivk_uaGetCallObjectKeyFromCallObject(subscription_call_, &b, nullptr))
        same = CallObjectKeysEqual(a, b);
    sdf_ivk_uaFreeCallObjectKey(a);
    sdf_ivk_uaFreeCallObjectKey(b);
    return same;
}

QD::String QDSessionManager::GetIniValue(const char* body, const char* section, const char* key) {
    return PbxGetIniValue(body, body ? std::strlen(body) : 0, section, key);
}

bool QDSessionManager::ProcessNotifyReq(SdfCallObject* call) {
    SipError err = SDF_ERR_NONE;
    if (!IsSubscriptionDialog(call)) {
        warning("ProcessNotifyReq: NOTIFY outside the subscription dialog refused.");
        SendResponse(call, "NOTIFY", 481, &err);
        return true;
    }
    SipMessage* request = ServerRequest(call);
    char* lengthLine = nullptr;
    if (!request || !sip_getHeaderAsStringAtIndex(request, SipHdrTypeContentLength, 0, &lengthLine, &err) ||
        !lengthLine) {
        error("ProcessNotifyReq: failed to retrieve content length header.");
        return false;
    }
    uint32_t length = 0;
    if (!ParseContentLength(lengthLine, length)) {
        error("ProcessNotifyReq: failed to get content length value.");
        length = 0;
    }
    std::free(lengthLine);

    if (length == 0) {
        debug("ProcessNotifyReq: Status unchanged: status body is empty.");
        ArmSubscriptionRefresh();
        Send2XXResponse(call, "NOTIFY", 200, &err, false, nullptr);
        info("Processing final SUBSCR NOTIFY: isFirstSubscriptionDone: %s, need2AskLocation:%s",
             YesNo(first_subscription_done_), YesNo(need_to_ask_location_));
        if (!first_subscription_done_) {
            bool locations = false;
            {
                locations_RA provisioned;
                locations = !provisioned->table.empty();
            }
            if (need_to_ask_location_ && locations) {
                diag("No location selected by KV, asking user");
                QD::PostToUI(new TelephonyEvent(QD_Tel_SetLocation, nullptr, 0));
                need_to_ask_location_ = false;
            } else {
                UpdatePhoneStatus(false);
            }
            first_subscription_done_ = true;
        } else {
            UpdatePhoneStatus(false);
        }
        return true;
    }

    char* text = nullptr;
    uint32_t textLength = 0;
    if (!sdf_ivk_uaGetUnknownBodyFromSipMessage(request, 0, &text, &textLength, &err)) {
        std::free(text);
        error("ProcessNotifyReq failed: unable to extract message body.");
        return false;
    }
    // Read up to the first NUL byte, as the section reader does.
    const std::string body(text ? text : "", text ? ::strnlen(text, textLength) : 0);
    std::free(text);
    if (body.empty()) {
        error("ProcessNotifyReq: message body is empty.");
        return false;
    }
    const PbxSection event = PbxReadSection(body.c_str(), body.size(), kPbxSectionEvent);
    if (event.empty()) {
        error("ProcessNotifyReq failed: invalid message body.");
        return false;
    }

    QD::String eventName(kPbxUnknownEvent);
    QD::String errorCode("606");
    QD::String errorText("Undefined error");
    QD::String answerBody;
    bool result = false;
    bool answerNeeded = true;
    bool answered = false;
    const char* b = body.c_str();

    for (const PbxEntry& entry : event.entries()) {
        if (std::strcmp(entry.key.c_str(), kPbxKeyName) != 0)
            continue;
        eventName = entry.value;
        const char* name = eventName.c_str();
        answerNeeded = true;
        if (!std::strcmp(name, kPbxEventUserLogin)) {
            result = ProcessLoginNotifyReq(true, false, b);
        } else if (!std::strcmp(name, kPbxEventUserLogout)) {
            result = ProcessLoginNotifyReq(false, false, b);
        } else if (!std::strcmp(name, kPbxEventAcdLogin)) {
            result = ProcessLoginNotifyReq(true, true, b);
        } else if (!std::strcmp(name, kPbxEventAcdLogout)) {
            result = ProcessLoginNotifyReq(false, true, b);
        } else if (!std::strcmp(name, kPbxEventPagingGroups)) {
            result = ProcessPagingGroups(b);
        } else if (!std::strcmp(name, kPbxEventSilentMonitor)) {
            result = ProcessSMNotifyReq(b, errorCode, errorText, true);
        } else if (!std::strcmp(name, kPbxEventBargeIn)) {
            result = ProcessSMNotifyReq(b, errorCode, errorText, false);
        } else if (!std::strcmp(name, kPbxEventPhoneStatus)) {
            result = ProcessStatusNotifyReq(b, answerBody);
        } else if (!std::strcmp(name, kPbxEventPhoneAction)) {
            result = ProcessActionNotifyReq(b, errorCode, errorText, answerBody);
        } else if (!std::strcmp(name, kPbxEventStatusInvalidate)) {
            result = false;
            answerNeeded = false;
            if (!subscription_call_ || GetSubscriptionState() == SUB_STATE_INACTIVE) {
                answerNeeded = true;
            } else {
                if (!answered)
                    Send2XXResponse(call, "NOTIFY", 200, &err, false, nullptr);
                answered = true;
                SdfCallObject* dialog = subscription_call_;
                sdf_ivk_uaAddRefCallObject(dialog, nullptr);
                Unsubscribe();
                DeleteCallFromHash(dialog);
                sdf_ivk_uaFreeCallObject(dialog);
                ResetSubscription();
                SubscribeToPbxEvents();
                result = true;
            }
        } else if (!std::strcmp(name, kPbxEventStatusUpdate)) {
            result = false;
            answerNeeded = false;
            if (!subscription_call_ || GetSubscriptionState() == SUB_STATE_INACTIVE) {
                answerNeeded = true;
            } else {
                if (!answered)
                    Send2XXResponse(call, "NOTIFY", 200, &err, false, nullptr);
                answered = true;
                UpdatePhoneStatus(true);
                result = true;
            }
        } else if (!std::strcmp(name, kPbxEventPhoneDebug)) {
            bool open = false;
            bool save = false;
            for (const PbxEntry& item : event.entries()) {
                if (!std::strcmp(item.key.c_str(), kPbxKeyAccess))
                    open = !std::strcmp(item.value.c_str(), kPbxAccessOpen);
                else if (!std::strcmp(item.key.c_str(), kPbxKeySaveConfig))
                    save = !std::strcmp(item.value.c_str(), kPbxYes);
            }
            const SipAppHooks hooks = GetSipAppHooks();
            if (hooks.start_terminals) {
                result = hooks.start_terminals(open);
            } else {
                error("Remote debug terminal not available.");
                result = false;
            }
            if (save) {
                general_info_WA general;
                general->debug_sockets = open;
            }
        } else {
            error("Invalid event in message body: %s", name);
            result = false;
        }
    }

    diag("Notify processing result:%s; need to send 200 OK:%s", result ? "OK" : "Err", YesNo(answerNeeded));
    if (answerNeeded && !answered) {
        if (result) {
            Send2XXResponse(call, "NOTIFY", 200, &err, false, answerBody.length() ? answerBody.c_str() : nullptr);
        } else {
            const QD::String errorBody = PbxErrorBody(eventName.c_str(), errorCode.c_str(), errorText.c_str());
            Send2XXResponse(call, "NOTIFY", 200, &err, false, errorBody.c_str());
        }
    }
    return true;
}

bool QDSessionManager::ProcessLoginNotifyReq(bool login, bool acd, const char*) {
    diag("PBX %s%s: nothing to change.", acd ? "ACD " : "user ", login ? "login" : "logout");
    return true;
}

bool QDSessionManager::ProcessSMNotifyReq(const char* body, QD::String& errorCode, QD::String& errorText,
                                          bool silent) {
    const PbxSection event = PbxReadSection(body, body ? std::strlen(body) : 0, kPbxSectionEvent);
    if (event.empty()) {
        error("ProcessSMNotifyReq failed: invalid message body.");
        return false;
    }
    const QD::String supervisor = event.Last(kPbxKeySupervisorUri);
    const QD::String callId = event.Last(kPbxKeyCallId);
    if (!supervisor.length() || !callId.length()) {
        error("ProcessSMNotifyReq failed: invalid message body.");
        return false;
    }
    diag("SM: supervisor_uri: %s; kv_call_id: %s", supervisor.c_str(), callId.c_str());
    PbxCallActions* actions = GetPbxCallActions();
    if (!actions) {
        error("No call control for the PBX's call actions.");
        return false;
    }
    return actions->ActionMonitorCall(supervisor.c_str(), callId.c_str(), errorCode, errorText, silent);
}

bool QDSessionManager::ProcessStatusNotifyReq(const char* body, QD::String& answerBody) {
    if (GetIniValue(body, kPbxSectionCapabilities, kPbxKeyCapabilities) == kPbxCapabilitiesList)
        answerBody = PbxCapabilityList();
    else
        diag("ProcessStatusNotifyReq: hasn't current capabilities status.");

    const QD::String dnd = GetIniValue(body, kPbxSectionDnd, kPbxKeyDnd);
    if ((dnd == kPbxOn || dnd == kPbxOff) && controller_)
        controller_->ToggleDND(dnd == kPbxOn ? 1 : 0);
    else
        diag("ProcessStatusNotifyReq: hasn't current dnd status");

    const QD::String mute = GetIniValue(body, kPbxSectionMute, kPbxKeyMute);
    if ((mute == kPbxOn || mute == kPbxOff) && controller_)
        controller_->NotifySessionsMute(mute == kPbxOn);
    else
        diag("ProcessStatusNotifyReq: hasn't current mute status");

    const QD::String presenceFunc = GetIniValue(body, kPbxSectionPresence, kPbxKeyPresenceFunc);
    const QD::String presence = GetIniValue(body, kPbxSectionPresence, kPbxKeyPresence);
    if (presenceFunc == kPbxOff) {
        presence_.SetState(0);
        QD::PostToUI(new TTOVPresenceEvent(presence_, 0));
    } else if (presence.length()) {
        const TTOVPresence parsed(presence.c_str());
        info("ProcessStatusNotifyReq: got new present state: %s", parsed.GetStateName().c_str());
        if (parsed.GetState() != presence_.GetState() && parsed.GetState() != 12) {
            presence_ = parsed;
            QD::PostToUI(new TTOVPresenceEvent(presence_, 0));
        }
    } else {
        diag("ProcessStatusNotifyReq: hasn't current presence status.");
    }

    const QD::String location = GetIniValue(body, kPbxSectionLocation, kPbxKeyName);
    const QD::String timezone = GetIniValue(body, kPbxSectionLocation, kPbxKeyTimezone);
    if (location.length()) {
        info("ProcessStatusNotifyReq: location<%s> timezone<%s>", location.c_str(), timezone.c_str());
        const SipAppHooks hooks = GetSipAppHooks();
        if (!hooks.set_location || !hooks.set_location(location.c_str(), timezone.c_str()))
            error("ProcessStatusNotifyReq: location <%s> not set.", location.c_str());
        need_to_ask_location_ = false;
    } else {
        diag("ProcessStatusNotifyReq: hasn't current location status.");
    }
    return true;
}

bool QDSessionManager::ProcessActionNotifyReq(const char* body, QD::String& errorCode, QD::String& errorText,
                                              QD::String& answerBody) {
    (void)answerBody;
    const PbxSection action = PbxReadSection(body, body ? std::strlen(body) : 0, kPbxSectionAction);
    if (action.empty()) {
        error("ProcessStatusNotifyReq failed: invalid message body.");
        return false;
    }
    const QD::String callId = action.Last(kPbxKeyCallId);
    const QD::String answer = action.Last(kPbxKeyAnswerCall);
    const QD::String disconnect = action.Last(kPbxKeyDisconnectCall);
    const QD::String hold = action.Last(kPbxKeyHold);
    const QD::String button = action.Last(kPbxKeyButton);
    const QD::String encryption = action.Last(kPbxKeyEncryption);
    PbxCallActions* actions = GetPbxCallActions();

    if (button.length()) {
        info("emulating button: %s press", button.c_str());
        int32_t code = 0;
        if (!RemoteButtonMap::instance()->Find(button.c_str(), code)) {
            error("Failed to process the %s button", button.c_str());
            const PbxError e = PbxErrorFor(PBX_ERR_BUTTON_NOT_IMPLEMENTED);
            errorCode = e.code;
            errorText = e.text;
            return false;
        }
        return actions && actions->ActionPressButton(code);
    }
    if (!callId.length())
        return false;
    if (encryption.length()) {
        info("Encrypt call: %s mode: %s", callId.c_str(), encryption.c_str());
        if (encryption != kPbxOn && encryption != kPbxOff)
            return false;
        return actions && actions->ActionEncryptCall(callId.c_str(), encryption == kPbxOn);
    }
    if (disconnect.length()) {
        info("Disconnecting call: %s mode: %s", callId.c_str(), disconnect.c_str());
        if (disconnect != kPbxDisconnectSingle && disconnect != kPbxDisconnectConference)
            return false;
        return actions && actions->ActionDisconnectCall(callId.c_str(), disconnect == kPbxDisconnectConference);
    }
    if (hold.length()) {
        info("Hold call: %s mode: %s", callId.c_str(), hold.c_str());
        if (hold != kPbxOn && hold != kPbxOff)
            return false;
        return actions && actions->ActionHoldCall(callId.c_str(), hold == kPbxOn);
    }
    if (answer.length()) {
        info("Answer call: %s mode: %s", callId.c_str(), answer.c_str());
        return actions && actions->ActionAnswerCall(callId.c_str(), answer.c_str());
    }
    return false;
}

// The status of the sipfrag a REFER's NOTIFY carries (the SIP layer reads it).
int32_t QDSessionManager::GetReferNotifyResp(SdfCallObject* call) { return ::GetReferNotifyResp(call); }
