// Forming and sending on a call: outgoing and incoming calls formed by the toolkit,
// CANCEL, transactions opened and abandoned, media matching and digest credentials.
// test-labels: unit
#include "support/sdf_handle_test.h"
#include "support/sdf_test_profile.h"
#include "support/sdf_test_timers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Sent {
    std::string text;
    std::string host;
    uint16_t port;
};

std::mutex g_lock;
std::vector<Sent> g_sent;
std::vector<std::string> g_calls;

bool capture(const char* text, uint32_t length, SipTranspAddr* addr, uint8_t, SipError* err)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_sent.push_back({std::string(text, length), addr->dIpv4, addr->dPort});
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

void drop_timeout(SdfEventContext* ctx)
{
    sdf_ivk_uaFreeEventContext(ctx);
}

#define RECORDER(name)                                                                   \
    bool rec_##name(SdfCallObject**, SdfEventContext*, SipError* err)                   \
    {                                                                                    \
        g_calls.push_back(#name);                                                        \
        sdf_fn_uaSetError(err, SDF_ERR_NONE);                                            \
        return true;                                                                     \
    }
RECORDER(newCallReceived)
RECORDER(cancelCompleted)
RECORDER(callAcknowledged)
RECORDER(callAccepted)
RECORDER(callTerminated)
RECORDER(inProgress)
RECORDER(callFailed)
RECORDER(transactionCompleted)
RECORDER(callTerminateRequest)

// Header line of text that starts with name (case kept), "" when none.
std::string header(const std::string& text, const std::string& name)
{
    size_t p = text.find("\r\n" + name + ":");
    if (p == std::string::npos)
        return std::string();
    size_t e = text.find("\r\n", p + 2);
    return text.substr(p + 2, e - p - 2);
}

std::string param(const std::string& line, const std::string& name)
{
    size_t p = line.find(";" + name + "=");
    if (p == std::string::npos)
        return std::string();
    p += name.size() + 2;
    size_t e = line.find_first_of(";>, \r", p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

class SdfFormTest : public qdtest::SdfHandleTest {
protected:
    void SetUp() override
    {
        SdfHandleTest::SetUp();
        sdf_ivk_uaInitToolkit(nullptr);
        SdfCallbacks cb{};
        cb.newCallReceived = rec_newCallReceived;
        cb.cancelCompleted = rec_cancelCompleted;
        cb.callAcknowledged = rec_callAcknowledged;
        cb.callAccepted = rec_callAccepted;
        cb.callTerminated = rec_callTerminated;
        cb.inProgress = rec_inProgress;
        cb.callFailed = rec_callFailed;
        cb.transactionCompleted = rec_transactionCompleted;
        cb.callTerminateRequest = rec_callTerminateRequest;
        sdf_ivk_uaSetCallbacks(&cb);
        SdfPortingFunctions pf{capture, drop_timeout};
        sdf_ivk_uaSetPortingFunctions(&pf);
        sdf_ivk_uaSetTimerFunctions(qdtest::SdfTestTimers::start, qdtest::SdfTestTimers::stop);
        qdtest::SdfTestTimers::get().run_thread();
        clear();
        profile_ = qdtest::test_profile("1001", "10.0.0.2", 5060);
    }
    void TearDown() override
    {
        for (SdfCallObject* c : calls_)
            sdf_ivk_uaFreeCallObject(c);
        sdf_ivk_uaFreeInitData(profile_);
        qdtest::SdfTestTimers::get().end_thread();
        sdf_ivk_uaCloseToolkit(nullptr);
        sdf_ivk_uaSetTimerFunctions(nullptr, nullptr);
        sdf_ivk_uaSetPortingFunctions(nullptr);
        SdfHandleTest::TearDown();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_sent.clear();
        g_calls.clear();
    }
    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> g(g_lock);
        return g_sent;
    }
    Sent last()
    {
        std::lock_guard<std::mutex> g(g_lock);
        return g_sent.empty() ? Sent{} : g_sent.back();
    }

    SdfCallObject* new_call()
    {
        SdfCallObject* c = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&c, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetInitDataInCallObject(c, profile_, nullptr));
        calls_.push_back(c);
        return c;
    }

    // Delivers text to call as the decoder does (a new call through HandleCall when
    // call is null; the new call object is returned through it).
    void deliver(SdfCallObject** call, const std::string& text)
    {
        SdfCallObject* tmp = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&tmp, nullptr));
        SipError err = 0;
        ASSERT_EQ(SDF_DECODE_OK, sdf_ivk_uaDecodeMessage(tmp, text.data(), nullptr,
                                                         static_cast<uint32_t>(text.size()),
                                                         nullptr, nullptr, &err))
            << text;
        if (!*call) {
            sdf_ivk_uaSetInitDataInCallObject(tmp, profile_, nullptr);
            sdf_ivk_uaHandleCall(&tmp, nullptr, &err);
            *call = tmp;
            calls_.push_back(tmp);
            return;
        }
        sdf_ivk_uaUpdateCallDetails(call, tmp, nullptr, &err);
        sdf_ivk_uaFreeCallObject(tmp);
    }

    bool send_client(SdfCallObject* call)
    {
        return sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0,
                                        nullptr, nullptr);
    }
    bool send_server(SdfCallObject* call)
    {
        return sdf_ivk_uaSendCallToPeer(call, call->uasTransaction->message, SDF_SEND_OPTIONS, 0,
                                        nullptr, nullptr);
    }

    // A response of the far end to the request text req.
    static std::string answer(const std::string& req, int code, const std::string& toTag,
                              const std::string& extra = "")
    {
        std::string to = header(req, "To");
        if (!toTag.empty() && to.find(";tag=") == std::string::npos)
            to += ";tag=" + toTag;
        return "SIP/2.0 " + std::to_string(code) + " X\r\n" + header(req, "Via") + "\r\n" +
               header(req, "From") + "\r\n" + to + "\r\n" + header(req, "Call-ID") + "\r\n" +
               header(req, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }

    // Outgoing INVITE to far@10.0.0.9:5070 with the profile's SDP; returns its text.
    std::string invite(SdfCallObject* call)
    {
        EXPECT_TRUE(sdf_ivk_uaStartTransaction(call, "INVITE", nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetTo(call, "Far", "far@10.0.0.9", 5070, "sip", nullptr));
        SipAddrSpec* spec = nullptr;
        EXPECT_TRUE(sdf_fn_uaMakeAddrSpecFromConstituents(&spec, "far@10.0.0.9", 5070, "sip",
                                                          nullptr));
        EXPECT_TRUE(sdf_ivk_uaChangeRequestURI(call, spec, nullptr));
        sip_freeSipAddrSpec(spec);
        EXPECT_TRUE(sdf_ivk_uaSetDestTransport(call, "10.0.0.9", 5070, "UDP", nullptr));
        EXPECT_TRUE(sdf_ivk_uaMakeCall(call, nullptr));
        SdfTransaction* t = call->uacTransaction;
        EXPECT_TRUE(sdf_ivk_uaFillDefaultSdpInMsgBodyList(call, &t->bodies, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetAllMsgBody(t, nullptr));
        EXPECT_TRUE(send_client(call));
        EXPECT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
        return last().text;
    }

    SdfInitData* profile_ = nullptr;
    std::vector<SdfCallObject*> calls_;
};

TEST_F(SdfFormTest, OutgoingCallFormsInviteAckAndByeOfTheDialog)
{
    SdfCallObject* call = new_call();
    const std::string inv = invite(call);
    EXPECT_EQ(0u, inv.rfind("INVITE sip:far@10.0.0.9:5070 SIP/2.0\r\n", 0)) << inv;
    EXPECT_EQ("10.0.0.9", last().host);
    EXPECT_EQ(5070, last().port);
    EXPECT_EQ("", param(header(inv, "To"), "tag"));
    EXPECT_NE("", param(header(inv, "From"), "tag"));
    EXPECT_NE(std::string::npos, header(inv, "Via").find("SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK"));
    EXPECT_EQ("CSeq: 1 INVITE", header(inv, "CSeq"));
    EXPECT_EQ("Contact: <sip:1001@10.0.0.2:5060>", header(inv, "Contact"));
    EXPECT_EQ("User-Agent: qd7-test", header(inv, "User-Agent"));
    EXPECT_EQ("Content-Type: application/sdp", header(inv, "Content-Type"));
    EXPECT_NE(std::string::npos, inv.find("m=audio 4000 RTP/AVP 0 8 101"));
    EXPECT_EQ(SDF_CALL_INVITE_SENT, call->callInfo.state);

    // 180 and 200 through two proxies that record their route.
    const std::string rr = "Record-Route: <sip:p2.example;lr>\r\nRecord-Route: <sip:10.0.0.7:5080;lr>\r\n"
                           "Contact: <sip:far@10.0.0.9:5071>\r\n";
    deliver(&call, answer(inv, 180, "ft", rr));
    deliver(&call, answer(inv, 200, "ft", rr));
    EXPECT_EQ((std::vector<std::string>{"inProgress", "callAccepted"}), g_calls);

    // ACK of the 2xx: to the remote target, through the route set in reverse order.
    ASSERT_TRUE(sdf_ivk_uaFormRequest("ACK", call, nullptr));
    ASSERT_TRUE(send_client(call));
    const Sent ack = last();
    EXPECT_EQ(0u, ack.text.rfind("ACK sip:far@10.0.0.9:5071 SIP/2.0\r\n", 0)) << ack.text;
    EXPECT_EQ("CSeq: 1 ACK", header(ack.text, "CSeq"));
    EXPECT_EQ("ft", param(header(ack.text, "To"), "tag"));
    EXPECT_EQ("10.0.0.7", ack.host);
    EXPECT_EQ(5080, ack.port);
    size_t r1 = ack.text.find("Route: <sip:10.0.0.7:5080;lr>");
    size_t r2 = ack.text.find("Route: <sip:p2.example;lr>");
    EXPECT_TRUE(r1 != std::string::npos && r2 != std::string::npos && r1 < r2) << ack.text;
    EXPECT_EQ(Sdf_en_callEstablished, call->callInfo.state);
    SipAddrSpec* top = nullptr;
    ASSERT_TRUE(sdf_fn_uaRetrieveAddrSpecFromTopmostRoute(call, &top, nullptr));
    char* topText = nullptr;
    sip_getAddrSpecAsString(top, &topText, nullptr);
    EXPECT_STREQ("sip:10.0.0.7:5080;lr", topText);
    free(topText);
    sip_freeSipAddrSpec(top);

    // BYE: next CSeq, same tags and route.
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "BYE", nullptr));
    ASSERT_TRUE(sdf_ivk_uaTerminateCall(call, nullptr));
    ASSERT_TRUE(send_client(call));
    ASSERT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
    const std::string bye = last().text;
    EXPECT_EQ(0u, bye.rfind("BYE sip:far@10.0.0.9:5071 SIP/2.0\r\n", 0)) << bye;
    EXPECT_EQ("CSeq: 2 BYE", header(bye, "CSeq"));
    EXPECT_EQ(header(inv, "Call-ID"), header(bye, "Call-ID"));
    EXPECT_EQ(header(inv, "From"), header(bye, "From"));
    EXPECT_EQ("", header(bye, "Contact"));
    g_calls.clear();
    deliver(&call, answer(bye, 200, ""));
    EXPECT_EQ(std::vector<std::string>{"callTerminated"}, g_calls);
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
}

// The own tag of a call the profile starts is its tag generator's, made for the
// call's Call-ID; a generator that makes none leaves the call a random tag, and a
// profile without one gives random tags.
TEST_F(SdfFormTest, TheOwnTagOfACallOutIsTheProfilesGenerators)
{
    struct Generated {
        static char* tag(SdfInitData*, const char* callId)
        {
            return sdf_fn_uaStrdup(("g" + std::to_string(std::strlen(callId))).c_str(), nullptr);
        }
        static char* none(SdfInitData*, const char*) { return nullptr; }
    };
    const struct {
        const char* name;
        SdfTagGeneratorFn generator;
        bool generated;
    } rows[] = {
        {"a generator", Generated::tag, true},
        {"a generator that makes no tag", Generated::none, false},
        {"no generator", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sdf_ivk_uaSetDefaultTagGenerator(profile_, row.generator, nullptr));
        const std::string inv = invite(new_call());
        const std::string callId = header(inv, "Call-ID").substr(9);
        const std::string tag = param(header(inv, "From"), "tag");
        if (row.generated) {
            EXPECT_EQ("g" + std::to_string(callId.size()), tag) << inv;
        } else {
            EXPECT_EQ(16u, tag.size()) << inv;
            EXPECT_EQ(std::string::npos, tag.find_first_not_of("0123456789abcdef")) << inv;
        }
    }
}

// A request goes only to an address or a host name: never to a number or another
// text that the C library's lenient readers would take for an address ("2002" as
// 0.0.7.210, "0x7d2", "10.1" as 10.0.0.1, "017.0.0.1" read as octal).
TEST_F(SdfFormTest, RequestsGoOnlyToAnAddressOrAHostName)
{
    const struct {
        const char* host;
        bool name;           // sdf_fn_uaIsHostName
        const char* sent_to; // null: refused
    } cases[] = {
        {"2002", false, nullptr},      {"0x7d2", false, nullptr},       {"10.1", false, nullptr},
        {"017.0.0.1", false, nullptr}, {"2002.", false, nullptr},       {"-a.example", false, nullptr},
        {"a.-b", false, nullptr},        {"10.0.0.9", true, "10.0.0.9"},   {"localhost", true, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.name, sdf_fn_uaIsHostName(c.host));
        SdfCallObject* call = new_call();
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "INVITE", nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetTo(call, nullptr, "far@10.0.0.9", 5070, "sip", nullptr));
        SipAddrSpec* spec = nullptr;
        ASSERT_TRUE(sdf_fn_uaMakeAddrSpecFromConstituents(&spec, "far@10.0.0.9", 5070, "sip", nullptr));
        ASSERT_TRUE(sdf_ivk_uaChangeRequestURI(call, spec, nullptr));
        sip_freeSipAddrSpec(spec);
        ASSERT_TRUE(sdf_ivk_uaSetDestTransport(call, c.host, 5070, "UDP", nullptr));
        ASSERT_TRUE(sdf_ivk_uaMakeCall(call, nullptr));
        const size_t before = sent().size();
        EXPECT_EQ(c.sent_to != nullptr, send_client(call));
        if (c.sent_to) {
            ASSERT_EQ(before + 1, sent().size());
            EXPECT_EQ(c.sent_to, last().host);
        } else {
            EXPECT_EQ(before, sent().size());
        }
        sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
    }
    EXPECT_FALSE(sdf_fn_uaIsHostName(""));
    EXPECT_TRUE(sdf_fn_uaIsHostName("localhost."));
    EXPECT_TRUE(sdf_fn_uaIsHostName("[::1]"));
    EXPECT_TRUE(sdf_fn_uaIsHostName("pbx-2.example.com"));
    EXPECT_TRUE(sdf_fn_uaIsHostName("desk_7.example"));
    EXPECT_FALSE(sdf_fn_uaIsHostName(nullptr));
}

TEST_F(SdfFormTest, IncomingCallAnsweredWithOneTagContactAndRecordRoute)
{
    const std::string inv = "INVITE sip:1001@10.0.0.2 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKin1;rport=5070;received=10.0.0.99\r\n"
                            "Record-Route: <sip:10.0.0.7;lr>\r\n"
                            "From: \"Far\" <sip:far@10.0.0.9>;tag=f1\r\n"
                            "To: <sip:1001@10.0.0.2>\r\n"
                            "Call-ID: in-1@10.0.0.9\r\n"
                            "CSeq: 5 INVITE\r\n"
                            "Contact: <sip:far@10.0.0.9:5070>\r\n"
                            "Content-Length: 0\r\n\r\n";
    SdfCallObject* call = nullptr;
    deliver(&call, inv);
    ASSERT_NE(nullptr, call);
    EXPECT_EQ(std::vector<std::string>{"newCallReceived"}, g_calls);
    std::string tag;
    for (int code : {100, 180, 200}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(sdf_ivk_uaFormResponse(static_cast<uint16_t>(code), "INVITE", call, nullptr));
        ASSERT_TRUE(send_server(call));
        const Sent r = last();
        EXPECT_EQ(0u, r.text.rfind("SIP/2.0 " + std::to_string(code), 0));
        EXPECT_EQ("10.0.0.99", r.host); // received/rport of the Via
        EXPECT_EQ(5070, r.port);
        const std::string t = param(header(r.text, "To"), "tag");
        if (code == 100) {
            EXPECT_EQ("", t);
            continue;
        }
        EXPECT_NE("", t);
        if (tag.empty())
            tag = t;
        EXPECT_EQ(tag, t);
        EXPECT_EQ("Record-Route: <sip:10.0.0.7;lr>", header(r.text, "Record-Route"));
        EXPECT_EQ("Contact: <sip:1001@10.0.0.2:5060>", header(r.text, "Contact"));
        EXPECT_EQ("CSeq: 5 INVITE", header(r.text, "CSeq"));
    }
    EXPECT_EQ(SDF_CALL_ACCEPTED_SENT, call->callInfo.state);
    g_calls.clear();
    deliver(&call, "ACK sip:1001@10.0.0.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKa\r\n"
                   "From: \"Far\" <sip:far@10.0.0.9>;tag=f1\r\nTo: <sip:1001@10.0.0.2>;tag=" + tag +
                       "\r\nCall-ID: in-1@10.0.0.9\r\nCSeq: 5 ACK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(std::vector<std::string>{"callAcknowledged"}, g_calls);
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running()); // the ACK ended the 200's repeats

    // Our BYE of the received call: From is our side with our tag, through the route.
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "BYE", nullptr));
    ASSERT_TRUE(sdf_ivk_uaTerminateCall(call, nullptr));
    ASSERT_TRUE(send_client(call));
    const Sent bye = last();
    EXPECT_EQ(0u, bye.text.rfind("BYE sip:far@10.0.0.9:5070 SIP/2.0", 0)) << bye.text;
    EXPECT_EQ(tag, param(header(bye.text, "From"), "tag"));
    EXPECT_EQ("f1", param(header(bye.text, "To"), "tag"));
    EXPECT_EQ("CSeq: 1 BYE", header(bye.text, "CSeq"));
    EXPECT_EQ("Route: <sip:10.0.0.7;lr>", header(bye.text, "Route"));
    EXPECT_EQ("10.0.0.7", bye.host);
    ASSERT_TRUE(sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr));
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
}

TEST_F(SdfFormTest, CancelOfAPendingInviteAndWhatStartAllows)
{
    SdfCallObject* call = new_call();
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaStartTransaction(call, "CANCEL", &err)); // nothing to cancel
    EXPECT_EQ(SDF_ERR_INVALID_STATE, err);
    const std::string inv = invite(call);
    EXPECT_FALSE(sdf_ivk_uaStartTransaction(call, "INVITE", &err)); // one INVITE at a time
    EXPECT_EQ(SDF_ERR_INVALID_STATE, err);
    deliver(&call, answer(inv, 180, "ft"));

    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "CANCEL", nullptr));
    EXPECT_FALSE(sdf_ivk_uaStartTransaction(call, "BYE", &err)); // CANCEL still being formed
    ASSERT_TRUE(sdf_ivk_uaCancelCall(call, nullptr));
    ASSERT_TRUE(send_client(call));
    ASSERT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
    const std::string cancel = last().text;
    EXPECT_EQ(0u, cancel.rfind("CANCEL sip:far@10.0.0.9:5070 SIP/2.0", 0));
    EXPECT_EQ(header(inv, "Via"), header(cancel, "Via"));
    EXPECT_EQ("CSeq: 1 CANCEL", header(cancel, "CSeq"));
    EXPECT_EQ(header(inv, "To"), header(cancel, "To"));
    EXPECT_EQ(SDF_CALL_CANCEL_SENT, call->callInfo.state);

    g_calls.clear();
    deliver(&call, answer(cancel, 200, "ft"));
    deliver(&call, answer(inv, 487, "ft"));
    EXPECT_EQ(std::vector<std::string>{"cancelCompleted"}, g_calls);
    const std::string ack = last().text;
    EXPECT_EQ(0u, ack.rfind("ACK sip:far@10.0.0.9:5070", 0)) << ack;
    EXPECT_EQ(header(inv, "Via"), header(ack, "Via"));
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
    // The 487 is the client transaction's message for the callbacks.
    uint16_t code = 0;
    EXPECT_TRUE(sdf_ivk_uaGetRespCodeFromSipMessage(call->uacTransaction->message, &code, nullptr));
    EXPECT_EQ(487, code);
}

TEST_F(SdfFormTest, ClearTransactionEndsRetransmissionsAndStartsAnew)
{
    SdfCallObject* call = new_call();
    invite(call);
    EXPECT_EQ(1u, qdtest::SdfTestTimers::get().running());
    ASSERT_TRUE(sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr));
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
    EXPECT_EQ(SDF_TXN_IDLE, call->uacTransaction->state);
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaEndTransaction(call, &err));
    EXPECT_EQ(SDF_ERR_INVALID_STATE, err);
    EXPECT_FALSE(sdf_ivk_uaClearTransaction(call, 7, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    EXPECT_FALSE(sdf_ivk_uaTerminateCall(call, &err)); // no dialog
    EXPECT_EQ(SDF_ERR_INVALID_STATE, err);
    EXPECT_FALSE(sdf_ivk_uaMakeCall(nullptr, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
}

TEST_F(SdfFormTest, RegisterChallengedIsSentAgainWithDigestCredentials)
{
    SdfCallObject* call = new_call();
    ASSERT_TRUE(sdf_ivk_uaSetDefaultRegistrar(profile_, "10.0.0.8", 5062, nullptr));
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "REGISTER", nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetTo(call, "Desk", "1001@10.0.0.2", 0, "sip", nullptr));
    SdfList headers;
    sdf_listInit(&headers, nullptr, nullptr);
    ASSERT_TRUE(sdf_ivk_uaMakeRegister(call, "3600", &headers, nullptr));
    ASSERT_TRUE(send_client(call));
    ASSERT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
    const std::string reg = last().text;
    EXPECT_EQ(0u, reg.rfind("REGISTER sip:10.0.0.8:5062 SIP/2.0", 0)) << reg;
    EXPECT_EQ("Expires: 3600", header(reg, "Expires"));
    EXPECT_EQ("10.0.0.8", last().host);

    struct Case {
        std::string challenge;
        bool answered;
        std::string header;
    };
    const Case cases[] = {
        {"WWW-Authenticate: Digest realm=\"qd\", nonce=\"n1\", qop=\"auth\", opaque=\"o1\"", true,
         "Authorization"},
        {"Proxy-Authenticate: Digest realm=\"qd\", nonce=\"n2\", algorithm=MD5", true,
         "Proxy-Authorization"},
        {"WWW-Authenticate: Basic realm=\"qd\"", false, ""},
        {"WWW-Authenticate: Digest realm=\"qd\", nonce=\"n3\", qop=\"auth-int\"", false, ""},
    };
    std::string prev = reg;
    uint32_t cseq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        g_calls.clear();
        deliver(&call, answer(prev, c.challenge[0] == 'P' ? 407 : 401, "rt", c.challenge + "\r\n"));
        EXPECT_EQ(std::vector<std::string>{"transactionCompleted"}, g_calls);
        SdfList challenges;
        sdf_listInit(&challenges, sdf_ivk_uaFreeAuthParamsElement, nullptr);
        ASSERT_TRUE(sdf_ivk_uaGetAuthParams(call, nullptr, &challenges, nullptr));
        ASSERT_EQ(1u, challenges.size);
        SdfList creds;
        sdf_listInit(&creds, sdf_ivk_uaFreeUacAuthInfoElement, nullptr);
        SdfUacAuthInfo* cred = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitUacAuthInfo(&cred, nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetUacAuthInfo(cred, "1001", "secret", nullptr));
        sdf_listAppend(&creds, cred, nullptr);
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "REGISTER", nullptr));
        SipError err = 0;
        const bool formed = sdf_ivk_uaFormRequestWithAuthorization(call, nullptr, "REGISTER", 1,
                                                                   &challenges, &creds, &err);
        EXPECT_EQ(c.answered, formed);
        if (!formed) {
            EXPECT_EQ(SDF_ERR_AUTH_REFUSED, err);
            ASSERT_TRUE(sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr));
            // A fresh REGISTER for the next challenge.
            ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "REGISTER", nullptr));
            ASSERT_TRUE(sdf_ivk_uaMakeRegister(call, "3600", nullptr, nullptr));
            ASSERT_TRUE(send_client(call));
            prev = last().text;
            ++cseq;
        } else {
            ASSERT_TRUE(send_client(call));
            prev = last().text;
            ++cseq;
            EXPECT_EQ("CSeq: " + std::to_string(cseq) + " REGISTER", header(prev, "CSeq"));
            EXPECT_EQ(header(reg, "Call-ID"), header(prev, "Call-ID"));
            EXPECT_EQ("Expires: 3600", header(prev, "Expires"));
            EXPECT_NE(header(reg, "Via"), header(prev, "Via")); // a new branch
            const std::string auth = header(prev, c.header);
            EXPECT_NE(std::string::npos, auth.find("username=\"1001\"")) << prev;
            EXPECT_NE(std::string::npos, auth.find("uri=\"sip:10.0.0.8:5062\""));
            EXPECT_EQ(std::string::npos, prev.find("secret"));
            EXPECT_EQ(c.header == "Authorization", auth.find("qop=auth, nc=00000001") != std::string::npos);
            // Only one credentials header, the new one.
            EXPECT_EQ(prev.find(c.header + ":"), prev.rfind(c.header + ":"));
        }
        sdf_listDeleteAll(&challenges, nullptr);
        sdf_listDeleteAll(&creds, nullptr);
    }
}

// A display name goes out as a well-formed quoted string (RFC 3261 25.1) in every
// header that carries one, in whatever form it was handed over: a quoted string
// (the profiles'), the text a far end's quoted string held (a received party's),
// words, or a name whose quotes, backslashes or control characters would break
// the header. The far end reads back the name as it was meant.
TEST_F(SdfFormTest, DisplayNamesGoOutAsWellFormedQuotedStrings)
{
    const struct {
        const char* given;
        const char* sent;
        const char* read; // the name the far end reads
    } cases[] = {
        {"\"Bob \\\"the\\\" Desk\"", "\"Bob \\\"the\\\" Desk\"", "Bob \"the\" Desk"},
        {"\"Bob \"the\" Desk\"", "\"Bob \\\"the\\\" Desk\"", "Bob \"the\" Desk"},
        {"A \\\"B\\\"", "\"A \\\"B\\\"\"", "A \"B\""},
        {"\"C:\\\\Desk\"", "\"C:\\\\Desk\"", "C:\\Desk"},
        {"Desk\\", "\"Desk\\\\\"", "Desk\\"},
        {"\"Front\x01 Desk\\\x02\r\nX: 1\"", "\"Front DeskX: 1\"", "Front DeskX: 1"},
        {"Bob Smith", "\"Bob Smith\"", "Bob Smith"},
        {"\"J\xC3\xBCrgen\"", "\"J\xC3\xBCrgen\"", "J\xC3\xBCrgen"},
        {"\"   \"", "\"   \"", "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(sdf_ivk_uaSetDefaultFrom(profile_, c.given, "1001@10.0.0.2", 0, "sip", nullptr));
        sdf_listDeleteAll(&profile_->contacts, nullptr);
        ASSERT_TRUE(sdf_ivk_uaAddDefaultContact(profile_, c.given, "1001@10.0.0.2", 5060, "sip", nullptr));
        SdfCallObject* call = new_call();
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "REGISTER", nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetTo(call, c.given, "1001@10.0.0.8", 0, "sip", nullptr));
        ASSERT_TRUE(sdf_ivk_uaMakeRegister(call, "3600", nullptr, nullptr));
        ASSERT_TRUE(send_client(call));
        const std::string reg = last().text;
        SipMessage* msg = nullptr;
        ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(reg.data(), reg.size(), &msg, nullptr, nullptr)) << reg;
        const struct {
            SipHeaderType type;
            const char* name;
        } carrying[] = {{SipHdrTypeFrom, "From"}, {SipHdrTypeTo, "To"}, {SipHdrTypeContactAny, "Contact"}};
        for (const auto& h : carrying) {
            const std::string line = header(reg, h.name);
            EXPECT_EQ(0u, line.find(h.name + std::string(": ") + c.sent + " <sip:1001@10.0.0.")) << line;
            SipHeader* parsed = nullptr;
            ASSERT_TRUE(sip_getHeaderAtIndex(msg, h.type, 0, &parsed, nullptr)) << line;
            const char* name = nullptr;
            EXPECT_TRUE(sip_getDispNameFromHeader(parsed, &name, nullptr)) << line;
            EXPECT_STREQ(c.read, name) << line;
            sip_freeSipHeader(parsed);
        }
        sip_freeSipMessage(msg);
        ASSERT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
    }
}

TEST_F(SdfFormTest, DigestResponseOfTheKnownExample)
{
    // The worked example of RFC 2617 3.5.
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              sdf_fn_uaDigestResponse("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                      "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001",
                                      "auth", "GET", "/dir/index.html"));
    // Without qop: MD5(HA1:nonce:HA2).
    EXPECT_EQ(32u, sdf_fn_uaDigestResponse(nullptr, "u", "r", "p", "n", "", "", "", "REGISTER",
                                           "sip:x")
                       .size());
}

TEST_F(SdfFormTest, MatchMediaAnswersEachOfferedLine)
{
    struct Case {
        std::string name;
        std::string media; // offered media section
        bool ok;
        SipError err;
        std::vector<std::string> expect; // lines the answer must hold
    };
    const Case cases[] = {
        {"common formats in the offer's order, dynamic number of the offer",
         "m=audio 7000 RTP/AVP 8 0 97\r\na=rtpmap:97 telephone-event/8000\r\n", true,
         SDF_ERR_NONE,
         {"m=audio 4000 RTP/AVP 8 0 97", "a=rtpmap:97 telephone-event/8000", "a=fmtp:97 0-15"}},
        {"hold offer is answered recvonly",
         "m=audio 7000 RTP/AVP 0\r\na=sendonly\r\n", true, SDF_ERR_NONE,
         {"m=audio 4000 RTP/AVP 0", "a=recvonly"}},
        {"video refused with port 0, audio accepted",
         "m=video 7002 RTP/AVP 31\r\nm=audio 7000 RTP/AVP 0\r\n", true, SDF_ERR_NONE,
         {"m=video 0 RTP/AVP 31", "m=audio 4000 RTP/AVP 0"}},
        {"no common codec", "m=audio 7000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n", false,
         SDF_ERR_NO_COMMON_MEDIA, {}},
        {"offered line with port 0", "m=audio 0 RTP/AVP 0\r\n", false, SDF_ERR_NO_COMMON_MEDIA, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sdp = "v=0\r\no=far 5 5 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\n"
                                "t=0 0\r\n" + c.media;
        const std::string inv = "INVITE sip:1001@10.0.0.2 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKm\r\n"
                                "From: <sip:far@10.0.0.9>;tag=f\r\nTo: <sip:1001@10.0.0.2>\r\n"
                                "Call-ID: m@x\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
                                "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        SipMessage* msg = nullptr;
        ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(inv.data(), inv.size(), &msg, nullptr, nullptr));
        SdfCallObject* call = new_call();
        EXPECT_TRUE(sdf_ivk_uaIsSdpBodyPresent(msg, nullptr));
        SdfList matched;
        sdf_listInit(&matched, sip_freeSdpMediaElement, nullptr);
        SdpMessage* answer = nullptr;
        SipError err = 0;
        EXPECT_EQ(c.ok, sdf_ivk_uaMatchMedia(call, msg, &matched, &answer, &err));
        EXPECT_EQ(c.err, err);
        if (answer) {
            char* text = nullptr;
            size_t len = 0;
            ASSERT_TRUE(sdp_encodeMessage(answer, &text, &len, nullptr));
            std::string t(text, len);
            free(text);
            for (const std::string& l : c.expect)
                EXPECT_NE(std::string::npos, t.find(l + "\r\n")) << l << "\n" << t;
            EXPECT_EQ(std::string::npos, t.find("a=rtpmap:101")) << t;
            EXPECT_GE(matched.size, 1u);
            sip_freeSdpMessage(answer);
        } else {
            EXPECT_EQ(0u, matched.size);
        }
        sdf_listDeleteAll(&matched, nullptr);
        sip_freeSipMessage(msg);
    }
}

TEST_F(SdfFormTest, BodiesAndHeadersOfTheProgram)
{
    SdfCallObject* call = new_call();
    // An established call to send NOTIFY and REFER in.
    const std::string inv = invite(call);
    deliver(&call, answer(inv, 200, "ft", "Contact: <sip:far@10.0.0.9:5071>\r\n"));
    ASSERT_TRUE(sdf_ivk_uaFormRequest("ACK", call, nullptr));
    ASSERT_TRUE(send_client(call));

    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "NOTIFY", nullptr));
    ASSERT_TRUE(sdf_ivk_uaAddExtraHeaders(call, nullptr, "NOTIFY", nullptr));
    ASSERT_TRUE(sdf_ivk_uaMakeTransaction("NOTIFY", call, nullptr));
    SdfTransaction* t = call->uacTransaction;
    const char text[] = "SIP/2.0 200 OK";
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sdf_ivk_uaCreateMessageBodyFromBuffer(&body, "message/sipfrag", strdup(text),
                                                      sizeof text, nullptr));
    ASSERT_TRUE(sdf_listAppend(&t->bodies, body, nullptr));
    ASSERT_TRUE(sdf_ivk_uaSetAllMsgBody(t, nullptr));
    ASSERT_TRUE(sip_setHeaderFromStringAtIndex(t->message, SipHdrTypeEvent, "Event: refer", 0,
                                               nullptr));
    ASSERT_TRUE(send_client(call));
    const std::string notify = last().text;
    EXPECT_EQ(0u, notify.rfind("NOTIFY sip:far@10.0.0.9:5071 SIP/2.0", 0)) << notify;
    EXPECT_EQ("Content-Type: message/sipfrag", header(notify, "Content-Type"));
    EXPECT_EQ(14, atoi(header(notify, "Content-Length").substr(15).c_str())); // no zero byte
    EXPECT_EQ("Event: refer", header(notify, "Event"));
    EXPECT_EQ(notify.find("User-Agent:"), notify.rfind("User-Agent:")); // default header once
    EXPECT_EQ("CSeq: 2 NOTIFY", header(notify, "CSeq"));

    // REFER without start overlaps the NOTIFY still waiting for its answer.
    ASSERT_TRUE(sdf_ivk_uaMakeTransaction("REFER", call, nullptr));
    ASSERT_TRUE(sip_insertHeaderFromStringAtIndex(call->uacTransaction->message, SipHdrTypeReferTo,
                                                  "Refer-To: <sip:third@10.0.0.3>", 0, nullptr));
    ASSERT_TRUE(send_client(call));
    const std::string refer = last().text;
    EXPECT_EQ("CSeq: 3 REFER", header(refer, "CSeq"));
    g_calls.clear();
    deliver(&call, answer(notify, 200, ""));
    EXPECT_EQ(std::vector<std::string>{"transactionCompleted"}, g_calls);
    const char* method = nullptr;
    sdf_ivk_uaGetMethodFromSipMessage(call->uacTransaction->message, &method, nullptr);
    EXPECT_STREQ("NOTIFY", method);
    deliver(&call, answer(refer, 202, ""));
    sdf_ivk_uaGetMethodFromSipMessage(call->uacTransaction->message, &method, nullptr);
    EXPECT_STREQ("REFER", method);

    // A received request's body read back as text.
    char* got = nullptr;
    uint32_t len = 0;
    SipMessage* sentNotify = nullptr;
    ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(notify.data(), notify.size(), &sentNotify, nullptr,
                                               nullptr));
    ASSERT_TRUE(sdf_ivk_uaGetUnknownBodyFromSipMessage(sentNotify, 0, &got, &len, nullptr));
    EXPECT_STREQ("SIP/2.0 200 OK", got);
    EXPECT_EQ(14u, len);
    free(got);
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaGetUnknownBodyFromSipMessage(sentNotify, 1, &got, &len, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    sip_freeSipMessage(sentNotify);
    EXPECT_EQ(0u, qdtest::SdfTestTimers::get().running());
}

} // namespace

namespace {

std::atomic<int> g_timer_calls{0};

bool counting_start(uint32_t ms, int8_t restart, SdfTimeoutFn fn, SdfRetransBuffer* buf,
                    SdfTimerKey* key, SipError* err)
{
    ++g_timer_calls;
    return qdtest::SdfTestTimers::start(ms, restart, fn, buf, key, err);
}

bool counting_stop(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuf,
                   SipError* err)
{
    ++g_timer_calls;
    return qdtest::SdfTestTimers::stop(key, outKey, outBuf, err);
}

TEST_F(SdfFormTest, FreeingCallsNeitherStartsNorStopsATimer)
{
    sdf_ivk_uaSetTimerFunctions(counting_start, counting_stop);
    // A call with its INVITE repeating, a CANCEL kept beside it, and a received call
    // whose 200 repeats until its ACK.
    SdfCallObject* out = new_call();
    const std::string inv = invite(out);
    deliver(&out, answer(inv, 180, "ft"));
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(out, "CANCEL", nullptr));
    ASSERT_TRUE(sdf_ivk_uaCancelCall(out, nullptr));
    ASSERT_TRUE(send_client(out));
    SdfCallObject* in = nullptr;
    deliver(&in, "INVITE sip:1001@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKfr\r\n"
                 "From: <sip:far@10.0.0.9>;tag=f\r\nTo: <sip:1001@10.0.0.2>\r\nCall-ID: fr@x\r\n"
                 "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(nullptr, in);
    ASSERT_TRUE(sdf_ivk_uaFormResponse(200, "INVITE", in, nullptr));
    ASSERT_TRUE(send_server(in));
    const int before = g_timer_calls;
    for (SdfCallObject* c : calls_)
        sdf_ivk_uaFreeCallObject(c);
    calls_.clear();
    // The toolkit's own references go with its close.
    sdf_fn_uaResetTransactions();
    EXPECT_EQ(before, g_timer_calls.load());
}

} // namespace
