// test-labels: unit peer
// The session manager's call senders on the wire, against SIPp on loopback: the
// INVITE of an outgoing call (media values, extra headers), the ACK of its 2xx,
// the requests inside the dialog by kind (hold, re-INVITEs with the session's
// media, NOTIFY with a body and headers), the answer to a BYE, a 302 redirect and
// the URL of a dialled destination; and the failures that must leave nothing
// behind.
#include "session/session.h"
#include "sip/sip_call_fixture.h"
#include "sip/sip_held.h"

#include <regex>

namespace {

using namespace siptest;

// The message of SIPp's trace that starts at pos.
std::string one_message(const std::string& wire, size_t pos) {
    return wire.substr(pos, wire.find("\n-----", pos) - pos);
}

// Every message of the trace that starts with the line start (request or status).
std::vector<std::string> messages_starting(const std::string& wire, const std::string& start) {
    std::vector<std::string> out;
    for (size_t pos = wire.find("\n" + start); pos != std::string::npos; pos = wire.find("\n" + start, pos + 1))
        out.push_back(one_message(wire, pos + 1));
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

std::string header_value(const std::string& msg, const std::string& name) {
    std::smatch m;
    if (std::regex_search(msg, m, std::regex("\n" + name + ": *([^\r\n]*)")))
        return m[1];
    return "";
}

// A line session whose media values the test sets.
class MediaSession : public QDSession {
public:
    MediaSession() : QDSession(1) {}
    bool encrypted = false;
    int mikey_requests = 0;
    uint16_t GetLocalRtpPort(bool enc) override { return enc ? 42002 : 42000; }
    uint16_t GetLocalRtpPort() override { return GetLocalRtpPort(encrypted); }
    QD::String GetLocalRtpAddress() override { return QD::String("10.9.8.7"); }
    QD::String GetMediaProtocol(bool enc) override { return QD::String(enc ? "RTP/SAVP" : "RTP/AVP"); }
    QD::String GetMediaProtocol() override { return GetMediaProtocol(encrypted); }
    bool IsEncrypted() const override { return encrypted; }
    QD::String CreateMikeyRequest() override {
        ++mikey_requests;
        return QD::String("AQAFgM0Xm2YBAAAAAAAA");
    }
};

// Header lists of the call's persistent store under the request correlation.
size_t persistent_header_lists(SdfCallObject* call) {
    size_t n = 0;
    for (uint32_t i = 0; i < call->persistentHeaders.size; ++i) {
        auto* list = static_cast<SdfHeaderList*>(call->persistentHeaders.items[i]);
        if (list->correlation && std::string(list->correlation) == SDF_CORR_CUSTOM)
            n += list->headers.size;
    }
    return n;
}

class SessionCallsTest : public SipCallTest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->current_proxy_addr = "127.0.0.1";
        sip->current_proxy_port = proxy_port_;
    }
    // A new call of profile 0 to 2000@127.0.0.1:<sipp>, with its INVITE started.
    SdfCallObject* new_call() {
        SdfCallObject* call = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        {
            ESL_Guard<ESL_Mutex> guard(mgr().GetProfileManager()->GetLock());
            EXPECT_TRUE(
                sdf_ivk_uaSetInitDataInCallObject(call, mgr().GetProfileManager()->GetProfile(0), nullptr));
        }
        EXPECT_TRUE(sdf_ivk_uaSetTo(call, nullptr, "2000@127.0.0.1", sipp_port_, "sip", nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetDestTransport(call, "127.0.0.1", sipp_port_, "UDP", nullptr));
        EXPECT_TRUE(sdf_ivk_uaStartTransaction(call, "INVITE", nullptr));
        return call;
    }
    int64_t live_calls() { return sdf_fn_uaLiveHandles(SDF_HANDLE_CALL_OBJECT); }

    // SIPp stands for the proxy the requests go through.
    uint16_t sipp_port_ = qdtest::free_loopback_udp_port();
    uint16_t proxy_port_ = sipp_port_;
};

TEST_F(SessionCallsTest, OutgoingCallAndTheRequestsOfItsDialog) {
    const std::string answer_sdp = sipp_sdp();
    auto sipp = this->sipp(
        "uas",
        sipp_recv("INVITE", false,
                  sipp_expect("m=audio 41000 RTP/SAVP", "m") + sipp_expect("c=IN IP4 10\\.1\\.2\\.3", "c") +
                      sipp_expect("o=[^\\r\\n]* IN IP4 10\\.1\\.2\\.3", "o") +
                      sipp_expect("a=keymgmt-prot:MIKEY", "k") +
                      sipp_expect("Subject: two", "s")) +
            "  <Reference variables=\"m,c,o,k,s\" />\n" + sipp_response("200 OK", "", answer_sdp) +
            sipp_recv("ACK", false) +
            // hold
            sipp_recv("INVITE", false, sipp_expect("c=IN IP4 0\\.0\\.0\\.0", "h")) +
            "  <Reference variables=\"h\" />\n" + sipp_response("200 OK", "", answer_sdp) + sipp_recv("ACK", false) +
            // retrieve with the session's media and a data header
            sipp_recv("INVITE", false,
                      sipp_expect("m=audio 42000 RTP/AVP", "m3") + sipp_expect("Korvan-Data: retrieve", "d3")) +
            "  <Reference variables=\"m3,d3\" />\n" + sipp_response("200 OK", "", answer_sdp) +
            sipp_recv("ACK", false) +
            // encrypted offer
            sipp_recv("INVITE", false,
                      sipp_expect("m=audio 42002 RTP/SAVP", "m4") + sipp_expect("a=keymgmt-prot:MIKEY", "k4") +
                          sipp_expect("c=IN IP4 10\\.9\\.8\\.7", "c4")) +
            "  <Reference variables=\"m4,k4,c4\" />\n" + sipp_response("200 OK", "", answer_sdp) +
            sipp_recv("ACK", false) +
            // clear offer
            sipp_recv("INVITE", false, sipp_expect("m=audio 42000 RTP/AVP", "m5")) +
            "  <Reference variables=\"m5\" />\n" + sipp_response("200 OK", "", answer_sdp) +
            sipp_recv("ACK", false) +
            // progress report of a transfer
            sipp_recv("NOTIFY", false,
                      sipp_expect("Event: refer", "e6") + sipp_expect("Content-Type: message/sipfrag", "t6") +
                          sipp_expect("Content-Length: +14", "l6") + sipp_expect("SIP/2\\.0 200 OK$", "b6")) +
            "  <Reference variables=\"e6,t6,l6,b6\" />\n" + sipp_response("200 OK") +
            sipp_request("BYE", "7", true) + sipp_recv("200", true),
        sipp_port_);

    const int64_t calls_before = live_calls();
    SdfCallObject* call = new_call();
    std::list<SipExtraHeader> headers{{"Korvan-Data: first", SipHdrTypeUnknown},
                                      {"Subject: one", SipHdrTypeSubject},
                                      {"Korvan-Data: second", SipHdrTypeUnknown},
                                      {"Subject: two", SipHdrTypeSubject}};
    ASSERT_TRUE(mgr().MakeCall(call, 41000, "10.1.2.3", "RTP/SAVP", "AQAFgM0Xm2YBAAAAAAAA", &headers));
    EXPECT_EQ(1u, calls_in_table());
    sdf_ivk_uaFreeCallObject(call); // the table keeps it

    MediaSession session;
    int step = 0;
    int oks = 0;
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Ok || e.type == QD_Sip_ReInvt_Ok) {
            ++oks;
            SipError err = SDF_ERR_NONE;
            EXPECT_TRUE(mgr().SendAck(e.call, &err));
        } else if (e.type == QD_Sip_Bye) {
            SipError err = SDF_ERR_NONE;
            EXPECT_TRUE(mgr().Send2XXResponse(e.call, "BYE", 200, &err, false, nullptr));
        }
    };
    int code = -1;
    dispatch(15000, [&] {
        if (oks > step) {
            ++step;
            switch (step) {
            case 1:
                EXPECT_TRUE(mgr().SendRequest(call, SIP_REQ_HOLD, nullptr, nullptr, nullptr));
                break;
            case 2: {
                std::list<SipExtraHeader> data{{"Korvan-Data: retrieve", SipHdrTypeUnknown}};
                EXPECT_TRUE(mgr().SendRequest(call, SIP_REQ_REINVITE, &session, &data, nullptr));
                EXPECT_EQ(1u, persistent_header_lists(call));
                break;
            }
            case 3:
                EXPECT_TRUE(mgr().SendRequest(call, SIP_REQ_REINVITE_ENCRYPT, &session, nullptr, nullptr));
                EXPECT_EQ(0u, persistent_header_lists(call)) << "only the latest request's headers are kept";
                break;
            case 4:
                EXPECT_TRUE(mgr().SendRequest(call, SIP_REQ_REINVITE_CLEAR, &session, nullptr, nullptr));
                break;
            case 5: {
                std::list<SipExtraHeader> notify{{"Event: refer", SipHdrTypeEvent},
                                                 {"Content-Type: message/sipfrag", SipHdrTypeContentType}};
                EXPECT_TRUE(mgr().SendRequest(call, SIP_REQ_NOTIFY, nullptr, &notify, "SIP/2.0 200 OK"));
                EXPECT_EQ(2u, persistent_header_lists(call));
                break;
            }
            }
        }
        code = sipp->wait(0);
        return code >= 0;
    });
    EXPECT_EQ(0, code) << sipp_output("uas") << sipp_messages("uas");
    EXPECT_EQ(5, step);
    EXPECT_EQ(1, session.mikey_requests);

    const std::string wire = sipp_messages("uas");
    const auto invites = messages_starting(wire, "INVITE ");
    ASSERT_EQ(5u, invites.size()) << wire;
    EXPECT_EQ(std::string::npos, invites[0].find("Subject: one")) << "a known header is replaced";
    EXPECT_LT(invites[0].find("Korvan-Data: second"), invites[0].find("Korvan-Data: first"))
        << "the extension header added last stands first";
    // The re-INVITE with the default SDP carries the next origin version.
    std::smatch first, retrieve;
    ASSERT_TRUE(std::regex_search(invites[0], first, std::regex("o=\\S+ \\S+ (\\d+) ")));
    ASSERT_TRUE(std::regex_search(invites[2], retrieve, std::regex("o=\\S+ \\S+ (\\d+) ")));
    EXPECT_LT(std::stoul(first[1]), std::stoul(retrieve[1]));
    // Each ACK of a 2xx is a new transaction.
    const auto acks = messages_starting(wire, "ACK ");
    ASSERT_EQ(5u, acks.size());
    EXPECT_NE(header_value(invites[0], "Via"), header_value(acks[0], "Via"));
    // The 200 to BYE says nothing of where the phone is.
    const auto oks200 = messages_starting(wire, "SIP/2.0 200");
    ASSERT_FALSE(oks200.empty());
    EXPECT_EQ(std::string::npos, oks200.back().find("Contact:")) << oks200.back();

    dispatch(300);
    EXPECT_TRUE(mgr().DeleteCallFromHash(call));
    EXPECT_EQ(calls_before, live_calls());
}

TEST_F(SessionCallsTest, MakeCallFailuresReleaseTheCall) {
    const int64_t before = live_calls();
    // Nothing started: the INVITE cannot be formed.
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    EXPECT_FALSE(mgr().MakeCall(call, 41000, nullptr, "RTP/AVP", "", nullptr));
    EXPECT_TRUE(traced("sdf_ivk_uaMakeCall failed."));
    EXPECT_EQ(before, live_calls());

    // A header text without a name.
    call = new_call();
    std::list<SipExtraHeader> bad{{"Korvan-Data: fine", SipHdrTypeUnknown}, {"no colon here", SipHdrTypeUnknown}};
    EXPECT_FALSE(mgr().MakeCall(call, 41000, nullptr, "RTP/AVP", "", &bad));
    EXPECT_TRUE(traced("sip_insertHeaderFromStringAtIndex failed: "));
    EXPECT_EQ(before, live_calls());
    EXPECT_EQ(0u, calls_in_table());
}

TEST_F(SessionCallsTest, RequestKindsOutsideTheTableAndFormingFailures) {
    const char* const names[] = {"BYE", "CANCEL", "INVITE", "INVITE", "UNKNOWN", "UNKNOWN", "NOTIFY", "UNKNOWN"};
    for (int kind = 0; kind < 8; ++kind)
        EXPECT_STREQ(names[kind], QDSessionManager::GetRequestName(static_cast<SipRequestKind>(kind))) << kind;
    EXPECT_STREQ("UNKNOWN", QDSessionManager::GetRequestName(static_cast<SipRequestKind>(8)));

    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
    EXPECT_FALSE(mgr().SendRequest(call, static_cast<SipRequestKind>(8), nullptr, nullptr, nullptr));
    EXPECT_TRUE(traced("Unsupported SIP Request"));
    EXPECT_TRUE(traced("Forming UNKNOWN request failed."));
    EXPECT_EQ(SDF_TXN_IDLE, call->uacTransaction->state) << "the transaction is cleared";
    // No dialog: BYE cannot be formed; no INVITE pending: no CANCEL starts.
    EXPECT_FALSE(mgr().SendBye(call));
    EXPECT_TRUE(traced("Forming BYE request failed."));
    EXPECT_FALSE(mgr().SendCancel(call));
    EXPECT_TRUE(traced("Start CANCEL transaction failed."));
    EXPECT_EQ(SDF_TXN_IDLE, call->uacTransaction->state);
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SessionCallsTest, UrlOfADialledDestination) {
    const std::string port = ":" + std::to_string(proxy_port_);
    struct Case {
        const char* destination;
        std::string url;
    } const cases[] = {
        {"2001", "sip:2001@127.0.0.1" + port},
        {"sip:bob@h", "sip:bob@h"},
        {"bob@h", "sip:bob@h"},
        {"bob", "sip:bob@127.0.0.1" + port},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.url.c_str(), BuildSipUrlFromDestination(c.destination).c_str()) << c.destination;
}

class SessionCallsDefaultPortTest : public SessionCallsTest {
protected:
    void configure() override {
        proxy_port_ = 5060;
        SessionCallsTest::configure();
    }
};

TEST_F(SessionCallsDefaultPortTest, DigitsOnTheDefaultPortGainOnlyTheHost) {
    EXPECT_STREQ("sip:2001@127.0.0.1", BuildSipUrlFromDestination("2001").c_str());
}

TEST_F(SessionCallsTest, RedirectCarriesOneContactForTheDestination) {
    on_event = [&](const SeenEvent& e) {
        if (e.type == QD_Sip_Invite) {
            SipError err = SDF_ERR_NONE;
            EXPECT_TRUE(mgr().SendResponseLogged(e.call, "INVITE", 180, &err));
            EXPECT_TRUE(mgr().Send302Response(e.call, "INVITE", "2001", &err));
        }
    };
    auto sipp = this->sipp("redirect",
                           sipp_request("INVITE", "1", false, "", sipp_sdp()) +
                               sipp_recv("180", true) +
                               sipp_recv("302", true, sipp_expect("Contact: <sip:2001@127\\.0\\.0\\.1:" + std::to_string(proxy_port_) + ">", "c")) +
                               "  <Reference variables=\"c\" />\n",
                           sipp_port_);
    EXPECT_EQ(0, dispatch_until_exit(*sipp, 8000)) << sipp_output("redirect") << sipp_messages("redirect");
    const std::string wire = sipp_messages("redirect");
    const auto redirects = messages_starting(wire, "SIP/2.0 302");
    ASSERT_FALSE(redirects.empty()) << wire;
    EXPECT_EQ(1u, count_of(redirects[0], "Contact:")) << redirects[0];
    const auto ringing = messages_starting(wire, "SIP/2.0 180");
    ASSERT_FALSE(ringing.empty()) << wire;
    EXPECT_EQ(0u, count_of(ringing[0], "Contact:")) << ringing[0];
    EXPECT_TRUE(traced("Send302Response: Contact = Contact: <sip:2001@127.0.0.1:" + std::to_string(proxy_port_) + ">"));
}

} // namespace
