// test-labels: unit peer
// REGISTER sending of the session manager against real peers on loopback: SIPp as
// registrar (the REGISTERs of one role share a Call-ID and count up their CSeq, To is
// the phone's own From, the granted expiry of the 200 is taken and the shut-down
// unregisters with "Expires: 0"), a plain UDP socket as a proxy where the test needs
// to see the datagrams itself, and the settings that skip or refuse a registration.
#include "control/session_manager.h"
#include "sip/sip_call_fixture.h"
#include "sip/sip_held.h"
#include "sip/sip_txn_callbacks.h"
#include "support/thread_wakeups.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sys/syscall.h>
#include <thread>

namespace {

using siptest::SipCallTest;

std::string uas_response(const std::string& status) {
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
}

std::string recv_request(const std::string& method) { return "  <recv request=\"" + method + "\" />\n"; }

class RegisterSenderTest : public SipCallTest {
protected:
    void configure() override {
        sipp_port_ = qdtest::free_loopback_udp_port();
        sip_config_WA sip;
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = sipp_port_;
        sip->register_w_proxy = true;
        sip->registration_expires = 3600;
        sip->backup_reg_expires = 3600;
        sip->sip_non_invite_retrans = 4; // an unanswered REGISTER times out after about a second
    }
    void extra_callbacks(SdfCallbacks* callbacks) override { InstallTransactionCallbacks(callbacks); }

    SdfCallObject* primary_call() { return mgr().Registration().primaryRegistrationCall; }

    // The REGISTERs SIPp received, in order.
    std::vector<std::string> registers(const std::string& name) {
        const std::string all = sipp_messages(name);
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = all.find("REGISTER sip:", at)) != std::string::npos) {
            const size_t end = all.find("\n\n", at);
            out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? all.size() : end;
        }
        return out;
    }
    static std::string header(const std::string& msg, const std::string& name) {
        std::smatch m;
        if (std::regex_search(msg, m, std::regex("\n" + name + ": *([^\r\n]*)")))
            return m[1];
        return std::string();
    }

    uint16_t sipp_port_ = 0;
};

TEST_F(RegisterSenderTest, RegistrarSeesOneCallIdCountingCSeqAndTheUnregistration) {
    // 200 grants 1800 s in the Contact's expires only (no Expires header).
    const std::string ok_contact =
        "200 OK\nContact: <sip:1001@127.0.0.1:" + std::to_string(port_) + ">;expires=1800\nServer: Korvan KV 9.1";
    auto p = sipp("reg",
                  recv_request("REGISTER") + uas_response(ok_contact) + recv_request("REGISTER") +
                      uas_response("200 OK\nExpires: 1800") + recv_request("REGISTER") + uas_response("200 OK"),
                  sipp_port_);
    usleep(300000);

    ASSERT_TRUE(mgr().SendRegister(3600, true));
    dispatch(4000, [&] { return mgr().PrimaryRegistrationStatus().IsValid(); });
    EXPECT_EQ(SIP_REGISTRATION_OK, mgr().PrimaryRegistrationStatus().GetStatusCode()) << sipp_output("reg");
    {
        sip_config_RA sip;
        EXPECT_EQ(1800, sip->registration_expires);
        EXPECT_STREQ("127.0.0.1", sip->current_proxy_addr.c_str());
        EXPECT_EQ(sipp_port_, sip->current_proxy_port);
    }
    EXPECT_TRUE(traced("REGISTER: Set new expiration time: 1800."));
    EXPECT_EQ(1500000, mgr().Registration().primaryTimer.GetPendingDelay());
    EXPECT_EQ(0, mgr().IsPrimaryThirdPartyProxy()) << "the phone's own PBX named itself";
    SdfCallObject* first = primary_call();
    ASSERT_NE(nullptr, first);

    ASSERT_TRUE(mgr().SendRegister(1800, true));
    EXPECT_EQ(first, primary_call());
    EXPECT_TRUE(traced("Calling for registration of primary proxy (existing call object)"));
    dispatch(4000, [&] { return mgr().PrimaryRegistrationStatus().IsValid(); });

    EXPECT_TRUE(mgr().Unregister());
    EXPECT_TRUE(traced("Calling for unregistration of primary proxy (existing call object)"));
    int rc = -1;
    dispatch(15000, [&] { return (rc = p->wait(0)) >= 0; });
    EXPECT_EQ(0, rc) << sipp_output("reg");

    const std::vector<std::string> sent = registers("reg");
    ASSERT_EQ(3u, sent.size()) << sipp_messages("reg");
    const std::string callId = header(sent[0], "Call-ID");
    ASSERT_FALSE(callId.empty());
    const int cseq = std::atoi(header(sent[0], "CSeq").c_str());
    const char* expires[] = {"3600", "1800", "0"};
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i]);
        EXPECT_EQ(callId, header(sent[i], "Call-ID"));
        EXPECT_EQ(std::to_string(cseq + static_cast<int>(i)) + " REGISTER", header(sent[i], "CSeq"));
        EXPECT_EQ(expires[i], header(sent[i], "Expires"));
        EXPECT_NE(std::string::npos, header(sent[i], "To").find("sip:1001@")) << header(sent[i], "To");
        EXPECT_EQ(header(sent[i], "From").substr(0, header(sent[i], "From").find(';')),
                  header(sent[i], "To").substr(0, header(sent[i], "To").find(';')));
    }
}

// How many lines of the message text match the pattern (a header name, or a
// header line "Name: value" taken as a regular expression up to its line end).
int count_headers(const std::string& msg, const std::string& pattern) {
    const std::regex line("\n" + pattern + (pattern.find(':') == std::string::npos ? ":" : "\r?\n"));
    return static_cast<int>(std::distance(std::sregex_iterator(msg.begin(), msg.end(), line), std::sregex_iterator()));
}

// The REGISTER sent again with credentials is the first one with a new CSeq: each
// header that may appear once is there once, and the methods the phone takes are
// announced once each.
TEST_F(RegisterSenderTest, ChallengedRegisterCarriesEachHeaderOnce) {
    auto p = sipp("auth",
                  recv_request("REGISTER") +
                      uas_response("401 Unauthorized\nWWW-Authenticate: Digest realm=\"qd7\", nonce=\"n1\"") +
                      recv_request("REGISTER") + uas_response("200 OK\nExpires: 3600"),
                  sipp_port_);
    usleep(300000);
    ASSERT_TRUE(mgr().SendRegister(3600, true));
    int rc = -1;
    dispatch(10000, [&] { return (rc = p->wait(0)) >= 0; });
    EXPECT_EQ(0, rc) << sipp_output("auth");
    const std::vector<std::string> sent = registers("auth");
    ASSERT_EQ(2u, sent.size()) << sipp_messages("auth");
    EXPECT_EQ(1, count_headers(sent[1], "Authorization")) << sent[1];
    for (const std::string& msg : sent) {
        SCOPED_TRACE(msg);
        for (const char* name : {"Expires", "User-Agent", "Call-ID", "CSeq", "From", "To", "Max-Forwards"})
            EXPECT_EQ(1, count_headers(msg, name)) << name;
        EXPECT_EQ(9, count_headers(msg, "Allow"));
        for (const char* method : {"INVITE", "BYE", "CANCEL", "ACK", "OPTIONS", "REGISTER", "NOTIFY", "MESSAGE", "REFER"})
            EXPECT_EQ(1, count_headers(msg, std::string("Allow: ") + method)) << method;
        EXPECT_EQ(std::string::npos, msg.find(";rport")) << "ADD_RPORT is off";
    }
}

// The Via of the phone's requests asks for the port the answer should go to only
// when the settings say so.
TEST_F(RegisterSenderTest, ViaAsksForTheSourcePortOnlyWhenSetTo) {
    qdtest::UdpListener proxy(sipp_port_);
    for (bool rport : {false, true}) {
        SCOPED_TRACE(rport ? "ADD_RPORT Yes" : "ADD_RPORT No");
        {
            sip_config_WA sip;
            sip->add_rport = rport;
        }
        ASSERT_TRUE(mgr().SendRegister(3600, true));
        std::string got;
        ASSERT_TRUE(proxy.receive(&got, 3000));
        const std::string via = header(got, "Via");
        EXPECT_EQ(rport, via.find(";rport") != std::string::npos) << via;
        EXPECT_EQ(std::string::npos, via.find("rport", via.find("rport") + 1)) << via;
        mgr().ClearPrimaryRegistrationCall();
    }
}

TEST_F(RegisterSenderTest, IntervalTooBriefRaisesTheExpiryToMinExpires) {
    {
        sip_config_WA sip;
        sip->registration_expires = 600;
    }
    auto brief = sipp("brief", recv_request("REGISTER") + uas_response("423 Interval Too Brief\nMin-Expires: 900"),
                      sipp_port_);
    usleep(300000);
    ASSERT_TRUE(mgr().SendRegister(600, true));
    int rc = -1;
    dispatch(15000, [&] { return (rc = brief->wait(0)) >= 0 && mgr().PrimaryRegistrationStatus().IsValid(); });
    EXPECT_EQ(0, rc) << sipp_output("brief");
    EXPECT_EQ(SIP_INCORRECT_INTERVAL, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_EQ(1, mgr().Registration().primaryTimer.GetPendingDelay());
    {
        sip_config_RA sip;
        EXPECT_EQ(900, sip->registration_expires);
    }
    // The refused REGISTER's call was given up: the timer's REGISTER starts a new one
    // with the raised expiry.
    EXPECT_EQ(nullptr, primary_call());
    auto ok = sipp("ok", recv_request("REGISTER") + uas_response("200 OK\nServer: Other/1.0"), sipp_port_);
    usleep(300000);
    mgr().Registration().primaryTimer.OnTimer();
    rc = -1;
    dispatch(15000, [&] { return (rc = ok->wait(0)) >= 0 && mgr().PrimaryRegistrationStatus().IsValid(); });
    EXPECT_EQ(0, rc) << sipp_output("ok");
    EXPECT_EQ(SIP_REGISTRATION_OK, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_EQ(1, mgr().IsPrimaryThirdPartyProxy());
    ASSERT_EQ(1u, registers("brief").size());
    ASSERT_EQ(1u, registers("ok").size());
    EXPECT_EQ("600", header(registers("brief")[0], "Expires"));
    EXPECT_EQ("900", header(registers("ok")[0], "Expires"));
}

TEST_F(RegisterSenderTest, FailedStartDiscardsTheCallObjectAndTheNextRegisterUsesANewOne) {
    qdtest::UdpListener proxy(sipp_port_);
    ASSERT_TRUE(proxy.ok());
    const int64_t timers = sdf_fn_uaLiveHandles(SDF_HANDLE_OTHER);
    ASSERT_TRUE(mgr().SendRegister(3600, true));
    std::string first;
    ASSERT_TRUE(proxy.receive(&first));
    SdfCallObject* call = primary_call();
    ASSERT_NE(nullptr, call);
    const size_t in_table = calls_in_table();

    // Another request being formed on the call: the REGISTER cannot start.
    ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "OPTIONS", nullptr));
    EXPECT_FALSE(mgr().SendRegister(3600, true));
    EXPECT_TRUE(traced("Failed to start REGISTER transaction."));
    EXPECT_TRUE(traced("Call obj.state="));
    EXPECT_EQ(nullptr, primary_call());
    EXPECT_EQ(in_table - 1, calls_in_table());

    ASSERT_TRUE(mgr().SendRegister(3600, true));
    EXPECT_TRUE(traced("Calling for registration of primary proxy (new call object)"));
    std::string second;
    ASSERT_TRUE(proxy.receive(&second));
    while (header(second, "CSeq").find("REGISTER") == std::string::npos || header(second, "Call-ID") ==
                                                                                 header(first, "Call-ID")) {
        // Retransmissions of the first REGISTER may come in between.
        ASSERT_TRUE(proxy.receive(&second));
    }
    EXPECT_NE(header(first, "Call-ID"), header(second, "Call-ID"));
    // Nobody answers: both REGISTERs time out before the manager goes.
    dispatch(8000, [&] { return sdf_fn_uaLiveHandles(SDF_HANDLE_OTHER) == timers; });
}

TEST_F(RegisterSenderTest, SettingsSkipOrRefuseARegistration) {
    qdtest::UdpListener proxy(sipp_port_);
    {
        sip_config_WA sip;
        sip->register_w_proxy = false;
        sip->registrar_addr = "127.0.0.7";
        sip->registrar_port = 5070;
        sip->backup_proxy_addr = "127.0.0.9";
        sip->backup_proxy_port = 5080;
        sip->register_w_backup_proxy = false;
    }
    // Switched off: true, status 3, yet the profile follows the list's entry; the
    // registrar setting serves the primary only.
    EXPECT_TRUE(mgr().SendRegister(3600, true));
    EXPECT_TRUE(mgr().SendRegister(3600, false));
    EXPECT_EQ(2, traced_count("Skipping registration due to configuration settings."));
    EXPECT_EQ(SIP_REGISTRATION_DISABLED, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_EQ(SIP_REGISTRATION_DISABLED, mgr().BackupRegistrationStatus().GetStatusCode());
    EXPECT_STREQ("UNKNOWN", RegistrationStatus::GetStatusName(SIP_REGISTRATION_DISABLED));
    QDProfileManager* profiles = mgr().GetProfileManager();
    EXPECT_STREQ("127.0.0.1", profiles->GetOutboundProxyAddress(3).c_str());
    EXPECT_STREQ("127.0.0.7", profiles->GetRegistrarAddress(3).c_str());
    EXPECT_STREQ("127.0.0.9", profiles->GetOutboundProxyAddress(4).c_str());
    EXPECT_STREQ("127.0.0.9", profiles->GetRegistrarAddress(4).c_str());

    // Unregistering a role that never registered sends nothing.
    EXPECT_FALSE(mgr().SendRegister(0, false));
    EXPECT_TRUE(traced("Skipping unregistration: proxy address is invalid."));
    EXPECT_EQ(SIP_REGISTRATION_ERROR, mgr().BackupRegistrationStatus().GetStatusCode());
    EXPECT_TRUE(mgr().Unregister()); // no registration call: nothing to do

    // No address at all: nothing is sent.
    {
        sip_config_WA sip;
        sip->register_w_proxy = true;
        sip->proxy_addr = "";
    }
    mgr().Registration().primaryProxies.Clear();
    EXPECT_FALSE(mgr().SendRegister(3600, true));
    std::string datagram;
    EXPECT_FALSE(proxy.receive(&datagram, 300));
    EXPECT_EQ(nullptr, primary_call());
}

// Registration's hooks whose first unsubscription (the start of an
// unregistration of the primary proxy) waits until released, at most 10 s.
class HeldUnsubscribe : public RegistrationHooks {
public:
    void Unsubscribe() override {
        std::unique_lock<std::mutex> guard(lock_);
        if (++calls_ > 1)
            return;
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return released_; });
        holding_ = false;
    }
    bool wait_holding() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return holding_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    int calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool holding_ = false;
    bool released_ = false;
};

// A reboot of the system unregisters on the thread that asks for it (the web
// site's, after a firmware update) while a shut-down may run on another: the
// shut-down keeps the SIP side until that unregistration has gone out, and an
// unregistration asked for once the shut-down has begun sends nothing.
TEST_F(RegisterSenderTest, AnUnregistrationOnAnotherThreadAndTheShutDownExcludeEachOther) {
    auto p = sipp("reboot",
                  recv_request("REGISTER") + uas_response("200 OK\nExpires: 3600\nServer: Korvan KV 9.1") +
                      recv_request("REGISTER") + uas_response("200 OK"),
                  sipp_port_);
    usleep(300000);
    ASSERT_TRUE(mgr().SendRegister(3600, true));
    dispatch(4000, [&] { return mgr().PrimaryRegistrationStatus().IsValid(); });
    ASSERT_EQ(SIP_REGISTRATION_OK, mgr().PrimaryRegistrationStatus().GetStatusCode()) << sipp_output("reboot");
    ASSERT_EQ(0, mgr().IsPrimaryThirdPartyProxy()); // the unregistration ends the PBX subscription first

    HeldUnsubscribe hooks;
    mgr().SetRegistrationHooks(&hooks);
    std::atomic<int> reboot_sent{-1};
    std::atomic<int> late_sent{-1};
    std::atomic<pid_t> down{0};
    std::thread reboot, shutdown, late;
    struct Ends {
        QDSessionManager& manager;
        HeldUnsubscribe& hooks;
        std::thread& a;
        std::thread& b;
        std::thread& c;
        ~Ends() {
            hooks.release();
            for (std::thread* t : {&a, &b, &c})
                if (t->joinable())
                    t->join();
            manager.SetRegistrationHooks(nullptr);
        }
    } ends{mgr(), hooks, reboot, shutdown, late};

    reboot = std::thread([&] { reboot_sent = mgr().Unregister() ? 1 : 0; });
    ASSERT_TRUE(hooks.wait_holding());
    shutdown = std::thread([&] {
        down = pid_t(::syscall(SYS_gettid));
        mgr().Shutdown();
    });
    // The shut-down either takes the SIP side down under the unregistration (the
    // fault: it gets to stopping the SIP threads) or waits for it, asleep.
    const char* const sip_going = "QDSessionManager::Shutdown() - waiting threads to exit";
    int asleep = 0;
    bool gone = false;
    for (int i = 0; i < 1000 && asleep < 20 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = traced(sip_going);
        asleep = down.load() != 0 && qdtest::thread_sleeps(down.load()) ? asleep + 1 : 0;
    }
    EXPECT_FALSE(gone) << "the shut-down took the SIP side down during the unregistration";
    EXPECT_EQ(20, asleep);
    // Once the shut-down has begun, a second reboot's unregistration sends nothing.
    late = std::thread([&] { late_sent = mgr().Unregister() ? 1 : 0; });
    hooks.release();
    reboot.join();
    late.join();
    shutdown.join();
    EXPECT_EQ(1, reboot_sent.load());
    EXPECT_EQ(0, late_sent.load());
    EXPECT_EQ(1, hooks.calls());
    EXPECT_EQ(1, traced_count("Calling for unregistration of primary proxy"));
    // The registrar got the unregistration whole.
    int rc = -1;
    for (int i = 0; i < 500 && (rc = p->wait(0)) < 0; ++i)
        usleep(20000);
    EXPECT_EQ(0, rc) << sipp_output("reboot");
    const std::vector<std::string> sent = registers("reboot");
    ASSERT_EQ(2u, sent.size()) << sipp_messages("reboot");
    EXPECT_EQ("0", header(sent[1], "Expires"));
    // After the shut-down: nothing to send, and nothing sent.
    EXPECT_FALSE(mgr().Unregister());
    EXPECT_EQ(1, traced_count("Calling for unregistration of primary proxy"));
}

} // namespace
