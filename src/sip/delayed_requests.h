// Delayed requests: SIP requests that call control decided on but could not send
// yet (a BYE while a re-INVITE is open, the clean-up of an outgoing call being
// cancelled, a REFER that waits for a consultation call's cancel). Each waits for
// the next SIP event of its call, which the session controller's dispatcher hands
// to DelayedRequestProcessor::OnCallEvent on "SIP_dispatch". The processor's own
// thread "SIP_Delay_Req" throws away, every two minutes, requests older than
// 300 s together with their calls.
//
// The session manager makes the one processor when it starts and deletes it at
// shut-down. The requests it sends and the call-table removals go through the
// session operations the session manager installs (sip/sip_session_ops.h).
#pragma once

#include "core/qd_log.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"
#include "platform/sipstack/sdf_common.h"

#include <atomic>
#include <ctime>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class SipEvent;

// Seconds since the epoch as the delayed requests read them (creation times and
// the expiry check). Tests replace it; null puts time() back. Returns the clock
// installed before.
typedef time_t (*DelayedRequestClock)();
DelayedRequestClock SetDelayedRequestClock(DelayedRequestClock clock);

class SipDelayedReq {
public:
    enum Kind : int32_t {
        BLIND_TRANSFER = 0, // "Blind_Transfer_Del_Req"
        CANCEL_TRANS_COMPLETE = 1, // "Cancel_Trans_Complete_Req"
        CALL_RELEASE = 2, // "Call_Release_Del_Req"
    };

    // The request holds one reference on the call object (null allowed) until it
    // is destroyed; the creation time is taken now.
    SipDelayedReq(int kind, SdfCallObject* call);
    virtual ~SipDelayedReq();
    SipDelayedReq(const SipDelayedReq&) = delete;
    SipDelayedReq& operator=(const SipDelayedReq&) = delete;

    // The kind's name; "Unknown" for a kind outside the table.
    virtual const char* GetName() const;

    int GetKind() const { return kind_; }
    SdfCallObject* GetCallObject() const { return call_; }
    time_t GetCreationTime() const { return created_; }
    // A token the request holds until it is destroyed (carried out, expired or
    // given up): whoever keeps only a weak hold on it learns when every request
    // that took it is done.
    void Watch(std::shared_ptr<void> token) { watch_ = std::move(token); }
    const void* Watched() const { return watch_.get(); }

private:
    int32_t kind_;
    SdfCallObject* call_;
    time_t created_;
    std::shared_ptr<void> watch_;
};

// A transfer completed by cancelling the consultation call: once that cancel has
// completed, REFER goes out on the transferred call.
class DelayedBlindTransfer : public SipDelayedReq {
public:
    // consultation is the call the request waits on; the request holds a reference
    // on the transferred call too. Null referTo stores "".
    DelayedBlindTransfer(const char* referTo, SdfCallObject* consultation, SdfCallObject* transferred);
    ~DelayedBlindTransfer() override;

    const char* GetReferTo() const { return refer_to_; }
    SdfCallObject* GetTransferredCall() const { return transferred_; }

private:
    char* refer_to_;
    SdfCallObject* transferred_;
};

class DelayedRequestProcessor : public QD::KLog, public ESL_Thread {
public:
    // Starts the "SIP_Delay_Req" thread at once.
    DelayedRequestProcessor();
    // Stops and joins the thread, then destroys every request still waiting.
    ~DelayedRequestProcessor() override;

    // Takes ownership of the request (null is ignored); while stopping the
    // request is destroyed at once.
    void Add(SipDelayedReq* request);
    // Takes the first waiting request of that call (same call-object key) out of
    // the list and hands it to the caller, who owns it then; null when none.
    SipDelayedReq* IsCallInDelayedList(SdfCallObject* call);
    // Takes the call's request out and destroys it.
    void DeleteDelayedRequest(SdfCallObject* call);
    // Carries out the waiting request of the event's call; true when the event
    // belonged to one and was dealt with here, false when the caller handles it.
    bool OnCallEvent(SipEvent* event);

    // One pass of the expiry: every request older than 300 s is destroyed and its
    // call object removed from the call table. The thread runs it every 120 s.
    void CheckExpired();

    // Requests waiting now (for state dumps and tests).
    size_t GetWaitingCount();
    // Gives every waiting request of that kind the token to hold (Watch);
    // returns how many took it.
    size_t WatchWaiting(int kind, const std::shared_ptr<void>& token);
    // Takes the waiting requests of that kind out of the list and hands them to
    // the caller, who owns them then: those holding the token when it is not
    // null, else all of that kind.
    std::vector<SipDelayedReq*> TakeWaiting(int kind, const void* token);

    static constexpr int MAX_AGE_S = 300;
    static constexpr int CHECK_PERIOD_MS = 120000;

    // Ends the thread's wait for its next expiry pass (the stop).
    void wakeup() override;

protected:
    void execute() override;

private:
    std::list<SipDelayedReq*> waiting_;
    ESL_Mutex mutex_;
    std::atomic<bool> stopping_;
    std::mutex wait_mutex_;
    std::condition_variable wait_cond_;
    bool woken_ = false; // under wait_mutex_
};
