// test-labels: unit peer
// The subscription to the PBX event package and the phone's NOTIFY queue, with SIPp
// as the PBX on loopback: the SUBSCRIBE and its refresh, the NOTIFYs that go out one
// at a time, a 481 that opens a new dialog, refusals in a row whose renewal waits,
// a Digest challenge answered once, the answer to a paging-group request, an
// unanswered SUBSCRIBE, and the cases where nothing may be sent.
#include "control/pbx_subscription.h"
#include "control/session_manager.h"
#include "core/ui_event_sink.h"
#include "sip/sip_call_fixture.h"
#include "sip/sip_txn_callbacks.h"
#include "platform/sipstack/sdf_toolkit.h"

#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

using siptest::SipCallTest;
using siptest::sipp_expect;
using siptest::sipp_recv;

// Collects what call control posts for the screen.
class UiSink : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool) override {
        if (auto* paging = dynamic_cast<PagingGroupsEvent*>(event))
            paging_.push_back(paging->HasGroups() ? 1 : 0);
        event->release();
    }
    std::vector<int> paging_;
};

std::string answer(const std::string& status, const std::string& extra = "", const std::string& body = "") {
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContact: <sip:pbx@[local_ip]:[local_port]>\n" +
           extra +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: text/plain\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

class PbxSubscriptionTest : public SipCallTest {
protected:
    void configure() override {
        pbx_port_ = qdtest::free_loopback_udp_port();
        sip_config_WA sip;
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = pbx_port_;
        sip->subscription_expires = 3600;
        sip->sip_non_invite_retrans = 6; // an unanswered request times out after about 1.5 s
    }
    void extra_callbacks(SdfCallbacks* callbacks) override { InstallTransactionCallbacks(callbacks); }
    void SetUp() override {
        SipCallTest::SetUp();
        previous_sink_ = QD::SetUIEventSink(&sink_);
        mgr().SetPrimaryThirdPartyProxy(false);
        ASSERT_TRUE(mgr().UpdateRegistrationTarget(true, "127.0.0.1", pbx_port_));
    }
    void TearDown() override {
        if (reset_on_teardown_)
            mgr().ResetSubscription();
        drain(100);
        QD::SetUIEventSink(previous_sink_);
        SipCallTest::TearDown();
    }
    // The dispatch loop with the manager's due-time timer, as "SIP_dispatch" runs it.
    void run(int ms, const std::function<bool()>& done) {
        dispatch(ms, [&] {
            mgr().GetTimer().run();
            return done();
        });
    }
    int run_until_exit(qdtest::SippProcess& sipp, int ms) {
        int code = -1;
        run(ms, [&] { return (code = sipp.wait(0)) >= 0; });
        return code;
    }
    std::unique_ptr<qdtest::SippProcess> pbx(const std::string& name, const std::string& body) {
        last_pbx_ = name;
        auto p = sipp(name, body, pbx_port_);
        usleep(300000);
        return p;
    }
    // The requests of a method SIPp received, in order (each up to the next
    // trace separator).
    std::vector<std::string> requests(const std::string& name, const std::string& method) {
        const std::string all = sipp_messages(name);
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = all.find(method + " sip:", at)) != std::string::npos) {
            const size_t stop = all.find("----", at);
            out.push_back(all.substr(at, (stop == std::string::npos ? all.size() : stop) - at));
            at += method.size();
        }
        return out;
    }
    static std::string header(const std::string& msg, const std::string& name) {
        std::smatch m;
        if (std::regex_search(msg, m, std::regex("\n" + name + ": *([^\r\n]*)")))
            return m[1];
        return std::string();
    }
    // Subscribes and lets SIPp's 200 arrive.
    void subscribe() {
        ASSERT_TRUE(mgr().SubscribeToPbxEvents());
        EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
        run(3000, [&] { return traced("Subscription successfull."); });
        ASSERT_TRUE(traced("Subscription successfull.")) << sipp_output(last_pbx_);
    }

    uint16_t pbx_port_ = 0;
    bool reset_on_teardown_ = true;
    std::string last_pbx_;
    UiSink sink_;
    QD::UIEventSink* previous_sink_ = nullptr;
};

TEST(PbxSubscriptionNames, KindsStatesAndRefreshDelays) {
    const char* kinds[] = {"P_NOTIFY_UNKNOWN",      "P_NOTIFY_USER_LOGIN",   "P_NOTIFY_USER_LOGOUT",
                           "P_NOTIFY_ACD_LOGIN",    "P_NOTIFY_ACD_LOGOUT",   "P_NOTIFY_ACD_INFO_REQ",
                           "P_NOTIFY_PAGING_GROUPS_REQ", "P_NOTIFY_PHONE_STATUS", "P_NOTIFY_PHONE_ACTION",
                           "P_NOTIFY_UNKNOWN"};
    for (int kind = 0; kind <= 9; ++kind)
        EXPECT_STREQ(kinds[kind], PendingTransaction::GetKindName(kind)) << kind;
    EXPECT_STREQ("SUB_STATE_ACTIVE", QDSessionManager::SubscriptionStateName(0));
    EXPECT_STREQ("SUB_STATE_PENDING", QDSessionManager::SubscriptionStateName(1));
    EXPECT_STREQ("SUB_STATE_INACTIVE", QDSessionManager::SubscriptionStateName(2));
    EXPECT_STREQ("UNKNOWN", QDSessionManager::SubscriptionStateName(3));
    const uint32_t delays[][2] = {{3600, 3300}, {300, 150}, {599, 299}, {600, 300}, {0, 0}, {1, 1}, {2, 1}, {3, 1}};
    for (const auto& d : delays)
        EXPECT_EQ(d[1], SubscriptionRefreshDelay(d[0])) << d[0];
}

TEST_F(PbxSubscriptionTest, NothingIsSentWithoutTheOwnPbxOrADialog) {
    EXPECT_FALSE(mgr().Unsubscribe());
    EXPECT_FALSE(mgr().UpdatePhoneStatus(false));
    EXPECT_TRUE(traced("UpdatePhoneStatus: no Subscription Call, ignoring UpdatePhoneStatus."));
    std::list<SipExtraHeader> headers;
    QD::String body("x");
    EXPECT_FALSE(mgr().SendNotify(&headers, &body, P_NOTIFY_PHONE_STATUS, nullptr));
    EXPECT_TRUE(traced("NULL subscription_call"));
    EXPECT_EQ(0u, mgr().PendingNotifyCount());

    mgr().SetPrimaryThirdPartyProxy(true);
    mgr().SetSubscriptionState(SUB_STATE_PENDING);
    EXPECT_FALSE(mgr().SubscribeToPbxEvents());
    EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
    EXPECT_EQ(nullptr, mgr().GetSubscriptionCall());
    EXPECT_FALSE(mgr().OnSubscriptionFailure("Probe"));
    EXPECT_TRUE(traced("Probe: Subscription dialog does not exist."));
    EXPECT_TRUE(traced("Probe error: subscription failure."));
    EXPECT_EQ(0u, calls_in_table());

    // A completion for a dialog with nothing pending changes nothing.
    EXPECT_FALSE(mgr().ProcessPendingNotify(nullptr, 0, false));
    EXPECT_TRUE(traced("FindPendingNotify: call object is NULL"));
}

TEST_F(PbxSubscriptionTest, RefreshIsArmedOnceWithItsDelay) {
    mgr().ArmSubscriptionRefresh();
    mgr().ArmSubscriptionRefresh();
    EXPECT_TRUE(mgr().IsSubscriptionRefreshArmed());
    EXPECT_EQ(3300u, mgr().GetSubscriptionRefreshDelay());
    EXPECT_EQ(1, traced_count("Subscription refresh in 3300 s."));
}

// A manager shut down while subscribed, with a NOTIFY waiting for its answer,
// gives back the dialog and the queue (the fixture counts the toolkit's handles).
TEST_F(PbxSubscriptionTest, ShutDownWhileSubscribedReleasesTheDialogAndItsQueue) {
    auto p = pbx("down", sipp_recv("SUBSCRIBE", false) + answer("200 OK", "Expires: 3600\n") +
                             sipp_recv("NOTIFY", false));
    subscribe();
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    EXPECT_EQ(1u, mgr().PendingNotifyCount());
    reset_on_teardown_ = false;
}

TEST_F(PbxSubscriptionTest, ReportsGoOutOneAtATimeInTheSubscriptionDialog) {
    auto p = pbx("queue", sipp_recv("SUBSCRIBE", false,
                                    sipp_expect("Event: korvan\\.event", "e1") + sipp_expect("Expires: 3600", "e2") +
                                        sipp_expect("Content-Length: *48", "e3") +
                                        sipp_expect("update_status = yes", "e4")) +
                              "  <Reference variables=\"e1,e2,e3,e4\" />\n" + answer("200 OK", "Expires: 3600\n") + sipp_recv("NOTIFY", false) +
                              siptest::sipp_pause(50) + answer("200 OK") + sipp_recv("NOTIFY", false) +
                              answer("200 OK") +
                              // SIPp reads "[name]" as its own keyword: the bracket comes from
                              // the request.
                              sipp_recv("NOTIFY", false, "      <ereg regexp=\"(\\[)event\" search_in=\"msg\" assign_to=\"all,lb\"/>\n") +
                              "  <Reference variables=\"all\" />\n" +
                              answer("200 OK", "", "[$lb]paging_groups]\nsales=801\nsupport=802\n") +
                              sipp_recv("SUBSCRIBE", false, sipp_expect("update_status = no", "e5")) +
                              "  <Reference variables=\"e5\" />\n" + answer("200 OK"));
    subscribe();
    SdfCallObject* dialog = mgr().GetSubscriptionCall();
    ASSERT_NE(nullptr, dialog);

    // Two reports: the second waits for the answer to the first.
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    QD::String second("[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=\n");
    std::list<SipExtraHeader> headers;
    headers.emplace_back("Event: korvan.event", SipHdrTypeEvent);
    EXPECT_TRUE(mgr().SendNotify(&headers, &second, P_NOTIFY_PHONE_STATUS, nullptr));
    EXPECT_EQ(2u, mgr().PendingNotifyCount());
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
    run(3000, [&] { return mgr().PendingNotifyCount() == 0; });
    EXPECT_EQ(0u, mgr().PendingNotifyCount());
    EXPECT_EQ(SUB_STATE_ACTIVE, mgr().GetSubscriptionState());

    // The paging-group request: the answer's section replaces the list.
    EXPECT_TRUE(mgr().RequestPagingGroups());
    run(3000, [&] { return mgr().PendingNotifyCount() == 0; });
    std::list<PagingGroup> groups = mgr().GetPagingGroups();
    ASSERT_EQ(2u, groups.size());
    EXPECT_STREQ("sales", groups.front().name.c_str());
    EXPECT_STREQ("801", groups.front().extension.c_str());
    EXPECT_EQ(std::vector<int>{1}, sink_.paging_);

    // The refresh goes in the same dialog.
    mgr().OnSubscriptionTimer();
    EXPECT_EQ(dialog, mgr().GetSubscriptionCall());
    EXPECT_EQ(0, run_until_exit(*p, 5000)) << sipp_output("queue");

    const std::vector<std::string> notifies = requests("queue", "NOTIFY");
    ASSERT_EQ(3u, notifies.size()) << sipp_messages("queue");
    EXPECT_NE(std::string::npos, notifies[0].find("[instant_messaging]")) << notifies[0];
    EXPECT_NE(std::string::npos, notifies[1].find("kv_call_id=\n")) << notifies[1];
    EXPECT_NE(std::string::npos, notifies[2].find("name=korvan.event.paging.groups")) << notifies[2];
    const std::vector<std::string> subscribes = requests("queue", "SUBSCRIBE");
    ASSERT_EQ(2u, subscribes.size());
    for (const std::string& msg : notifies) {
        EXPECT_EQ(header(subscribes[0], "Call-ID"), header(msg, "Call-ID"));
        EXPECT_EQ("korvan.event", header(msg, "Event"));
        EXPECT_EQ("text/plain", header(msg, "Content-Type"));
        EXPECT_EQ(std::string::npos, msg.find("Authorization"));
    }
    EXPECT_EQ(header(subscribes[0], "Call-ID"), header(subscribes[1], "Call-ID"));
    EXPECT_NE(std::string::npos, header(subscribes[0], "To").find("sip:1001@")) << subscribes[0];
}

TEST_F(PbxSubscriptionTest, NotifyAnswered481OpensANewDialog) {
    auto first = pbx("gone", sipp_recv("SUBSCRIBE", false) + answer("200 OK") + sipp_recv("NOTIFY", false) +
                                 answer("481 Call/Transaction Does Not Exist"));
    subscribe();
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    // The new SUBSCRIBE is repeated until the second PBX listens.
    EXPECT_EQ(0, run_until_exit(*first, 5000)) << sipp_output("gone");
    // SIPp ends as it sends the 481, which may still wait here: until it is
    // taken in, the NOTIFY is repeated, and a copy would reach the next PBX.
    run(3000, [&] { return mgr().PendingNotifyCount() == 0; });
    ASSERT_EQ(0u, mgr().PendingNotifyCount());
    auto second = pbx("renew", sipp_recv("SUBSCRIBE", false, sipp_expect("update_status = yes", "e1")) +
                                   "  <Reference variables=\"e1\" />\n" + answer("200 OK"));
    EXPECT_EQ(0, run_until_exit(*second, 5000)) << sipp_output("renew");
    EXPECT_EQ(0u, mgr().PendingNotifyCount());
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
    const std::string old_id = header(requests("gone", "SUBSCRIBE").at(0), "Call-ID");
    const std::string new_id = header(requests("renew", "SUBSCRIBE").at(0), "Call-ID");
    EXPECT_FALSE(new_id.empty());
    EXPECT_NE(old_id, new_id);
    EXPECT_EQ(1u, calls_in_table());
}

// A manager with its own "SIP_dispatch", whose subscriptions record the thread
// that asks for them and send nothing.
class RenewalThreadManager : public QDSessionManager {
public:
    RenewalThreadManager() : QDSessionManager(new siptest::NoPagingController) {}
    ~RenewalThreadManager() override { Shutdown(); }
    bool SubscribeToPbxEvents() override {
        std::lock_guard<std::mutex> guard(lock_);
        threads_.push_back(std::this_thread::get_id());
        return true;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_;
    }

private:
    std::mutex lock_;
    std::vector<std::thread::id> threads_;
};

class RenewalThreadTest : public configtest::ConfigTest {};

// Polls every 10 ms for at most ms.
bool within(int ms, const std::function<bool()>& done) {
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The subscription's dialog belongs to "SIP_dispatch": the renewal that a second
// refusal arms looks at it there, even when its timer fires on another thread.
TEST_F(RenewalThreadTest, TheRenewalAfterRefusalsLooksAtTheSubscriptionOnTheDispatchThread) {
    RenewalThreadManager manager;
    std::thread::id dispatch;
    ASSERT_TRUE(manager.RunOnDispatchAndWait([&] { dispatch = std::this_thread::get_id(); }, 5000));
    ASSERT_NE(std::this_thread::get_id(), dispatch);
    // The first refusal renews at once, the second arms the renewal's timer.
    manager.SubscribeAfterRefusal();
    ASSERT_TRUE(within(5000, [&] { return manager.Threads().size() == 1; }));
    manager.SubscribeAfterRefusal();
    ASSERT_TRUE(within(5000, [&] { return manager.IsRefusalRenewalArmed(); }));

    // Its timer fires on this thread.
    manager.OnRefusalTimer();
    ASSERT_TRUE(within(5000, [&] { return manager.Threads().size() == 2; }));
    for (std::thread::id thread : manager.Threads())
        EXPECT_EQ(dispatch, thread);
    EXPECT_FALSE(manager.IsRefusalRenewalArmed());
}

// Refusals in a row: the renewal after the first goes at once, the one after the
// second waits on the due-time timer; once a status report was taken in the
// renewed subscription, a refusal is again renewed at once.
TEST_F(PbxSubscriptionTest, RenewalAfterRefusalsWaitsUntilTheSubscriptionWorks) {
    auto first = pbx("refused1", sipp_recv("SUBSCRIBE", false) + answer("481 Call/Transaction Does Not Exist"));
    ASSERT_TRUE(mgr().SubscribeToPbxEvents());
    run(3000, [&] { return traced_count("Subscription failed.") == 1; });
    EXPECT_EQ(0, run_until_exit(*first, 5000)) << sipp_output("refused1");
    EXPECT_TRUE(mgr().HasSubscription());
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
    EXPECT_FALSE(mgr().IsRefusalRenewalArmed());

    // The renewal, repeated until this PBX listens, is refused too.
    auto second = pbx("refused2", sipp_recv("SUBSCRIBE", false) + answer("481 Call/Transaction Does Not Exist"));
    run(5000, [&] { return traced_count("Subscription failed.") == 2; });
    EXPECT_EQ(0, run_until_exit(*second, 5000)) << sipp_output("refused2");
    EXPECT_FALSE(mgr().HasSubscription());
    EXPECT_TRUE(mgr().IsRefusalRenewalArmed());

    // The timer's SUBSCRIBE is taken, so is a status report; the next one is refused.
    auto taken = pbx("taken", sipp_recv("SUBSCRIBE", false) + answer("200 OK", "Expires: 3600\n") +
                                  sipp_recv("NOTIFY", false) + answer("200 OK") + sipp_recv("NOTIFY", false) +
                                  answer("481 Call/Transaction Does Not Exist"));
    run(5000, [&] { return traced("Subscription successfull."); });
    ASSERT_TRUE(traced("Subscription successfull.")) << sipp_output("taken");
    EXPECT_FALSE(mgr().IsRefusalRenewalArmed());
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    run(3000, [&] { return mgr().PendingNotifyCount() == 0; });
    EXPECT_EQ(SUB_STATE_ACTIVE, mgr().GetSubscriptionState());
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    EXPECT_EQ(0, run_until_exit(*taken, 5000)) << sipp_output("taken");
    run(3000, [&] { return mgr().PendingNotifyCount() == 0; });
    ASSERT_EQ(0u, mgr().PendingNotifyCount());
    EXPECT_TRUE(mgr().HasSubscription());
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
    EXPECT_FALSE(mgr().IsRefusalRenewalArmed());

    auto renewed = pbx("renewed", sipp_recv("SUBSCRIBE", false) + answer("200 OK"));
    EXPECT_EQ(0, run_until_exit(*renewed, 5000)) << sipp_output("renewed");
}

TEST_F(PbxSubscriptionTest, ChallengedNotifyIsRepeatedOnceWithCredentials) {
    auto p = pbx("auth", sipp_recv("SUBSCRIBE", false) + answer("200 OK") + sipp_recv("NOTIFY", false) +
                             answer("407 Proxy Authentication Required",
                                    "Proxy-Authenticate: Digest realm=\"kv\", nonce=\"abc123\"\n") +
                             sipp_recv("NOTIFY", false,
                                       sipp_expect("Proxy-Authorization: Digest username=\"1001\"", "e1") +
                                           sipp_expect("\\[instant_messaging\\]", "e2")) +
                             "  <Reference variables=\"e1,e2\" />\n" + answer("200 OK"));
    subscribe();
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    EXPECT_EQ(0, run_until_exit(*p, 5000)) << sipp_output("auth");
    run(1000, [&] { return mgr().PendingNotifyCount() == 0; });
    EXPECT_EQ(0u, mgr().PendingNotifyCount());
    EXPECT_EQ(SUB_STATE_ACTIVE, mgr().GetSubscriptionState());
    EXPECT_TRUE(traced("AuthenticateNotify: name: 1001; password: ***;"));
    EXPECT_FALSE(traced("secret"));
}

TEST_F(PbxSubscriptionTest, UnansweredSubscribeResetsTheSubscription) {
    qdtest::UdpListener silent(pbx_port_);
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(mgr().SubscribeToPbxEvents());
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());
    run(5000, [&] { return mgr().GetSubscriptionState() == SUB_STATE_INACTIVE && calls_in_table() == 0; });
    EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
    EXPECT_EQ(nullptr, mgr().GetSubscriptionCall());
    EXPECT_EQ(0u, calls_in_table());
    std::string got;
    ASSERT_TRUE(silent.receive(&got, 100));
    EXPECT_EQ(0u, got.rfind("SUBSCRIBE ", 0)) << got;
}

// While the PBX does not answer, reports do not pile up: one status report at most
// (brought up to date), and other NOTIFYs up to the queue's bound.
TEST_F(PbxSubscriptionTest, QueueOfOwnNotifiesIsBounded) {
    auto p = pbx("bound", sipp_recv("SUBSCRIBE", false) + answer("200 OK"));
    subscribe();
    EXPECT_EQ(0, p->wait(3000));
    qdtest::UdpListener silent(pbx_port_);
    ASSERT_TRUE(silent.ok());
    for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    EXPECT_EQ(1u, mgr().PendingNotifyCount());
    std::list<SipExtraHeader> headers;
    headers.emplace_back("Event: korvan.event", SipHdrTypeEvent);
    size_t refused = 0;
    for (int i = 0; i < 70; ++i) {
        QD::String body;
        body.format("[event]\nname=korvan.event.phone.acd.info\nrequest=%d\n", i);
        refused += !mgr().SendNotify(&headers, &body, P_NOTIFY_ACD_INFO_REQ, nullptr);
    }
    EXPECT_EQ(PendingTransactionList::kMaxRecords, mgr().PendingNotifyCount());
    EXPECT_EQ(71u - PendingTransactionList::kMaxRecords, refused);
    EXPECT_TRUE(traced("NOTIFYs queued for the PBX; P_NOTIFY_ACD_INFO_REQ dropped"));
}

TEST_F(PbxSubscriptionTest, UnansweredNotifyTimesOutAndTheNextGoesOut) {
    auto p = pbx("silent", sipp_recv("SUBSCRIBE", false) + answer("200 OK"));
    subscribe();
    EXPECT_EQ(0, p->wait(3000));
    // The PBX falls silent: a listener that never answers takes its port.
    qdtest::UdpListener silent(pbx_port_);
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
    QD::String second("[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=\n");
    std::list<SipExtraHeader> headers;
    headers.emplace_back("Event: korvan.event", SipHdrTypeEvent);
    EXPECT_TRUE(mgr().SendNotify(&headers, &second, P_NOTIFY_PHONE_STATUS, nullptr));
    run(5000, [&] { return mgr().PendingNotifyCount() < 2; });
    EXPECT_EQ(1u, mgr().PendingNotifyCount());
    EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
    // The second NOTIFY reached the listener after the first one's retransmissions.
    std::string all;
    for (int i = 0; i < 50 && all.find("kv_call_id=") == std::string::npos; ++i) {
        std::string one;
        if (silent.receive(&one, 100))
            all += one;
    }
    EXPECT_NE(std::string::npos, all.find("kv_call_id=")) << all;
    // Its own time-out empties the queue.
    run(5000, [&] { return mgr().PendingNotifyCount() == 0; });
    EXPECT_EQ(0u, mgr().PendingNotifyCount());
}

// Rounds of the stress below: a few in the suite; scripts/notify-timeout-stress runs
// a thousand.
int stress_rounds() {
    const char* text = std::getenv("QD_NOTIFY_TIMEOUT_ROUNDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 3;
}

// Round after round, the PBX answers the SUBSCRIBE but never a NOTIFY: both queued
// NOTIFYs time out (the second goes out from the first one's time-out), the
// subscription falls inactive and nothing piles up for the next round.
TEST_F(PbxSubscriptionTest, NotifyTimeOutsRepeatCleanly) {
    const int rounds = stress_rounds();
    // Fewer retransmissions: each NOTIFY times out after about 0.7 s.
    ASSERT_TRUE(sdf_ivk_uaSetRetransCount(QDSessionManager::InviteRetransFor(2),
                                          QDSessionManager::NonInviteRetransFor(3), nullptr));
    // One PBX for all rounds: each subscription is a call of its own; the NOTIFYs'
    // retransmissions are SIPp's to ignore.
    const std::string xml = path("/stress.xml");
    std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"stress\">\n"
                       << sipp_recv("SUBSCRIBE", false) << answer("200 OK", "Expires: 3600\n")
                       << sipp_recv("NOTIFY", false) << sipp_recv("NOTIFY", false) << "</scenario>\n";
    last_pbx_ = "stress";
    qdtest::SippProcess pbx_process({"-sf", xml, "127.0.0.1:" + std::to_string(port_), "-m", std::to_string(rounds),
                                     "-i", "127.0.0.1", "-p", std::to_string(pbx_port_), "-nostdin", "-timeout",
                                     std::to_string(rounds * 10 + 20) + "s"},
                                    path("/stress.out"));
    std::list<SipExtraHeader> headers;
    headers.emplace_back("Event: korvan.event", SipHdrTypeEvent);
    QD::String second("[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=\n");
    size_t table_after_first = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int subscribed = traced_count("Subscription successfull.");
        ASSERT_TRUE(mgr().SubscribeToPbxEvents());
        run(3000, [&] { return traced_count("Subscription successfull.") > subscribed; });
        ASSERT_EQ(subscribed + 1, traced_count("Subscription successfull.")) << sipp_output("stress");

        EXPECT_TRUE(mgr().UpdatePhoneStatus(false));
        EXPECT_TRUE(mgr().SendNotify(&headers, &second, P_NOTIFY_PHONE_STATUS, nullptr));
        EXPECT_EQ(2u, mgr().PendingNotifyCount());
        run(8000, [&] { return mgr().PendingNotifyCount() == 0; });
        ASSERT_EQ(0u, mgr().PendingNotifyCount());
        EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
        // Whatever the first round leaves in the call table, later ones add nothing to.
        if (round == 0)
            table_after_first = calls_in_table();
        EXPECT_EQ(table_after_first, calls_in_table());
        if (HasFailure())
            break;
    }
    // SIPp saw the SUBSCRIBE and both NOTIFYs of every round.
    EXPECT_EQ(0, run_until_exit(pbx_process, 10000)) << sipp_output("stress");
}

} // namespace
