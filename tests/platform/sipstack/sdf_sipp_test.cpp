// test-labels: unit sipp
// The toolkit's user agent against SIPp on loopback: calls both ways, a challenged
// REGISTER (SIPp checks the digest), CANCEL and 487 both ways, re-INVITE in both
// directions with a 491 and its retry, REFER answered 202 with a NOTIFY, and the
// retransmissions of an unanswered INVITE. SIPp checks what it receives; the test
// checks which callbacks ran and what the toolkit sent.
#include "support/sdf_handle_test.h"
#include "support/sdf_test_profile.h"
#include "support/sdf_test_timers.h"
#include "support/sipp_process.h"
#include "support/udp_listener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------
// A small phone over the toolkit: one socket, a call table by Call-ID and callbacks
// that answer as a phone would.
// ---------------------------------------------------------------------------------
struct SentRecord {
    std::string text;
    Clock::time_point at;
};

struct Phone {
    qdtest::UdpListener sock;
    SdfInitData* profile = nullptr;
    std::map<std::string, SdfCallObject*> calls; // one reference each
    std::vector<std::string> events;             // callbacks that ran
    bool answerCalls = true;                     // false: ring only
    bool notifyAfterRefer = true;
    std::mutex sentLock;
    std::vector<SentRecord> sent;

    std::string call_id(SdfCallObject* c)
    {
        const char* id = nullptr;
        sdf_ivk_uaGetCallIdFromCallObjectKey(c->commonInfo->key, &id, nullptr);
        return id ? id : "";
    }
    void keep(SdfCallObject* c)
    {
        if (calls.count(call_id(c)))
            return;
        sdf_ivk_uaAddRefCallObject(c, nullptr);
        calls[call_id(c)] = c;
    }
    bool send_server(SdfCallObject* c)
    {
        return sdf_ivk_uaSendCallToPeer(c, c->uasTransaction->message, SDF_SEND_OPTIONS, 0,
                                        nullptr, nullptr);
    }
    bool send_client(SdfCallObject* c, bool end = true)
    {
        bool r = sdf_ivk_uaSendCallToPeer(c, c->uacTransaction->message, SDF_SEND_OPTIONS, 0,
                                          nullptr, nullptr);
        if (r && end)
            sdf_ivk_uaEndTransaction(c, nullptr);
        return r;
    }
    // Forms response code to method with the answer to the request's SDP.
    bool respond(SdfCallObject* c, uint16_t code, const char* method, bool sdp)
    {
        if (!sdf_ivk_uaFormResponse(code, method, c, nullptr))
            return false;
        if (sdp) {
            SdfList matched;
            sdf_listInit(&matched, sip_freeSdpMediaElement, nullptr);
            SdpMessage* local = nullptr;
            SdfTransaction* u = c->uasTransaction;
            sdf_listDeleteAll(&u->bodies, nullptr);
            if (sdf_ivk_uaMatchMedia(c, u->request, &matched, &local, nullptr)) {
                sdf_ivk_uaSetSdpInTransaction(u, local, nullptr);
                sdf_ivk_uaStoreSdpBodyAsSessionSdp(c, local, nullptr);
                sip_freeSdpMessage(local);
            } else {
                sdf_ivk_uaFillDefaultSdpInMsgBodyList(c, &u->bodies, nullptr);
                sdf_ivk_uaSetAllMsgBody(u, nullptr);
            }
            sdf_listDeleteAll(&matched, nullptr);
        }
        return send_server(c);
    }
    bool ack(SdfCallObject* c)
    {
        return sdf_ivk_uaFormRequest("ACK", c, nullptr) && send_client(c, false);
    }

    // Reads one datagram and hands it to the toolkit as the program's decoder does.
    bool step(int timeoutMs)
    {
        std::string d;
        if (!sock.receive(&d, timeoutMs))
            return false;
        SdfCallObject* tmp = nullptr;
        sdf_ivk_uaInitCall(&tmp, nullptr);
        sdf_ivk_uaSetInitDataInCallObject(tmp, profile, nullptr);
        SipError err = 0;
        uint32_t r = sdf_ivk_uaDecodeMessage(tmp, d.data(), nullptr, static_cast<uint32_t>(d.size()),
                                             nullptr, nullptr, &err);
        if (r == SDF_DECODE_OK) {
            auto it = calls.find(call_id(tmp));
            if (it == calls.end()) {
                if (!sdf_ivk_uaHandleCall(&tmp, nullptr, &err)) {
                    if (err == SDF_ERR_ANSWER_FORMED || err == SDF_ERR_ANSWER_FORMED_ALT)
                        send_server(tmp);
                    else if (err == SDF_ERR_REQUEST_REFUSED &&
                             sdf_ivk_uaRejectRequest(tmp, profile, 400, nullptr))
                        send_server(tmp);
                }
            } else if (sdf_ivk_uaUpdateCallDetails(&it->second, tmp, nullptr, &err) ==
                           SDF_UPDATE_FAILED &&
                       err == SDF_ERR_ANSWER_FORMED_ALT) {
                send_server(it->second);
            }
        }
        sdf_ivk_uaFreeCallObject(tmp);
        return true;
    }
    // Runs the loop until cond holds or ms pass.
    bool run_until(const std::function<bool()>& cond, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!cond() && Clock::now() < end)
            step(50);
        return cond();
    }
    bool saw(const std::string& e) const
    {
        for (const std::string& x : events)
            if (x == e)
                return true;
        return false;
    }
    SdfCallObject* only_call()
    {
        return calls.empty() ? nullptr : calls.begin()->second;
    }
};

Phone* g_phone = nullptr;

bool send_udp(const char* text, uint32_t length, SipTranspAddr* addr, uint8_t, SipError* err)
{
    {
        std::lock_guard<std::mutex> g(g_phone->sentLock);
        g_phone->sent.push_back({std::string(text, length), Clock::now()});
    }
    bool r = g_phone->sock.send_to(addr->dPort, std::string(text, length));
    sdf_fn_uaSetError(err, r ? SDF_ERR_NONE : SDF_ERR_SYSTEM);
    return r;
}

void drop_timeout(SdfEventContext* ctx)
{
    g_phone->events.push_back("timeout");
    sdf_ivk_uaFreeEventContext(ctx);
}

#define NOTE(name) g_phone->events.push_back(#name)

bool cb_newCall(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(newCallReceived);
    g_phone->keep(*c);
    g_phone->respond(*c, 180, "INVITE", false);
    return !g_phone->answerCalls || g_phone->respond(*c, 200, "INVITE", true);
}
bool cb_cancel(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(cancelReceived);
    return g_phone->respond(*c, 200, "CANCEL", false) && g_phone->respond(*c, 487, "INVITE", false);
}
bool cb_accepted(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(callAccepted);
    return g_phone->ack(*c);
}
bool cb_reinviteAccepted(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(reInviteAccepted);
    return g_phone->ack(*c);
}
bool cb_bye(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(callTerminateRequest);
    return g_phone->respond(*c, 200, "BYE", false);
}
bool cb_reinvite(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(reInviteReceived);
    return g_phone->respond(*c, 200, "INVITE", true);
}
bool cb_unknown(SdfCallObject** c, SdfEventContext*, SipError*)
{
    NOTE(unknownMethodReceived);
    if (!g_phone->respond(*c, 202, "REFER", false) || !g_phone->notifyAfterRefer)
        return false;
    // The progress of the transfer, as the transfer target reports it.
    if (!sdf_ivk_uaStartTransaction(*c, "NOTIFY", nullptr) ||
        !sdf_ivk_uaMakeTransaction("NOTIFY", *c, nullptr))
        return false;
    SdfTransaction* t = (*c)->uacTransaction;
    SipMsgBody* body = nullptr;
    const char frag[] = "SIP/2.0 200 OK";
    sdf_ivk_uaCreateMessageBodyFromBuffer(&body, "message/sipfrag", strdup(frag), sizeof frag,
                                          nullptr);
    sdf_listAppend(&t->bodies, body, nullptr);
    sdf_ivk_uaSetAllMsgBody(t, nullptr);
    sip_setHeaderFromStringAtIndex(t->message, SipHdrTypeEvent, "Event: refer", 0, nullptr);
    sip_insertHeaderFromStringAtIndex(t->message, SipHdrTypeSubscriptionState,
                                      "Subscription-State: terminated;reason=noresource", 0,
                                      nullptr);
    return g_phone->send_client(*c);
}
bool cb_transactionCompleted(SdfCallObject** c, SdfEventContext*, SipError*)
{
    uint16_t code = 0;
    const char* method = nullptr;
    sdf_ivk_uaGetRespCodeFromSipMessage((*c)->uacTransaction->message, &code, nullptr);
    sdf_ivk_uaGetMethodFromSipMessage((*c)->uacTransaction->message, &method, nullptr);
    g_phone->events.push_back(std::string("transactionCompleted ") + (method ? method : "") + " " +
                              std::to_string(code));
    if (code != 401 && code != 407)
        return true;
    SdfList challenges, creds;
    sdf_listInit(&challenges, sdf_ivk_uaFreeAuthParamsElement, nullptr);
    sdf_listInit(&creds, sdf_ivk_uaFreeUacAuthInfoElement, nullptr);
    bool good = sdf_ivk_uaGetAuthParams(*c, nullptr, &challenges, nullptr);
    for (uint32_t i = 0; good && i < challenges.size; ++i) {
        SdfUacAuthInfo* cred = nullptr;
        sdf_ivk_uaInitUacAuthInfo(&cred, nullptr);
        sdf_ivk_uaSetUacAuthInfo(cred, "1001", "secret", nullptr);
        sdf_listAppend(&creds, cred, nullptr);
    }
    good = good && sdf_ivk_uaStartTransaction(*c, method, nullptr) &&
           sdf_ivk_uaFormRequestWithAuthorization(*c, nullptr, method, 1, &challenges, &creds,
                                                  nullptr) &&
           g_phone->send_client(*c);
    sdf_listDeleteAll(&challenges, nullptr);
    sdf_listDeleteAll(&creds, nullptr);
    return good;
}
#define RECORD(name)                                                                    \
    bool cb_##name(SdfCallObject**, SdfEventContext*, SipError*)                        \
    {                                                                                   \
        NOTE(name);                                                                     \
        return true;                                                                    \
    }
RECORD(cancelCompleted)
RECORD(callAcknowledged)
RECORD(failedCallAcknowledged)
RECORD(callTerminated)
RECORD(callRedirected)
RECORD(inProgress)
RECORD(reInviteAcknowledged)
RECORD(reInviteFailed)
RECORD(callFailed)
RECORD(transactionReceived)

// ---------------------------------------------------------------------------------
// SIPp scenarios
// ---------------------------------------------------------------------------------
const char* kHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"qd7\">\n";
const char* kTail = "</scenario>\n";

// A request SIPp sends as the caller (method, extra header lines, body, branch text).
std::string uac_request(const std::string& method, const std::string& cseq, bool dialog,
                        const std::string& extra = "", const std::string& body = "",
                        const std::string& branch = "[branch]", bool peerTag = false)
{
    std::string ruri = dialog ? "[next_url]" : "sip:1001@[remote_ip]:[remote_port]";
    std::string to = std::string("<sip:1001@[remote_ip]:[remote_port]>") +
                     (dialog || peerTag ? "[peer_tag_param]" : "");
    const bool ack = method == "ACK";
    return std::string(ack ? "  <send>" : "  <send retrans=\"500\">") + "<![CDATA[\n" + method + " " + ruri + " SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" + branch + "\n"
           "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
           "To: " + to + "\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + cseq + " " + method + "\n"
           "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" + extra +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

std::string sdp(const char* direction)
{
    return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
           "m=audio [auto_media_port] RTP/AVP 0 101\na=rtpmap:101 telephone-event/8000\na=" +
           std::string(direction) + "\n";
}

// A response SIPp sends to the last request it received.
std::string uas_response(const std::string& status, const std::string& body = "",
                         const std::string& cseq = "[last_CSeq:]")
{
    return "  <send><![CDATA[\nSIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n"
           "[last_To:];tag=[pid]SIPpTag[call_number]\n[last_Call-ID:]\n" + cseq + "\n"
           "Contact: <sip:sipp@[local_ip]:[local_port]>\n" +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

std::string recv_request(const std::string& method, const std::string& actions = "")
{
    if (actions.empty())
        return "  <recv request=\"" + method + "\" />\n";
    return "  <recv request=\"" + method + "\">\n    <action>\n" + actions + "    </action>\n  </recv>\n";
}

std::string recv_response(const std::string& code, bool optional = false, bool rrs = false,
                          const std::string& actions = "")
{
    std::string attrs = "response=\"" + code + "\"" + (optional ? " optional=\"true\"" : "") +
                        (rrs ? " rrs=\"true\"" : "");
    if (actions.empty())
        return "  <recv " + attrs + " />\n";
    return "  <recv " + attrs + ">\n    <action>\n" + actions + "    </action>\n  </recv>\n";
}

// A second reference to a variable an action assigned (SIPp refuses a scenario
// with variables used only once).
std::string use_var(const std::string& name)
{
    return "  <nop hide=\"true\" test=\"" + name + "\" next=\"l" + name + "\" />\n  <label id=\"l" +
           name + "\" />\n";
}

// An ACK of a 2xx sent by SIPp as the caller; its CSeq number.
std::string uac_ack(const std::string& cseq)
{
    return uac_request("ACK", cseq, true);
}

// ---------------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------------
class SdfSippTest : public qdtest::SdfHandleTest {
protected:
    void SetUp() override
    {
        if (access(qdtest::kSippPath, X_OK) != 0)
            GTEST_SKIP() << "SIPp (Debian package sip-tester) is not installed";
        SdfHandleTest::SetUp();
        char tmpl[] = "/tmp/qd7-sipp-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        phone_ = new Phone;
        g_phone = phone_;
        ASSERT_TRUE(phone_->sock.ok());
        sdf_ivk_uaInitToolkit(nullptr);
        SdfCallbacks cb{};
        cb.newCallReceived = cb_newCall;
        cb.cancelReceived = cb_cancel;
        cb.cancelCompleted = cb_cancelCompleted;
        cb.callAcknowledged = cb_callAcknowledged;
        cb.failedCallAcknowledged = cb_failedCallAcknowledged;
        cb.callAccepted = cb_accepted;
        cb.callTerminateRequest = cb_bye;
        cb.callTerminated = cb_callTerminated;
        cb.callRedirected = cb_callRedirected;
        cb.inProgress = cb_inProgress;
        cb.reInviteReceived = cb_reinvite;
        cb.reInviteAcknowledged = cb_reInviteAcknowledged;
        cb.reInviteAccepted = cb_reinviteAccepted;
        cb.reInviteFailed = cb_reInviteFailed;
        cb.callFailed = cb_callFailed;
        cb.transactionCompleted = cb_transactionCompleted;
        cb.transactionReceived = cb_transactionReceived;
        cb.unknownMethodReceived = cb_unknown;
        sdf_ivk_uaSetCallbacks(&cb);
        SdfPortingFunctions pf{send_udp, drop_timeout};
        sdf_ivk_uaSetPortingFunctions(&pf);
        sdf_ivk_uaSetTimerFunctions(qdtest::SdfTestTimers::start, qdtest::SdfTestTimers::stop);
        qdtest::SdfTestTimers::get().run_thread();
        sippPort_ = qdtest::free_port();
        phone_->profile = qdtest::test_profile("1001", "127.0.0.1", phone_->sock.port());
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        for (auto& c : phone_->calls)
            sdf_ivk_uaFreeCallObject(c.second);
        phone_->calls.clear();
        qdtest::SdfTestTimers::get().end_thread();
        sdf_ivk_uaCloseToolkit(nullptr);
        sdf_ivk_uaSetTimerFunctions(nullptr, nullptr);
        sdf_ivk_uaSetPortingFunctions(nullptr);
        sdf_ivk_uaFreeInitData(phone_->profile);
        delete phone_;
        g_phone = nullptr;
        std::string cmd = dir_;
        for (const char* f : {"/scenario.xml", "/sipp.out"})
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
        SdfHandleTest::TearDown();
    }

    // Starts SIPp with the scenario body (null: the built-in scenario named by builtin).
    std::unique_ptr<qdtest::SippProcess> sipp(const std::string& scenario,
                                              const std::string& builtin = "")
    {
        std::vector<std::string> args;
        if (builtin.empty()) {
            std::ofstream(dir_ + "/scenario.xml") << kHead << scenario << kTail;
            args = {"-sf", dir_ + "/scenario.xml"};
        } else {
            args = {"-sn", builtin};
        }
        for (const char* a : {"-m", "1", "-i", "127.0.0.1", "-timeout", "20", "-timeout_error",
                              "-recv_timeout", "8000", "-s", "1001"})
            args.push_back(a);
        args.push_back("-p");
        args.push_back(std::to_string(sippPort_));
        args.push_back("127.0.0.1:" + std::to_string(phone_->sock.port()));
        auto p = std::make_unique<qdtest::SippProcess>(args, dir_ + "/sipp.out");
        EXPECT_TRUE(p->started());
        return p;
    }
    std::string sipp_output()
    {
        std::ifstream in(dir_ + "/sipp.out");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str().substr(0, 4000);
    }
    // Runs the phone until SIPp ends; its exit code.
    int finish(qdtest::SippProcess& p, int ms = 20000)
    {
        int code = -1;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            phone_->step(20);
            code = p.wait(0);
            if (code != -1)
                break;
        }
        // What SIPp sent last (a final 200 to our BYE ...) still reaches the toolkit.
        while (phone_->step(100)) {
        }
        return code;
    }

    // A call from the phone to SIPp: INVITE with the profile's SDP.
    SdfCallObject* call_sipp()
    {
        SdfCallObject* c = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&c, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetInitDataInCallObject(c, phone_->profile, nullptr));
        EXPECT_TRUE(sdf_ivk_uaStartTransaction(c, "INVITE", nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetTo(c, nullptr, "service@127.0.0.1", sippPort_, "sip", nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetDestTransport(c, "127.0.0.1", sippPort_, "UDP", nullptr));
        EXPECT_TRUE(sdf_ivk_uaMakeCall(c, nullptr));
        SdfTransaction* t = c->uacTransaction;
        EXPECT_TRUE(sdf_ivk_uaFillDefaultSdpInMsgBodyList(c, &t->bodies, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetAllMsgBody(t, nullptr));
        phone_->keep(c);
        sdf_ivk_uaFreeCallObject(c);
        EXPECT_TRUE(phone_->send_client(c));
        return c;
    }
    bool bye(SdfCallObject* c)
    {
        return sdf_ivk_uaStartTransaction(c, "BYE", nullptr) &&
               sdf_ivk_uaTerminateCall(c, nullptr) && phone_->send_client(c);
    }
    size_t count_sent(const std::string& start)
    {
        std::lock_guard<std::mutex> g(phone_->sentLock);
        size_t n = 0;
        for (const SentRecord& s : phone_->sent)
            n += s.text.rfind(start, 0) == 0;
        return n;
    }

    Phone* phone_ = nullptr;
    std::string dir_;
    uint16_t sippPort_ = 0;
};

TEST_F(SdfSippTest, IncomingCallFromSippIsAnsweredAcknowledgedAndHungUp)
{
    auto p = sipp("", "uac");
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(phone_->saw("newCallReceived"));
    EXPECT_TRUE(phone_->saw("callAcknowledged"));
    EXPECT_TRUE(phone_->saw("callTerminateRequest"));
    EXPECT_EQ(1u, count_sent("SIP/2.0 180"));
}

TEST_F(SdfSippTest, OutgoingCallToSippIsAcknowledgedAndHungUp)
{
    auto p = sipp("", "uas");
    usleep(300000); // SIPp binds its port
    SdfCallObject* c = call_sipp();
    ASSERT_TRUE(phone_->run_until([&] { return phone_->saw("callAccepted"); }, 8000))
        << sipp_output();
    ASSERT_TRUE(bye(c));
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(phone_->saw("inProgress"));
    EXPECT_TRUE(phone_->saw("callTerminated"));
    EXPECT_EQ(1u, count_sent("ACK "));
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
}

TEST_F(SdfSippTest, RegisterChallengedWithDigestIsAcceptedBySipp)
{
    const std::string scenario =
        recv_request("REGISTER") +
        uas_response("401 Unauthorized\nWWW-Authenticate: Digest realm=\"qd7.test\", "
                     "nonce=\"4f9d3c2b1a\", opaque=\"op1\", qop=\"auth\", algorithm=MD5") +
        recv_request("REGISTER", "      <verifyauth assign_to=\"authvalid\" username=\"1001\" "
                                 "password=\"secret\" />\n") +
        "  <nop hide=\"true\" test=\"authvalid\" next=\"good\" />\n" +
        uas_response("403 Forbidden") +
        "  <recv request=\"NEVER\" timeout=\"100\" />\n"
        "  <label id=\"good\" />\n" +
        uas_response("200 OK\nExpires: 3600");
    auto p = sipp(scenario);
    usleep(300000);
    ASSERT_TRUE(sdf_ivk_uaSetDefaultRegistrar(phone_->profile, "127.0.0.1", sippPort_, nullptr));
    SdfCallObject* c = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&c, nullptr));
    sdf_ivk_uaSetInitDataInCallObject(c, phone_->profile, nullptr);
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(c, "REGISTER", nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetTo(c, "Desk", "1001@127.0.0.1", 0, "sip", nullptr));
    ASSERT_TRUE(sdf_ivk_uaMakeRegister(c, "3600", nullptr, nullptr));
    phone_->keep(c);
    sdf_ivk_uaFreeCallObject(c);
    ASSERT_TRUE(phone_->send_client(c));
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_EQ((std::vector<std::string>{"transactionCompleted REGISTER 401",
                                        "transactionCompleted REGISTER 200"}),
              phone_->events);
}

TEST_F(SdfSippTest, CancelFromSippGets200And487AndItsAck)
{
    phone_->answerCalls = false;
    const std::string scenario =
        uac_request("INVITE", "1", false, "", sdp("sendrecv")) + recv_response("100", true) +
        recv_response("180") + uac_request("CANCEL", "1", false, "", "", "[branch-3]") +
        recv_response("200") + recv_response("487") +
        uac_request("ACK", "1", false, "", "", "[branch-6]", true);
    auto p = sipp(scenario);
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_EQ((std::vector<std::string>{"newCallReceived", "cancelReceived",
                                        "failedCallAcknowledged"}),
              phone_->events);
}

TEST_F(SdfSippTest, OurCancelIsAnswered487AndAcknowledgedByTheToolkit)
{
    const std::string scenario =
        recv_request("INVITE", "      <ereg regexp=\"CSeq: *([0-9]+)\" search_in=\"msg\" "
                               "check_it=\"true\" assign_to=\"all,invcseq\" />\n") +
        use_var("all") + uas_response("180 Ringing") + recv_request("CANCEL") + uas_response("200 OK") +
        uas_response("487 Request Terminated", "", "CSeq: [$invcseq] INVITE") +
        recv_request("ACK");
    auto p = sipp(scenario);
    usleep(300000);
    SdfCallObject* c = call_sipp();
    ASSERT_TRUE(phone_->run_until([&] { return phone_->saw("inProgress"); }, 8000))
        << sipp_output();
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(c, "CANCEL", nullptr));
    ASSERT_TRUE(sdf_ivk_uaCancelCall(c, nullptr));
    ASSERT_TRUE(phone_->send_client(c));
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(phone_->saw("cancelCompleted"));
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
}

TEST_F(SdfSippTest, ReInviteFromSippIsAnsweredWithTheMirroredDirection)
{
    const std::string scenario =
        uac_request("INVITE", "1", false, "", sdp("sendrecv")) + recv_response("100", true) +
        recv_response("180", true) + recv_response("200", false, true) + uac_ack("1") +
        uac_request("INVITE", "2", true, "", sdp("sendonly")) + recv_response("100", true) +
        recv_response("200", false, false,
                      "      <ereg regexp=\"a=recvonly\" search_in=\"body\" check_it=\"true\" "
                      "assign_to=\"dir\" />\n") +
        use_var("dir") + uac_ack("2") + uac_request("BYE", "3", true) + recv_response("200");
    auto p = sipp(scenario);
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_EQ((std::vector<std::string>{"newCallReceived", "callAcknowledged", "reInviteReceived",
                                        "reInviteAcknowledged", "callTerminateRequest"}),
              phone_->events);
}

TEST_F(SdfSippTest, OurReInviteRefused491IsAcknowledgedAndSentAgain)
{
    const std::string scenario =
        "  <recv request=\"INVITE\" rrs=\"true\">\n    <action>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" "
        "assign_to=\"caller\" />\n    </action>\n  </recv>\n" +
        uas_response("180 Ringing") + uas_response("200 OK", sdp("sendrecv")) + recv_request("ACK") +
        recv_request("INVITE", "      <ereg regexp=\"a=sendonly\" search_in=\"body\" "
                               "check_it=\"true\" assign_to=\"hold\" />\n") +
        use_var("hold") + uas_response("491 Request Pending") + recv_request("ACK") + recv_request("INVITE") +
        uas_response("200 OK", sdp("recvonly")) + recv_request("ACK") +
        "  <pause milliseconds=\"200\" />\n"
        "  <send retrans=\"500\"><![CDATA[\nBYE [next_url] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:service@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
        "To: [$caller]\n"
        "Call-ID: [call_id]\nCSeq: 1 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
        recv_response("200");
    auto p = sipp(scenario);
    usleep(300000);
    SdfCallObject* c = call_sipp();
    ASSERT_TRUE(phone_->run_until([&] { return phone_->saw("callAccepted"); }, 8000))
        << sipp_output();
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(c, "INVITE", nullptr));
        ASSERT_TRUE(sdf_ivk_uaMuteCall(c, nullptr));
        ASSERT_TRUE(phone_->send_client(c));
        const char* wanted = attempt == 0 ? "reInviteFailed" : "reInviteAccepted";
        ASSERT_TRUE(phone_->run_until([&] { return phone_->saw(wanted); }, 8000))
            << sipp_output();
    }
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(phone_->saw("callTerminateRequest"));
    EXPECT_EQ(3u, count_sent("INVITE "));
    EXPECT_EQ(3u, count_sent("ACK ")); // of the 200, the 491 (by the toolkit) and the 200
}

TEST_F(SdfSippTest, ReferFromSippIsAccepted202AndReportedWithNotify)
{
    const std::string scenario =
        uac_request("INVITE", "1", false, "", sdp("sendrecv")) + recv_response("100", true) +
        recv_response("180", true) + recv_response("200", false, true) + uac_ack("1") +
        uac_request("REFER", "2", true, "Refer-To: <sip:third@127.0.0.1>\n") +
        recv_response("202") +
        recv_request("NOTIFY", "      <ereg regexp=\"SIP/2.0 200\" search_in=\"body\" "
                               "check_it=\"true\" assign_to=\"frag\" />\n") +
        use_var("frag") + uas_response("200 OK") + uac_request("BYE", "3", true) + recv_response("200");
    auto p = sipp(scenario);
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_EQ((std::vector<std::string>{"newCallReceived", "callAcknowledged",
                                        "unknownMethodReceived", "transactionCompleted NOTIFY 200",
                                        "callTerminateRequest"}),
              phone_->events);
}

TEST_F(SdfSippTest, UnansweredInviteIsRetransmittedAtDoublingIntervals)
{
    // SIPp keeps silent for 1.8 s, then answers: the INVITE went out at 0, 0.5 and 1.5 s.
    const std::string scenario = recv_request("INVITE") + "  <pause milliseconds=\"1800\" />\n" +
                                 uas_response("180 Ringing") +
                                 uas_response("486 Busy Here") + recv_request("ACK");
    auto p = sipp(scenario);
    usleep(300000);
    call_sipp();
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(phone_->saw("callFailed"));
    std::vector<Clock::time_point> at;
    {
        std::lock_guard<std::mutex> g(phone_->sentLock);
        for (const SentRecord& s : phone_->sent)
            if (s.text.rfind("INVITE ", 0) == 0)
                at.push_back(s.at);
    }
    ASSERT_EQ(3u, at.size());
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
    };
    EXPECT_GE(gap(1), 450);  // T1
    EXPECT_GE(gap(2), 950);  // 2 T1
    EXPECT_EQ(1u, count_sent("ACK ")); // the toolkit's ACK of the 486
}

} // namespace

namespace {

TEST_F(SdfSippTest, AnswerIsRepeatedUntilSippAcknowledgesIt)
{
    // SIPp holds its ACK back for 1.7 s: the 200 went out at 0, 0.5 and 1.5 s, then no more.
    const std::string scenario =
        uac_request("INVITE", "1", false, "", sdp("sendrecv")) + recv_response("100", true) +
        recv_response("180", true) + recv_response("200", false, true) +
        "  <pause milliseconds=\"1700\" />\n" + uac_ack("1") +
        "  <pause milliseconds=\"1200\" />\n" + uac_request("BYE", "2", true) +
        recv_response("200");
    auto p = sipp(scenario);
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(phone_->saw("callAcknowledged"));
    std::vector<Clock::time_point> at;
    {
        std::lock_guard<std::mutex> g(phone_->sentLock);
        for (const SentRecord& s : phone_->sent)
            if (s.text.rfind("SIP/2.0 200", 0) == 0 && s.text.find(" INVITE\r\n") != std::string::npos)
                at.push_back(s.at);
    }
    ASSERT_EQ(3u, at.size());
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
    };
    EXPECT_GE(gap(1), 450);
    EXPECT_GE(gap(2), 950);
}

} // namespace
