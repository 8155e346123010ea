// test-labels: unit
// Delayed requests: what each SIP event does to a waiting request of each kind,
// the search by call-object key, putting requests back, the expiry by age with
// an injected clock, and the processor's start and stop.
#include "core/qd_sip_event.h"
#include "esl/esl_debug_manager.h"
#include "platform/sipstack/sdf_call.h"
#include "sip/delayed_requests.h"
#include "sip/sip_session_ops.h"
#include "support/thread_wakeups.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<time_t> fake_now{100000};
time_t fake_clock() { return fake_now.load(); }

// Records what the processor asks of the session manager.
class FakeSession : public SipSessionOperations {
public:
    bool SendAck(SdfCallObject* call, SipError*) override { return note("ACK " + name(call)); }
    bool SendBye(SdfCallObject* call) override { return note("BYE " + name(call)); }
    bool SendRefer(SdfCallObject* call, const char* referTo) override {
        return note("REFER " + name(call) + " " + referTo);
    }
    bool RejectRequest(SdfCallObject* call, unsigned short status, SipError*) override {
        return note(std::to_string(status) + " " + name(call));
    }
    bool DeleteCallFromHash(SdfCallObject* call) override {
        note("DEL " + name(call));
        return true;
    }

    std::string name(SdfCallObject* call) {
        auto it = names.find(call);
        return it == names.end() ? "?" : it->second;
    }
    bool note(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        actions.push_back(what);
        return false; // results are not looked at
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(actions);
        return out;
    }

    std::map<SdfCallObject*, std::string> names;
    std::mutex lock;
    std::vector<std::string> actions;
};

class CountedReq : public SipDelayedReq {
public:
    CountedReq(int kind, SdfCallObject* call, int* destroyed) : SipDelayedReq(kind, call), destroyed_(destroyed) {}
    ~CountedReq() override { ++*destroyed_; }

private:
    int* destroyed_;
};

// A request whose destruction (by the stopping processor's destructor) tries
// the processor's operations.
class ProbeAtStop : public SipDelayedReq {
public:
    ProbeAtStop(DelayedRequestProcessor* p, SdfCallObject* call, int* destroyed, bool* found)
        : SipDelayedReq(2, call), p_(p), destroyed_(destroyed), found_(found) {}
    ~ProbeAtStop() override {
        ++*destroyed_;
        p_->Add(new CountedReq(2, GetCallObject(), destroyed_)); // destroyed at once
        SipEvent event(QD_Sip_Bye, GetCallObject());
        *found_ = p_->IsCallInDelayedList(GetCallObject()) != nullptr || p_->OnCallEvent(&event);
    }

private:
    DelayedRequestProcessor* p_;
    int* destroyed_;
    bool* found_;
};

class DelayedRequestsTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", ESL_Debug_Group_Config{true, 4, 35}, true);
        SetDelayedRequestClock(&fake_clock);
        fake_now = 100000;
        SetSipSessionOperations(&session);
        live_handles_before = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS);
        a = make_call("a", "call-a@10.0.0.2", "ta", "ra");
        b = make_call("b", "call-b@10.0.0.2", "tb", "rb");
        c = make_call("c", "call-c@10.0.0.2", "tc", "rc");
        // Another object of call a (same Call-ID and tags), as a later event brings.
        a2 = make_call("a'", "call-a@10.0.0.2", "ta", "ra");
    }
    void TearDown() override {
        for (SdfCallObject* call : calls)
            sdf_ivk_uaFreeCallObject(call);
        EXPECT_EQ(live_handles_before, sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS));
        SetSipSessionOperations(nullptr);
        SetDelayedRequestClock(nullptr);
        TracedSimRootTest::TearDown();
    }

    SdfCallObject* make_call(const std::string& label, const char* call_id, const char* from_tag,
                             const char* to_tag) {
        SdfCallObject* call = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        SdfCallObjectKey* key = nullptr;
        EXPECT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err));
        sdf_ivk_uaSetNameInfo(key->from, nullptr, "100@pbx.test", 0, "sip", &err);
        sdf_ivk_uaSetNameInfo(key->to, nullptr, "200@pbx.test", 0, "sip", &err);
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, call_id, &err));
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_FROM, from_tag, &err));
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_TO, to_tag, &err));
        sdf_ivk_uaFreeCallObjectKey(key);
        calls.push_back(call);
        session.names[call] = label;
        return call;
    }

    bool on_event(DelayedRequestProcessor& p, int type, SdfCallObject* call) {
        SipEvent event(type, call);
        return p.OnCallEvent(&event);
    }

    FakeSession session;
    int64_t live_handles_before = 0;
    std::vector<SdfCallObject*> calls;
    SdfCallObject *a = nullptr, *b = nullptr, *c = nullptr, *a2 = nullptr;
};

TEST_F(DelayedRequestsTest, EachEventCarriesOutOrKeepsTheRequestOfItsCall) {
    struct Case {
        int kind;
        int event;
        std::vector<std::string> sent;
        int left_kind; // kind of the request of call a afterwards, -1 none
    } cases[] = {
        {1, QD_Sip_Ok, {"ACK a'", "BYE a'"}, -1},
        {1, QD_Sip_Call_Failed, {"DEL a'"}, -1}, // the SIP stack acknowledged the failure
        {1, QD_Sip_Cancel_Completed, {}, 1},
        {1, QD_Sip_Ringing, {}, 1},
        {2, QD_Sip_ReInvt_Ok, {"ACK a'", "BYE a'"}, -1},
        {2, QD_Sip_Ringing, {"BYE a'"}, -1},
        {2, QD_Sip_Bye, {"BYE a'"}, -1},
        {2, QD_Sip_Ok, {}, 2},
        {2, QD_Sip_Cancel_Completed, {}, 2},
        {2, QD_Sip_Call_Failed, {}, 2},
        {0, QD_Sip_Ok, {}, 0},
        {0, QD_Sip_Call_Failed, {}, 0},
        {0, QD_Sip_ReInvt_Ok, {}, 0},
        {0, QD_Sip_ReInvt, {"481 a'"}, -1},
        {1, QD_Sip_ReInvt, {"481 a'"}, -1},
        {2, QD_Sip_ReInvt, {"481 a'"}, -1},
    };
    DelayedRequestProcessor p;
    for (const Case& k : cases) {
        SCOPED_TRACE("kind " + std::to_string(k.kind) + " event " + std::to_string(k.event));
        SipDelayedReq* request = k.kind == 0 ? new DelayedBlindTransfer("<sip:300@pbx.test>", a, b)
                                             : new SipDelayedReq(k.kind, a);
        p.Add(request);
        EXPECT_TRUE(on_event(p, k.event, a2));
        EXPECT_EQ(k.sent, session.take());
        SipDelayedReq* left = p.IsCallInDelayedList(a);
        EXPECT_EQ(k.left_kind, left ? left->GetKind() : -1);
        delete left;
        EXPECT_EQ(0u, p.GetWaitingCount());
    }
    EXPECT_TRUE(traced("QD_Sip_Ringing is ignored in delayed reqs processor."));
    EXPECT_TRUE(traced("QD_Sip_Cancel_Completed is ignored in delayed reqs processor."));
    EXPECT_TRUE(traced("QD_Sip_Call_Failed is ignored in delayed reqs processor."));
}

TEST_F(DelayedRequestsTest, TransferSendsReferThenWaitsToReleaseTheTransferredCall) {
    DelayedRequestProcessor p;
    p.Add(new DelayedBlindTransfer("<sip:300@pbx.test>", a, b));
    EXPECT_TRUE(on_event(p, QD_Sip_Cancel_Completed, a2));
    EXPECT_EQ((std::vector<std::string>{"REFER b <sip:300@pbx.test>"}), session.take());
    EXPECT_EQ(1u, p.GetWaitingCount());
    // The consultation call has nothing waiting any more.
    EXPECT_FALSE(on_event(p, QD_Sip_Ok, a));
    // The transferred call's next event releases it.
    EXPECT_TRUE(on_event(p, QD_Sip_Refer_Accepted, b));
    EXPECT_EQ((std::vector<std::string>{"BYE b"}), session.take());
    EXPECT_EQ(0u, p.GetWaitingCount());
    EXPECT_TRUE(traced("Delayed request added: Call_Release_Del_Req"));
    EXPECT_TRUE(traced("Retrieved delayed request: Blind_Transfer_Del_Req"));
}

TEST_F(DelayedRequestsTest, EventsWithoutAWaitingRequestAreLeftToTheCaller) {
    DelayedRequestProcessor p;
    // Empty list: the key of the (missing) call object is never asked for.
    EXPECT_FALSE(on_event(p, QD_Sip_Ok, nullptr));
    EXPECT_TRUE(traced("[INFO] Ignore action: delayed list is empty."));
    EXPECT_FALSE(traced("Failed to get call object key"));

    p.Add(new SipDelayedReq(1, a));
    EXPECT_FALSE(on_event(p, QD_Sip_Ok, b));
    EXPECT_TRUE(traced("[INFO] Ignore action: call not found in delayed list."));
    // Same Call-ID, another remote tag: another leg, not this call.
    EXPECT_FALSE(on_event(p, QD_Sip_Ok, make_call("a~", "call-a@10.0.0.2", "ta", "other")));
    // A call whose key cannot be had ends the search.
    EXPECT_FALSE(on_event(p, QD_Sip_Ok, nullptr));
    EXPECT_TRUE(traced("[ERR] Failed to get call object key from call object in IsCallInDelayedList."));
    // A request without a call object is passed over.
    p.Add(new SipDelayedReq(2, nullptr));
    EXPECT_FALSE(on_event(p, QD_Sip_Ok, c));
    EXPECT_TRUE(session.take().empty());
    EXPECT_EQ(2u, p.GetWaitingCount());

    // A kind 1 request is carried out once; a later event of its call is not found.
    EXPECT_TRUE(on_event(p, QD_Sip_Ok, a));
    EXPECT_EQ((std::vector<std::string>{"ACK a", "BYE a"}), session.take());
    EXPECT_FALSE(on_event(p, QD_Sip_Bye, a));

    p.DeleteDelayedRequest(b);
    EXPECT_TRUE(traced("[WARN] DeleteDelayedRequest: request not found."));
    EXPECT_EQ(1u, p.GetWaitingCount());
    p.Add(new SipDelayedReq(2, b));
    p.DeleteDelayedRequest(b);
    EXPECT_TRUE(traced("[INFO] Deleted delayed request."));
    EXPECT_EQ(1u, p.GetWaitingCount());
    EXPECT_TRUE(session.take().empty());
}

TEST_F(DelayedRequestsTest, RequestPutBackGoesToTheEndWithItsCreationTime) {
    DelayedRequestProcessor p;
    fake_now = 5000;
    p.Add(new SipDelayedReq(1, a));
    fake_now = 5007;
    p.Add(new SipDelayedReq(2, a));
    EXPECT_TRUE(on_event(p, QD_Sip_Cancel_Completed, a));
    SipDelayedReq* first = p.IsCallInDelayedList(a);
    SipDelayedReq* second = p.IsCallInDelayedList(a);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(2, first->GetKind());
    EXPECT_EQ(1, second->GetKind());
    EXPECT_EQ(5000, second->GetCreationTime());
    delete first;
    delete second;
}

TEST_F(DelayedRequestsTest, ExpiryRemovesRequestsOlderThan300SecondsWithTheirCall) {
    DelayedRequestProcessor p;
    p.CheckExpired();
    EXPECT_TRUE(traced("Delayed requests list is empty."));

    fake_now = 10000 - 300;
    p.Add(new SipDelayedReq(2, a)); // age 300 at the check: stays
    fake_now = 10000 - 301;
    p.Add(new SipDelayedReq(1, b)); // 301: removed
    fake_now = 10000 - 900;
    p.Add(new DelayedBlindTransfer("<sip:300@pbx.test>", c, a)); // removed, only its consultation call
    fake_now = 10000;
    p.CheckExpired();
    EXPECT_EQ((std::vector<std::string>{"DEL b", "DEL c"}), session.take());
    EXPECT_EQ(1u, p.GetWaitingCount());
    EXPECT_TRUE(traced("Checking delayed list for expired entries."));
    EXPECT_TRUE(traced("delta: 300"));
    EXPECT_TRUE(traced("[DIAG] Deleting delayed request."));
    SipDelayedReq* left = p.IsCallInDelayedList(a);
    ASSERT_TRUE(left);
    EXPECT_EQ(2, left->GetKind());
    delete left;
}

TEST_F(DelayedRequestsTest, NamesAndTheTransferRecord) {
    struct Case {
        int kind;
        const char* name;
    } cases[] = {{0, "Blind_Transfer_Del_Req"}, {1, "Cancel_Trans_Complete_Req"}, {2, "Call_Release_Del_Req"},
                 {3, "Unknown"}, {-1, "Unknown"}};
    fake_now = 4242;
    for (const Case& k : cases) {
        SipDelayedReq request(k.kind, a);
        EXPECT_STREQ(k.name, request.GetName());
        EXPECT_EQ(a, request.GetCallObject());
        EXPECT_EQ(4242, request.GetCreationTime());
    }
    DelayedBlindTransfer empty(nullptr, a, b);
    EXPECT_STREQ("", empty.GetReferTo());
    EXPECT_EQ(0, empty.GetKind());
    EXPECT_EQ(a, empty.GetCallObject());
    EXPECT_EQ(b, empty.GetTransferredCall());
    EXPECT_STREQ("Blind_Transfer_Del_Req", empty.GetName());
}

// A waiting request keeps its calls (a transfer's both) alive however their other
// holders let go, and gives each reference back once when it is destroyed.
TEST_F(DelayedRequestsTest, ARequestHoldsItsCallsUntilItIsDestroyed) {
    auto* release = new SipDelayedReq(SipDelayedReq::CALL_RELEASE, a);
    auto* transfer = new DelayedBlindTransfer("<sip:300@pbx.test>", b, c);
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(a));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(b));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(c));
    {
        DelayedRequestProcessor p;
        p.Add(release);
        p.Add(transfer);
        // The expiry drops the requests' calls from the table (the fake session's
        // record only) and destroys the requests.
        fake_now += DelayedRequestProcessor::MAX_AGE_S + 1;
        p.CheckExpired();
        EXPECT_EQ(0u, p.GetWaitingCount());
    }
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(a));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(b));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(c));
    SipDelayedReq none(SipDelayedReq::CALL_RELEASE, nullptr);
    EXPECT_EQ(nullptr, none.GetCallObject());
}

TEST_F(DelayedRequestsTest, StoppingDestroysWhatIsAddedAndTheDestructorWhatIsLeft) {
    int destroyed = 0;
    bool found = true;
    {
        DelayedRequestProcessor p;
        for (int i = 0; i < 100 && !traced("DelayedRequestProcessor thread started."); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(traced("[DEBG] DelayedRequestProcessor thread started."));
        p.Add(new CountedReq(1, b, &destroyed));
        p.Add(new ProbeAtStop(&p, a, &destroyed, &found));
        p.Add(nullptr);
        EXPECT_EQ(2u, p.GetWaitingCount());
        // Between its expiry passes the thread sleeps (its stop wakes it).
        const long before = qdtest::thread_switches("SIP_Delay_Req");
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LE(qdtest::thread_switches("SIP_Delay_Req") - before, 2);
    }
    // Both waiting requests and the one added while stopping are gone; nothing
    // was found while stopping.
    EXPECT_FALSE(found);
    EXPECT_EQ(3, destroyed);
    // Only the two requests added before the stop were logged as added.
    std::string trace = trace_text();
    int added = 0;
    for (size_t at = trace.find("Delayed request added:"); at != std::string::npos;
         at = trace.find("Delayed request added:", at + 1))
        ++added;
    EXPECT_EQ(2, added);
    EXPECT_TRUE(traced("Enter destructor DelayedRequestProcessor."));
    EXPECT_TRUE(traced("Exit destructor DelayedRequestProcessor."));
    EXPECT_TRUE(session.take().empty());
}

} // namespace
