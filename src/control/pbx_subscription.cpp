// The phone's side of the PBX event package: the SUBSCRIBE that opens, refreshes
// and ends the subscription, and the phone's own NOTIFYs in its dialog, which go
// out one at a time (the next when the answer to the one before was handled).
//
// The subscription's call object and the queue belong to "SIP_dispatch". Time-outs
// reported by the SIP timer thread and the status report the UI asks for are
// handed to it through the manager's due-time timer: a NOTIFY's time-out clears its
// transaction after it was reported, so the next NOTIFY must not be sent before
// that. The manager holds one reference on the subscription's call object.
#include "control/pbx_subscription.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "control/media_hook_controller.h"
#include "control/pbx_event_package.h"
#include "control/proxy_registration.h"
#include "control/session_manager.h"
#include "core/qd_timer.h"
#include "core/ui_event_sink.h"
#include "esl/esl_exception.h"
#include "session/session.h"
#include "sip/call_object_keys.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"
#include "sip/sip_profiles.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kCorrelation = "korvan_cust_corr";
constexpr int kSubscribeProfile = 3;
constexpr int kRequestProfile = 0;
// Sleeps of the wait for an active subscription (off "SIP_dispatch" only).
constexpr int kActiveWaitTries = 20;
constexpr useconds_t kActiveWaitStepUs = 100000;
// A refresh that falls due while a NOTIFY of the phone awaits its answer.
constexpr unsigned long kRefreshRetryMs = 1000;
// The wait of a renewal after a refusal of the previous renewal.
constexpr unsigned long kRefusedRenewalMs = 1000;

// Work handed to "SIP_dispatch" through the due-time timer.
class DispatchWork : public QD::TimerEvent {
public:
    explicit DispatchWork(std::function<void()> work) : QD::TimerEvent(0), work_(std::move(work)) {}
    void execute() override { work_(); }

private:
    std::function<void()> work_;
};

// While a request in a dialog with a route set is formed, the outbound proxy of the
// call's profile is taken out so that the request follows the route set; Restore
// (or the end of the guard) puts it back. The profile lock is held meanwhile.
class RouteProxyGuard {
public:
    RouteProxyGuard(QDProfileManager* profiles, SdfCallObject* call) : profiles_(profiles) {
        profiles_->GetLock().acquire();
        AddrSpecHeld route;
        if (!sdf_fn_uaRetrieveAddrSpecFromTopmostRoute(call, route.out(), nullptr))
            return;
        route.reset();
        if (sdf_ivk_uaGetInitDataFromCallObject(call, profile_.out(), nullptr)) {
            saved_ = profile_->outboundProxy;
            profile_->outboundProxy = nullptr;
        }
    }
    ~RouteProxyGuard() {
        Restore();
        profiles_->GetLock().release();
    }
    RouteProxyGuard(const RouteProxyGuard&) = delete;
    RouteProxyGuard& operator=(const RouteProxyGuard&) = delete;

    void Restore() {
        if (profile_ && saved_ && !profile_->outboundProxy)
            profile_->outboundProxy = saved_;
        else if (saved_)
            sdf_ivk_uaFreeTransportInfo(saved_);
        saved_ = nullptr;
    }

private:
    QDProfileManager* profiles_;
    InitDataHeld profile_;
    SdfTransportInfo* saved_ = nullptr;
};

// The status report's values from the session controller and the line table.
class ManagerPhoneQuery : public PbxPhoneQuery {
public:
    explicit ManagerPhoneQuery(QDSessionController* controller) : controller_(controller) {}
    uint8_t GetFeatureBits() const override {
        if (!controller_)
            return 0;
        return static_cast<uint8_t>((controller_->IsDndOn() ? 1 : 0) | (controller_->IsForwardOn() ? 2 : 0));
    }
    bool IsLineInConference(uint8_t line) const override {
        return QDMediaHookController::instance()->IsLineInConference(line);
    }
    bool IsLineOnHold(uint8_t line) const override { return QDMediaHookController::instance()->IsLineOnHold(line); }
    bool GetLineCallId(uint8_t line, QD::String& callId) const override {
        QDSession* session = controller_ ? controller_->GetSession(line) : nullptr;
        if (!session)
            return false;
        callId = session->GetCallId();
        return true;
    }

private:
    QDSessionController* controller_;
};

std::list<SipExtraHeader> EventHeaders() {
    std::list<SipExtraHeader> headers;
    headers.emplace_back(PbxEventHeader().c_str(), SipHdrTypeEvent);
    return headers;
}

void SetEstablished(SdfCallObject* call) {
    if (call)
        call->callInfo.state = Sdf_en_callEstablished;
}

void ReportCallStatusToManager(bool hold) {
    if (QDSessionManager* manager = QDSessionManager::Current())
        manager->UpdateCallStatus(hold);
}

} // namespace

// ------------------------------------------------------------------ records

PendingTransaction::PendingTransaction(SdfCallObjectKey* key, int32_t kind_, const char* requester_,
                                       const std::list<SipExtraHeader>* headers, const QD::String* body_)
    : callKey(key), kind(kind_), requester(requester_ ? ::strdup(requester_) : nullptr) {
    // The record holds its own reference on the key: it never outlives it.
    if (callKey)
        sdf_ivk_uaAddRefCallObjectKey(callKey);
    if (headers)
        extraHeaders = *headers;
    if (body_)
        body = *body_;
    SipLog().info("New Pending transaction: %s", GetKindName(kind));
}

PendingTransaction::~PendingTransaction() {
    std::free(requester);
    sdf_ivk_uaFreeCallObjectKey(callKey);
}

const char* PendingTransaction::GetKindName(int32_t kind) {
    switch (kind) {
    case P_NOTIFY_USER_LOGIN:
        return "P_NOTIFY_USER_LOGIN";
    case P_NOTIFY_USER_LOGOUT:
        return "P_NOTIFY_USER_LOGOUT";
    case P_NOTIFY_ACD_LOGIN:
        return "P_NOTIFY_ACD_LOGIN";
    case P_NOTIFY_ACD_LOGOUT:
        return "P_NOTIFY_ACD_LOGOUT";
    case P_NOTIFY_ACD_INFO_REQ:
        return "P_NOTIFY_ACD_INFO_REQ";
    case P_NOTIFY_PAGING_GROUPS_REQ:
        return "P_NOTIFY_PAGING_GROUPS_REQ";
    case P_NOTIFY_PHONE_STATUS:
        return "P_NOTIFY_PHONE_STATUS";
    case P_NOTIFY_PHONE_ACTION:
        return "P_NOTIFY_PHONE_ACTION";
    default:
        return "P_NOTIFY_UNKNOWN";
    }
}

PendingTransactionList::~PendingTransactionList() { Clear(); }

PendingTransactionList::AddResult PendingTransactionList::Add(PendingTransaction* record) {
    if (!record)
        return Full;
    AddResult result = Added;
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        bool first = true; // the first record of the dialog is the one on the wire
        for (PendingTransaction* held : records_) {
            if (held->callKey != record->callKey && !CallObjectKeysEqual(held->callKey, record->callKey))
                continue;
            if (record->kind == P_NOTIFY_PHONE_STATUS && held->kind == record->kind && held->body == record->body) {
                result = Merged;
                break;
            }
            if (!first && held->statusReport && record->statusReport) {
                held->body = record->body;
                held->extraHeaders = record->extraHeaders;
                result = Merged;
                break;
            }
            first = false;
        }
        if (result == Added && records_.size() >= kMaxRecords)
            result = Full;
        if (result == Added)
            records_.push_back(record);
    }
    if (result != Added)
        delete record;
    return result;
}

PendingTransaction* PendingTransactionList::Find(SdfCallObjectKey* key, bool remove) {
    if (!key)
        return nullptr;
    ESL_Guard<ESL_Mutex> guard(lock_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        PendingTransaction* record = *it;
        if (record->callKey == key || CallObjectKeysEqual(record->callKey, key)) {
            if (remove)
                records_.erase(it);
            return record;
        }
    }
    return nullptr;
}

void PendingTransactionList::Clear() {
    std::list<PendingTransaction*> gone;
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        gone.swap(records_);
    }
    for (PendingTransaction* record : gone)
        delete record;
}

size_t PendingTransactionList::Size() {
    ESL_Guard<ESL_Mutex> guard(lock_);
    return records_.size();
}

void SubscriptionTimerEvent::OnTimer() {
    if (manager_)
        manager_->OnSubscriptionTimer();
}

void SubscriptionTimerEvent::OnRefusalTimer() {
    if (manager_)
        manager_->OnRefusalTimer();
}

QD::String PagingGroupsEvent::dump() const {
    return QD::String("PagingGroupsEvent : ") + (hasGroups_ ? "groups" : "no groups");
}

uint32_t SubscriptionRefreshDelay(uint32_t expires) {
    return expires == 0 ? 0 : RefreshDelaySeconds(expires);
}

PbxCallStatusLink::PbxCallStatusLink() { QDMediaHookController::SetCallStatusReporter(ReportCallStatusToManager); }

PbxCallStatusLink::~PbxCallStatusLink() {
    QDMediaHookController::CallStatusReporter before = QDMediaHookController::SetCallStatusReporter(nullptr);
    if (before != ReportCallStatusToManager)
        QDMediaHookController::SetCallStatusReporter(before);
}

// ------------------------------------------------------------------ dispatch thread

bool QDSessionManager::IsDispatchThread() const {
    const std::thread::id id = dispatch_thread_id_.load();
    return id == std::thread::id() || id == std::this_thread::get_id();
}

void QDSessionManager::RunOnDispatch(const std::function<void()>& work) {
    if (IsDispatchThread())
        work();
    else
        GetTimer().add(new DispatchWork(work));
}

// ------------------------------------------------------------------ state

const char* QDSessionManager::SubscriptionStateName(int state) {
    switch (state) {
    case SUB_STATE_ACTIVE:
        return "SUB_STATE_ACTIVE";
    case SUB_STATE_PENDING:
        return "SUB_STATE_PENDING";
    case SUB_STATE_INACTIVE:
        return "SUB_STATE_INACTIVE";
    default:
        return "UNKNOWN";
    }
}

void QDSessionManager::SetSubscriptionState(int state) {
    subscription_state_ = static_cast<SubscriptionState>(state);
    if (state == SUB_STATE_ACTIVE)
        renewal_refused_ = false;
    debug("Set subscription state: %s", SubscriptionStateName(state));
}

void QDSessionManager::ResetSubscription() {
    if (!IsDispatchThread()) {
        RunOnDispatch([this] { ResetSubscription(); });
        return;
    }
    pending_.Clear();
    SdfCallObject* call = subscription_call_;
    subscription_call_ = nullptr;
    sdf_ivk_uaFreeCallObject(call);
    SetSubscriptionState(SUB_STATE_INACTIVE);
}

// ------------------------------------------------------------------ sending

bool QDSessionManager::SendPbxRequest(const char* method, std::list<SipExtraHeader>* headers,
                                      SdfCallObject** subscriptionCall, const char* body, bool removeCredentials) {
    QDProfileManager* profiles = GetProfileManager();
    if (!method || !subscriptionCall || !profiles) {
        error("Start transaction for %s failed.", method ? method : "");
        return false;
    }
    SipError err = SDF_ERR_NONE;
    SdfCallObject* call = *subscriptionCall;
    const bool fresh = call == nullptr;
    if (fresh && !sdf_ivk_uaInitCall(&call, &err)) {
        error("Start transaction for %s failed.", method);
        return false;
    }

    bool hashed = false;
    // Undoes a failed attempt: a new call object goes, an existing one leaves the
    // call table (the caller forgets it).
    auto abandon = [&](bool clear) {
        if (clear)
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        if (!fresh || hashed)
            DeleteCallFromHash(call);
        if (fresh)
            sdf_ivk_uaFreeCallObject(call);
    };

    {
        RouteProxyGuard route(profiles, call);
        if (!sdf_ivk_uaStartTransaction(call, method, &err)) {
            route.Restore();
            error("Start transaction for %s failed.", method);
            abandon(false);
            return false;
        }
        try {
            if (fresh) {
                SdfInitData* profile = profiles->GetProfile(std::strcmp(method, "SUBSCRIBE") == 0 ? kSubscribeProfile
                                                                                               : kRequestProfile);
                NameInfoHeld from;
                if (!profile || !SetInitDataInCallObject(call, profile, &err) ||
                    !sdf_ivk_uaGetFromInfoFromInitData(profile, from.out(), &err) || !from ||
                    !sdf_ivk_uaSetTo(call, from->displayName, from->address, from->port, from->scheme, &err))
                    throw ESL_Exception("Make transaction for %s failed", method);
            }
            if (!sdf_ivk_uaMakeTransaction(method, call, &err))
                throw ESL_Exception("Make transaction for %s failed", method);
            SdfTransaction* uac = call->uacTransaction;
            SipMessage* msg = uac->message;

            if (headers) {
                sdf_ivk_uaDeleteHeaderListByCorrelation(call, kCorrelation, &err);
                for (const SipExtraHeader& header : *headers) {
                    const SipHeaderType type = static_cast<SipHeaderType>(header.headerType);
                    if (type == SipHdrTypeUnknown || type == SipHdrTypeBadHeader) {
                        if (!sip_insertHeaderFromStringAtIndex(msg, type, header.headerText.c_str(), 0, &err)) {
                            route.Restore();
                            error("sip_insertHeaderFromStringAtIndex (%s) failed for %s", header.headerText.c_str(),
                                  method);
                            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
                            if (fresh)
                                sdf_ivk_uaFreeCallObject(call);
                            return false;
                        }
                    } else if (!sip_setHeaderFromStringAtIndex(msg, type, header.headerText.c_str(), 0, &err)) {
                        throw ESL_Exception("sip_setHeaderFromStringAtIndex (%s) failed for %s", header.headerText.c_str(), method);
                    }
                    CopyHeaderToPersistentList(call, uac, type);
                }
            }

            if (body) {
                sdf_ivk_uaDeleteMsgBodyByCorrelation(call, kCorrelation, &err);
                SipMsgBody* text = nullptr;
                const size_t length = std::strlen(body);
                // The toolkit does not send the terminating zero counted here.
                if (!sdf_ivk_uaCreateMessageBodyFromBuffer(&text, "text/plain", ::strdup(body),
                                                           static_cast<uint32_t>(length + 1), &err))
                    throw ESL_Exception("sdf_ivk_uaCreateMessageBodyFromBuffer (%s) failed for %s.", body, method);
                if (!sdf_listAppend(&uac->bodies, text, &err)) {
                    sip_freeSipMsgBody(text);
                    throw ESL_Exception("sdf_listAppend failed for %s", method);
                }
                if (!sdf_ivk_uaSetAllMsgBody(uac, &err))
                    throw ESL_Exception("sdf_ivk_uaSetAllMsgBody failed for %s", method);
                sdf_ivk_uaCopyMsgBodyToPersistent(call, &uac->bodies, kCorrelation, &err);
            }

            if (fresh) {
                if (!AddCallToHash(call))
                    throw ESL_Exception("Adding CallObject to the hash table failed for %s.", method);
                hashed = true;
            }
            if (removeCredentials) {
                sip_deleteAllHeaderType(msg, SipHdrTypeAuthorization, &err);
                sip_deleteAllHeaderType(msg, SipHdrTypeProxyAuthorization, &err);
            }
        } catch (const ESL_Exception& x) {
            route.Restore();
            error("%s", x.message());
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
            if (hashed)
                DeleteCallFromHash(call);
            if (fresh)
                sdf_ivk_uaFreeCallObject(call);
            return false;
        }
    }

    CheckVIAHdr(call);
    if (!sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, &err)) {
        error("Sending to Network failed for %s.", method);
        abandon(true);
        return false;
    }
    if (!sdf_ivk_uaEndTransaction(call, &err)) {
        error("End Transaction failed for %s.", method);
        abandon(true);
        return false;
    }
    if (fresh)
        *subscriptionCall = call; // the reference of sdf_ivk_uaInitCall stays with the field
    return true;
}

bool QDSessionManager::SubscribeToPbxEvents() {
    if (!IsDispatchThread()) {
        RunOnDispatch([this] { SubscribeToPbxEvents(); });
        return true;
    }
    if (IsPrimaryThirdPartyProxy() != 0) {
        SetSubscriptionState(SUB_STATE_INACTIVE);
        return false;
    }
    // A dialog the PBX no longer keeps (a NOTIFY answered 481, an ended
    // subscription) is given up: the new SUBSCRIBE opens a dialog of its own.
    if (subscription_call_ && GetSubscriptionState() == SUB_STATE_INACTIVE) {
        DeleteCallFromHash(subscription_call_);
        ResetSubscription();
    }
    const bool fresh = subscription_call_ == nullptr;
    PbxSubscribeRequest request = PbxSubscribeFromSettings(fresh);
    std::list<SipExtraHeader> headers;
    headers.emplace_back(request.eventHeader.c_str(), SipHdrTypeEvent);
    headers.emplace_back(request.expiresHeader.c_str(), SipHdrTypeExpiresSec);
    SetEstablished(subscription_call_);
    if (!SendPbxRequest("SUBSCRIBE", &headers, &subscription_call_, request.body.c_str(), true)) {
        ResetSubscription();
        return false;
    }
    SetSubscriptionState(SUB_STATE_PENDING);
    return true;
}

bool QDSessionManager::SubscribeAfterRefusal() {
    if (!IsDispatchThread()) {
        RunOnDispatch([this] { SubscribeAfterRefusal(); });
        return true;
    }
    if (!renewal_refused_.exchange(true))
        return SubscribeToPbxEvents();
    // The renewal was refused too: the dialog is given up now, the next SUBSCRIBE
    // goes a second later.
    if (subscription_call_ && GetSubscriptionState() == SUB_STATE_INACTIVE) {
        DeleteCallFromHash(subscription_call_);
        ResetSubscription();
    }
    if (refusal_renewal_armed_.exchange(true))
        return true;
    info("Subscription refused again: subscribing again in %lu ms.", kRefusedRenewalMs);
    GetTimer().add(new QD::TimerEventT<SubscriptionTimerEvent>(kRefusedRenewalMs, &subscription_timer_,
                                                                &SubscriptionTimerEvent::OnRefusalTimer));
    return true;
}

void QDSessionManager::OnRefusalTimer() {
    // The subscription's dialog is the dispatch thread's.
    if (!IsDispatchThread()) {
        RunOnDispatch([this] { OnRefusalTimer(); });
        return;
    }
    if (!refusal_renewal_armed_.exchange(false))
        return; // called off
    // Subscribed meanwhile (a refresh, a registration, a request that needs it).
    if (subscription_call_ && GetSubscriptionState() != SUB_STATE_INACTIVE)
        return;
    SubscribeToPbxEvents();
}

bool QDSessionManager::Unsubscribe() {
    refusal_renewal_armed_ = false;
    if (!subscription_call_)
        return false;
    SetEstablished(subscription_call_);
    PbxSubscribeRequest request = PbxUnsubscribe();
    std::list<SipExtraHeader> headers;
    headers.emplace_back(request.eventHeader.c_str(), SipHdrTypeEvent);
    headers.emplace_back(request.expiresHeader.c_str(), SipHdrTypeExpiresSec);
    const bool sent = SendPbxRequest("SUBSCRIBE", &headers, &subscription_call_, request.body.c_str(), true);
    SetSubscriptionState(SUB_STATE_INACTIVE);
    if (!sent)
        ResetSubscription();
    return sent;
}

bool QDSessionManager::OnSubscriptionFailure(const char* label) {
    if (!label)
        label = "";
    bool sent = true;
    if (!subscription_call_ || GetSubscriptionState() == SUB_STATE_INACTIVE) {
        warning("%s: Subscription dialog does not exist.", label);
        if (subscription_call_) {
            DeleteCallFromHash(subscription_call_);
            ResetSubscription();
        }
        sent = SubscribeToPbxEvents();
    }
    if (GetSubscriptionState() == SUB_STATE_ACTIVE)
        return true;
    if (!sent) {
        error("%s error: subscription failure.", label);
        return false;
    }
    // The state turns active only on "SIP_dispatch": waiting there cannot succeed.
    if (!IsDispatchThread()) {
        for (int i = 0; i < kActiveWaitTries; ++i) {
            ::usleep(kActiveWaitStepUs);
            if (GetSubscriptionState() == SUB_STATE_ACTIVE)
                return true;
        }
    }
    warning("%s: subscription wait timeout.", label);
    return false;
}

SdfCallObjectKey* QDSessionManager::NotifyDialogKey() {
    if (!subscription_call_) {
        error("NULL subscription_call");
        return nullptr;
    }
    SetEstablished(subscription_call_);
    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(subscription_call_, &key, nullptr) || !key) {
        error("Failed to get call object key from call object in UpdatePhoneStatus.");
        return nullptr;
    }
    return key;
}

bool QDSessionManager::SendNotify(std::list<SipExtraHeader>* headers, QD::String* body, PendingNotifyKind kind,
                                  const char* requester, bool statusReport) {
    info("-->>>SendNotify");
    SdfCallObjectKey* key = NotifyDialogKey();
    if (!key)
        return false;
    const bool waiting = pending_.Find(key, false) != nullptr;
    auto* record = new PendingTransaction(key, kind, requester, headers, body);
    record->statusReport = statusReport;
    const PendingTransactionList::AddResult added = pending_.Add(record);
    sdf_ivk_uaFreeCallObjectKey(key);
    if (added == PendingTransactionList::Merged) {
        debug("SendNotify: %s merged into the one already queued", PendingTransaction::GetKindName(kind));
        return true;
    }
    if (added == PendingTransactionList::Full) {
        warning("SendNotify: %u NOTIFYs queued for the PBX; %s dropped",
                static_cast<unsigned>(PendingTransactionList::kMaxRecords), PendingTransaction::GetKindName(kind));
        return false;
    }
    if (waiting)
        return true;
    if (!SendPbxRequest("NOTIFY", headers, &subscription_call_, body ? body->c_str() : nullptr, true)) {
        ResetSubscription();
        return false;
    }
    return true;
}

bool QDSessionManager::SendNextNotify() {
    info("-->>>SendNextNotify");
    SdfCallObjectKey* key = NotifyDialogKey();
    if (!key)
        return false;
    PendingTransaction* next = pending_.Find(key, false);
    sdf_ivk_uaFreeCallObjectKey(key);
    if (!next)
        return true;
    std::list<SipExtraHeader> headers = next->extraHeaders;
    const QD::String body = next->body;
    if (!SendPbxRequest("NOTIFY", &headers, &subscription_call_, body.length() ? body.c_str() : nullptr, true)) {
        ResetSubscription();
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ reports

int32_t QDSessionManager::GetConferenceCallIds(QD::String& ids) {
    ManagerPhoneQuery query(controller_);
    PbxConference conference = PbxCollectConference(query);
    ids = conference.count < 0 ? QD::String() : conference.callIds;
    return conference.count;
}

bool QDSessionManager::UpdateCallStatus(bool withHold) {
    if (!IsDispatchThread()) {
        RunOnDispatch([this, withHold] { UpdateCallStatus(withHold); });
        return true;
    }
    ManagerPhoneQuery query(controller_);
    PbxConference conference = PbxCollectConference(query);
    conference.onHold = QDMediaHookController::instance()->IsConferenceOnHold();
    QD::String body;
    if (!PbxConferenceUpdateBody(conference, withHold, body))
        return false;
    std::list<SipExtraHeader> headers = EventHeaders();
    return SendNotify(&headers, &body, P_NOTIFY_PHONE_STATUS, nullptr);
}

bool QDSessionManager::UpdatePhoneStatus(bool wait) {
    info("->>>UpdatePhoneStatus");
    diag("UpdatePhoneStatus(%s)", wait ? "true" : "false");
    if (!IsDispatchThread()) {
        RunOnDispatch([this, wait] { UpdatePhoneStatus(wait); });
        return true;
    }
    if (!subscription_call_ || GetSubscriptionState() == SUB_STATE_INACTIVE) {
        warning("UpdatePhoneStatus: no Subscription Call, ignoring UpdatePhoneStatus.");
        return false;
    }
    if (IsPrimaryThirdPartyProxy() != 0) {
        info("UpdatePhoneStatus: ignore update, not using Korvan proxy.");
        return false;
    }
    ManagerPhoneQuery query(controller_);
    QD::String body = PbxStatusReportBody(PbxGatherPhoneStatus(query));
    if (wait && !OnSubscriptionFailure("UpdatePhoneStatus"))
        return false;
    std::list<SipExtraHeader> headers = EventHeaders();
    return SendNotify(&headers, &body, P_NOTIFY_PHONE_STATUS, nullptr, true);
}

bool QDSessionManager::RequestLogin(const char* requester, bool acd, const char* body) {
    if (!OnSubscriptionFailure(acd ? "Acd Login" : "User Login"))
        return false;
    std::list<SipExtraHeader> headers = EventHeaders();
    QD::String text(body ? body : "");
    return SendNotify(&headers, &text, acd ? P_NOTIFY_ACD_LOGIN : P_NOTIFY_USER_LOGIN, requester);
}

bool QDSessionManager::RequestLogout(const char* requester, bool acd, const char* body) {
    if (!OnSubscriptionFailure(acd ? "Acd Logout" : "User Logout"))
        return false;
    std::list<SipExtraHeader> headers = EventHeaders();
    QD::String text(body ? body : "");
    return SendNotify(&headers, &text, acd ? P_NOTIFY_ACD_LOGOUT : P_NOTIFY_USER_LOGOUT, requester);
}

bool QDSessionManager::RequestAcdList(const char* requester, const char* body) {
    if (!OnSubscriptionFailure("Request Acd List"))
        return false;
    std::list<SipExtraHeader> headers = EventHeaders();
    QD::String text(body ? body : "");
    return SendNotify(&headers, &text, P_NOTIFY_ACD_INFO_REQ, requester);
}

bool QDSessionManager::RequestPagingGroups() {
    if (!OnSubscriptionFailure("Request Paging Groups"))
        return false;
    std::list<SipExtraHeader> headers = EventHeaders();
    QD::String text = PbxPagingGroupsRequestBody();
    return SendNotify(&headers, &text, P_NOTIFY_PAGING_GROUPS_REQ, nullptr);
}

// ------------------------------------------------------------------ completion

PendingTransaction* QDSessionManager::FindPendingNotify(SdfCallObject* call, bool remove) {
    if (!call) {
        error("FindPendingNotify: call object is NULL");
        return nullptr;
    }
    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, nullptr) || !key) {
        error("FindPendingNotify: can't get call obj key.");
        return nullptr;
    }
    PendingTransaction* record = pending_.Find(key, remove);
    sdf_ivk_uaFreeCallObjectKey(key);
    if (!record)
        warning("FindPendingNotify: pending NOTIFY not found.");
    return record;
}

bool QDSessionManager::ProcessPendingNotify(SdfCallObject* call, int outcome, bool keep) {
    if (!IsDispatchThread()) {
        // A time-out on the SIP timer thread: whether a record exists is known at
        // once; its completion (and the next NOTIFY) runs on "SIP_dispatch" after
        // the timed-out transaction has been cleared.
        if (!FindPendingNotify(call, false))
            return false;
        sdf_ivk_uaAddRefCallObject(call, nullptr);
        RunOnDispatch([this, call, outcome, keep] {
            CompletePendingNotify(call, outcome, keep);
            sdf_ivk_uaFreeCallObject(call);
        });
        return true;
    }
    return CompletePendingNotify(call, outcome, keep);
}

bool QDSessionManager::CompletePendingNotify(SdfCallObject* call, int outcome, bool keep) {
    PendingTransaction* record = FindPendingNotify(call, false);
    if (!record)
        return false;
    const char* kindName = PendingTransaction::GetKindName(record->kind);
    debug("Processing pending NOTIFY (%s)", kindName);
    if (outcome == P_NOTIFY_OUTCOME_TIMEOUT)
        SetSubscriptionState(SUB_STATE_INACTIVE);

    switch (record->kind) {
    case P_NOTIFY_PHONE_STATUS:
        if (GetSubscriptionState() == SUB_STATE_PENDING)
            SetSubscriptionState(SUB_STATE_ACTIVE);
        break;
    case P_NOTIFY_PHONE_ACTION:
        break;
    case P_NOTIFY_PAGING_GROUPS_REQ: {
        bool replaced = false;
        SipMessage* response = call->uacTransaction ? call->uacTransaction->message : nullptr;
        if (outcome == P_NOTIFY_OUTCOME_OK && response) {
            char* text = nullptr;
            uint32_t length = 0;
            if (sdf_ivk_uaGetUnknownBodyFromSipMessage(response, 0, &text, &length, nullptr) && text && length &&
                *text) {
                ProcessPagingGroups(text);
                replaced = true;
            }
            std::free(text);
        }
        if (!replaced) {
            SetPagingGroups(std::list<PagingGroup>());
            debug("Cleared paging group list.");
        }
        QD::PostToUI(new PagingGroupsEvent(replaced && !GetPagingGroups().empty()));
        break;
    }
    default:
        warning("Unknown transaction type.");
        break;
    }

    if (keep) {
        // A challenge: answered once with the phone's credentials; a second one,
        // or a retry that cannot be sent, drops the NOTIFY so the queue moves on.
        if (!record->authenticated) {
            record->authenticated = true;
            QD::String user;
            QD::String password;
            {
                sip_config_RA sip;
                user = sip->device_id;
                password = sip->auth_password;
            }
            const QD::String body = record->body;
            if (AuthenticateNotify(call, user.c_str(), password.c_str(), body.length() ? body.c_str() : nullptr))
                return true;
            error("NOTIFY (%s) dropped: its challenge could not be answered.", kindName);
        } else {
            error("NOTIFY (%s) dropped: challenged again after its credentials.", kindName);
        }
    }
    delete FindPendingNotify(call, true);
    SendNextNotify();
    return true;
}

bool QDSessionManager::AuthenticateNotify(SdfCallObject* call, const char* user, const char* password,
                                          const char* body) {
    debug("AuthenticateNotify: name: %s; password: %s; body: %s", user ? user : "", "***",
          body && *body ? body : "(empty)");
    if (!call) {
        error("Failed to get AuthenticationParams from call object");
        return false;
    }
    SipError err = SDF_ERR_NONE;
    SdfList challenges;
    SdfList credentials;
    sdf_listInit(&challenges, sdf_ivk_uaFreeAuthParamsElement, &err);
    sdf_listInit(&credentials, sdf_ivk_uaFreeUacAuthInfoElement, &err);
    struct Lists {
        SdfList& a;
        SdfList& b;
        ~Lists() {
            sdf_listDeleteAll(&a, nullptr);
            sdf_listDeleteAll(&b, nullptr);
        }
    } lists{challenges, credentials};

    if (!sdf_ivk_uaGetAuthParams(call, nullptr, &challenges, &err)) {
        error("Failed to get AuthenticationParams from call object");
        return false;
    }
    uint32_t count = 0;
    sdf_listSizeOf(&challenges, &count, &err);
    if (count == 0) {
        error("No authentication parameters present in call object.");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        void* element = nullptr;
        if (!sdf_listGetAt(&challenges, i, &element, &err) || !element) {
            error("Failed to get authentication parameters at index from list.");
            return false;
        }
        auto* challenge = static_cast<SdfAuthParams*>(element);
        if (!challenge->scheme ||
            (::strcasecmp(challenge->scheme, "Basic") != 0 && ::strcasecmp(challenge->scheme, "Digest") != 0)) {
            error("Authentication scheme not supported.");
            return false;
        }
        SdfUacAuthInfo* info = nullptr;
        if (!sdf_ivk_uaInitUacAuthInfo(&info, &err) ||
            !sdf_ivk_uaSetUacAuthInfo(info, user ? user : "", password ? password : "", &err) ||
            !sdf_listAppend(&credentials, info, &err)) {
            sdf_ivk_uaFreeUacAuthInfo(info);
            error("Failed to append UACAuthInfo structure to list.");
            return false;
        }
    }

    auto fail = [&](const char* text) {
        error("%s", text);
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        return false;
    };
    if (!sdf_ivk_uaStartTransaction(call, "NOTIFY", &err))
        return fail("Failed to start authentication transaction for NOTIFY.");
    if (!sdf_ivk_uaAddExtraHeaders(call, nullptr, "NOTIFY", &err))
        return fail("Adding extra headers operation failed for NOTIFY auth. trans.");
    sdf_ivk_uaMoveHeaderListByCorrelation(call, kCorrelation, call->uacTransaction, &err);
    sdf_ivk_uaDeleteMsgBodyByCorrelation(call, kCorrelation, &err);
    if (!sdf_ivk_uaFormRequestWithAuthorization(call, nullptr, "NOTIFY", 1, &challenges, &credentials, &err))
        return fail("sdf_ivk_uaFormRequestWithAuthorization faled for NOTIFY.");
    if (body) {
        SdfTransaction* uac = call->uacTransaction;
        SipMsgBody* text = nullptr;
        if (!sdf_ivk_uaCreateMessageBodyFromBuffer(&text, "text/plain", ::strdup(body),
                                                   static_cast<uint32_t>(std::strlen(body) + 1), &err))
            return fail("sdf_ivk_uaCreateMessageBodyFromBuffer faled for auth NOTIFY.");
        if (!sdf_listAppend(&uac->bodies, text, &err)) {
            sip_freeSipMsgBody(text);
            return fail("sdf_listAppend failed for auth NOTIFY.");
        }
        if (!sdf_ivk_uaSetAllMsgBody(uac, &err))
            return fail("sdf_ivk_uaSetAllMsgBody failed for auth NOTIFY.");
    }
    sdf_listDeleteAll(&challenges, nullptr);
    sdf_listDeleteAll(&credentials, nullptr);
    CheckVIAHdr(call);
    if (!sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, &err))
        return fail("sdf_ivk_uaSendCallToPeer failed for NOTIFY auth. trans.");
    if (!sdf_ivk_uaEndTransaction(call, &err))
        return fail("sdf_ivk_uaEndTransaction failed for NOTIFY auth. trans.");
    return true;
}

// ------------------------------------------------------------------ refresh

void QDSessionManager::ArmSubscriptionRefresh() {
    const uint32_t expires = UsableSubscriptionExpires();
    if (expires == 0 || refresh_armed_.exchange(true))
        return;
    const uint32_t delay = SubscriptionRefreshDelay(expires);
    refresh_delay_s_ = delay;
    debug("Subscription refresh in %u s.", static_cast<unsigned>(delay));
    GetTimer().add(new QD::TimerEventT<SubscriptionTimerEvent>(static_cast<unsigned long>(delay) * 1000UL,
                                                                &subscription_timer_, &SubscriptionTimerEvent::OnTimer));
}

void QDSessionManager::OnSubscriptionTimer() {
    SdfCallObjectKey* key = nullptr;
    if (subscription_call_ && sdf_ivk_uaGetCallObjectKeyFromCallObject(subscription_call_, &key, nullptr) && key) {
        const bool busy = pending_.Find(key, false) != nullptr;
        sdf_ivk_uaFreeCallObjectKey(key);
        if (busy) {
            // The dialog's client transaction carries a NOTIFY of the phone.
            debug("Subscription refresh put off: a NOTIFY awaits its answer.");
            GetTimer().add(new QD::TimerEventT<SubscriptionTimerEvent>(kRefreshRetryMs, &subscription_timer_,
                                                                        &SubscriptionTimerEvent::OnTimer));
            return;
        }
    }
    refresh_armed_ = false;
    SubscribeToPbxEvents();
}

// ------------------------------------------------------------------ paging groups

bool QDSessionManager::ProcessPagingGroups(const char* body) {
    SetPagingGroups(std::list<PagingGroup>());
    debug("Cleared paging group list.");
    const std::vector<PbxPagingGroup> read = PbxReadPagingGroups(body, body ? std::strlen(body) : 0);
    if (read.empty()) {
        info("No paging groups configured");
        return true;
    }
    std::list<PagingGroup> groups;
    for (const PbxPagingGroup& group : read) {
        groups.push_back(PagingGroup{group.name, group.extension});
        debug("Adding new paging group: %s, ext: %s", group.name.c_str(), group.extension.c_str());
    }
    SetPagingGroups(groups);
    return true;
}
