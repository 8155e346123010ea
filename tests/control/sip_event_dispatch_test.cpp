// test-labels: unit
// SIP events in the session controller: a new call answered here (do not disturb,
// a page being placed, forwarding, the encryption policy, no free line) or offered
// with 100 and 180 to a free line, the PBX's indications counted only from the
// registered proxy, the answer mode, Replaces with the dialog's tags, the routing
// of call events to the session of their call, calls no session knows, invalidated
// events and unsupported types; every call object's references come out even.
// The controller runs with two recording line sessions, the real line and hook
// controller, a recording sender and a session manager without its thread.
#include "control/session_controller.h"

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "control/media_hook_controller.h"
#include "control/line_table_reset.h"
#include "control/proxy_registration.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "platform/sipstack/sip_message.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "sip/call_object_table.h"
#include "sip/sip_headers.h"
#include "core/manual_timer_clock.h"
#include "support/call_table.h"
#include "support/fake_hardware.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using sessiontest::UiRecorder;
using sessiontest::UtRecorder;
typedef std::vector<std::string> Seen;

const char* const kProxy = "10.0.0.5";

// What the sender, the sessions and the key handling saw, in one order.
Seen g_log;

std::string id_of(SdfCallObject* call) {
    return call && call->commonInfo && call->commonInfo->key && call->commonInfo->key->callId
               ? call->commonInfo->key->callId
               : "?";
}

class RecordingSender : public ControllerSender {
public:
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status) override {
        return add(std::to_string(status) + " " + method + " " + id_of(call));
    }
    bool SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status) override {
        return add(std::to_string(status) + " " + method + " " + id_of(call) + " logged");
    }
    bool DoSendResponse(SdfCallObject* call, const char* method, uint16_t status) override {
        return add(std::to_string(status) + " " + method + " " + id_of(call));
    }
    bool Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, bool, const char*) override {
        return add(std::to_string(status) + " " + method + " " + id_of(call));
    }
    bool Send302Response(SdfCallObject* call, const char* method, const char* destination) override {
        return add(std::string("302 ") + method + " " + id_of(call) + " " + destination);
    }
    bool SendAck(SdfCallObject* call) override { return add("ACK " + id_of(call)); }
    bool SendBye(SdfCallObject* call) override { return add("BYE " + id_of(call)); }
    bool RejectRequest(SdfCallObject* call, uint16_t status) override {
        return add("reject " + std::to_string(status) + " " + id_of(call));
    }
    void LogRejectedCall(SdfCallObject* call) override { add("rejected " + id_of(call)); }

private:
    static bool add(const std::string& text) {
        g_log.push_back(text);
        return true;
    }
};

// A line session that records what the dispatcher asks of it ("L1 NotifyNewCall
// c1 third_party") instead of acting on it; a new call becomes its call.
class RecordingSession : public QDSession {
public:
    explicit RecordingSession(signed char line) : QDSession(line) {}

    void NotifyNewCall(SdfCallObject* call, SdpMediaInfo* media, const char* type) override {
        add("NotifyNewCall " + id_of(call) + (type && *type ? std::string(" ") + type : ""));
        if (real_new_call) {
            QDSession::NotifyNewCall(call, media, type);
            return;
        }
        SetCallObject(call);
        SetState(S_State_Ringing);
    }
    void ReplaceExistingCall(SdfCallObject* call, SdpMediaInfo*) override {
        add("ReplaceExistingCall " + id_of(call));
        SetCallObject(call);
    }
    void NotifyReInvite(SdfCallObject* call, SdpMediaInfo*) override { add("NotifyReInvite " + id_of(call)); }
    void NotifyCallRinging(SdfCallObject* call) override { add("NotifyCallRinging " + id_of(call)); }
    void NotifyEarlyMedia(SdfCallObject* call, SdpMediaInfo*) override { add("NotifyEarlyMedia " + id_of(call)); }
    void NotifyCallAccepted(SdfCallObject* call, SdpMediaInfo*) override { add("NotifyCallAccepted " + id_of(call)); }
    void NotifyReInviteAccepted(SdfCallObject* call, SdpMediaInfo*) override {
        add("NotifyReInviteAccepted " + id_of(call));
    }
    void NotifyCallAcknowledged(SdfCallObject* call, SdpMediaInfo*) override {
        add("NotifyCallAcknowledged " + id_of(call));
    }
    void NotifyCallReleased(SdfCallObject* call) override { add("NotifyCallReleased " + id_of(call)); }
    void NotifyRetransmissionTimeout(SdfCallObject* call) override {
        add("NotifyRetransmissionTimeout " + id_of(call));
    }
    bool NotifyCancelReceived(SdfCallObject* call) override {
        add("NotifyCancelReceived " + id_of(call));
        return true;
    }
    void NotifyCancelCompleted(SdfCallObject* call) override { add("NotifyCancelCompleted " + id_of(call)); }
    void NotifyCallFailed(int code, SdfCallObject* call) override {
        add("NotifyCallFailed " + std::to_string(code) + " " + id_of(call));
    }
    void NotifyCallRedirected(SdfCallObject* call) override { add("NotifyCallRedirected " + id_of(call)); }
    void NotifyRefer(SdfCallObject* call, ReferToTarget* refer) override {
        add("NotifyRefer " + id_of(call) + " " + (refer ? refer->target.c_str() : "(none)"));
        delete refer;
    }
    void NotifyReferAccepted(SdfCallObject* call, bool keep) override {
        add("NotifyReferAccepted " + id_of(call) + (keep ? " keep" : ""));
    }
    // Gives the NOTIFY's reference back, as the session's end of a transfer does;
    // reports the transfer refused when the case says so.
    bool NotifyReferCompleted(SdfCallObject* call) override {
        add("NotifyReferCompleted " + id_of(call));
        sdf_ivk_uaFreeCallObject(call);
        return transfer_refused;
    }
    void NotifyParked(SdfCallObject* call, const char* parkingId) override {
        add("NotifyParked " + id_of(call) + " " + parkingId);
    }
    void NotifyParkFailed(SdfCallObject* call) override { add("NotifyParkFailed " + id_of(call)); }
    void NotifyHookEvent(HookEvent* event) override { add(std::string("hook ") + ButtonName(event->GetType())); }
    void SwapMixerVsAnalog() override { add("SwapMixerVsAnalog"); }
    void Reserve() override {
        add("Reserve");
        QDSession::Reserve();
    }
    void SetActive(int active) override {
        add("SetActive " + std::to_string(active));
        QDSession::SetActive(active);
    }
    void SetCallId(const QD::String& id) override {
        add(std::string("SetCallId ") + id.c_str());
        QDSession::SetCallId(id);
    }
    void PlaySecondCallRing() override {}
    void Release() override {
        add("Release");
        SetCallObjectKey(nullptr);
        SetState(S_State_Idle);
    }
    bool IsPageCall() const override { return paging; }

    bool paging = false;
    bool real_new_call = false;
    bool transfer_refused = false;

private:
    void add(const std::string& text) { g_log.push_back("L" + std::to_string(GetLine()) + " " + text); }
};

class TestController : public QDSessionController {
public:
    RecordingSession* session(int line) { return static_cast<RecordingSession*>(owned_[line - 1]); }
    // Key and hook events handed over at once: "key BN_CONF", "press BN_SPEAKER 1".
    void DispatchHWEvent(QDEvent* event) override {
        if (auto* button = dynamic_cast<ButtonEvent*>(event))
            g_log.push_back(std::string("key ") + ButtonName(button->GetButton()));
        else if (auto* hook = dynamic_cast<HookEvent*>(event))
            g_log.push_back(std::string("press ") + ButtonName(hook->GetType()) + " " +
                            std::to_string(hook->GetLine()));
    }

protected:
    QDSession* CreateSession(signed char line) override { return new RecordingSession(line); }
    QDPageReceiver* CreatePageReceiver() override { return nullptr; }
};

// The parts of an INVITE a case sets.
struct Invite {
    std::string callId = "c1";
    std::string korvanData;  // the header's body; none when empty
    std::string alertInfo;   // the header's value; none when empty
    std::string replaces;    // the header's value; none when empty
};

class SipEventDispatchTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"SIP", "SS", "am"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        rtp_pool = std::make_unique<qdtest::RtpPoolOnFreePorts>();
        start_port = rtp_pool->base();
        ASSERT_NE(0, start_port);
        {
            sip_config_WA sip;
            sip->fwd_address = "sip:5000@10.0.0.9";
            sip->encryption_mode = 0;
        }
        AudioManager::instance()->Initialize();
        previous_sink = QD::SetUIEventSink(&ui);
        previous_ut = QD::SetUnitTestLogSink(&ut);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        ASSERT_TRUE(InitCallObjectTable(nullptr));
        reset_lines();
        ctl = new TestController;
        ctl->SetSender(&sender);
        manager.reset(new QDSessionManager(ctl, false));
        manager->Registration().primaryStatus.Set(SIP_REGISTRATION_OK, kProxy);
        ctl->Initialize();
        ctl->BringSip(1);
        for (uint8_t line = 1; line <= 2; ++line)
            QDMediaHookController::instance()->SetLineState(line, LS_IDLE, false);
        g_log.clear();
        ui.clear();
    }
    void TearDown() override {
        for (SdfCallObject* call : calls)
            qdtest::remove_from_call_table(call);
        manager.reset();
        for (SdfCallObject* call : calls) {
            EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call)) << id_of(call) << ": only the test's reference is left";
            sdf_ivk_uaFreeCallObject(call);
        }
        FreeCallObjectTable();
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k))) << "toolkit handles of kind " << k;
        reset_lines();
        QD::SetUnitTestLogSink(previous_ut);
        QD::SetUIEventSink(previous_sink);
        QD::RTPManager::instance()->Shutdown();
        rtp_pool.reset();
        configtest::ConfigTest::TearDown();
    }

    static void reset_lines() { controltest::reset_line_table(); }
    static QDMediaHookController* lines() { return QDMediaHookController::instance(); }

    // The features and encryption mode of a case, on an idle phone.
    void SetUp_case(bool dnd, uint8_t forward, int policy) {
        if (dnd != ctl->IsDndOn())
            ctl->ToggleFeatureBits(1);
        if ((forward != FWD_NONE) != ctl->IsForwardOn())
            ctl->ToggleFeatureBits(2);
        ctl->SetForwardMode(forward);
        {
            sip_config_WA sip;
            sip->encryption_mode = policy;
        }
        g_log.clear();
    }
    // Back to an idle phone without calls.
    void reset_case() {
        for (int line = 1; line <= 2; ++line) {
            session(line).SetPeerSession(nullptr);
            session(line).SetCallObjectKey(nullptr);
            session(line).SetAuxCallObjectKey(nullptr);
            session(line).SetState(S_State_Idle);
            session(line).paging = false;
            lines()->SetLineState(uint8_t(line), LS_IDLE, false);
            lines()->DeleteLineFromHoldList(uint8_t(line));
            lines()->SetLineSpecialState(uint8_t(line), LSS_IDLE);
        }
        lines()->DissolveConference();
        lines()->SetHookFlags(0);
        manager->SetPrimaryThirdPartyProxy(false);
        for (SdfCallObject* c : calls) {
            qdtest::remove_from_call_table(c);
            EXPECT_EQ(1, sdf_ivk_uaGetRefCount(c)) << id_of(c) << ": only the test's reference is left";
            sdf_ivk_uaFreeCallObject(c);
        }
        calls.clear();
        SetUp_case(false, FWD_NONE, 0);
        ctl->SetState(SM_State_Idle);
    }
    RecordingSession& session(int line) { return *ctl->session(line); }

    // A call of that Call-ID in the call table (the test keeps one reference), its
    // tags those of an incoming call: the far end's "ft" (From), the phone's "tt".
    SdfCallObject* call(const std::string& callId, const char* from = "ft", const char* to = "tt") {
        SdfCallObject* c = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&c, &err));
        SdfCallObjectKey* key = c->commonInfo->key;
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, callId.c_str(), &err));
        if (from) {
            EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_FROM, from, &err));
        }
        if (to) {
            EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_TO, to, &err));
        }
        EXPECT_TRUE(qdtest::add_to_call_table(c));
        calls.push_back(c);
        return c;
    }
    // Makes the message of that text (lines ending in "\r\n") the call's received
    // request.
    static void receive(SdfCallObject* c, const std::string& text) {
        SipMessage* msg = nullptr;
        SipError err;
        ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(text.data(), text.size(), &msg, nullptr, &err)) << text;
        SdfTransaction* txn = c->uasTransaction;
        if (txn->message)
            sip_freeSipMessage(txn->message);
        txn->message = msg;
    }
    // A new call's INVITE from the sender, as the SIP layer hands it over.
    SdfCallObject* invite(const Invite& i, const char* sender = kProxy) {
        SdfCallObject* c = call(i.callId, "ft", nullptr);
        std::string text = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP " + std::string(sender) + ":5060;branch=z9hG4bK1\r\n"
                           "From: \"Bob\" <sip:2000@10.0.0.5>;tag=ft\r\nTo: <sip:1001@127.0.0.1>\r\n"
                           "Call-ID: " + i.callId + "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n"
                           "Contact: <sip:2000@" + sender + ">\r\n";
        if (!i.korvanData.empty())
            text += "Korvan-Data: " + i.korvanData + "\r\n";
        if (!i.alertInfo.empty())
            text += "Alert-Info: " + i.alertInfo + "\r\n";
        if (!i.replaces.empty())
            text += "Replaces: " + i.replaces + "\r\n";
        text += "Content-Length: 0\r\n\r\n";
        receive(c, text);
        std::strncpy(c->sourceAddress, sender, sizeof c->sourceAddress - 1);
        return c;
    }
    // Dispatches an event of the call; the INVITE and a NOTIFY in a dialog carry a
    // reference of their own, as the SIP layer posts them.
    void dispatch(int type, SdfCallObject* c, SdpMediaInfo* media = nullptr, int extra = 0) {
        if (c && (type == QD_Sip_Invite || type == QD_Sip_Notify_On_Refer))
            sdf_ivk_uaAddRefCallObject(c, nullptr);
        SipEvent* event = media ? new SipEvent(type, c, media) : new SipEvent(type, c, extra);
        ctl->QDDispatchSipEvent(event);
        event->release();
    }
    static SdpMediaInfo* offer(bool encrypted) {
        auto* media = new SdpMediaInfo;
        media->encrypted = encrypted;
        return media;
    }
    // A session in a call of that Call-ID, its line ACTIVE.
    SdfCallObject* in_call(int line, const std::string& callId, int state = S_State_In_Call) {
        SdfCallObject* c = call(callId);
        EXPECT_TRUE(session(line).SetCallObject(c));
        session(line).SetState(state);
        lines()->SetLineState(uint8_t(line), LS_ACTIVE, false);
        return c;
    }

    uint16_t start_port = 0;
    std::unique_ptr<qdtest::RtpPoolOnFreePorts> rtp_pool;
    qdtest::FakeHardware hardware;
    UiRecorder ui;
    UtRecorder ut;
    RecordingSender sender;
    TestController* ctl = nullptr; // owned by the manager
    std::unique_ptr<QDSessionManager> manager;
    std::vector<SdfCallObject*> calls;
    QD::UIEventSink* previous_sink = nullptr;
    QD::UnitTestLogSink* previous_ut = nullptr;
    int64_t baseline[SDF_HANDLE_KINDS] = {};
};

// ------------------------------------------------------------------ new calls

TEST_F(SipEventDispatchTest, NewCallIsAnsweredHereOrOffered) {
    const Seen offered{"100 INVITE c1", "180 INVITE c1", "L1 Reserve", "L1 SetActive 1", "L1 NotifyNewCall c1"};
    auto offered_as = [&](const char* type) {
        Seen s = offered;
        s.back() += std::string(" ") + type;
        return s;
    };
    auto answered_as = [&](const char* type) {
        Seen s = offered_as(type);
        s.push_back("press BN_CALL1 1");
        return s;
    };
    struct Case {
        const char* name;
        bool dnd;
        bool paging;      // line 2 places a page
        uint8_t forward;  // with forwarding on
        int policy;       // encryption mode
        int media;        // -1 no SDP, 0 RTP/AVP, 1 RTP/SAVP
        bool busy;        // both lines in calls
        std::string korvanData;
        const char* sender;
        Seen expected;
    };
    const Case cases[] = {
        {"dnd", true, false, FWD_NONE, 0, -1, false, "", kProxy, {"603 INVITE c1", "rejected c1"}},
        {"page being placed", false, true, FWD_NONE, 0, -1, false, "", kProxy, {"603 INVITE c1", "rejected c1"}},
        {"third party rings through dnd and forwarding", true, false, FWD_ALL, 0, -1, false,
         "call_type=third_party", kProxy, offered_as("third_party")},
        {"third party from another sender", true, false, FWD_NONE, 0, -1, false, "call_type=third_party",
         "10.9.9.9", {"603 INVITE c1", "rejected c1"}},
        // Alone on the phone it is answered at once on the default path.
        {"third party conference rings through dnd", true, false, FWD_NONE, 0, -1, false,
         "call_type=third_party_conference", kProxy, answered_as("third_party_conference")},
        {"third party conference is forwarded", false, false, FWD_ALL, 0, -1, false,
         "call_type=third_party_conference", kProxy, {"302 INVITE c1 sip:5000@10.0.0.9"}},
        {"forward all", false, false, FWD_ALL, 0, -1, false, "", kProxy, {"302 INVITE c1 sip:5000@10.0.0.9"}},
        {"mode 2, clear offer", false, false, FWD_NONE, 2, 0, false, "", kProxy, {"606 INVITE c1", "rejected c1"}},
        {"mode 3, encrypted offer", false, false, FWD_NONE, 3, 1, false, "", kProxy,
         {"606 INVITE c1", "rejected c1"}},
        {"mode 2 without SDP", false, false, FWD_NONE, 2, -1, false, "", kProxy, offered},
        {"mode 1 takes either", false, false, FWD_NONE, 1, 1, false, "", kProxy, offered},
        {"no free line", false, false, FWD_NONE, 0, -1, true, "", kProxy, {"486 INVITE c1 logged", "rejected c1"}},
        {"busy forward, no free line", false, false, FWD_BUSY, 0, -1, true, "", kProxy,
         {"302 INVITE c1 sip:5000@10.0.0.9"}},
        {"busy forward, a free line", false, false, FWD_BUSY, 0, -1, false, "", kProxy, offered},
        {"malformed Korvan-Data", true, false, FWD_NONE, 0, -1, false, "call_type", kProxy,
         {"603 INVITE c1", "rejected c1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp_case(c.dnd, c.forward, c.policy);
        session(2).paging = c.paging;
        if (c.busy) {
            in_call(1, "b1");
            in_call(2, "b2");
        }
        g_log.clear();
        Invite i;
        i.korvanData = c.korvanData;
        SdfCallObject* call = invite(i, c.sender);
        const int refs = sdf_ivk_uaGetRefCount(call);
        dispatch(QD_Sip_Invite, call, c.media < 0 ? nullptr : offer(c.media == 1));
        EXPECT_EQ(c.expected, g_log);
        // The INVITE's reference was given back: the test's and the table's are left.
        EXPECT_EQ(refs, sdf_ivk_uaGetRefCount(call));
        const bool rang = c.expected.size() > 2;
        EXPECT_EQ(rang ? LS_RINGING : (c.busy ? LS_ACTIVE : LS_IDLE), lines()->GetLineState(1));
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, EncryptionPolicyIsLoggedBeforeTheRejection) {
    SetUp_case(false, FWD_NONE, 2);
    SdfCallObject* call = invite(Invite());
    dispatch(QD_Sip_Invite, call, offer(false));
    const std::string trace = trace_text();
    const size_t offered = trace.find("QD_Sip_Invite: encryption=0");
    const size_t policy = trace.find("Encryption policy: 2");
    const size_t reject = trace.find("Reject call: incomming call does not match encryption policy");
    ASSERT_NE(std::string::npos, offered);
    ASSERT_NE(std::string::npos, policy);
    ASSERT_NE(std::string::npos, reject);
    EXPECT_LT(offered, policy);
    EXPECT_LT(policy, reject);
}

TEST_F(SipEventDispatchTest, ForwardingLogsTheUnconditionalForward) {
    SetUp_case(false, FWD_ALL, 0);
    dispatch(QD_Sip_Invite, invite(Invite()));
    EXPECT_TRUE(traced("Process unconditional call forward, isThirdPartyCall = false"));
    EXPECT_EQ(Seen{"302 INVITE c1 sip:5000@10.0.0.9"}, g_log);
}

// A forwarding address that names no host (a number, and no proxy in use to add
// one) is never handed to the caller as an address: the call rings here instead.
TEST_F(SipEventDispatchTest, ForwardingToANumberWithoutAProxyLeavesTheCallRinging) {
    {
        sip_config_WA sip;
        sip->fwd_address = "5000";
    }
    const Seen offered{"100 INVITE c1", "180 INVITE c1", "L1 Reserve", "L1 SetActive 1", "L1 NotifyNewCall c1"};
    for (uint8_t mode : {FWD_ALL, FWD_BUSY}) {
        SCOPED_TRACE(int(mode));
        SetUp_case(false, mode, 0);
        dispatch(QD_Sip_Invite, invite(Invite()));
        EXPECT_EQ(offered, g_log);
        EXPECT_TRUE(traced("Forwarding address 5000 names no host: the call is not forwarded."));
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, SecondCallRingsWithoutBecomingActive) {
    in_call(1, "b1");
    g_log.clear();
    Invite i;
    i.korvanData = "kv_call_id=77;answer_call=;call_type=";
    dispatch(QD_Sip_Invite, invite(i));
    EXPECT_EQ((Seen{"100 INVITE c1", "180 INVITE c1", "L2 Reserve", "L2 SetCallId 77", "L2 NotifyNewCall c1"}),
              g_log);
    EXPECT_EQ(LS_RINGING, lines()->GetLineState(2));
}

TEST_F(SipEventDispatchTest, AnswerModeAndThirdPartyConference) {
    struct Case {
        const char* name;
        std::string korvanData;
        std::string alertInfo;
        bool otherCall; // line 2 in a call
        const char* sender;
        Seen after;     // what follows NotifyNewCall
    };
    const Case cases[] = {
        {"speaker", "answer_call=speaker", "", false, kProxy, {"press BN_SPEAKER 1"}},
        {"headset", "answer_call=headset", "", false, kProxy, {"press BN_HOOK2 1"}},
        {"default", "answer_call=default", "", false, kProxy, {"press BN_CALL1 1"}},
        {"unknown mode keeps ringing", "answer_call=loud", "", false, kProxy, {}},
        {"alert-info auto answer", "", "<http://x>;info=alert-autoanswer", false, kProxy, {"press BN_CALL1 1"}},
        {"speaker from another sender", "answer_call=speaker", "", false, "10.9.9.9", {}},
        {"alert-info from another sender", "", "<http://x>;info=alert-autoanswer", false, "10.9.9.9", {}},
        {"conference alone", "call_type=third_party_conference", "", false, kProxy, {"press BN_CALL1 1"}},
        {"conference with another call", "call_type=third_party_conference", "", true, kProxy, {"key BN_CONF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp_case(false, FWD_NONE, 0);
        if (c.otherCall)
            in_call(2, "b2");
        Invite i;
        i.korvanData = c.korvanData;
        i.alertInfo = c.alertInfo;
        dispatch(QD_Sip_Invite, invite(i, c.sender));
        Seen after;
        bool seen_offer = false;
        for (const std::string& entry : g_log) {
            if (seen_offer)
                after.push_back(entry);
            if (entry.find("NotifyNewCall") != std::string::npos)
                seen_offer = true;
        }
        EXPECT_TRUE(seen_offer);
        EXPECT_EQ(c.after, after);
        if (c.otherCall) {
            EXPECT_TRUE(traced("ThirdPartyConfCall handling: lines_eligible_for_conf=2"));
        }
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, ReplacesTakesTheCallOnlyWithTheDialogsTags) {
    struct Case {
        const char* name;
        std::string replaces;
        bool replaced;
        int state = S_State_In_Call; // of the call named
        bool busy = false;           // answered 486
    };
    // As transferees of other makes write it: unescaped (as it should be), or
    // with the Refer-To's escapes left in, in any order, case and spacing.
    const Case cases[] = {
        {"matching tags", "orig@host;to-tag=tt;from-tag=ft", true},
        {"escaped Call-ID", "orig%40host;to-tag=tt;from-tag=ft", true},
        {"the Refer-To's value copied escaped", "orig%40host%3Bto-tag%3Dtt%3Bfrom-tag%3Dft", true},
        {"lower-case escapes", "orig%40host%3bfrom-tag%3dft%3bto-tag%3dtt", true},
        {"from-tag first", "orig@host;from-tag=ft;to-tag=tt", true},
        {"names in capitals, blanks", "orig@host ; To-Tag = tt ;FROM-TAG=ft", true},
        {"another parameter", "orig@host;to-tag=tt;x-vendor=1;from-tag=ft", true},
        {"early-only of a ringing call", "orig@host;to-tag=tt;from-tag=ft;early-only", true, S_State_Ringing},
        {"early-only of an answered call", "orig@host;early-only;to-tag=tt;from-tag=ft", false, S_State_In_Call,
         true},
        {"tags swapped", "orig@host;to-tag=ft;from-tag=tt", false},
        {"no tags", "orig@host", false},
        {"another call", "other@host;to-tag=tt;from-tag=ft", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp_case(false, FWD_NONE, 0);
        in_call(1, "orig@host", c.state);
        g_log.clear();
        Invite i;
        i.replaces = c.replaces;
        i.korvanData = "kv_call_id=55";
        SdfCallObject* call = invite(i);
        const int refs = sdf_ivk_uaGetRefCount(call);
        dispatch(QD_Sip_Invite, call);
        std::string shown = c.replaces.substr(0, c.replaces.find(';'));
        if (shown.find("%3") != std::string::npos)
            shown = "orig@host";
        while (!shown.empty() && shown.back() == ' ')
            shown.pop_back();
        EXPECT_TRUE(traced("Call id in Replaces: " + shown));
        if (c.busy) {
            EXPECT_EQ((Seen{"486 INVITE c1 logged", "rejected c1"}), g_log);
            EXPECT_EQ(LS_IDLE, lines()->GetLineState(2));
        } else if (c.replaced) {
            EXPECT_EQ((Seen{"100 INVITE c1", "180 INVITE c1", "L1 SetCallId 55", "L1 ReplaceExistingCall c1"}),
                      g_log);
            EXPECT_EQ(LS_IDLE, lines()->GetLineState(2));
        } else {
            EXPECT_EQ((Seen{"100 INVITE c1", "180 INVITE c1", "L2 Reserve", "L2 SetCallId 55",
                            "L2 NotifyNewCall c1"}),
                      g_log);
            EXPECT_EQ(LS_RINGING, lines()->GetLineState(2));
        }
        EXPECT_EQ(refs, sdf_ivk_uaGetRefCount(call));
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, SessionThatCannotReadTheKeyGivesTheInviteReferenceBack) {
    session(1).real_new_call = true;
    SdfCallObject* call = invite(Invite());
    const int refs = sdf_ivk_uaGetRefCount(call);
    SdfCallObjectKey* key = call->commonInfo->key;
    call->commonInfo->key = nullptr; // lent out: the key cannot be read
    dispatch(QD_Sip_Invite, call);
    call->commonInfo->key = key;
    EXPECT_TRUE(traced("Failed to get call object key from call object. Session 1"));
    EXPECT_EQ(refs, sdf_ivk_uaGetRefCount(call));
}

// ------------------------------------------------------------------ call events

TEST_F(SipEventDispatchTest, CallEventsReachTheSessionOfTheirCall) {
    struct Case {
        int type;
        int extra;
        Seen expected;
    };
    const Case cases[] = {
        {QD_Sip_ReInvt, 0, {"L2 NotifyReInvite k2"}},
        {QD_Sip_Ringing, 0, {"L2 NotifyCallRinging k2"}},
        {QD_Sip_Session_Progress, 0, {"L2 NotifyEarlyMedia k2"}},
        {QD_Sip_Ok, 0, {"L2 NotifyCallAccepted k2"}},
        {QD_Sip_ReInvt_Ok, 0, {"L2 NotifyReInviteAccepted k2"}},
        {QD_Sip_Ack, 0, {"L2 NotifyCallAcknowledged k2"}},
        {QD_Sip_Cancel, 0, {"L2 NotifyCancelReceived k2"}},
        {QD_Sip_Cancel_Completed, 0, {"L2 NotifyCancelCompleted k2"}},
        {QD_Sip_Call_Failed, 8, {"L2 NotifyCallFailed 8 k2"}},
        {QD_Sip_Redirected, 0, {"L2 NotifyCallRedirected k2"}},
        {QD_Sip_Refer, 0, {"L2 NotifyRefer k2 sip:3000@h"}},
        {QD_Sip_Refer_Accepted, 0, {"L2 NotifyReferAccepted k2"}},
        {QD_Sip_Notify_On_Refer, 0, {"L2 NotifyReferCompleted k2"}},
        {QD_Sip_Bye, 0, {"L2 NotifyCallReleased k2"}},
        {QD_Sip_Timeout, 0, {"L2 NotifyRetransmissionTimeout k2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SetUp_case(false, FWD_NONE, 0);
        SdfCallObject* k2 = in_call(2, "k2");
        receive(k2, "BYE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK2\r\n"
                    "From: <sip:2000@10.0.0.5>;tag=ft\r\nTo: <sip:1001@127.0.0.1>;tag=tt\r\nCall-ID: k2\r\n"
                    "CSeq: 2 BYE\r\nKorvan-Data: kv_call_id=91\r\nContent-Length: 0\r\n\r\n");
        g_log.clear();
        const int refs = sdf_ivk_uaGetRefCount(k2);
        if (c.type == QD_Sip_Refer) {
            auto* event = new SipEvent(QD_Sip_Refer, k2);
            auto* refer = new ReferToTarget;
            refer->target = "sip:3000@h";
            event->SetReferTarget(refer);
            ctl->QDDispatchSipEvent(event);
            event->release();
        } else {
            dispatch(c.type, k2, nullptr, c.extra);
        }
        // The PBX call id first, then the session's operation (with the clean-up
        // of a release around it).
        ASSERT_FALSE(g_log.empty());
        EXPECT_EQ("L2 SetCallId 91", g_log.front());
        for (const std::string& op : c.expected)
            EXPECT_NE(g_log.end(), std::find(g_log.begin(), g_log.end(), op)) << op;
        EXPECT_EQ(refs, sdf_ivk_uaGetRefCount(k2)) << "no reference taken or dropped";
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, TheCallATransferSetAsideFindsItsSession) {
    in_call(1, "main");
    SdfCallObject* aside = call("aside");
    SdfCallObjectKey* key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(aside, &key, nullptr));
    session(1).SetAuxCallObjectKey(key);
    g_log.clear();
    dispatch(QD_Sip_Ok, aside);
    EXPECT_EQ(Seen{"L1 NotifyCallAccepted aside"}, g_log);
    EXPECT_TRUE(manager->HasLineSessionForCall(aside));
    SdfCallObject* stranger = call("stranger");
    EXPECT_FALSE(manager->HasLineSessionForCall(stranger));
    EXPECT_FALSE(manager->HasLineSessionForCall(nullptr));
}

TEST_F(SipEventDispatchTest, CancelCompletedThroughAThirdPartyProxyFailsTheCall) {
    in_call(1, "k1", S_State_Trying);
    manager->SetPrimaryThirdPartyProxy(true);
    g_log.clear();
    dispatch(QD_Sip_Cancel_Completed, calls.back());
    EXPECT_EQ((Seen{"L1 NotifyCancelCompleted k1", "L1 NotifyCallFailed 1 k1"}), g_log);
}

TEST_F(SipEventDispatchTest, NoAnswerForwardLetsTheCallRingThenForwardsIt) {
    qdtest::ScopedManualClock clock;
    SetUp_case(false, FWD_NO_ANSW, 0);
    dispatch(QD_Sip_Invite, invite(Invite()));
    EXPECT_EQ((Seen{"100 INVITE c1", "180 INVITE c1", "L1 Reserve", "L1 SetActive 1", "L1 NotifyNewCall c1"}),
              g_log);
    g_log.clear();
    clock->advance_ms(ForwardTimerEvent::RING_TIME_MS - 100);
    manager->GetTimer().run();
    EXPECT_EQ(nullptr, manager->TakeEvent(0)) << "still ringing";
    clock->advance_ms(200);
    manager->GetTimer().run();
    QDEvent* expired = manager->TakeEvent(0);
    ASSERT_NE(nullptr, expired);
    ctl->ProcessTimerEvent(static_cast<SessionEvent*>(expired));
    expired->release();
    EXPECT_EQ((Seen{"302 INVITE c1 sip:5000@10.0.0.9", "L1 Release"}), g_log);
    EXPECT_EQ(LS_IDLE, lines()->GetLineState(1));
}

TEST_F(SipEventDispatchTest, ReferResultByParkAndConsultation) {
    ut.connected = true;
    struct Case {
        const char* name;
        bool parked;
        int consult;      // state of the consultation call on line 2; -1 none
        bool thirdParty;  // the proxy is not the phone's own PBX
        int failure;      // 0: the REFER was accepted
        Seen expected;
        uint8_t line1;    // after
        uint8_t line2;
    };
    const Case cases[] = {
        {"park refused", true, -1, false, 2, {"L1 NotifyParkFailed t1"}, LS_ON_HOLD, LS_IDLE},
        {"park accepted", true, -1, false, 0, {}, LS_ON_HOLD, LS_IDLE},
        {"transfer refused", false, S_State_Trying, false, 2, {"L2 SetActive 1", "L2 NotifyCallFailed 11 ?"},
         LS_ON_HOLD, LS_ACTIVE},
        {"transfer refused, the consultation call goes on", false, S_State_In_Call, false, 2, {"L2 SetActive 1"},
         LS_ON_HOLD, LS_ACTIVE},
        {"consultation still trying", false, S_State_Trying, false, 0, {"L1 NotifyReferAccepted t1"}, LS_IDLE,
         LS_ACTIVE},
        {"consultation trying through a third-party proxy", false, S_State_Trying, true, 0,
         {"L2 Release", "L1 NotifyReferAccepted t1"}, LS_IDLE, LS_IDLE},
        {"consultation in its call is kept", false, S_State_In_Call, false, 0, {"L1 NotifyReferAccepted t1 keep"},
         LS_ON_HOLD, LS_ACTIVE},
        {"consultation being dialled", false, S_State_Dialing, false, 0,
         {"L2 Release", "L1 NotifyReferAccepted t1"}, LS_IDLE, LS_IDLE},
        {"blind transfer", false, -1, false, 0, {"L1 NotifyReferAccepted t1"}, LS_IDLE, LS_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdfCallObject* t1 = in_call(1, "t1", S_State_On_Hold);
        lines()->SetLineState(1, LS_ON_HOLD, false);
        if (c.parked)
            lines()->ParkLine(1);
        if (c.consult >= 0) {
            lines()->SetLineSpecialState(1, LSS_TRANSFERRED);
            in_call(2, "k2", c.consult);
            lines()->SetLineSpecialState(2, LSS_CONSULT);
        }
        manager->SetPrimaryThirdPartyProxy(c.thirdParty);
        g_log.clear();
        ut.lines.clear();
        dispatch(QD_Sip_Refer_Accepted, t1, nullptr, c.failure);
        EXPECT_EQ(c.expected, g_log);
        EXPECT_EQ(c.line1, lines()->GetLineState(1));
        EXPECT_EQ(c.line2, lines()->GetLineState(2));
        EXPECT_EQ(c.parked && c.failure == 0, lines()->IsLineParked(1));
        EXPECT_EQ(c.parked && c.failure != 0, ut.has("11:ERR:1"));
        if (c.consult >= 0 && c.failure != 0) {
            // A refused transfer is over; with every hook on, the speaker went on.
            EXPECT_FALSE(lines()->IsTransferInProgress());
            EXPECT_EQ(QDMediaHookController::HOOK_SPEAKER, lines()->GetHookFlags());
        }
        reset_case();
    }
}

// B's NOTIFY after its 202 says the transfer failed: the transfer ends as at a
// refused REFER. The consultation call goes on as the active line's call, shown
// as the call in progress (on the speaker with every hook on, left as it is with
// the handset up), B stays held;
// the failure was shown by B's session. Without a transfer a refused NOTIFY
// changes nothing here.
TEST_F(SipEventDispatchTest, ANotifyThatReportsTheTransferFailedEndsTheTransfer) {
    const struct {
        const char* name;
        bool transfer;
        uint8_t hooks; // before
        uint8_t hooks_after;
    } cases[] = {
        {"every hook on", true, 0, QDMediaHookController::HOOK_SPEAKER},
        {"handset up", true, QDMediaHookController::HOOK_PRIMARY, QDMediaHookController::HOOK_PRIMARY},
        {"no transfer", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SdfCallObject* t1 = in_call(1, "t1", S_State_On_Hold);
        lines()->SetLineState(1, LS_ON_HOLD, false);
        in_call(2, "k2");
        if (c.transfer) {
            lines()->SetLineSpecialState(1, LSS_TRANSFERRED);
            lines()->SetLineSpecialState(2, LSS_CONSULT);
        }
        lines()->SetHookFlags(c.hooks);
        session(1).transfer_refused = true;
        g_log.clear();
        ui.clear();
        dispatch(QD_Sip_Notify_On_Refer, t1);
        Seen expected{"L1 NotifyReferCompleted t1"};
        if (c.transfer)
            expected.push_back("L2 SetActive 1");
        EXPECT_EQ(expected, g_log);
        EXPECT_FALSE(lines()->IsTransferInProgress());
        EXPECT_EQ(LS_ON_HOLD, lines()->GetLineState(1));
        EXPECT_EQ(LS_ACTIVE, lines()->GetLineState(2));
        EXPECT_EQ(c.hooks_after, lines()->GetHookFlags());
        EXPECT_EQ(0, ui.count(QD_Tel_Proceeding_Ev_Type)) << "shown by the session";
        EXPECT_EQ(c.transfer ? 1 : 0, ui.count(QD_Tel_Connected_Ev_Type)) << "the call in progress again";
        session(1).transfer_refused = false;
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, NotifyInADialogReportsThePark) {
    struct Case {
        const char* name;
        bool parked;
        const char* header;
        Seen expected;
        const char* traced;
    };
    const Case cases[] = {
        {"parked", true, "Parking-ID: 4711\r\n", {"L1 NotifyParked t1 4711", "L1 NotifyReferCompleted t1"},
         "Extracted Parking-ID:4711"},
        {"parked without Parking-ID", true, "", {"L1 NotifyReferCompleted t1"},
         "QD_Sip_Notify_On_Refer: getUnknownHeaderBody for Parking-ID is Failed"},
        {"a transfer", false, "Parking-ID: 4711\r\n", {"L1 NotifyReferCompleted t1"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdfCallObject* t1 = in_call(1, "t1", S_State_On_Hold);
        if (c.parked)
            lines()->ParkLine(1);
        receive(t1, std::string("NOTIFY sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK4\r\n"
                                "From: <sip:2000@10.0.0.5>;tag=ft\r\nTo: <sip:1001@127.0.0.1>;tag=tt\r\n"
                                "Call-ID: t1\r\nCSeq: 4 NOTIFY\r\nEvent: refer\r\n") +
                        c.header + "Content-Length: 0\r\n\r\n");
        const int before = c.traced ? traced_count(c.traced) : 0;
        g_log.clear();
        dispatch(QD_Sip_Notify_On_Refer, t1);
        EXPECT_EQ(c.expected, g_log);
        if (c.traced) {
            EXPECT_EQ(before + 1, traced_count(c.traced));
        }
        reset_case();
    }
}

TEST_F(SipEventDispatchTest, NotifyEndsALocalConferenceLeftWithOneLine) {
    in_call(1, "t1");
    ctl->SetState(SM_State_In_Conference);
    SdfCallObject* stray = call("n1");
    dispatch(QD_Sip_Notify_On_Refer, stray);
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
}

TEST_F(SipEventDispatchTest, ByeOfAConferenceLegLeavesOneCall) {
    in_call(1, "k1");
    SdfCallObject* k2 = in_call(2, "k2");
    lines()->AddToConference(1);
    lines()->AddToConference(2);
    ctl->UpdateAfterSipEvent(true); // the line set of the conference
    ctl->SetState(SM_State_In_Conference);
    g_log.clear();
    ui.clear();
    dispatch(QD_Sip_Bye, k2);
    EXPECT_NE(g_log.end(), std::find(g_log.begin(), g_log.end(), "L2 NotifyCallReleased k2"));
    EXPECT_EQ(0, lines()->GetInConfLinesCount());
    EXPECT_EQ(SM_State_In_Active_Session, ctl->GetState());
    EXPECT_NE(g_log.end(), std::find(g_log.begin(), g_log.end(), "L1 SwapMixerVsAnalog"));
    EXPECT_LE(1, ui.count(QD_Tel_Conf_Stopped_Ev_Type));
}

TEST_F(SipEventDispatchTest, EndOfAMonitoredCallHangsUpTheMonitoring) {
    SdfCallObject* monitored = in_call(1, "m1");
    SdfCallObject* monitoring = in_call(2, "s2");
    session(2).SetPeerSession(&session(1));
    session(2).SetSupervisorUri("sip:boss@pbx");
    g_log.clear();
    dispatch(QD_Sip_Bye, monitored);
    const auto hangup = std::find(g_log.begin(), g_log.end(), "L2 hook BN_CALL2");
    const auto released = std::find(g_log.begin(), g_log.end(), "L1 NotifyCallReleased m1");
    ASSERT_NE(g_log.end(), hangup);
    ASSERT_NE(g_log.end(), released);
    EXPECT_LT(hangup - g_log.begin(), released - g_log.begin());

    // The call towards the supervisor fails: the monitoring ends.
    session(2).SetConfLegFlag(false);
    g_log.clear();
    dispatch(QD_Sip_Call_Failed, monitoring, nullptr, 2);
    EXPECT_EQ((Seen{"L2 NotifyCallFailed 2 s2", "L2 hook BN_CALL2"}), g_log);
    EXPECT_EQ(nullptr, session(2).GetPeerSession());
    EXPECT_TRUE(session(2).GetConfLegFlag());
    EXPECT_EQ("", std::string(session(2).GetSupervisorUri().c_str()));
}

// ------------------------------------------------------------------ calls no session knows

TEST_F(SipEventDispatchTest, ByeOfNoSessionLeavesTheTableQuietly) {
    SdfCallObject* stray = call("stray");
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(stray));
    dispatch(QD_Sip_Bye, stray);
    EXPECT_TRUE(traced("QDDispatchSipEvent Session not found by call id and call not found in delayed list."));
    EXPECT_EQ(Seen{}, g_log);
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(stray)); // the table's reference is gone
}

TEST_F(SipEventDispatchTest, ParkConfirmationOfACallNoSessionKnows) {
    ut.connected = true;
    struct Case {
        const char* name;
        const char* header;
        Seen expected;
        bool park;
    };
    const Case cases[] = {
        {"parked", "Parking-ID: 4711\r\n", {"200 NOTIFY n1", "BYE n1"}, true},
        {"no Parking-ID", "", {"200 NOTIFY n1", "BYE n1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp_case(false, FWD_NONE, 0);
        SdfCallObject* notify = call("n1");
        receive(notify, std::string("NOTIFY sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK3\r\n"
                                    "From: <sip:2000@10.0.0.5>;tag=ft\r\nTo: <sip:1001@127.0.0.1>;tag=tt\r\n"
                                    "Call-ID: n1\r\nCSeq: 3 NOTIFY\r\nEvent: refer\r\n") +
                            c.header + "Content-Length: 0\r\n\r\n");
        const int refs = sdf_ivk_uaGetRefCount(notify);
        // The count the handler logs holds the NOTIFY's reference and the event's own.
        const std::string freeing = "Freeing call object in session controller. RefCount: " + std::to_string(refs + 2);
        const int freed = traced_count(freeing);
        const int extracted = traced_count("Extracted Parking-ID:4711");
        ut.lines.clear();
        ui.clear();
        dispatch(QD_Sip_Notify_On_Refer, notify);
        EXPECT_EQ(c.expected, g_log);
        EXPECT_EQ(c.park ? 1 : 0, ui.count(QD_Tel_Park_Ev_Type));
        EXPECT_EQ(c.park, ut.has("11:OK:4711"));
        EXPECT_EQ(extracted + (c.park ? 1 : 0), traced_count("Extracted Parking-ID:4711"));
        EXPECT_EQ(freed + 1, traced_count(freeing));
        EXPECT_EQ(refs, sdf_ivk_uaGetRefCount(notify)) << "the NOTIFY's reference was given back";
        reset_case();
    }
}

// ------------------------------------------------------------------ invalidated and unsupported events

TEST_F(SipEventDispatchTest, InvalidatedEventsGetWhatTheProtocolStillNeeds) {
    struct Case {
        int type;
        const char* expected; // "" for no action
    };
    const Case cases[] = {
        {QD_Sip_Invite, "reject 481 x"},       {QD_Sip_ReInvt, "reject 481 x"},
        {QD_Sip_Cancel, "reject 481 x"},       {QD_Sip_Refer, "reject 481 x"},
        {QD_Sip_Refer_Accepted, "reject 481 x"}, {QD_Sip_Notify_On_Refer, "reject 481 x"},
        {QD_Sip_Ok, "ACK x"},                  {QD_Sip_ReInvt_Ok, "ACK x"},
        // The SIP stack acknowledged a failure or a redirection as it arrived.
        {QD_Sip_Call_Failed, ""},              {QD_Sip_Redirected, ""},
        {QD_Sip_Bye, ""},                      {QD_Sip_Timeout, ""},
        {QD_Sip_Ringing, ""},
    };
    SdfCallObject* x = call("x");
    qdtest::remove_from_call_table(x);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        g_log.clear();
        // The SIP layer's reference of a new call or a NOTIFY, then the invalidation's.
        if (c.type == QD_Sip_Invite || c.type == QD_Sip_Notify_On_Refer)
            sdf_ivk_uaAddRefCallObject(x, nullptr);
        sdf_ivk_uaAddRefCallObject(x, nullptr);
        auto* event = new SipEvent(c.type, x);
        if (c.type == QD_Sip_Refer)
            event->SetReferTarget(new ReferToTarget);
        event->Invalidate();
        const int before = traced_count("Performing no action on invalidated transaction.");
        ctl->ProcessInvalidatedTransaction(event);
        event->release();
        EXPECT_TRUE(traced("Processing Invalidated transaction: QD_Sip_Event(" +
                           std::string(SipEvent(c.type, nullptr).SipEventTypeName().c_str()) + ")"));
        EXPECT_EQ(*c.expected ? Seen{c.expected} : Seen{}, g_log);
        EXPECT_EQ(*c.expected ? before : before + 1,
                  traced_count("Performing no action on invalidated transaction."));
        EXPECT_EQ(1, sdf_ivk_uaGetRefCount(x));
    }
}

TEST_F(SipEventDispatchTest, UnsupportedTypesStillEndWithTheUpdate) {
    SdfCallObject* c = call("u");
    for (int type : {int(QD_Sip_ReInvt_Ack), int(QD_Sip_ReInvt_Failed), 19}) {
        SCOPED_TRACE(type);
        ui.clear();
        const int before = traced_count("Unsupported SIP event.");
        dispatch(type, c);
        EXPECT_EQ(before + 1, traced_count("Unsupported SIP event."));
        EXPECT_EQ(Seen{}, g_log);
        EXPECT_EQ(1, ui.count(QD_Tel_Idle_Ev_Type)); // the post-event update ran
        EXPECT_EQ(2, sdf_ivk_uaGetRefCount(c));
    }
}

} // namespace
