#include "sip/delayed_requests.h"

#include "core/qd_sip_event.h"
#include "esl/esl_sys_basics.h"
#include "platform/sipstack/sdf_call.h"
#include "sip/call_object_keys.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_session_ops.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

time_t system_clock_now() { return ::time(nullptr); }

std::atomic<DelayedRequestClock> delayed_request_clock{&system_clock_now};

time_t now_s() { return delayed_request_clock.load()(); }

// Sleep step of the thread; the stopping flag is seen within it.

} // namespace

DelayedRequestClock SetDelayedRequestClock(DelayedRequestClock clock) {
    return delayed_request_clock.exchange(clock ? clock : &system_clock_now);
}

// ---------------------------------------------------------------------------
// Requests

SipDelayedReq::SipDelayedReq(int kind, SdfCallObject* call) : kind_(kind), call_(call), created_(now_s()) {
    if (call_)
        sdf_ivk_uaAddRefCallObject(call_, nullptr);
}

SipDelayedReq::~SipDelayedReq() { sdf_ivk_uaFreeCallObject(call_); }

const char* SipDelayedReq::GetName() const {
    switch (kind_) {
    case BLIND_TRANSFER:
        return "Blind_Transfer_Del_Req";
    case CANCEL_TRANS_COMPLETE:
        return "Cancel_Trans_Complete_Req";
    case CALL_RELEASE:
        return "Call_Release_Del_Req";
    default:
        return "Unknown";
    }
}

DelayedBlindTransfer::DelayedBlindTransfer(const char* referTo, SdfCallObject* consultation,
                                           SdfCallObject* transferred)
    : SipDelayedReq(BLIND_TRANSFER, consultation), refer_to_(::strdup(referTo ? referTo : "")),
      transferred_(transferred) {
    if (transferred_)
        sdf_ivk_uaAddRefCallObject(transferred_, nullptr);
}

DelayedBlindTransfer::~DelayedBlindTransfer() {
    std::free(refer_to_);
    sdf_ivk_uaFreeCallObject(transferred_);
}

// ---------------------------------------------------------------------------
// Processor

DelayedRequestProcessor::DelayedRequestProcessor()
    : QD::KLog(SipDebugGroup::instance()), ESL_Thread("SIP_Delay_Req"), stopping_(false) {
    start();
}

DelayedRequestProcessor::~DelayedRequestProcessor() {
    debug("Enter destructor DelayedRequestProcessor.");
    stopping_ = true;
    stop();
    std::list<SipDelayedReq*> left;
    {
        ESL_Guard<ESL_Mutex> guard(mutex_);
        left.swap(waiting_);
    }
    for (SipDelayedReq* request : left)
        delete request;
    debug("Exit destructor DelayedRequestProcessor.");
}

void DelayedRequestProcessor::Add(SipDelayedReq* request) {
    if (!request)
        return;
    if (stopping_) {
        delete request;
        return;
    }
    ESL_Guard<ESL_Mutex> guard(mutex_);
    waiting_.push_back(request);
    diag("Delayed request added: %s", request->GetName());
}

SipDelayedReq* DelayedRequestProcessor::IsCallInDelayedList(SdfCallObject* call) {
    if (stopping_)
        return nullptr;
    ESL_Guard<ESL_Mutex> guard(mutex_);
    SdfCallObjectKey* key = nullptr;
    SipError err;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err)) {
        error("Failed to get call object key from call object in IsCallInDelayedList.");
        return nullptr;
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        SipDelayedReq* request = *it;
        if (!request->GetCallObject())
            continue;
        SdfCallObjectKey* other = nullptr;
        if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(request->GetCallObject(), &other, &err)) {
            error("Failed to get call object key from call object in IsCallInDelayedList.");
            sdf_ivk_uaFreeCallObjectKey(key);
            return nullptr;
        }
        bool same = CallObjectKeysEqual(key, other);
        sdf_ivk_uaFreeCallObjectKey(other);
        if (same) {
            sdf_ivk_uaFreeCallObjectKey(key);
            waiting_.erase(it);
            diag("Retrieved delayed request: %s", request->GetName());
            return request;
        }
    }
    sdf_ivk_uaFreeCallObjectKey(key);
    return nullptr;
}

void DelayedRequestProcessor::DeleteDelayedRequest(SdfCallObject* call) {
    SipDelayedReq* request = IsCallInDelayedList(call);
    if (!request) {
        warning("DeleteDelayedRequest: request not found.");
        return;
    }
    delete request;
    info("Deleted delayed request.");
}

bool DelayedRequestProcessor::OnCallEvent(SipEvent* event) {
    if (stopping_ || !event)
        return false;
    {
        ESL_Guard<ESL_Mutex> guard(mutex_);
        if (waiting_.empty()) {
            info("Ignore action: delayed list is empty.");
            return false;
        }
    }
    SdfCallObject* call = event->GetCallObject();
    SipDelayedReq* request = IsCallInDelayedList(call);
    if (!request) {
        info("Ignore action: call not found in delayed list.");
        return false;
    }

    SipSessionOperations* ops = GetSipSessionOperations();
    if (!ops) {
        // Nothing can be sent without the session manager: the request waits on.
        error("No session manager to carry out %s", request->GetName());
        Add(request);
        return true;
    }
    SipError err;
    const int kind = request->GetKind();
    switch (event->GetType()) {
    case QD_Sip_Ok:
        if (kind == SipDelayedReq::CANCEL_TRANS_COMPLETE) {
            ops->SendAck(call, &err);
            ops->SendBye(call);
            delete request;
        } else {
            // Nothing to send on this answer; the request waits for a later
            // event of its call (or the expiry) instead of being lost.
            info("QD_Sip_Ok is ignored in delayed reqs processor.");
            Add(request);
        }
        break;
    case QD_Sip_ReInvt:
        ops->RejectRequest(call, 481, &err);
        delete request;
        break;
    case QD_Sip_Cancel_Completed:
        if (kind == SipDelayedReq::BLIND_TRANSFER) {
            auto* transfer = static_cast<DelayedBlindTransfer*>(request);
            SdfCallObject* transferred = transfer->GetTransferredCall();
            ops->SendRefer(transferred, transfer->GetReferTo());
            Add(new SipDelayedReq(SipDelayedReq::CALL_RELEASE, transferred));
            delete request;
        } else {
            info("QD_Sip_Cancel_Completed is ignored in delayed reqs processor.");
            Add(request);
        }
        break;
    case QD_Sip_Call_Failed:
        if (kind == SipDelayedReq::CANCEL_TRANS_COMPLETE) {
            // The SIP stack acknowledged the failure as it arrived.
            ops->DeleteCallFromHash(call);
            delete request;
        } else {
            info("QD_Sip_Call_Failed is ignored in delayed reqs processor.");
            Add(request);
        }
        break;
    default:
        if (kind == SipDelayedReq::CALL_RELEASE) {
            if (event->GetType() == QD_Sip_ReInvt_Ok)
                ops->SendAck(call, &err);
            ops->SendBye(call);
            delete request;
        } else {
            info("%s is ignored in delayed reqs processor.", event->SipEventTypeName().c_str());
            Add(request);
        }
        break;
    }
    return true;
}

void DelayedRequestProcessor::CheckExpired() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    if (waiting_.empty()) {
        debug("Delayed requests list is empty.");
        return;
    }
    debug("Checking delayed list for expired entries.");
    SipSessionOperations* ops = GetSipSessionOperations();
    time_t now = now_s();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        SipDelayedReq* request = *it;
        long age = static_cast<long>(now - request->GetCreationTime());
        if (age <= MAX_AGE_S) {
            debug("delta: %d", static_cast<int>(age));
            ++it;
            continue;
        }
        diag("Deleting delayed request.");
        // Only the call the request waited on leaves the table; the transferred
        // call of a transfer is still in its session's hands and ends there.
        if (ops && request->GetCallObject())
            ops->DeleteCallFromHash(request->GetCallObject());
        delete request;
        it = waiting_.erase(it);
    }
}

size_t DelayedRequestProcessor::GetWaitingCount() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return waiting_.size();
}

size_t DelayedRequestProcessor::WatchWaiting(int kind, const std::shared_ptr<void>& token) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    size_t watched = 0;
    for (SipDelayedReq* request : waiting_) {
        if (request->GetKind() != kind)
            continue;
        request->Watch(token);
        ++watched;
    }
    return watched;
}

std::vector<SipDelayedReq*> DelayedRequestProcessor::TakeWaiting(int kind, const void* token) {
    std::vector<SipDelayedReq*> taken;
    ESL_Guard<ESL_Mutex> guard(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        SipDelayedReq* request = *it;
        if (request->GetKind() == kind && (!token || request->Watched() == token)) {
            taken.push_back(request);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void DelayedRequestProcessor::wakeup() {
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        woken_ = true;
    }
    wait_cond_.notify_all();
}

void DelayedRequestProcessor::execute() {
    debug("DelayedRequestProcessor thread started.");
    // One expiry pass every period; the thread sleeps in between until its stop.
    auto next_pass = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHECK_PERIOD_MS);
    while (!stopping_ && !stop_requested()) {
        {
            std::unique_lock<std::mutex> lock(wait_mutex_);
            wait_cond_.wait_until(lock, next_pass, [this] { return woken_; });
            woken_ = false;
        }
        if (stopping_ || stop_requested())
            break;
        if (std::chrono::steady_clock::now() < next_pass)
            continue;
        next_pass += std::chrono::milliseconds(CHECK_PERIOD_MS);
        CheckExpired();
    }
}
