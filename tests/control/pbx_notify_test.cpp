// test-labels: unit peer
// The PBX's NOTIFYs of its event package, with SIPp as the PBX on loopback: the
// empty NOTIFY that confirms the subscription, status queries and settings, call
// actions through a scripted controller, error answers, unreadable bodies (606) and
// NOTIFYs outside the subscription dialog (481); the button and presence tables.
#include "control/pbx_notify.h"
#include "control/session_manager.h"
#include "core/ui_event_sink.h"
#include "sip/sip_call_fixture.h"
#include "sip/sip_decoder.h"
#include "sip/sip_txn_callbacks.h"
#include "support/strings_environment.h"

#include <regex>

namespace {

using siptest::SipCallTest;
using siptest::sipp_recv;

// ------------------------------------------------------------------ tables

class PbxTables : public qdtest::StringsTest {};

TEST_F(PbxTables, EveryButtonNameAndItsCode) {
    const std::pair<const char*, int> rows[] = {
        {"Button_dig_1", 0}, {"Button_dig_2", 1}, {"Button_dig_3", 2}, {"Button_dig_4", 3}, {"Button_dig_5", 4},
        {"Button_dig_6", 5}, {"Button_dig_7", 6}, {"Button_dig_8", 7}, {"Button_dig_9", 8}, {"Button_dig_0", 9},
        {"*", 10},           {"#", 11},           {"Hook", 13},        {"Redial", 14},      {"Speaker", 15},
        {"Call1", 16},       {"Call2", 17},       {"Call3", 18},       {"Call4", 19},       {"F", 22},
        {"Up", 24},          {"Hold", 25},        {"Trans", 26},       {"Conf", 27},        {"Menu", 28},
        {"Esc", 29},         {"Up2", 30},         {"Down2", 31},       {"Enter", 32},       {"Msg", 33},
        {"DND", 34},         {"Mem", 35},         {"Park", 36},        {"Mute", 37},
    };
    RemoteButtonMap map;
    EXPECT_EQ(34u, map.Size());
    for (const auto& row : rows) {
        int32_t code = -1;
        EXPECT_TRUE(map.Find(row.first, code)) << row.first;
        EXPECT_EQ(row.second, code) << row.first;
    }
    for (const char* absent : {"hook", "Down", "Send", "", "Hook "}) {
        int32_t code = -1;
        EXPECT_FALSE(map.Find(absent, code)) << absent;
    }
}

TEST_F(PbxTables, PresenceNamesStatesAndTheEvent) {
    const std::pair<const char*, int> names[] = {
        {"Avaliable", 2},      {"Available", 12}, {"Not applicable", 0}, {"not applicable", 12}, {"4x", 12},
        {"WrapUp", 9},         {"AtLunch", 5},    {"Active", 10},        {"AppearOffline", 8},    {"Busy", 4},
        {"BeRightBack", 7},    {"InAMeeting", 6}, {"LoggedOut", 1},      {"NotAvaliable", 3},     {"OnThePhone", 11},
        {"Zebra", 12},         {"", 12},
    };
    for (const auto& n : names)
        EXPECT_EQ(n.second, TTOVPresence::StateFromName(n.first)) << n.first;
    const char* states[] = {"Not applicable", "LoggedOut", "Avaliable",     "NotAvaliable", "Busy",
                            "AtLunch",        "InAMeeting", "BeRightBack", "AppearOffline", "WrapUp",
                            "Active",         "OnThePhone", "Unknown",     "Unknown"};
    for (int s = 0; s <= 13; ++s)
        EXPECT_STREQ(states[s], TTOVPresence(s).GetStateName().c_str()) << s;
    EXPECT_EQ(12, TTOVPresence().GetState());
    TTOVPresence busy("Busy");
    TTOVPresence copy(busy);
    EXPECT_EQ(4, copy.GetState());
    TTOVPresenceEvent event(busy, 0);
    EXPECT_EQ(QD_Tel_Presence, event.GetType());
    EXPECT_EQ(29, event.GetType());
    EXPECT_EQ(nullptr, event.GetSession());
    EXPECT_STREQ("TTOVPresenceEvent:state = Busy", event.dump().c_str());
    EXPECT_EQ(4, event.GetPresence().GetState());
}

// ------------------------------------------------------------------ on the wire

// Collects what call control posts for the screen.
class UiSink : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool) override {
        if (auto* presence = dynamic_cast<TTOVPresenceEvent*>(event))
            seen.push_back(presence->dump().c_str());
        else if (auto* tel = dynamic_cast<TelephonyEvent*>(event))
            seen.push_back("tel " + std::to_string(tel->GetType()));
        event->release();
    }
    std::vector<std::string> seen;
};

// Scripted call actions: what was asked, and the results to give.
class FakeActions : public PbxCallActions {
public:
    bool ActionMonitorCall(const char* uri, const char* id, QD::String& code, QD::String& text, bool silent) override {
        calls.push_back(std::string("monitor ") + uri + " " + id + (silent ? " silent" : " barge"));
        if (!monitor_result) {
            code = "515";
            text = (std::string("No session with kvCallID=") + id).c_str();
        }
        return monitor_result;
    }
    bool ActionAnswerCall(const char* id, const char* mode) override {
        calls.push_back(std::string("answer ") + id + " " + mode);
        return result;
    }
    bool ActionDisconnectCall(const char* id, bool conference) override {
        calls.push_back(std::string("disconnect ") + id + (conference ? " conference" : " single"));
        return result;
    }
    bool ActionHoldCall(const char* id, bool hold) override {
        calls.push_back(std::string("hold ") + id + (hold ? " on" : " off"));
        return result;
    }
    bool ActionEncryptCall(const char* id, bool on) override {
        calls.push_back(std::string("encrypt ") + id + (on ? " on" : " off"));
        return result;
    }
    bool ActionPressButton(int32_t code) override {
        calls.push_back("button " + std::to_string(code));
        return result;
    }
    std::vector<std::string> calls;
    bool result = true;
    bool monitor_result = false; // no call carries the id
};

std::string answer(const std::string& status) {
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=pbx[call_number]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContact: <sip:pbx@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n";
}

// A NOTIFY of the PBX in the subscription dialog (the SUBSCRIBE's parties taken
// from it); body "" sends Content-Length 0, nolength none at all.
std::string pbx_notify(int cseq, const std::string& body, bool nolength = false) {
    std::string text = "  <send retrans=\"500\"><![CDATA[\nNOTIFY sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
                       "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       "From: [$sub_to];tag=pbx[call_number]\nTo: [$sub_from]\nCall-ID: [call_id]\nCSeq: " +
                       std::to_string(cseq) +
                       " NOTIFY\nContact: <sip:pbx@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
                       "Event: korvan.event\nSubscription-State: active\n";
    if (nolength)
        text += "Content-Type: text/plain\n\n" + body;
    else if (body.empty())
        text += "Content-Length: 0\n\n";
    else
        text += "Content-Type: text/plain\nContent-Length: [len]\n\n" + body;
    return text + "]]></send>\n";
}

// The answer to it, checked against a regular expression of the whole message.
std::string expect_answer(const std::string& status, const std::string& regexp, const std::string& var) {
    std::string escaped;
    for (char c : regexp)
        escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : c == '"' ? std::string("&quot;")
                                                                                               : std::string(1, c);
    return "  <recv response=\"" + status + "\">\n    <action>\n      <ereg regexp=\"" + escaped +
           "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" + var + "\"/>\n    </action>\n  </recv>\n"
           "  <Reference variables=\"" + var + "\" />\n";
}

// SIPp reads "[name]" as its own keyword: a body's brackets come from variables.
std::string section(const std::string& name) { return "[$lb]" + name + "]"; }

class PbxNotifyTest : public SipCallTest {
protected:
    void configure() override {
        pbx_port_ = qdtest::free_loopback_udp_port();
        sip_config_WA sip;
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = pbx_port_;
        sip->subscription_expires = 3600;
        sip->sip_non_invite_retrans = 6;
    }
    void extra_callbacks(SdfCallbacks* callbacks) override { InstallTransactionCallbacks(callbacks); }
    void SetUp() override {
        SipCallTest::SetUp();
        previous_sink_ = QD::SetUIEventSink(&sink_);
        mgr().SetPrimaryThirdPartyProxy(false);
        mgr().PrimaryRegistrationStatus().Set(SIP_REGISTRATION_OK, "127.0.0.1");
        mgr().SetPbxCallActions(&actions_);
        ASSERT_TRUE(mgr().UpdateRegistrationTarget(true, "127.0.0.1", pbx_port_));
    }
    void TearDown() override {
        mgr().SetPbxCallActions(nullptr);
        mgr().ResetSubscription();
        run(100, [] { return false; });
        QD::SetUIEventSink(previous_sink_);
        SipCallTest::TearDown();
    }
    // "SIP_dispatch" with the phone's own decoder, which knows the sender of each
    // datagram.
    void run(int ms, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !done()) {
            mgr().GetTimer().run();
            QDEvent* event = mgr().TakeEvent(20);
            if (!event)
                continue;
            if (auto* datagram = dynamic_cast<NetworkEvent*>(event))
                mgr().GetMsgDecoder()->DecodeSipMessage(datagram);
            else if (auto* timeout = dynamic_cast<SipTransactionTimeoutEvent*>(event))
                timeout->Handle();
            event->release();
        }
    }
    int run_until_exit(qdtest::SippProcess& sipp, int ms) {
        int code = -1;
        run(ms, [&] { return (code = sipp.wait(0)) >= 0; });
        return code;
    }
    // SIPp as the PBX: takes the SUBSCRIBE, then the scenario's steps.
    std::unique_ptr<qdtest::SippProcess> pbx(const std::string& name, const std::string& steps) {
        const std::string head =
            "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"sub_from\"/>\n"
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"sub_to\"/>\n"
            "      <ereg regexp=\"(\\[)event\" search_in=\"msg\" assign_to=\"all,lb\"/>\n"
            "    </action>\n  </recv>\n  <Reference variables=\"all,lb,sub_from,sub_to\" />\n" +
            answer("200 OK");
        last_ = name;
        auto p = sipp(name, head + steps, pbx_port_);
        usleep(300000);
        return p;
    }
    void subscribe() {
        ASSERT_TRUE(mgr().SubscribeToPbxEvents());
        run(3000, [&] { return traced("Subscription successfull."); });
        ASSERT_TRUE(traced("Subscription successfull.")) << sipp_output(last_);
    }

    uint16_t pbx_port_ = 0;
    std::string last_;
    UiSink sink_;
    QD::UIEventSink* previous_sink_ = nullptr;
    FakeActions actions_;
};

TEST_F(PbxNotifyTest, EmptyNotifyConfirmsTheSubscriptionAndTheStatusFollows) {
    auto p = pbx("empty", pbx_notify(1, "") + expect_answer("200", "Content-Length: *0", "c1") +
                              sipp_recv("NOTIFY", false) + answer("200 OK") + pbx_notify(2, "") +
                              sipp_recv("200", true) + sipp_recv("NOTIFY", false) + answer("200 OK"));
    subscribe();
    EXPECT_EQ(0, run_until_exit(*p, 8000)) << sipp_output("empty");
    EXPECT_TRUE(traced("ProcessNotifyReq: Status unchanged: status body is empty."));
    EXPECT_TRUE(traced("Processing final SUBSCR NOTIFY: isFirstSubscriptionDone: No, need2AskLocation:Yes"));
    EXPECT_TRUE(traced("Processing final SUBSCR NOTIFY: isFirstSubscriptionDone: Yes, need2AskLocation:Yes"));
    EXPECT_TRUE(mgr().IsFirstSubscriptionDone());
    EXPECT_EQ(1, traced_count("Subscription refresh in 3300 s."));
    EXPECT_EQ(SUB_STATE_ACTIVE, mgr().GetSubscriptionState());
}

TEST_F(PbxNotifyTest, AnswersByEventAndUnreadableBodiesGet606) {
    const std::string ev = section("event") + "\nname=";
    auto p = pbx(
        "events",
        // The capability list, without a final line end.
        pbx_notify(1, ev + "korvan.event.phone.status\n" + section("capabilities") + "\ncapabilities=list\n") +
            expect_answer("200", "Content-Length: *170[^0-9](.|\n)*button_emulation;$", "c1") +
            // An unknown event: the error body.
            pbx_notify(2, ev + "korvan.event.bogus\n") +
            expect_answer("200", "name=korvan\\.event\\.bogus\nerror_code=606\nerror_string=Undefined error\n",
                          "c2") +
            // A button the phone does not have.
            pbx_notify(3, ev + "korvan.event.phone.action\n" + section("action") + "\nbutton=Down\n") +
            expect_answer("200", "error_code=501\nerror_string=Button not implemented in hardware", "c3") +
            // Buttons need no call id; other actions do.
            pbx_notify(4, ev + "korvan.event.phone.action\n" + section("action") + "\r\n  button = Hook\r\n") +
            expect_answer("200", "Content-Length: *0", "c4") +
            pbx_notify(5, ev + "korvan.event.phone.action\n" + section("ACTION") +
                              "\nkv_call_id=77\nhold=maybe\n") +
            expect_answer("200", "error_code=606", "c5") +
            pbx_notify(6, ev + "korvan.event.phone.action\n" + section("action") +
                              "\nkv_call_id=77\nhold=on\nanswer_call=speaker\n") +
            expect_answer("200", "Content-Length: *0", "c6") +
            // Silent monitoring: the controller's error texts.
            pbx_notify(7, ev + "korvan.event.call.silent_mon\nsupervisor_uri=sip:boss@pbx\nkv_call_id=9\n") +
            expect_answer("200", "error_code=515\nerror_string=No session with kvCallID=9", "c7") +
            pbx_notify(8, ev + "korvan.event.call.barge_in\nsupervisor_uri=\nkv_call_id=9\n") +
            expect_answer("200", "name=korvan\\.event\\.call\\.barge_in\nerror_code=606", "c8") +
            // Unreadable: no entries in "event", no Content-Length.
            pbx_notify(9, section("other") + "\nname=x\n") + sipp_recv("606", true) +
            pbx_notify(10, ev + "korvan.event.user.login\n", true) + sipp_recv("606", true) +
            // Two events: both run, the answer is the second's.
            pbx_notify(11, ev + "korvan.event.user.login\nname=korvan.event.paging.groups\n" +
                               section("paging_groups") + "\nsales=801\nsales=802\n") +
            expect_answer("200", "Content-Length: *0", "c9"));
    subscribe();
    EXPECT_EQ(0, run_until_exit(*p, 15000)) << sipp_output("events");
    EXPECT_EQ((std::vector<std::string>{"button 13", "hold 77 on", "monitor sip:boss@pbx 9 silent"}), actions_.calls);
    EXPECT_TRUE(traced("Failed to process the Down button"));
    EXPECT_TRUE(traced("Invalid event in message body: korvan.event.bogus"));
    EXPECT_TRUE(traced("ProcessNotifyReq failed: invalid message body."));
    EXPECT_TRUE(traced("ProcessNotifyReq: failed to retrieve content length header."));
    EXPECT_TRUE(traced("Notify processing result:OK; need to send 200 OK:Yes"));
    std::list<PagingGroup> groups = mgr().GetPagingGroups();
    ASSERT_EQ(2u, groups.size());
    EXPECT_STREQ("802", groups.back().extension.c_str());
    EXPECT_TRUE(sink_.seen.empty());
}

TEST_F(PbxNotifyTest, StatusSettingsAndPresence) {
    const std::string ev = section("event") + "\nname=korvan.event.phone.status\n";
    auto p = pbx("status", pbx_notify(1, ev + section("user_presence") + "\nuser_presence=Busy\n") +
                               expect_answer("200", "Content-Length: *0", "c1") +
                               pbx_notify(2, ev + section("user_presence") + "\nuser_presence=Busy\n") +
                               sipp_recv("200", true) +
                               pbx_notify(3, ev + section("user_presence") + "\nuser_presence=Available\n") +
                               sipp_recv("200", true) +
                               pbx_notify(4, ev + section("user_presence") + "\nuser_presence_func=off\n") +
                               sipp_recv("200", true) +
                               pbx_notify(5, ev + section("user_presence") + "\nuser_presence_func=off\n") +
                               sipp_recv("200", true) +
                               pbx_notify(6, ev + section("dnd") + "\ndnd=maybe\n" + section("mute") + "\nmute=off\n") +
                               sipp_recv("200", true));
    subscribe();
    EXPECT_EQ(0, run_until_exit(*p, 10000)) << sipp_output("status");
    EXPECT_EQ((std::vector<std::string>{"TTOVPresenceEvent:state = Busy", "TTOVPresenceEvent:state = Not applicable",
                                        "TTOVPresenceEvent:state = Not applicable"}),
              sink_.seen);
    EXPECT_EQ(0, mgr().GetPresence().GetState());
    EXPECT_TRUE(traced("ProcessStatusNotifyReq: got new present state: Busy"));
    EXPECT_TRUE(traced("ProcessStatusNotifyReq: hasn't current dnd status"));
}

TEST_F(PbxNotifyTest, NotifyOutsideTheDialogChangesNothing) {
    auto p = pbx("dialog", siptest::sipp_pause(100));
    subscribe();
    // A NOTIFY of another dialog from the PBX's address.
    qdtest::UdpListener other;
    const std::string body = "[event]\nname=korvan.event.phone.action\n[action]\nbutton=Hook\n";
    const std::string msg = "NOTIFY sip:1001@127.0.0.1:" + std::to_string(port_) +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(other.port()) +
                            ";branch=z9hG4bKother1\r\nFrom: <sip:pbx@127.0.0.1>;tag=x1\r\nTo: <sip:1001@127.0.0.1>\r\n"
                            "Call-ID: stranger@127.0.0.1\r\nCSeq: 1 NOTIFY\r\nMax-Forwards: 70\r\n"
                            "Event: korvan.event\r\nContact: <sip:pbx@127.0.0.1:" +
                            std::to_string(other.port()) + ">\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(other.send_to(port_, msg));
    std::string reply;
    run(3000, [&] { return other.receive(&reply, 10); });
    EXPECT_NE(std::string::npos, reply.find("SIP/2.0 481")) << reply;
    EXPECT_TRUE(actions_.calls.empty());
    EXPECT_TRUE(traced("ProcessNotifyReq: NOTIFY outside the subscription dialog refused."));
    p->wait(3000);
}

} // namespace

namespace {

// However many status updates one NOTIFY of the PBX asks for, one report goes back:
// the queue of the phone's own NOTIFYs holds one status report at most.
TEST_F(PbxNotifyTest, ManyStatusUpdatesInOneNotifyBringOneReport) {
    std::string body;
    for (int i = 0; i < 25; ++i)
        body += section("event") + "\nname=korvan.event.phone.status.update\n";
    // A second report would reach SIPp during its pause: an unexpected message fails it.
    auto p = pbx("many", pbx_notify(1, body) + expect_answer("200", "Content-Length: *0", "c1") +
                             sipp_recv("NOTIFY", false) + answer("200 OK") + siptest::sipp_pause(1500));
    subscribe();
    mgr().SetSubscriptionState(SUB_STATE_ACTIVE);
    EXPECT_EQ(0, run_until_exit(*p, 10000)) << sipp_output("many") << sipp_messages("many");
    EXPECT_EQ(0u, mgr().PendingNotifyCount());
}

TEST_F(PbxNotifyTest, RenewalUpdateAndDebugTerminal) {
    const std::string ev = section("event") + "\nname=";
    auto p = pbx("renew",
                 // A status update: 200 at once, then the report.
                 pbx_notify(1, ev + "korvan.event.phone.status.update\n") +
                     expect_answer("200", "Content-Length: *0", "c1") + sipp_recv("NOTIFY", false) +
                     answer("200 OK") +
                     // The remote debug terminal cannot open in this run; the choice is stored.
                     pbx_notify(2, ev + "korvan.event.phone.debug\naccess=open\nsave_config=yes\n") +
                     expect_answer("200", "name=korvan\\.event\\.phone\\.debug\nerror_code=606", "c2") +
                     // Renewal: 200, the end of the subscription, then a new one.
                     pbx_notify(3, ev + "korvan.event.phone.status.invalidate\n") +
                     expect_answer("200", "Content-Length: *0", "c3") +
                     sipp_recv("SUBSCRIBE", false,
                               "      <ereg regexp=\"Expires: 0\" search_in=\"msg\" check_it=\"true\" "
                               "assign_to=\"x\"/>\n") +
                     "  <Reference variables=\"x\" />\n" + answer("200 OK"));
    subscribe();
    SdfCallObject* first = mgr().GetSubscriptionCall();
    // The status report after the update waits for an active subscription: make
    // it active as a completed report would.
    mgr().SetSubscriptionState(SUB_STATE_ACTIVE);
    EXPECT_EQ(0, run_until_exit(*p, 10000)) << sipp_output("renew");
    {
        general_info_RA general;
        EXPECT_TRUE(general->debug_sockets);
    }
    EXPECT_TRUE(traced("Remote debug terminal not available."));
    EXPECT_NE(nullptr, mgr().GetSubscriptionCall());
    EXPECT_NE(first, mgr().GetSubscriptionCall());
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
    EXPECT_EQ(-1, mgr().GetReferNotifyResp(nullptr));
    // Nobody answers the new SUBSCRIBE: its time-out forgets the subscription.
    run(5000, [&] { return mgr().GetSubscriptionCall() == nullptr; });
    EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
}

} // namespace
