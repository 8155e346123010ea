// User-agent core of the toolkit: decoding with retransmission recognition, dispatch
// of messages to the callbacks by call state, destinations of sent messages and the
// retransmissions run through the timer functions.
// test-labels: unit
#include "support/sdf_handle_test.h"
#include "support/sdf_test_timers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------
// What the toolkit sent, and a timer runner of the test's own.
// ---------------------------------------------------------------------------------
struct Sent {
    std::string text;
    std::string host;
    uint16_t port;
    std::chrono::steady_clock::time_point at;
};

std::mutex g_sent_lock;
std::vector<Sent> g_sent;
std::atomic<int> g_timeouts{0};
std::atomic<bool> g_timeout_had_data{false};

bool capture_send(const char* text, uint32_t length, SipTranspAddr* addr, uint8_t type,
                  SipError* err)
{
    EXPECT_EQ(SDF_TRANSPORT_UDP, type);
    std::lock_guard<std::mutex> g(g_sent_lock);
    g_sent.push_back({std::string(text, length), addr->dIpv4, addr->dPort,
                      std::chrono::steady_clock::now()});
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

void count_timeout(SdfEventContext* ctx)
{
    if (ctx->data)
        g_timeout_had_data = true;
    ++g_timeouts;
    sdf_ivk_uaFreeEventContext(ctx);
}

std::vector<Sent> sent()
{
    std::lock_guard<std::mutex> g(g_sent_lock);
    return g_sent;
}

size_t sent_count()
{
    std::lock_guard<std::mutex> g(g_sent_lock);
    return g_sent.size();
}

using TestTimers = qdtest::SdfTestTimers;

// ---------------------------------------------------------------------------------
// Callbacks that record their names.
// ---------------------------------------------------------------------------------
std::vector<std::string> g_calls;

#define RECORDER(name)                                                                   \
    bool rec_##name(SdfCallObject**, SdfEventContext*, SipError* err)                   \
    {                                                                                    \
        g_calls.push_back(#name);                                                        \
        sdf_fn_uaSetError(err, SDF_ERR_NONE);                                            \
        return true;                                                                     \
    }
RECORDER(newCallReceived)
RECORDER(cancelReceived)
RECORDER(cancelCompleted)
RECORDER(callAcknowledged)
RECORDER(failedCallAcknowledged)
RECORDER(callAccepted)
RECORDER(callTerminateRequest)
RECORDER(callTerminated)
RECORDER(callRedirected)
RECORDER(inProgress)
RECORDER(reInviteReceived)
RECORDER(reInviteAcknowledged)
RECORDER(reInviteAccepted)
RECORDER(reInviteFailed)
RECORDER(callFailed)
RECORDER(transactionCompleted)

// The program's callbacks for requests it may leave unanswered: false, nothing
// sent, while g_refuse is set (as for a method the program does not serve).
bool g_refuse = false;
bool rec_transactionReceived(SdfCallObject**, SdfEventContext*, SipError* err)
{
    g_calls.push_back("transactionReceived");
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return !g_refuse;
}
bool rec_unknownMethodReceived(SdfCallObject**, SdfEventContext*, SipError* err)
{
    g_calls.push_back("unknownMethodReceived");
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return !g_refuse;
}

bool free_app_data(SdfAppData* a, SipError*)
{
    free(a->data);
    a->data = nullptr;
    return true;
}

bool clone_app_data(SdfAppData* dst, SdfAppData* src, SipError*)
{
    dst->data = src->data ? strdup(static_cast<const char*>(src->data)) : nullptr;
    return true;
}

bool free_context(SdfEventContext* ctx, SipError*)
{
    free(ctx->data);
    ctx->data = nullptr;
    return true;
}

class SdfUaTest : public qdtest::SdfHandleTest {
protected:
    void SetUp() override
    {
        SdfHandleTest::SetUp();
        sdf_ivk_uaInitToolkit(nullptr);
        SdfCallbacks cb{};
        cb.newCallReceived = rec_newCallReceived;
        cb.cancelReceived = rec_cancelReceived;
        cb.cancelCompleted = rec_cancelCompleted;
        cb.callAcknowledged = rec_callAcknowledged;
        cb.failedCallAcknowledged = rec_failedCallAcknowledged;
        cb.callAccepted = rec_callAccepted;
        cb.callTerminateRequest = rec_callTerminateRequest;
        cb.callTerminated = rec_callTerminated;
        cb.callRedirected = rec_callRedirected;
        cb.inProgress = rec_inProgress;
        cb.reInviteReceived = rec_reInviteReceived;
        cb.reInviteAcknowledged = rec_reInviteAcknowledged;
        cb.reInviteAccepted = rec_reInviteAccepted;
        cb.reInviteFailed = rec_reInviteFailed;
        cb.callFailed = rec_callFailed;
        cb.transactionCompleted = rec_transactionCompleted;
        cb.transactionReceived = rec_transactionReceived;
        cb.unknownMethodReceived = rec_unknownMethodReceived;
        cb.freeAppData = free_app_data;
        cb.cloneAppData = clone_app_data;
        cb.freeEventContext = free_context;
        sdf_ivk_uaSetCallbacks(&cb);
        SdfPortingFunctions pf{capture_send, count_timeout};
        sdf_ivk_uaSetPortingFunctions(&pf);
        sdf_ivk_uaSetTimerFunctions(TestTimers::start, TestTimers::stop);
        TestTimers::get().run_thread();
        {
            std::lock_guard<std::mutex> g(g_sent_lock);
            g_sent.clear();
        }
        g_calls.clear();
        g_refuse = false;
        g_timeouts = 0;
        g_timeout_had_data = false;
    }
    void TearDown() override
    {
        if (stored_)
            sdf_ivk_uaFreeCallObject(stored_);
        TestTimers::get().end_thread();
        sdf_ivk_uaCloseToolkit(nullptr);
        sdf_ivk_uaSetTimerFunctions(nullptr, nullptr);
        sdf_ivk_uaSetPortingFunctions(nullptr);
        sdf_fn_uaSetRetransIntervals(500, 4000);
        sdf_ivk_uaSetRetransCount(5, 9, nullptr);
        SdfHandleTest::TearDown();
    }

    // Decodes text into a new temporary call object.
    uint32_t decode(const std::string& text, SdfCallObject** call)
    {
        EXPECT_TRUE(sdf_ivk_uaInitCall(call, nullptr));
        uint32_t opts = SDF_DECODE_OPTIONS;
        SipError err = 0;
        return sdf_ivk_uaDecodeMessage(*call, text.data(), &opts,
                                       static_cast<uint32_t>(text.size()), nullptr, nullptr, &err);
    }

    // Feeds a received message as the decoder does: new calls to HandleCall (the stored
    // call then becomes that one), others to UpdateCallDetails. Returns the result of
    // the update (0 for HandleCall success), or the decode result + 100 when it was
    // not decoded as new.
    uint32_t receive(const std::string& text)
    {
        SdfCallObject* tmp = nullptr;
        uint32_t r = decode(text, &tmp);
        if (r != SDF_DECODE_OK) {
            sdf_ivk_uaFreeCallObject(tmp);
            return 100 + r;
        }
        if (!stored_) {
            SipError err = 0;
            bool ok = sdf_ivk_uaHandleCall(&tmp, nullptr, &err);
            stored_ = tmp;
            last_err_ = err;
            return ok ? 0u : uint32_t(SDF_UPDATE_FAILED);
        }
        SipError err = 0;
        uint32_t u = sdf_ivk_uaUpdateCallDetails(&stored_, tmp, nullptr, &err);
        last_err_ = err;
        sdf_ivk_uaFreeCallObject(tmp);
        return u;
    }

    // Sends text (decoded into a message) on the stored call.
    bool send(const std::string& text, SdfCallObject* call = nullptr)
    {
        SipMessage* msg = nullptr;
        EXPECT_EQ(SIP_DECODE_OK, sip_decodeMessage(text.data(), text.size(), &msg, nullptr,
                                                   nullptr))
            << text;
        SipError err = 0;
        bool r = sdf_ivk_uaSendCallToPeer(call ? call : stored_, msg, SDF_SEND_OPTIONS, 0, nullptr,
                                          &err);
        sip_freeSipMessage(msg);
        return r;
    }

    SdfCallObject* stored_ = nullptr;
    SipError last_err_ = 0;
};

std::string request(const std::string& method, uint32_t cseq, const std::string& toTag,
                    const std::string& branch = "z9hG4bKa1", const std::string& cseqMethod = "",
                    const std::string& extra = "")
{
    return method + " sip:phone@10.0.0.2 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=" + branch + "\r\n"
           "From: <sip:far@10.0.0.9>;tag=far1\r\n"
           "To: <sip:phone@10.0.0.2>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: call-in@10.0.0.9\r\n"
           "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) +
           "\r\n"
           "Contact: <sip:far@10.0.0.9:5070>\r\n" + extra +
           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// A response of ours to a request of request(): same Via, From, Call-ID, CSeq.
std::string our_response(int code, const std::string& method, uint32_t cseq,
                         const std::string& branch = "z9hG4bKa1")
{
    return "SIP/2.0 " + std::to_string(code) + " X\r\n"
           "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=" + branch + ";received=10.0.0.99;rport=6000\r\n"
           "From: <sip:far@10.0.0.9>;tag=far1\r\n"
           "To: <sip:phone@10.0.0.2>;tag=me1\r\n"
           "Call-ID: call-in@10.0.0.9\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Requests of ours and the far end's responses to them.
std::string our_request(const std::string& method, uint32_t cseq, const std::string& toTag,
                        const std::string& branch, const std::string& extra = "")
{
    return method + " sip:far@10.0.0.9:5070 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=" + branch + "\r\n"
           "From: <sip:phone@10.0.0.2>;tag=me2\r\n"
           "To: <sip:far@10.0.0.9>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: call-out@10.0.0.2\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra +
           "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string far_response(int code, const std::string& method, uint32_t cseq,
                         const std::string& branch, const std::string& toTag = "far2")
{
    return "SIP/2.0 " + std::to_string(code) + " X\r\n"
           "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=" + branch + "\r\n"
           "From: <sip:phone@10.0.0.2>;tag=me2\r\n"
           "To: <sip:far@10.0.0.9>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: call-out@10.0.0.2\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Contact: <sip:far@10.0.0.9:5070>\r\n"
           "Content-Length: 0\r\n\r\n";
}

bool wait_for(const std::function<bool()>& cond)
{
    for (int i = 0; i < 500 && !cond(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
}

// ---------------------------------------------------------------------------------
// Dispatch by state and message
// ---------------------------------------------------------------------------------
struct Step {
    std::string dir; // "in" received, "out" sent
    std::string text;
    uint32_t result;       // for "in": expected result
    std::string callback;  // for "in": expected callback ("" none)
    SdfCallState state;    // state afterwards
};

void run_steps(SdfUaTest* t, const std::vector<Step>& steps,
               const std::function<uint32_t(const std::string&)>& in,
               const std::function<bool(const std::string&)>& out,
               const std::function<SdfCallState()>& state)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        g_calls.clear();
        if (s.dir == "in") {
            EXPECT_EQ(s.result, in(s.text)) << "step " << i;
            if (s.callback.empty())
                EXPECT_TRUE(g_calls.empty()) << "step " << i << " " << g_calls[0];
            else
                EXPECT_EQ(std::vector<std::string>{s.callback}, g_calls) << "step " << i;
        } else {
            EXPECT_TRUE(out(s.text)) << "step " << i;
        }
        EXPECT_EQ(s.state, state()) << "step " << i;
    }
    (void)t;
}

#define RUN_STEPS(steps)                                                                 \
    run_steps(                                                                           \
        this, steps, [this](const std::string& x) { return receive(x); },                \
        [this](const std::string& x) { return send(x); },                                \
        [this] { return SdfCallState(stored_ ? stored_->callInfo.state : 0); })

TEST_F(SdfUaTest, IncomingCallReInviteCancelAndByeCallTheirCallbacks)
{
    const std::vector<Step> steps = {
        {"in", request("INVITE", 1, ""), 0, "newCallReceived", SDF_CALL_INVITE_RECEIVED},
        {"out", our_response(180, "INVITE", 1), 0, "", SDF_CALL_RINGING_SENT},
        {"out", our_response(200, "INVITE", 1), 0, "", SDF_CALL_ACCEPTED_SENT},
        {"in", request("ACK", 1, "me1", "z9hG4bKack1"), 0, "callAcknowledged",
         Sdf_en_callEstablished},
        {"in", request("INVITE", 2, "me1", "z9hG4bKre1"), 0, "reInviteReceived",
         SDF_CALL_REINVITE_RECEIVED},
        {"out", our_response(200, "INVITE", 2, "z9hG4bKre1"), 0, "", SDF_CALL_REINVITE_RECEIVED},
        {"in", request("ACK", 2, "me1", "z9hG4bKack2"), 0, "reInviteAcknowledged",
         Sdf_en_callEstablished},
        {"in", request("OPTIONS", 3, "me1", "z9hG4bKo"), 0, "transactionReceived",
         Sdf_en_callEstablished},
        {"in", request("NOTIFY", 4, "me1", "z9hG4bKn"), 0, "transactionReceived",
         Sdf_en_callEstablished},
        {"in", request("REFER", 5, "me1", "z9hG4bKr"), 0, "unknownMethodReceived",
         Sdf_en_callEstablished},
        {"in", request("MESSAGE", 6, "me1", "z9hG4bKm"), 0, "unknownMethodReceived",
         Sdf_en_callEstablished},
        // A request older than the last one is refused with a formed 500.
        {"in", request("INFO", 2, "me1", "z9hG4bKold"), SDF_UPDATE_FAILED, "",
         Sdf_en_callEstablished},
        {"in", request("BYE", 7, "me1", "z9hG4bKb"), 0, "callTerminateRequest",
         SDF_CALL_BYE_RECEIVED},
        {"out", our_response(200, "BYE", 7, "z9hG4bKb"), 0, "", SDF_CALL_TERMINATED},
        // A BYE in a state that has none is an invalid transition.
        {"in", request("BYE", 8, "me1", "z9hG4bKb2"), SDF_UPDATE_INVALID_STATE, "",
         SDF_CALL_TERMINATED},
    };
    RUN_STEPS(steps);
}

TEST_F(SdfUaTest, CancelAndFailedCallAcknowledged)
{
    const std::vector<Step> steps = {
        {"in", request("INVITE", 1, ""), 0, "newCallReceived", SDF_CALL_INVITE_RECEIVED},
        {"out", our_response(180, "INVITE", 1), 0, "", SDF_CALL_RINGING_SENT},
        {"in", request("CANCEL", 1, "", "z9hG4bKa1"), 0, "cancelReceived",
         SDF_CALL_CANCEL_RECEIVED},
        {"out", our_response(200, "CANCEL", 1), 0, "", SDF_CALL_CANCEL_RECEIVED},
        {"out", our_response(487, "INVITE", 1), 0, "", SDF_CALL_FAILED},
        {"in", request("ACK", 1, "me1", "z9hG4bKa1"), 0, "failedCallAcknowledged",
         SDF_CALL_FAILED},
    };
    RUN_STEPS(steps);
    // The 200 answered the CANCEL, the 487 the INVITE (its CSeq method).
    auto s = sent();
    ASSERT_EQ(3u, s.size());
    EXPECT_NE(std::string::npos, s[1].text.find("CSeq: 1 CANCEL"));
    EXPECT_NE(std::string::npos, s[2].text.find("CSeq: 1 INVITE"));
}

TEST_F(SdfUaTest, OutgoingCallResponsesCallTheirCallbacks)
{
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    stored_ = call;
    const std::vector<Step> steps = {
        {"out", our_request("INVITE", 1, "", "z9hG4bKi1"), 0, "", SDF_CALL_INVITE_SENT},
        {"in", far_response(100, "INVITE", 1, "z9hG4bKi1", ""), 0, "inProgress",
         SDF_CALL_RINGING_RECEIVED},
        {"in", far_response(180, "INVITE", 1, "z9hG4bKi1"), 0, "inProgress",
         SDF_CALL_RINGING_RECEIVED},
        {"in", far_response(200, "INVITE", 1, "z9hG4bKi1"), 0, "callAccepted",
         SDF_CALL_ACCEPTED_RECEIVED},
        {"out", our_request("ACK", 1, "far2", "z9hG4bKack"), 0, "", Sdf_en_callEstablished},
        {"out", our_request("INVITE", 2, "far2", "z9hG4bKi2"), 0, "", SDF_CALL_REINVITE_SENT},
        {"in", far_response(491, "INVITE", 2, "z9hG4bKi2"), 0, "reInviteFailed",
         Sdf_en_callEstablished},
        {"out", our_request("INVITE", 3, "far2", "z9hG4bKi3"), 0, "", SDF_CALL_REINVITE_SENT},
        {"in", far_response(200, "INVITE", 3, "z9hG4bKi3"), 0, "reInviteAccepted",
         Sdf_en_callEstablished},
        {"out", our_request("REFER", 4, "far2", "z9hG4bKr4"), 0, "", Sdf_en_callEstablished},
        {"in", far_response(202, "REFER", 4, "z9hG4bKr4"), 0, "transactionCompleted",
         Sdf_en_callEstablished},
        {"out", our_request("BYE", 5, "far2", "z9hG4bKb5"), 0, "", SDF_CALL_BYE_SENT},
        {"in", far_response(200, "BYE", 5, "z9hG4bKb5"), 0, "callTerminated",
         SDF_CALL_TERMINATED},
    };
    RUN_STEPS(steps);
    // The 491 was acknowledged by the toolkit with the INVITE's branch.
    bool acked = false;
    for (const Sent& s : sent())
        acked = acked || (s.text.rfind("ACK ", 0) == 0 && s.text.find("z9hG4bKi2") != std::string::npos);
    EXPECT_TRUE(acked);
}

TEST_F(SdfUaTest, FinalFailuresOfTheFirstInvite)
{
    struct Case {
        int code;
        bool cancel;
        std::string callback;
        bool toolkitAcks;
    };
    const Case cases[] = {
        {302, false, "callRedirected", true},
        {486, false, "callFailed", true},
        {407, false, "callFailed", false},
        {487, true, "cancelCompleted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        {
            std::lock_guard<std::mutex> g(g_sent_lock);
            g_sent.clear();
        }
        const std::string br = "z9hG4bKf" + std::to_string(c.code);
        ASSERT_TRUE(send(our_request("INVITE", 1, "", br), call));
        stored_ = call;
        if (c.cancel) {
            EXPECT_EQ(0u, receive(far_response(180, "INVITE", 1, br)));
            ASSERT_TRUE(send(our_request("CANCEL", 1, "", br), call));
            EXPECT_EQ(SDF_CALL_CANCEL_SENT, call->callInfo.state);
            EXPECT_EQ(0u, receive(far_response(200, "CANCEL", 1, br)));
        }
        g_calls.clear();
        EXPECT_EQ(0u, receive(far_response(c.code, "INVITE", 1, br)));
        EXPECT_EQ(std::vector<std::string>{c.callback}, g_calls);
        bool acked = false;
        for (const Sent& s : sent())
            acked = acked || s.text.rfind("ACK ", 0) == 0;
        EXPECT_EQ(c.toolkitAcks, acked);
        sdf_ivk_uaFreeCallObject(call);
        stored_ = nullptr;
    }
}

// A CANCEL of an INVITE that has had no answer is held back (RFC 3261 9.1): it goes
// out with the first provisional answer, is dropped at a final answer, and with no
// answer at all the INVITE's own time-out ends the call without it.
TEST_F(SdfUaTest, ACancelWaitsForAProvisionalAnswer)
{
    sdf_fn_uaSetRetransIntervals(10, 40);
    sdf_ivk_uaSetRetransCount(4, 4, nullptr);
    const struct {
        const char* what;
        int provisional;   // 0: none
        int final;         // 0: none
        const char* callback; // of the final answer
        bool cancel_sent;
    } cases[] = {
        {"100, then 487", 100, 487, "cancelCompleted", true},
        {"183, then 487", 183, 487, "cancelCompleted", true},
        {"200 at once", 0, 200, "callAccepted", false},
        {"486 at once", 0, 486, "callFailed", false},
        {"no answer", 0, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(g_sent_lock);
            g_sent.clear();
        }
        g_timeouts = 0;
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        call->appData->data = strdup("key");
        stored_ = call;
        const std::string br = "z9hG4bKh" + std::to_string(c.provisional) + "x" + std::to_string(c.final);
        ASSERT_TRUE(send(our_request("INVITE", 1, "", br)));
        ASSERT_TRUE(send(our_request("CANCEL", 1, "", br)));
        EXPECT_EQ(SDF_CALL_CANCEL_SENT, call->callInfo.state);
        auto cancels = [] {
            size_t n = 0;
            for (const Sent& x : sent())
                n += x.text.rfind("CANCEL ", 0) == 0;
            return n;
        };
        EXPECT_EQ(0u, cancels());
        if (c.provisional) {
            g_calls.clear();
            EXPECT_EQ(0u, receive(far_response(c.provisional, "INVITE", 1, br, c.provisional == 100 ? "" : "far2")));
            EXPECT_EQ(std::vector<std::string>{"inProgress"}, g_calls);
            EXPECT_EQ(1u, cancels());
            // Retransmitted until its answer.
            ASSERT_TRUE(wait_for([&] { return cancels() >= 2; }));
            EXPECT_EQ(0u, receive(far_response(200, "CANCEL", 1, br)));
        }
        if (c.final) {
            g_calls.clear();
            EXPECT_EQ(0u, receive(far_response(c.final, "INVITE", 1, br)));
            EXPECT_EQ(std::vector<std::string>{c.callback}, g_calls);
        } else {
            ASSERT_TRUE(wait_for([] { return g_timeouts.load() == 1; }));
        }
        // No transmission of the call goes on, its CANCEL's included.
        ASSERT_TRUE(wait_for([] { return TestTimers::get().running() == 0; }));
        EXPECT_EQ(c.cancel_sent, cancels() > 0);
        EXPECT_EQ(c.final ? 0 : 1, g_timeouts.load());
        sdf_ivk_uaFreeCallObject(call);
        stored_ = nullptr;
    }
}

TEST_F(SdfUaTest, NewRequestsWithoutACall)
{
    struct Case {
        std::string method;
        bool ok;
        SipError err;
        std::string callback;
    };
    const Case cases[] = {
        {"OPTIONS", true, SDF_ERR_NONE, "transactionReceived"},
        {"NOTIFY", true, SDF_ERR_NONE, "transactionReceived"},
        {"REFER", true, SDF_ERR_NONE, "unknownMethodReceived"},
        {"MESSAGE", true, SDF_ERR_NONE, "unknownMethodReceived"},
        {"CANCEL", false, SDF_ERR_ANSWER_FORMED, ""},
        {"BYE", false, SDF_ERR_REQUEST_REFUSED, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        SdfCallObject* call = nullptr;
        ASSERT_EQ(SDF_DECODE_OK, decode(request(c.method, 10, "", "z9hG4bKn" + std::to_string(++n)),
                                        &call));
        g_calls.clear();
        SipError err = 0;
        EXPECT_EQ(c.ok, sdf_ivk_uaHandleCall(&call, nullptr, &err));
        EXPECT_EQ(c.err, err);
        if (c.callback.empty())
            EXPECT_TRUE(g_calls.empty());
        else
            EXPECT_EQ(std::vector<std::string>{c.callback}, g_calls);
        if (c.method == "CANCEL") {
            // The formed 481 is the server transaction's message.
            uint16_t code = 0;
            SipStatusLine* line = nullptr;
            ASSERT_TRUE(sip_getStatusLineFromSipRespMsg(call->uasTransaction->message, &line,
                                                        nullptr));
            sip_getStatusCodeNumFromStatusLine(line, &code, nullptr);
            sip_freeSipStatusLine(line);
            EXPECT_EQ(481, code);
        }
        sdf_ivk_uaFreeCallObject(call);
    }
}

// The status code and the text of the response a transaction holds; 0 and "" for
// none.
int formed_code(SdfTransaction* t, std::string* text = nullptr)
{
    if (!t || !t->message)
        return 0;
    SipMessageType type = SipMessageRequest;
    if (!sip_getMessageType(t->message, &type, nullptr) || type != SipMessageResponse)
        return 0;
    uint16_t code = 0;
    sdf_ivk_uaGetRespCodeFromSipMessage(t->message, &code, nullptr);
    if (text) {
        char* encoded = nullptr;
        size_t length = 0;
        if (sip_encodeMessageToString(t->message, &encoded, &length, nullptr)) {
            text->assign(encoded, length);
            free(encoded);
        }
    }
    return code;
}

// Feeds a request of the stored call as the decoder does, which the toolkit refuses
// with an answer it forms (result 3, error 2045); that answer's status code and text
// (0 when none was formed), sent as the decoder sends it when send is set.
int refused_in_dialog(SdfCallObject** stored, SdfCallObject* received, std::string* answer, bool send)
{
    SipError err = 0;
    EXPECT_EQ(uint32_t(SDF_UPDATE_FAILED), sdf_ivk_uaUpdateCallDetails(stored, received, nullptr, &err));
    EXPECT_EQ(SDF_ERR_ANSWER_FORMED_ALT, err);
    SdfTransaction* txn = nullptr;
    if (!sdf_ivk_uaGetTransactionForRequest(*stored, received->uasTransaction->message, &txn, nullptr))
        return 0;
    const int code = formed_code(txn, answer);
    if (send) {
        EXPECT_TRUE(sdf_ivk_uaSendCallToPeer(*stored, txn->message, SDF_SEND_OPTIONS, 0, nullptr, nullptr));
    }
    sdf_ivk_uaReleaseTransaction(*stored, txn);
    return code;
}

// The phone's profile as far as these answers go: the methods it announces.
SdfInitData* announcing_profile()
{
    SdfInitData* id = nullptr;
    EXPECT_TRUE(sdf_ivk_uaInitInitData(&id, nullptr));
    for (const char* method : {"INVITE", "BYE", "CANCEL", "ACK", "OPTIONS", "NOTIFY"})
        EXPECT_TRUE(sdf_ivk_uaAddDefaultHeader(id, "Allow", method, true, nullptr));
    return id;
}

// A request the program took and left without an answer gets one formed by the
// toolkit (RFC 3261 8.2.1), outside a dialog and in one: 405 with the profile's
// Allow for a method it does not announce, 501 for one SIP does not know, 400 for
// a NOTIFY without its Event, 500 for an announced one.
TEST_F(SdfUaTest, RequestsTheProgramLeavesUnansweredGetTheirFinalAnswer)
{
    SdfInitData* profile = announcing_profile();
    const struct {
        const char* method;
        const char* extra;
        bool in_dialog;
        int code;
        const char* callback;
    } cases[] = {
        {"INFO", "Content-Type: application/dtmf-relay\r\n", false, 405, "unknownMethodReceived"},
        {"UPDATE", "", false, 405, "unknownMethodReceived"},
        {"PRACK", "RAck: 1 1 INVITE\r\n", false, 405, "unknownMethodReceived"},
        {"FOO", "", false, 501, "unknownMethodReceived"},
        {"NOTIFY", "", false, 400, "transactionReceived"},
        {"OPTIONS", "", false, 500, "transactionReceived"},
        {"INFO", "", true, 405, "unknownMethodReceived"},
        {"UPDATE", "", true, 405, "unknownMethodReceived"},
        {"FOO", "", true, 501, "unknownMethodReceived"},
        {"NOTIFY", "Event: stranger\r\n", true, 500, "transactionReceived"},
    };
    // The dialog: an incoming call, established.
    ASSERT_EQ(0u, receive(request("INVITE", 1, "")));
    ASSERT_TRUE(send(our_response(200, "INVITE", 1)));
    ASSERT_EQ(0u, receive(request("ACK", 1, "me1", "z9hG4bKack1")));
    ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(stored_, profile, nullptr));
    g_refuse = true;
    uint32_t cseq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.in_dialog ? " in the dialog" : ""));
        ++cseq;
        const std::string text =
            request(c.method, cseq, c.in_dialog ? "me1" : "", "z9hG4bKu" + std::to_string(cseq), "", c.extra);
        g_calls.clear();
        std::string answer;
        if (c.in_dialog) {
            SdfCallObject* tmp = nullptr;
            ASSERT_EQ(SDF_DECODE_OK, decode(text, &tmp));
            EXPECT_EQ(c.code, refused_in_dialog(&stored_, tmp, &answer, false));
            sdf_ivk_uaFreeCallObject(tmp);
        } else {
            SdfCallObject* call = nullptr;
            ASSERT_EQ(SDF_DECODE_OK, decode(text, &call));
            ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, profile, nullptr));
            SipError err = 0;
            EXPECT_FALSE(sdf_ivk_uaHandleCall(&call, nullptr, &err));
            EXPECT_EQ(SDF_ERR_ANSWER_FORMED, err);
            EXPECT_EQ(c.code, formed_code(call->uasTransaction, &answer));
            sdf_ivk_uaFreeCallObject(call);
        }
        EXPECT_EQ(std::vector<std::string>{c.callback}, g_calls);
        if (c.code == 405) {
            EXPECT_NE(std::string::npos, answer.find("Allow: INVITE")) << answer;
            EXPECT_EQ(std::string::npos, answer.find(std::string("Allow: ") + c.method)) << answer;
        }
    }
    sdf_ivk_uaFreeInitData(profile);
}

// An INVITE in a dialog that cannot take an offer now: 481 when the dialog is
// over (a BYE crossed it, RFC 5407), 491 while our INVITE is under way, 500 with
// Retry-After while theirs waits for its final answer (RFC 3261 14.2). Its copy
// gets the same answer again.
TEST_F(SdfUaTest, AnInviteTheDialogCannotTakeNowIsRefused)
{
    const struct {
        SdfCallState state;
        int code;
    } cases[] = {
        {SDF_CALL_BYE_SENT, 481},   {SDF_CALL_BYE_RECEIVED, 481},     {SDF_CALL_TERMINATED, 481},
        {SDF_CALL_INVITE_SENT, 491}, {SDF_CALL_ACCEPTED_SENT, 491}, {SDF_CALL_RINGING_SENT, 500},
    };
    ASSERT_EQ(0u, receive(request("INVITE", 1, "")));
    ASSERT_TRUE(send(our_response(200, "INVITE", 1)));
    ASSERT_EQ(0u, receive(request("ACK", 1, "me1", "z9hG4bKack1")));
    uint32_t cseq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        stored_->callInfo.state = c.state;
        ++cseq;
        const std::string reinvite = request("INVITE", cseq, "me1", "z9hG4bKx" + std::to_string(cseq));
        g_calls.clear();
        SdfCallObject* tmp = nullptr;
        ASSERT_EQ(SDF_DECODE_OK, decode(reinvite, &tmp));
        const SipMessage* pending = stored_->uasTransaction->request;
        std::string answer;
        EXPECT_EQ(c.code, refused_in_dialog(&stored_, tmp, &answer, true));
        EXPECT_EQ(c.code == 500, answer.find("Retry-After: ") != std::string::npos) << answer;
        sdf_ivk_uaFreeCallObject(tmp);
        EXPECT_TRUE(g_calls.empty());
        // The request the server transaction serves (one still to be answered) stays.
        EXPECT_EQ(pending, stored_->uasTransaction->request);
        EXPECT_EQ(c.state, stored_->callInfo.state);
        // The copy: recognised at decoding, the answer goes out again.
        const size_t before = sent_count();
        EXPECT_EQ(100u + SDF_DECODE_RETRANSMISSION, receive(reinvite));
        ASSERT_EQ(before + 1, sent_count());
        EXPECT_EQ(0u, sent().back().text.rfind("SIP/2.0 " + std::to_string(c.code), 0));
        // Its ACK ends the answer's repeats.
        EXPECT_EQ(0u, receive(request("ACK", cseq, "me1", "z9hG4bKx" + std::to_string(cseq))));
    }
    EXPECT_EQ(0u, TestTimers::get().running());
}

// The answer to our re-INVITE that comes after our BYE went (RFC 5407) only ends
// the re-INVITE: a 2xx gets its ACK (a new branch, the re-INVITE's CSeq number), a
// failure its ACK on the re-INVITE's branch, a provisional answer nothing; no
// callback hears of it, the call stays ending, and the BYE's answer ends it.
TEST_F(SdfUaTest, AnAnswerToOurReInviteAfterOurByeOnlyEndsTheReInvite)
{
    for (int code : {180, 200, 487}) {
        SCOPED_TRACE(code);
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        stored_ = call;
        const std::string br = "z9hG4bKre" + std::to_string(code);
        ASSERT_TRUE(send(our_request("INVITE", 1, "", br + "i")));
        ASSERT_EQ(0u, receive(far_response(200, "INVITE", 1, br + "i")));
        ASSERT_TRUE(send(our_request("ACK", 1, "far2", br + "a")));
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "INVITE", nullptr));
        ASSERT_TRUE(send(our_request("INVITE", 2, "far2", br)));
        ASSERT_EQ(SDF_CALL_REINVITE_SENT, call->callInfo.state);
        // The BYE goes while the re-INVITE waits.
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "BYE", nullptr));
        ASSERT_TRUE(send(our_request("BYE", 3, "far2", br + "b")));
        ASSERT_EQ(SDF_CALL_BYE_SENT, call->callInfo.state);
        const size_t before = sent_count();
        g_calls.clear();
        EXPECT_EQ(0u, receive(far_response(code, "INVITE", 2, br)));
        EXPECT_TRUE(g_calls.empty()) << g_calls[0];
        EXPECT_EQ(SDF_CALL_BYE_SENT, call->callInfo.state);
        const std::vector<Sent> s = sent();
        if (code == 180) {
            EXPECT_EQ(before, s.size());
        } else {
            ASSERT_EQ(before + 1, s.size());
            const std::string& ack = s.back().text;
            EXPECT_EQ(0u, ack.rfind("ACK ", 0)) << ack;
            EXPECT_NE(std::string::npos, ack.find("CSeq: 2 ACK")) << ack;
            EXPECT_EQ(code >= 300, ack.find("branch=" + br + "\r\n") != std::string::npos) << ack;
        }
        g_calls.clear();
        EXPECT_EQ(0u, receive(far_response(200, "BYE", 3, br + "b")));
        EXPECT_EQ(std::vector<std::string>{"callTerminated"}, g_calls);
        EXPECT_EQ(0u, TestTimers::get().running());
        sdf_ivk_uaFreeCallObject(call);
        stored_ = nullptr;
    }
}

// A final failure answer to an INVITE of ours whose call the program has let go.
// The INVITE was kept (its first INVITE given up after its CANCEL, a re-INVITE
// that the call's BYE overtook): the ACK is the INVITE's, in its transaction, and
// goes where the INVITE went (its Route). The INVITE is no longer known (the
// program restarted): the ACK is made from the answer, its top Via without the
// received address and the rport value the next hop added, and goes where the
// program says the answer came from. Each copy of the answer gets the ACK again.
TEST_F(SdfUaTest, AFailureOfAnInviteWhoseCallHasGoneIsAcknowledgedInItsTransaction)
{
    enum Kind { FirstInviteCancelled, ReInviteOvertaken, NoLongerKnown };
    const struct Case {
        const char* name;
        Kind kind;
        std::string via_params;  // what the next hop added to our Via in the answer
        std::string ack_via;     // the ACK's top Via after our sent-by
        std::string request_uri; // of the ACK
        std::string host;        // where the ACK goes
        uint16_t port;
    } cases[] = {
        {"first INVITE, cancelled", FirstInviteCancelled, ";received=10.0.0.99", ";branch=z9hG4bKgc",
         "sip:far@10.0.0.9:5070", "10.0.0.7", 5080},
        {"re-INVITE overtaken by the BYE", ReInviteOvertaken, "", ";branch=z9hG4bKgr", "sip:far@10.0.0.9:5070",
         "10.0.0.7", 5080},
        {"no longer known, received and rport added", NoLongerKnown, ";received=10.0.0.99;rport=6000",
         ";branch=z9hG4bKgn;rport", "sip:far@10.0.0.9", "10.0.0.8", 5090},
        {"no longer known, received added", NoLongerKnown, ";received=10.0.0.99", ";branch=z9hG4bKgn",
         "sip:far@10.0.0.9", "10.0.0.8", 5090},
    };
    const std::string route = "Route: <sip:10.0.0.7:5080;lr>\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        stored_ = call;
        std::string branch = "z9hG4bKgn";
        uint32_t cseq = 1;
        if (c.kind == ReInviteOvertaken) {
            ASSERT_TRUE(send(our_request("INVITE", 1, "", "z9hG4bKgi", route)));
            ASSERT_EQ(0u, receive(far_response(200, "INVITE", 1, "z9hG4bKgi")));
            ASSERT_TRUE(send(our_request("ACK", 1, "far2", "z9hG4bKga", route)));
            ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "INVITE", nullptr));
            branch = "z9hG4bKgr";
            cseq = 2;
            ASSERT_TRUE(send(our_request("INVITE", 2, "far2", branch, route)));
            ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "BYE", nullptr));
            ASSERT_TRUE(send(our_request("BYE", 3, "far2", "z9hG4bKgb", route)));
            ASSERT_EQ(0u, receive(far_response(200, "BYE", 3, "z9hG4bKgb")));
        } else {
            if (c.kind == FirstInviteCancelled)
                branch = "z9hG4bKgc";
            ASSERT_TRUE(send(our_request("INVITE", 1, "", branch, route)));
            ASSERT_EQ(0u, receive(far_response(180, "INVITE", 1, branch)));
            ASSERT_TRUE(send(our_request("CANCEL", 1, "", branch, route)));
            ASSERT_EQ(0u, receive(far_response(200, "CANCEL", 1, branch)));
        }
        // The program lets go of the call (a restart forgets what was kept).
        sdf_ivk_uaKeepPendingInvite(call);
        if (c.kind == NoLongerKnown)
            sdf_fn_uaResetTransactions();
        sdf_ivk_uaFreeCallObject(call);
        stored_ = nullptr;

        std::string answer = far_response(487, "INVITE", cseq, branch, c.kind == ReInviteOvertaken ? "far2" : "far3");
        answer.insert(answer.find("\r\nFrom: "), c.via_params);
        for (int copy = 1; copy <= 2; ++copy) {
            SCOPED_TRACE(copy);
            const size_t before = sent_count();
            SdfCallObject* tmp = nullptr;
            const uint32_t decoded = decode(answer, &tmp);
            if (copy == 1) {
                ASSERT_EQ(uint32_t(SDF_DECODE_OK), decoded);
                SipMessage* response = tmp->uacTransaction->message;
                SipError err = SDF_ERR_NONE;
                if (c.kind == NoLongerKnown) {
                    EXPECT_FALSE(sdf_ivk_uaAckFailureOfKeptInvite(response, &err));
                    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
                    SipTranspAddr source{};
                    strcpy(source.dIpv4, "10.0.0.8");
                    source.dPort = 5090;
                    EXPECT_TRUE(sdf_ivk_uaAckFailureFromAnswer(response, &source, &err));
                } else {
                    EXPECT_TRUE(sdf_ivk_uaAckFailureOfKeptInvite(response, &err));
                }
            } else {
                // A copy is recognised at decoding, and acknowledged there again.
                EXPECT_EQ(uint32_t(SDF_DECODE_RETRANSMISSION), decoded);
            }
            sdf_ivk_uaFreeCallObject(tmp);
            const std::vector<Sent> s = sent();
            ASSERT_EQ(before + 1, s.size());
            const Sent& ack = s.back();
            EXPECT_EQ(0u, ack.text.find("ACK " + c.request_uri + " SIP/2.0\r\n")) << ack.text;
            EXPECT_NE(std::string::npos, ack.text.find("\r\nVia: SIP/2.0/UDP 10.0.0.2:5060" + c.ack_via + "\r\n"))
                << ack.text;
            EXPECT_EQ(c.kind != NoLongerKnown, ack.text.find("\r\nRoute: <sip:10.0.0.7:5080;lr>\r\n") != std::string::npos)
                << ack.text;
            EXPECT_NE(std::string::npos, ack.text.find("\r\nCSeq: " + std::to_string(cseq) + " ACK\r\n")) << ack.text;
            EXPECT_NE(std::string::npos, ack.text.find("\r\nFrom: <sip:phone@10.0.0.2>;tag=me2\r\n")) << ack.text;
            EXPECT_NE(std::string::npos,
                      ack.text.find(std::string("\r\nTo: <sip:far@10.0.0.9>;tag=") +
                                    (c.kind == ReInviteOvertaken ? "far2" : "far3") + "\r\n"))
                << ack.text;
            EXPECT_EQ(c.host, ack.host);
            EXPECT_EQ(c.port, ack.port);
        }
    }
}

TEST_F(SdfUaTest, ReInviteGlareIsAnswered491AndSentAgainOnRepeat)
{
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    stored_ = call;
    ASSERT_TRUE(send(our_request("INVITE", 1, "", "z9hG4bKg1")));
    ASSERT_EQ(0u, receive(far_response(200, "INVITE", 1, "z9hG4bKg1")));
    ASSERT_TRUE(send(our_request("ACK", 1, "far2", "z9hG4bKga")));
    ASSERT_TRUE(send(our_request("INVITE", 2, "far2", "z9hG4bKg2")));
    // The far end's re-INVITE crosses ours.
    std::string theirs = "INVITE sip:phone@10.0.0.2 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKx\r\n"
                         "From: <sip:far@10.0.0.9>;tag=far2\r\n"
                         "To: <sip:phone@10.0.0.2>;tag=me2\r\n"
                         "Call-ID: call-out@10.0.0.2\r\n"
                         "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
    SdfCallObject* tmp = nullptr;
    ASSERT_EQ(SDF_DECODE_OK, decode(theirs, &tmp));
    SipError err = 0;
    EXPECT_EQ(SDF_UPDATE_FAILED, sdf_ivk_uaUpdateCallDetails(&stored_, tmp, nullptr, &err));
    EXPECT_EQ(SDF_ERR_ANSWER_FORMED_ALT, err);
    SdfTransaction* txn = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetTransactionForRequest(stored_, tmp->uasTransaction->message, &txn,
                                                   &err));
    ASSERT_TRUE(sdf_ivk_uaSendCallToPeer(stored_, txn->message, SDF_SEND_OPTIONS, 0, nullptr,
                                         &err));
    sdf_ivk_uaReleaseTransaction(stored_, txn);
    sdf_ivk_uaFreeCallObject(tmp);
    auto s = sent();
    EXPECT_EQ(0u, s.back().text.rfind("SIP/2.0 491", 0)) << s.back().text;
    EXPECT_EQ(SDF_CALL_REINVITE_SENT, stored_->callInfo.state);
}

// ---------------------------------------------------------------------------------
// Retransmissions
// ---------------------------------------------------------------------------------
TEST_F(SdfUaTest, RepeatedRequestGetsTheLastResponseAgain)
{
    EXPECT_EQ(0u, receive(request("INVITE", 1, "")));
    ASSERT_TRUE(send(our_response(180, "INVITE", 1)));
    ASSERT_EQ(1u, sent_count());
    // The same INVITE again: recognised at decoding, the 180 goes out again.
    EXPECT_EQ(100u + SDF_DECODE_RETRANSMISSION, receive(request("INVITE", 1, "")));
    auto s = sent();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(s[0].text, s[1].text);
    EXPECT_EQ("10.0.0.99", s[1].host);
    EXPECT_EQ(6000, s[1].port);
    // A new branch is a new request, not a repeat.
    SdfCallObject* tmp = nullptr;
    EXPECT_EQ(SDF_DECODE_OK, decode(request("OPTIONS", 2, "", "z9hG4bKother"), &tmp));
    sdf_ivk_uaFreeCallObject(tmp);
}

TEST_F(SdfUaTest, RepeatedTwoHundredIsAcknowledgedAgain)
{
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    stored_ = call;
    ASSERT_TRUE(send(our_request("INVITE", 1, "", "z9hG4bKr1")));
    ASSERT_EQ(0u, receive(far_response(200, "INVITE", 1, "z9hG4bKr1")));
    ASSERT_TRUE(send(our_request("ACK", 1, "far2", "z9hG4bKra")));
    size_t before = sent_count();
    EXPECT_EQ(100u + SDF_DECODE_RETRANSMISSION, receive(far_response(200, "INVITE", 1, "z9hG4bKr1")));
    auto s = sent();
    ASSERT_EQ(before + 1, s.size());
    EXPECT_EQ(0u, s.back().text.rfind("ACK ", 0));
}

TEST_F(SdfUaTest, RetransmissionCountsSpacingAndTimeout)
{
    sdf_fn_uaSetRetransIntervals(10, 40);
    struct Case {
        std::string method;
        size_t transmissions;
        std::vector<uint32_t> intervals;
    };
    const Case cases[] = {{"INVITE", 6, {10, 20, 40, 80, 160, 320}},
                          {"OPTIONS", 10, {10, 20, 40, 40, 40, 40, 40, 40, 40, 40}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        {
            std::lock_guard<std::mutex> g(g_sent_lock);
            g_sent.clear();
        }
        g_timeouts = 0;
        g_timeout_had_data = false;
        TestTimers::get().durations.clear();
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        call->appData->data = strdup("key");
        ASSERT_TRUE(send(our_request(c.method, 1, "", "z9hG4bKt" + c.method), call));
        sdf_ivk_uaFreeCallObject(call); // the running transaction keeps it
        ASSERT_TRUE(wait_for([] { return g_timeouts.load() == 1; }));
        EXPECT_TRUE(g_timeout_had_data);
        auto s = sent();
        ASSERT_EQ(c.transmissions, s.size());
        for (const Sent& x : s)
            EXPECT_EQ(s[0].text, x.text);
        // T1 doubling, capped at T2 for requests other than INVITE; the last interval
        // is the wait for a response after the last transmission.
        EXPECT_EQ(c.intervals, TestTimers::get().durations);
    }
    EXPECT_EQ(0u, TestTimers::get().running());
}

TEST_F(SdfUaTest, ResponseStopsRequestRetransmissionAndAckStopsTwoHundred)
{
    sdf_fn_uaSetRetransIntervals(20, 80);
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    stored_ = call;
    ASSERT_TRUE(send(our_request("INVITE", 1, "", "z9hG4bKs1")));
    EXPECT_EQ(1u, TestTimers::get().running());
    ASSERT_EQ(0u, receive(far_response(180, "INVITE", 1, "z9hG4bKs1")));
    EXPECT_EQ(0u, TestTimers::get().running());
    sdf_ivk_uaFreeCallObject(stored_);
    stored_ = nullptr;

    // Server side: 200 repeated until the ACK.
    EXPECT_EQ(0u, receive(request("INVITE", 1, "", "z9hG4bKs2")));
    ASSERT_TRUE(send(our_response(200, "INVITE", 1, "z9hG4bKs2")));
    ASSERT_TRUE(wait_for([] { return sent_count() >= 3; }));
    EXPECT_EQ(0u, receive(request("ACK", 1, "me1", "z9hG4bKs2a")));
    EXPECT_EQ(0u, TestTimers::get().running());
    EXPECT_EQ(0, g_timeouts.load());
}

// The answer may come while the request's retransmission timer runs its time-out
// (the timer is out of the table then): that run neither resends nor starts the
// timer again, and the transaction does not time out later.
TEST_F(SdfUaTest, AnswerDuringARetransmissionRunEndsTheTransaction)
{
    sdf_fn_uaSetRetransIntervals(20, 80);
    const int finished_before = TestTimers::get().finished.load();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, answered = false;
    TestTimers::get().before_run = [&] {
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(10), [&] { return answered; });
    };
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    stored_ = call;
    ASSERT_TRUE(send(our_request("OPTIONS", 1, "", "z9hG4bKh1")));
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return held; }));
    }
    EXPECT_EQ(0u, TestTimers::get().running());
    EXPECT_EQ(0u, receive(far_response(200, "OPTIONS", 1, "z9hG4bKh1")));
    {
        std::lock_guard<std::mutex> g(m);
        answered = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_for([&] { return TestTimers::get().finished.load() == finished_before + 1; }));
    TestTimers::get().before_run = nullptr;
    EXPECT_EQ(1u, sent_count());
    EXPECT_EQ(0u, TestTimers::get().running());
    EXPECT_EQ(0, g_timeouts.load());
}

// ---------------------------------------------------------------------------------
// Destinations
// ---------------------------------------------------------------------------------
// The notifier may send its first NOTIFY before the 200 of our SUBSCRIBE reaches
// us: the NOTIFY sets up the dialog, so our next request inside the subscription
// goes by its Record-Route to its Contact with its tag, and the late 200 keeps that.
TEST_F(SdfUaTest, NotifyBeforeTheSubscribeAnswerSetsUpTheDialog)
{
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    stored_ = call;
    // Our SUBSCRIBE's call as the phone forms it: we are the caller, our tag only.
    SdfCallObjectKey* key = call->commonInfo->key;
    key->caller = true;
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, "call-out@10.0.0.2", nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_FROM, "me2", nullptr));
    ASSERT_TRUE(send(our_request("SUBSCRIBE", 1, "", "z9hG4bKs1", "Event: korvan.event\r\n")));
    ASSERT_EQ(nullptr, key->to->tag);
    const std::string notify = "NOTIFY sip:phone@10.0.0.2:5060 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 10.0.0.7;branch=z9hG4bKp1\r\n"
                               "Via: SIP/2.0/UDP 10.0.0.9:5090;branch=z9hG4bKn1\r\n"
                               "Record-Route: <sip:10.0.0.7;lr>\r\n"
                               "From: <sip:far@10.0.0.9>;tag=pbx5\r\n"
                               "To: <sip:phone@10.0.0.2>;tag=me2\r\n"
                               "Call-ID: call-out@10.0.0.2\r\n"
                               "CSeq: 1 NOTIFY\r\n"
                               "Contact: <sip:pbx@10.0.0.9:5090>\r\n"
                               "Event: korvan.event\r\nSubscription-State: active\r\n"
                               "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    g_calls.clear();
    EXPECT_EQ(uint32_t(SDF_UPDATE_HANDLED), receive(notify));
    EXPECT_EQ(std::vector<std::string>{"transactionReceived"}, g_calls);
    ASSERT_NE(nullptr, stored_->commonInfo->key->to->tag);
    EXPECT_STREQ("pbx5", stored_->commonInfo->key->to->tag);
    ASSERT_NE(nullptr, stored_->commonInfo->remoteTarget);
    EXPECT_STREQ("sip:pbx@10.0.0.9:5090", stored_->commonInfo->remoteTarget);

    // The late 200 (through the same proxy) changes neither.
    g_calls.clear();
    EXPECT_EQ(uint32_t(SDF_UPDATE_HANDLED), receive(far_response(200, "SUBSCRIBE", 1, "z9hG4bKs1", "pbx5")));
    EXPECT_STREQ("pbx5", stored_->commonInfo->key->to->tag);
    EXPECT_STREQ("sip:pbx@10.0.0.9:5090", stored_->commonInfo->remoteTarget);
}

TEST_F(SdfUaTest, DestinationByRouteProxyRequestUriAndVia)
{
    struct Case {
        std::string text;
        bool proxy;
        std::string host;
        uint16_t port;
    };
    const std::string req = "OPTIONS sip:far@10.1.1.1:5080 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKd\r\n";
    const std::string rest = "From: <sip:a@10.0.0.2>;tag=1\r\nTo: <sip:far@10.1.1.1>\r\n"
                             "Call-ID: d@1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    const std::string resp = "SIP/2.0 200 OK\r\n";
    const Case cases[] = {
        {req + "Route: <sip:10.2.2.2:5090;lr>\r\n" + rest, true, "10.2.2.2", 5090},
        {req + rest, true, "10.3.3.3", 5062},
        {req + rest, false, "10.1.1.1", 5080},
        {resp + "Via: SIP/2.0/UDP 10.4.4.4:5070;branch=z9hG4bKd;received=10.5.5.5;rport=7000\r\n" +
             rest,
         false, "10.5.5.5", 7000},
        {resp + "Via: SIP/2.0/UDP 10.4.4.4:5070;branch=z9hG4bKd;rport\r\n" + rest, false,
         "10.4.4.4", 5070},
        {resp + "Via: SIP/2.0/UDP 10.4.4.4;branch=z9hG4bKd\r\n" + rest, false, "10.4.4.4", 5060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        if (c.proxy) {
            SdfInitData* id = nullptr;
            ASSERT_TRUE(sdf_ivk_uaInitInitData(&id, nullptr));
            ASSERT_TRUE(sdf_ivk_uaSetDefaultOutboundProxy(id, "10.3.3.3", 5062, nullptr));
            ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, id, nullptr));
            sdf_ivk_uaFreeInitData(id);
        }
        SipMessage* msg = nullptr;
        ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(c.text.data(), c.text.size(), &msg, nullptr,
                                                   nullptr));
        SipTranspAddr a{};
        ASSERT_TRUE(sdf_fn_uaGetDestination(call, msg, &a, nullptr));
        EXPECT_EQ(c.host, a.dIpv4);
        EXPECT_EQ(c.port, a.dPort);
        sip_freeSipMessage(msg);
        sdf_ivk_uaFreeCallObject(call);
    }
}

TEST_F(SdfUaTest, BadInputGivesResultsNeverACrash)
{
    SdfCallObject* call = nullptr;
    EXPECT_EQ(SDF_DECODE_FAILED, decode("garbage", &call));
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaHandleCall(&call, nullptr, &err));
    SdfCallObject* other = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&other, nullptr));
    EXPECT_EQ(SDF_UPDATE_FAILED, sdf_ivk_uaUpdateCallDetails(&other, call, nullptr, &err));
    EXPECT_FALSE(sdf_ivk_uaHandleCall(nullptr, nullptr, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    EXPECT_FALSE(sdf_ivk_uaSendCallToPeer(call, nullptr, SDF_SEND_OPTIONS, 0, nullptr, &err));
    uint16_t status = 0;
    EXPECT_EQ(SDF_URI_INVALID, sdf_ivk_uaValidateUri(call, nullptr, &status, &err));
    sdf_ivk_uaFreeCallObject(other);
    sdf_ivk_uaFreeCallObject(call);

    // Validation: no Via, a Via pointing to ourselves, a tel: Request-URI.
    SdfInitData* id = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitInitData(&id, nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetDefaultTransport(id, "10.0.0.9", 5070, nullptr));
    struct Case {
        std::string text;
        uint32_t result;
    };
    const std::string hdrs = "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: v@1\r\n"
                             "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    const Case cases[] = {
        {"OPTIONS sip:c@d SIP/2.0\r\n" + hdrs, SDF_URI_FAILED},
        {"OPTIONS sip:c@d SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKv\r\n" + hdrs,
         SDF_URI_DISCARDED},
        {"OPTIONS tel:+123 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bKv\r\n" + hdrs,
         SDF_URI_INVALID},
        {"OPTIONS sip:c@d SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bKv\r\n" + hdrs,
         SDF_URI_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SdfCallObject* v = nullptr;
        decode(c.text, &v);
        EXPECT_EQ(c.result, sdf_ivk_uaValidateUri(v, id, &status, &err));
        sdf_ivk_uaFreeCallObject(v);
    }
    sdf_ivk_uaFreeInitData(id);
}

} // namespace
