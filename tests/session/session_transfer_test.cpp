// test-labels: unit
// Transfer and park of a line session: the Refer-To texts, the REFER sent on the
// transferred call, the transferee's new call, the end of the transferred call at
// the REFER's answer or its NOTIFY, and the park results.
#include "session_fixture.h"

#include "core/qd_button.h"
#include "core/qd_event.h"
#include "sip/call_object_table.h"
#include "sip/refer_progress.h"
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"
#include "support/call_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using sessiontest::FakeServices;
using sessiontest::SessionTest;

// Call control's transfer services as a test sets them.
class TransferServices : public FakeServices {
public:
    int GetTransferredLine() override { return transferred; }
    int GetConsultLine() override { return consult; }
    bool IsLineParked(int line) override { return parked == line; }
    void ReleaseHeldLine(int line) override { held_released.push_back(line); }
    void UpdateLineController(HookEvent* event) override {
        keys.push_back(event ? event->GetType() : -1);
        key_states.push_back(event ? event->GetState() : -2);
    }
    void LogTransferredCall(number_entry& entry) override {
        logged_names.push_back(entry.name.c_str());
        logged_numbers.push_back(entry.GetNumber().c_str());
    }

    int transferred = 0;
    int consult = 0;
    int parked = 0;
    std::vector<int> held_released;
    std::vector<int> keys;
    std::vector<int> key_states;
    std::vector<std::string> logged_names;
    std::vector<std::string> logged_numbers;
};

// The session manager's senders, recording what was sent.
class FakeSender : public SipSessionOperations {
public:
    bool SendAck(SdfCallObject*, SipError*) override { return note("ACK"); }
    bool SendBye(SdfCallObject* call) override {
        bye_calls.push_back(call);
        return note("BYE");
    }
    bool SendRefer(SdfCallObject*, const char* referTo) override {
        note(std::string("REFER ") + referTo);
        return refer_result;
    }
    bool RejectRequest(SdfCallObject*, unsigned short status, SipError*) override {
        return note(std::to_string(status));
    }
    bool DeleteCallFromHash(SdfCallObject*) override { return note("DEL"); }
    bool Send2XXResponse(SdfCallObject*, const char* method, uint16_t status, SipError*, bool,
                         const char*) override {
        return note(std::to_string(status) + " " + method);
    }

    bool note(const std::string& what) {
        sent.push_back(what);
        return true;
    }

    bool refer_result = true;
    std::vector<std::string> sent;
    std::vector<SdfCallObject*> bye_calls;
};

// A session whose outgoing call is recorded instead of placed.
class TransferSession : public sessiontest::TestSession {
public:
    using sessiontest::TestSession::TestSession;
    using QDSession::requested_encryption_;

    void MakeCall(const char* destination, std::list<SipExtraHeader>* headers, const char* display) override {
        ++calls;
        made_to = destination ? destination : "(null)";
        made_headers.clear();
        has_headers = headers != nullptr;
        if (headers)
            for (const SipExtraHeader& h : *headers)
                made_headers.push_back(h.headerText.c_str());
        made_display = display ? display : "(null)";
    }

    int calls = 0;
    std::string made_to;
    bool has_headers = false;
    std::vector<std::string> made_headers;
    std::string made_display;
};

// The UI queue, keeping what park events carry.
class ParkUi : public sessiontest::UiRecorder {
public:
    void PostUIEvent(QDEvent* event, bool front) override {
        if (auto* park = dynamic_cast<ParkEvent*>(event))
            parks.push_back(std::string(park->GetParkId().c_str()) + "/" + std::to_string(park->GetFailureCode()));
        sessiontest::UiRecorder::PostUIEvent(event, front);
    }
    std::vector<std::string> parks;
};

// The profiles and addresses of call control, for the park destination.
class ProfileHost : public SipNetworkHost {
public:
    bool IsActive() const override { return true; }
    void PostEvent(QDEvent* event, bool) override { event->release(); }
    QD::String GetLocalIpText() override { return QD::String("127.0.0.1"); }
    bool UseStunForSip() override { return false; }
    QD::String GetPublicIpText() override { return QD::String("127.0.0.1"); }
    uint16_t GetPublicSipPort() override { return 5060; }
    QDProfileManager* GetProfileManager() override { return profiles.get(); }
    QDSipNetworkManager* GetNetworkManager() override { return nullptr; }

    std::unique_ptr<QDProfileManager> profiles;
};

class SessionTransferTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        QDSessionServices::install(&xfer);
        previous_ops = SetSipSessionOperations(&sender);
        QD::SetUIEventSink(&park_ui);
        SipError err;
        ASSERT_TRUE(InitCallObjectTable(&err));
    }
    void TearDown() override {
        for (SdfCallObject* call : calls) {
            qdtest::remove_from_call_table(call);
            sdf_ivk_uaFreeCallObject(call);
        }
        FreeCallObjectTable();
        SetSipSessionOperations(previous_ops);
        QD::SetUIEventSink(&ui);
        QDSessionServices::install(&services);
        SessionTest::TearDown();
    }

    // A call in the table with its To party and dialog identifiers; the calls
    // made before leave the table (their identifiers may repeat).
    SdfCallObject* new_call(const char* toAddress, uint16_t toPort, const char* callId, const char* toTag,
                            const char* fromTag) {
        SdfCallObject* call = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        if (toAddress) {
            EXPECT_TRUE(sdf_ivk_uaSetTo(call, nullptr, toAddress, toPort, "sip", &err));
        }
        SdfCallObjectKey* key = call->commonInfo->key;
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, callId, &err));
        if (toTag) {
            EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_TO, toTag, &err));
        }
        if (fromTag) {
            EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_FROM, fromTag, &err));
        }
        for (SdfCallObject* before : calls)
            qdtest::remove_from_call_table(before);
        EXPECT_TRUE(qdtest::add_to_call_table(call));
        calls.push_back(call);
        return call;
    }

    // Makes the NOTIFY with that body (none when empty) the call's received request.
    void put_notify(SdfCallObject* call, const std::string& body) {
        std::string text = "NOTIFY sip:1001@127.0.0.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5071;branch=z9hG4bK1\r\n"
                           "From: <sip:2000@127.0.0.1>;tag=b\r\nTo: <sip:1001@127.0.0.1>;tag=a\r\n"
                           "Call-ID: n1\r\nCSeq: 2 NOTIFY\r\nEvent: refer\r\nMax-Forwards: 70\r\n";
        if (body.empty())
            text += "Content-Length: 0\r\n\r\n";
        else
            text += "Content-Type: message/sipfrag\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
        SipMessage* msg = nullptr;
        SipError err;
        ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(text.data(), text.size(), &msg, nullptr, &err)) << text;
        SdfTransaction* txn = call->uasTransaction;
        if (txn->request)
            sip_freeSipMessage(txn->request);
        txn->request = msg;
    }

    static std::string take(char* text) {
        if (!text)
            return "(null)";
        std::string out = text;
        delete[] text;
        return out;
    }

    TransferServices xfer;
    FakeSender sender;
    ParkUi park_ui;
    SipSessionOperations* previous_ops = nullptr;
    std::vector<SdfCallObject*> calls;
};

TEST_F(SessionTransferTest, ReferToOfTheConsultCall) {
    struct Case {
        uint16_t port;
        int state;
        bool replaces;
        const char* toTag;
        const char* expected;
    } cases[] = {
        {0, S_State_Trying, false, "t1", "Refer-To: sip:3000@h"},
        {5060, S_State_Early_Media, false, "t1", "Refer-To: sip:3000@h"},
        {5072, S_State_Trying, false, "t1", "Refer-To: sip:3000@h:5072"},
        {5060, S_State_In_Call, false, "t1", "Refer-To: sip:3000@h?Replaces=c9%3Bto-tag%3Dt1%3Bfrom-tag%3Df1"},
        {5072, S_State_Trying, true, "t1", "Refer-To: sip:3000@h:5072?Replaces=c9%3Bto-tag%3Dt1%3Bfrom-tag%3Df1"},
        // An early dialog without the far end's tag keeps the label.
        {0, S_State_Early_Media, true, nullptr, "Refer-To: sip:3000@h?Replaces=c9%3Bto-tag%3D%3Bfrom-tag%3Df1"},
    };
    for (const Case& c : cases) {
        TransferSession session(2);
        SdfCallObject* call = new_call("3000@h", c.port, "c9", c.toTag, "f1");
        ASSERT_TRUE(session.SetCallObject(call));
        session.SetState(c.state);
        EXPECT_EQ(c.expected, take(session.ConstructReferTo(c.replaces))) << c.port << " " << c.state;
        EXPECT_TRUE(traced(std::string("Refer-To constructed: ") + c.expected));
        session.Release();
    }

    // Call-IDs and tags as the kit and other makes make them: what a URI header
    // may not carry raw is escaped ("@" as a rule), so that the transferee gives
    // the target the very same text.
    const struct {
        const char* callId;
        const char* toTag;
        const char* fromTag;
        const char* expected;
    } ids[] = {
        {"a84b4c76e66710@10.0.0.2", "314159", "as6151", "a84b4c76e66710%4010.0.0.2%3Bto-tag%3D314159%3Bfrom-tag%3Das6151"},
        {"x;y=z&w%1 q", "t=1", "f;2", "x%3By%3Dz%26w%251%20q%3Bto-tag%3Dt%3D1%3Bfrom-tag%3Df%3B2"},
        {"[::1]/a:b+c$d!e~f*g'h(i)j_k.l-m", "t", "f", "[::1]/a:b+c$d!e~f*g'h(i)j_k.l-m%3Bto-tag%3Dt%3Bfrom-tag%3Df"},
    };
    for (const auto& id : ids) {
        TransferSession session(2);
        ASSERT_TRUE(session.SetCallObject(new_call("3000@h", 0, id.callId, id.toTag, id.fromTag)));
        session.SetState(S_State_In_Call);
        EXPECT_EQ(std::string("Refer-To: sip:3000@h?Replaces=") + id.expected, take(session.ConstructReferTo(true)));
        session.Release();
    }

    // No call, or a call without a To address: an empty text and an error.
    TransferSession session(2);
    EXPECT_EQ("", take(session.ConstructReferTo(true)));
    EXPECT_TRUE(traced("Can not construct Refer-To: call not found."));
    ASSERT_TRUE(session.SetCallObject(new_call(nullptr, 0, "c10", nullptr, nullptr)));
    EXPECT_EQ("", take(session.ConstructReferTo(true)));
    EXPECT_TRUE(traced("Can not construct Refer-To: To: info can not be extracted from call object."));
}

TEST_F(SessionTransferTest, ReferToOfADialledDestination) {
    {
        sip_config_WA sip;
        sip->device_id = "1001";
        sip->phone_sip_port = 5060;
        sip->current_proxy_addr = "10.0.0.5";
        sip->current_proxy_port = 5060;
    }
    ProfileHost host;
    host.profiles.reset(new QDProfileManager);
    SipNetworkHost* previous = SetSipNetworkHost(&host);
    struct Case {
        const char* proxy; // null: none
        uint16_t port;
        const char* destination;
        const char* expected;
    } cases[] = {
        {"pbx.example", 5060, "2001", "Refer-To: sip:2001@pbx.example"},
        {"pbx.example", 5070, "2001", "Refer-To: sip:2001@pbx.example:5070"},
        {"pbx.example", 1024, "2001", "Refer-To: sip:2001@pbx.example"},
        {"pbx.example", 5060, "*7", "Refer-To: sip:*7@pbx.example"},
        {"pbx.example", 5070, "sip:x@y", "Refer-To: sip:x@y"},
        {"pbx.example", 5070, "x@y", "Refer-To: sip:x@y"},
        {"pbx.example", 5070, "sip:alice", "Refer-To: sip:alice@pbx.example:5070"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host.profiles->UpdateOutboundProxy(0, c.proxy, c.port));
        TransferSession session(1);
        EXPECT_EQ(c.expected, take(session.ConstructReferToDestination(c.destination))) << c.destination;
        EXPECT_TRUE(traced(std::string("Refer-To constructed: ") + c.expected));
    }
    // Without a proxy the destination stands alone: only one that names its host
    // is referred to; a number is never read as an address.
    SetSipNetworkHost(nullptr);
    TransferSession session(1);
    EXPECT_EQ("", take(session.ConstructReferToDestination("2001")));
    EXPECT_TRUE(traced("Can not construct Refer-To: 2001 names no host to reach it at."));
    EXPECT_EQ("", take(session.ConstructReferToDestination("2001@3003")));
    EXPECT_EQ("", take(session.ConstructReferToDestination("sip:alice")));
    EXPECT_EQ("Refer-To: sip:2001@10.0.0.9", take(session.ConstructReferToDestination("2001@10.0.0.9")));
    EXPECT_EQ("Refer-To: sip:x@pbx.example:5070", take(session.ConstructReferToDestination("sip:x@pbx.example:5070")));
    EXPECT_EQ("", take(session.ConstructReferToDestination(nullptr)));
    SetSipNetworkHost(previous);
}

TEST_F(SessionTransferTest, TransferSendsReferAndEndsTheCallWhenAccepted) {
    TransferSession session(1);
    EXPECT_FALSE(session.CompleteTransfer("Refer-To: sip:3000@h"));
    EXPECT_TRUE(traced("Transfer can not be completed: call object not found for transferred session."));
    EXPECT_TRUE(sender.sent.empty());

    SdfCallObject* call = new_call("2000@h", 0, "b1", "t", "f");
    ASSERT_TRUE(session.SetCallObject(call));
    session.SetState(S_State_On_Hold);
    sender.refer_result = false;
    EXPECT_FALSE(session.CompleteTransfer("Refer-To: sip:3000@h"));
    EXPECT_TRUE(traced("Transfer completion failed."));
    sender.refer_result = true;
    EXPECT_TRUE(session.CompleteTransfer("Refer-To: sip:3000@h"));
    EXPECT_EQ((std::vector<std::string>{"REFER Refer-To: sip:3000@h", "REFER Refer-To: sip:3000@h"}), sender.sent);

    // An attended transfer keeps the call until the NOTIFY; a blind one ends it.
    sender.sent.clear();
    session.NotifyReferAccepted(call, true);
    EXPECT_TRUE(traced("Session 1: NotifyReferAccepted"));
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(S_State_On_Hold, session.GetState());
    session.NotifyReferAccepted(call, false);
    EXPECT_EQ(std::vector<std::string>{"BYE"}, sender.sent);
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, sender.bye_calls);
    EXPECT_EQ(S_State_Idle, session.GetState());
    EXPECT_TRUE(session.IsFree());
}

TEST_F(SessionTransferTest, NotifyOfTheReferEndsTheCallOnlyOnSuccess) {
    struct Case {
        const char* body;
        bool parked;
        bool ended;
        int proceeding; // Proceeding events posted
    } cases[] = {
        {"SIP/2.0 100 Trying\r\n", false, false, 0},
        {"SIP/2.0 180 Ringing\r\n", false, false, 0},
        {"SIP/2.0 200 OK\r\n", false, true, 0},
        {"SIP/2.0 603 Declined\r\n", false, false, 1},
        {"SIP/2.0 486 Busy Here", false, false, 1},
        {"", false, true, 0},             // no body
        {"garbage\r\n", false, true, 0},  // unreadable
        {"SIP/2.0 1000 x", false, true, 0},
        {"SIP/2.0 100 Trying\r\n", true, true, 0}, // a park ends with its NOTIFY
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TransferSession session(2);
        SdfCallObject* call = new_call("2000@h", 0, "b2", "t", "f");
        ASSERT_TRUE(session.SetCallObject(call));
        session.SetState(S_State_On_Hold);
        put_notify(call, c.body);
        xfer.parked = c.parked ? 2 : 0;
        xfer.held_released.clear();
        sender.sent.clear();
        park_ui.clear();
        SipError err;
        sdf_ivk_uaAddRefCallObject(call, &err); // the NOTIFY event's reference
        int32_t refs = sdf_ivk_uaGetRefCount(call);
        // Refused: the session keeps its call and says so.
        EXPECT_EQ(c.proceeding == 1, session.NotifyReferCompleted(call));
        EXPECT_EQ(refs - 1, sdf_ivk_uaGetRefCount(call));
        std::vector<std::string> expected{"200 NOTIFY"};
        if (c.ended)
            expected.push_back("BYE");
        EXPECT_EQ(expected, sender.sent);
        EXPECT_EQ(c.ended ? std::vector<int>{2} : std::vector<int>{}, xfer.held_released);
        EXPECT_EQ(c.ended ? S_State_Idle : S_State_On_Hold, session.GetState());
        EXPECT_EQ(c.proceeding, park_ui.count(QD_Tel_Proceeding_Ev_Type));
        session.Release();
    }
}

TEST_F(SessionTransferTest, SipfragStatusLine) {
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"SIP/2.0 200 OK\r\n", 200}, {"sip/2.0 100 Trying", 100}, {"\r\nSIP/2.0 486 Busy", 486},
        {"SIP/2.0 99 x", -1},        {"SIP/2.0 700 x", -1},       {"SIP/2.0 20x OK", -1},
        {"SIP/1.0 200 OK", -1},      {"", -1},                    {"SIP/2.0 ", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, ParseSipfragStatus(c.text, strlen(c.text))) << c.text;
    EXPECT_EQ(-1, ParseSipfragStatus(nullptr, 0));
    EXPECT_EQ(-1, GetReferNotifyResp(nullptr));
}

TEST_F(SessionTransferTest, TransfereePlacesTheReferredCall) {
    TransferSession session(1);
    session.NotifyRefer(nullptr, nullptr);
    EXPECT_TRUE(traced("Invalid ReferInfo for session 1"));
    EXPECT_EQ(0, session.calls);

    struct Case {
        bool encrypted;
        bool headers;
        const char* display;
        int requested;
    } cases[] = {
        {false, true, "Carol", 2},
        {true, false, "", 1},
    };
    for (const Case& c : cases) {
        SdfCallObject* old = new_call("2000@h", 0, "r1", "t", "f");
        ASSERT_TRUE(session.SetCallObject(old));
        SdfCallObjectKey* oldKey = session.GetCallObjectKey();
        session.media_encrypted_.store(c.encrypted);
        auto* refer = new ReferToTarget;
        refer->target = "3000@127.0.0.1:5072";
        refer->display_name = c.display;
        if (c.headers) {
            refer->AddExtraHeader(new SipExtraHeader("Replaces: abc123;to-tag=1;from-tag=2", SipHdrTypeReplaces));
            refer->AddExtraHeader(new SipExtraHeader("Referred-By: <sip:2000@h>", SipHdrTypeUnknown));
        }
        session.SetState(S_State_In_Call);
        session.NotifyRefer(old, refer);
        EXPECT_TRUE(traced("NotifyRefer: Session 1; State: S_State_In_Call"));
        EXPECT_EQ("3000@127.0.0.1:5072", session.made_to);
        EXPECT_EQ(c.headers, session.has_headers);
        if (c.headers) {
            EXPECT_EQ((std::vector<std::string>{"Replaces: abc123;to-tag=1;from-tag=2", "Referred-By: <sip:2000@h>"}),
                      session.made_headers);
        }
        EXPECT_EQ(*c.display ? c.display : "(null)", session.made_display);
        EXPECT_EQ(c.requested, session.requested_encryption_);
        // The old call's key waits aside for its BYE; the old auxiliary key is freed.
        EXPECT_EQ(oldKey, session.GetAuxCallObjectKey());
        EXPECT_EQ(nullptr, session.GetCallObjectKey());
        EXPECT_EQ(old, session.FindCallObject(true));
    }
    EXPECT_EQ(2, session.calls);
}

TEST_F(SessionTransferTest, ParkResults) {
    {
        sip_config_WA sip;
        sip->call_park_extension = "*7";
    }
    TransferSession session(2);
    number_entry remote;
    remote.name = "Bob";
    session.SetRemotePartyEntry(remote);
    session.SetState(S_State_In_Call);

    session.NotifyParked(nullptr, " 4711 ");
    EXPECT_EQ(std::vector<std::string>{"4711 (Bob)"}, xfer.logged_names);
    EXPECT_EQ(std::vector<std::string>{"*74711"}, xfer.logged_numbers);
    EXPECT_EQ(std::vector<int>{BN_CALL2}, xfer.keys);
    EXPECT_EQ(std::vector<int>{-1}, xfer.key_states);
    EXPECT_EQ(std::vector<std::string>{" 4711 /0"}, park_ui.parks);
    EXPECT_TRUE(ut.has("11:OK: 4711 "));
    EXPECT_EQ(0, session.GetMediaFlags() & (QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING));

    // A park without an id fails: media back, a failed park shown.
    park_ui.parks.clear();
    session.NotifyParked(nullptr, nullptr);
    EXPECT_EQ(S_State_Error, session.GetState());
    EXPECT_EQ(std::vector<std::string>{"XX/7"}, park_ui.parks);
    EXPECT_NE(0, session.GetMediaFlags() & QDbaseSession::MEDIA_RECEIVING);
    EXPECT_EQ(1u, xfer.logged_names.size());

    park_ui.parks.clear();
    session.ResetMedia();
    session.NotifyParkFailed(nullptr);
    EXPECT_EQ(std::vector<std::string>{"XX/7"}, park_ui.parks);
    EXPECT_NE(0, session.GetMediaFlags() & QDbaseSession::MEDIA_RECEIVING);
}

TEST_F(SessionTransferTest, TransferRolesFollowTheLineTable) {
    TransferSession one(1), two(2);
    EXPECT_FALSE(one.IsTransferredLine());
    EXPECT_FALSE(two.IsConsultLine());
    xfer.transferred = 1;
    xfer.consult = 2;
    EXPECT_TRUE(one.IsTransferredLine());
    EXPECT_FALSE(one.IsConsultLine());
    EXPECT_TRUE(two.IsConsultLine());
    EXPECT_FALSE(two.IsTransferredLine());
}

} // namespace
