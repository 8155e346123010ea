// test-labels: unit
// Registration results of the session manager: the matrix of primary and backup
// outcomes (system events, SIP up and down, the proxy calls use), the re-registration
// delays and retries the timers get, the expiry adjustment from 200 and 423 answers,
// the proxy lists from the settings and a scripted DNS SRV look-up, and the
// registration timers on a real due-time timer (network down, time-outs handed over).
#include "config/config_fixture.h"
#include "control/session_manager.h"
#include "core/ut_log.h"
#include "net/dns_srv.h"
#include "sip/call_object_table.h"
#include "support/dns_answer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct RecordingHooks : RegistrationHooks {
    std::vector<std::string> seen;
    bool network = true;
    bool subscription = false;
    void BringSip(int mode) override { seen.push_back(mode == 1 ? "sip-up" : "sip-down"); }
    void DropAllCalls(bool force) override { seen.push_back(force ? "drop-forced" : "drop"); }
    void PostSystemEvent(int reason) override { seen.push_back("event " + std::to_string(reason)); }
    bool IsNetworkUp() override { return network; }
    void SetRegistrationTime() override { seen.push_back("time"); }
    bool HasSubscription() override { return subscription; }
    void SubscribeToPbxEvents() override { seen.push_back("subscribe"); }
    void ResetSubscription() override { seen.push_back("reset-subscription"); }
    void CheckReboot() override { seen.push_back("check-reboot"); }
    // What was seen since the last call, without the bookkeeping entries.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const std::string& s : seen)
            if (s != "time" && s != "check-reboot")
                out.push_back(s);
        seen.clear();
        return out;
    }
};

struct UtSink : QD::UnitTestLogSink {
    std::vector<std::string> lines;
    bool IsConnected() override { return true; }
    void Send(unsigned channel, const char* text) override { lines.push_back(std::to_string(channel) + " " + text); }
};

// A DNS answer per name; other names do not exist.
struct ScriptedDns : DnsSrvBackend {
    std::map<std::string, std::vector<DnsSrvRecord>> answers;
    std::vector<std::string> asked;
    int Query(const std::string& name, unsigned char* answer, int size) override {
        asked.push_back(name);
        auto it = answers.find(name);
        std::vector<qdtest::SrvAnswerRecord> records;
        if (it != answers.end())
            for (const DnsSrvRecord& r : it->second)
                records.push_back({r.target, r.port, r.priority, r.weight});
        // A name without records is answered "no such name".
        const std::vector<uint8_t> wire = qdtest::srv_answer(1, name, records, it == answers.end() ? 3 : 0);
        if (int(wire.size()) > size)
            return -1;
        std::copy(wire.begin(), wire.end(), answer);
        return int(wire.size());
    }
};

using V = std::vector<std::string>;

class ProxyRegistrationTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        SdfCallbacks callbacks = sdf_fn_uaCallbacks();
        callbacks.freeAppData = FreeCallObjectAppData;
        sdf_ivk_uaSetCallbacks(&callbacks);
        mgr_.reset(new QDSessionManager);
        mgr_->SetRegistrationHooks(&hooks_);
        previous_dns_ = SetDnsSrvBackend(&dns_);
        {
            sip_config_WA sip;
            sip->proxy_addr = "10.0.0.1";
            sip->proxy_port = 5070;
            sip->backup_proxy_addr = "10.0.0.2";
            sip->backup_proxy_port = 5080;
            sip->registration_expires = 3600;
            sip->backup_reg_expires = 3600;
        }
    }
    void TearDown() override {
        QD::SetUnitTestLogSink(nullptr);
        SetDnsSrvBackend(previous_dns_);
        mgr_.reset();
        sdf_ivk_uaSetCallbacks(nullptr);
        ConfigTest::TearDown();
    }

    QDSessionManager& mgr() { return *mgr_; }
    QDRegistrationState& reg() { return mgr_->Registration(); }
    void result(RegistrationStatusCode code, bool primary, const char* proxy = nullptr) {
        mgr().OnRegistrationResult(code, "reason", primary, proxy);
    }
    static uint16_t sip_u16(uint16_t sip_fields::*field) {
        sip_config_RA sip;
        return (*sip).*field;
    }

    // A call object whose client transaction holds the REGISTER and the answer.
    SdfCallObject* answered_call(const std::string& status, const std::string& headers, bool primary = true) {
        SdfCallObject* call = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        const std::string request = "REGISTER sip:10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
                                    "From: <sip:1001@10.0.0.1>;tag=a\r\nTo: <sip:1001@10.0.0.1>\r\n"
                                    "Call-ID: reg-1@10.0.0.9\r\nCSeq: 1 REGISTER\r\n"
                                    "Contact: <sip:1001@10.0.0.9:5060>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
        const std::string answer = "SIP/2.0 " + status +
                                   "\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
                                   "From: <sip:1001@10.0.0.1>;tag=a\r\nTo: <sip:1001@10.0.0.1>;tag=b\r\n"
                                   "Call-ID: reg-1@10.0.0.9\r\nCSeq: 1 REGISTER\r\n" +
                                   headers + "Content-Length: 0\r\n\r\n";
        SipMessage* req = nullptr;
        SipMessage* resp = nullptr;
        EXPECT_EQ(SIP_DECODE_OK, sip_decodeMessage(request.data(), request.size(), &req, nullptr, nullptr));
        EXPECT_EQ(SIP_DECODE_OK, sip_decodeMessage(answer.data(), answer.size(), &resp, nullptr, nullptr))
            << answer;
        call->uacTransaction->request = req;
        call->uacTransaction->response = resp;
        SdfCallObject*& slot = primary ? reg().primaryRegistrationCall : reg().backupRegistrationCall;
        sdf_ivk_uaAddRefCallObject(call, nullptr);
        slot = call;
        return call;
    }

    RecordingHooks hooks_;
    ScriptedDns dns_;
    DnsSrvBackend* previous_dns_ = nullptr;
    std::unique_ptr<QDSessionManager> mgr_;
};

TEST_F(ProxyRegistrationTest, ResultMatrixOfBothProxies) {
    reg().primaryProxies.Fill();
    reg().backupProxies.Fill();
    // Primary registered (own PBX not known yet: no subscription), backup rejected:
    // nothing for the user, and the backup's single address is used up.
    result(SIP_REGISTRATION_OK, true, "10.0.0.1");
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take());
    EXPECT_FALSE(mgr().IsUsingBackupProxy());
    EXPECT_STREQ("10.0.0.1", mgr().GetCurrentProxyAddress());
    result(SIP_REGISTRATION_REJECTED, false);
    EXPECT_EQ(V{}, hooks_.take());
    EXPECT_EQ(60000, reg().backupTimer.GetPendingDelay());

    // Backup registered while the primary is: calls stay on the primary.
    result(SIP_REGISTRATION_OK, false, "10.0.0.2");
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take());
    EXPECT_FALSE(mgr().IsUsingBackupProxy());
    // Primary rejected while the backup is registered: calls move over, no event.
    result(SIP_REGISTRATION_REJECTED, true);
    EXPECT_EQ(V{"reset-subscription"}, hooks_.take());
    EXPECT_TRUE(mgr().IsUsingBackupProxy());
    EXPECT_STREQ("10.0.0.2", mgr().GetCurrentProxyAddress());
    // Both rejected: the user is told, calls dropped, SIP down.
    result(SIP_REGISTRATION_REJECTED, false);
    EXPECT_EQ((V{"event 10", "event 6", "drop", "sip-down"}), hooks_.take());
    // A later success (its REGISTER went to the refilled list) brings SIP up again,
    // on the primary.
    reg().primaryProxies.Fill();
    result(SIP_REGISTRATION_OK, true);
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take());
    EXPECT_FALSE(mgr().IsUsingBackupProxy());
    EXPECT_STREQ("10.0.0.1", mgr().GetCurrentProxyAddress()) << "the address of the last success is kept";
}

TEST_F(ProxyRegistrationTest, BackupFirstTimeoutsAndABackupOnlyPhone) {
    reg().primaryProxies.Fill();
    reg().backupProxies.Fill();
    // Backup first: calls use it, SIP up.
    result(SIP_REGISTRATION_OK, false, "10.0.0.2");
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take());
    EXPECT_TRUE(mgr().IsUsingBackupProxy());
    // Both timed out: only "SIP_registration", no "registration failed".
    result(SIP_REGISTRATION_TIMEOUT, false);
    EXPECT_EQ((V{"event 10", "drop", "sip-down"}), hooks_.take()) << "the primary never succeeded";
    result(SIP_REGISTRATION_TIMEOUT, true);
    EXPECT_EQ((V{"event 10", "drop", "sip-down", "reset-subscription"}), hooks_.take());
    EXPECT_EQ(SIP_REGISTRATION_TIMEOUT, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_STREQ("reason", mgr().PrimaryRegistrationStatus().GetReason().c_str());
    EXPECT_TRUE(mgr().PrimaryRegistrationStatus().IsValid());
}

TEST_F(ProxyRegistrationTest, SubscriptionFollowsThePrimarySuccessWithTheOwnPbx) {
    mgr().SetPrimaryThirdPartyProxy(false);
    result(SIP_REGISTRATION_OK, true);
    EXPECT_EQ((V{"event 11", "sip-up", "subscribe"}), hooks_.take());
    hooks_.subscription = true;
    result(SIP_REGISTRATION_OK, true);
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take());
    result(SIP_INCORRECT_INTERVAL, true);
    EXPECT_EQ(V{}, hooks_.take()) << "a 423 keeps the subscription";
    EXPECT_EQ(1, reg().primaryTimer.GetPendingDelay());
    hooks_.subscription = false;
    mgr().SetPrimaryThirdPartyProxy(true);
    result(SIP_REGISTRATION_OK, true);
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take());
    mgr().SetBackupThirdPartyProxy(false);
    result(SIP_REGISTRATION_OK, false);
    EXPECT_EQ((V{"event 11", "sip-up"}), hooks_.take()) << "the backup never subscribes";
}

TEST_F(ProxyRegistrationTest, ReRegistrationDelaysAndRetries) {
    const struct {
        uint16_t expires;
        int32_t delay;
    } table[] = {{3600, 3300000}, {600, 300000}, {599, 299000}, {120, 60000}};
    for (const auto& row : table) {
        {
            sip_config_WA sip;
            sip->registration_expires = row.expires;
        }
        result(SIP_REGISTRATION_OK, true);
        EXPECT_EQ(row.delay, reg().primaryTimer.GetPendingDelay()) << row.expires;
        result(SIP_REGISTRATION_OK, false);
        EXPECT_EQ(ReRegistrationDelayMs(3600), reg().backupTimer.GetPendingDelay()) << "backup has its own expiry";
    }

    // Two addresses: a failure moves on after 2 s, the last one waits a minute.
    dns_.answers["_sip._udp.pbx.example"] = {{"a.pbx.example", 5070, 10, 0}, {"b.pbx.example", 5071, 20, 0}};
    {
        sip_config_WA sip;
        sip->use_dns_srv = true;
        sip->proxy_addr = "pbx.example";
    }
    EXPECT_EQ(2, reg().primaryProxies.Fill());
    result(SIP_REGISTRATION_TIMEOUT, true);
    EXPECT_EQ(2000, reg().primaryTimer.GetPendingDelay());
    EXPECT_STREQ("b.pbx.example", reg().primaryProxies.GetCurrentAddress());
    result(SIP_REGISTRATION_ERROR, true);
    EXPECT_EQ(60000, reg().primaryTimer.GetPendingDelay());
    EXPECT_TRUE(reg().primaryProxies.IsEndOfList());
    // The timer's turn after the pause: a fresh look-up starts at the first entry; the
    // REGISTER cannot go out here (no SIP profiles), so the next try comes in 2 s.
    reg().primaryTimer.OnTimer();
    EXPECT_EQ(2u, dns_.asked.size());
    EXPECT_EQ(1, reg().primaryProxies.GetIndex());
    EXPECT_EQ(2000, reg().primaryTimer.GetPendingDelay());
}

// The delay of the next REGISTER never falls below a second, whatever the expiry
// (a setting of 0 or 1, or a registrar's grant of a second); the usual ones keep
// their values.
TEST(ReRegistrationDelay, NeverBelowASecond) {
    const struct {
        uint32_t expires;
        int32_t delay;
    } table[] = {{0, 1000},       {1, 1000},       {2, 1000},          {3, 1000},          {5, 2000},
                 {599, 299000},   {600, 300000},   {3600, 3300000},    {65535, 65235000}};
    for (const auto& row : table)
        EXPECT_EQ(row.delay, ReRegistrationDelayMs(row.expires)) << row.expires;
}

// What registrars answer with a short grant, taken as they send it: the next
// REGISTER of either proxy is due a second later, not at once.
TEST_F(ProxyRegistrationTest, ShortGrantIsRenewedASecondLater) {
    const struct {
        const char* headers; // of the 200
        int32_t delay;
    } table[] = {
        {"Expires: 1\r\n", 1000},
        {"Contact: <sip:1001@10.0.0.9:5060>;expires=1\r\n", 1000},
        {"Contact: <sip:1001@10.0.0.9:5060>;expires=1\r\nExpires: 3600\r\n", 1000},
        {"Contact: <sip:1001@10.0.0.9:5060>;expires=2\r\n", 1000},
        {"Expires: 3\r\n", 1000},
        {"Expires: 0\r\n", 3300000},
    };
    for (bool primary : {true, false}) {
        RegistrationTimer& timer = primary ? static_cast<RegistrationTimer&>(reg().primaryTimer) : reg().backupTimer;
        for (const auto& row : table) {
            SCOPED_TRACE(std::string(primary ? "primary " : "backup ") + row.headers);
            {
                sip_config_WA sip;
                sip->registration_expires = 3600;
                sip->backup_reg_expires = 3600;
            }
            SdfCallObject* call = answered_call("200 OK", row.headers, primary);
            EXPECT_TRUE(mgr().AdjustExpiration(call, "REGISTER", 200));
            result(SIP_REGISTRATION_OK, primary);
            EXPECT_EQ(row.delay, timer.GetPendingDelay());
            if (primary)
                mgr().ClearPrimaryRegistrationCall();
            else
                mgr().ClearBackupRegistrationCall();
            sdf_ivk_uaFreeCallObject(call);
        }
    }
}

// A 423 is answered at once with the raised expiry; a registrar that refuses
// that repeat too is asked again a second later, each proxy on its own.
TEST_F(ProxyRegistrationTest, RefusedRepeatOfATooBriefIntervalWaitsASecond) {
    result(SIP_INCORRECT_INTERVAL, true);
    EXPECT_EQ(1, reg().primaryTimer.GetPendingDelay());
    result(SIP_INCORRECT_INTERVAL, true);
    EXPECT_EQ(1000, reg().primaryTimer.GetPendingDelay());
    result(SIP_INCORRECT_INTERVAL, false);
    EXPECT_EQ(1, reg().backupTimer.GetPendingDelay()) << "the backup's first refusal";
    result(SIP_INCORRECT_INTERVAL, true);
    EXPECT_EQ(1000, reg().primaryTimer.GetPendingDelay());
    result(SIP_REGISTRATION_OK, true);
    result(SIP_INCORRECT_INTERVAL, true);
    EXPECT_EQ(1, reg().primaryTimer.GetPendingDelay()) << "a refusal after a success";
}

TEST_F(ProxyRegistrationTest, UnitTestChannelReportsEachResult) {
    UtSink sink;
    QD::SetUnitTestLogSink(&sink);
    result(SIP_REGISTRATION_OK, true);
    result(SIP_REGISTRATION_REJECTED, true);
    {
        sip_config_WA sip;
        sip->backup_reg_expires = 600;
    }
    result(SIP_REGISTRATION_OK, false);
    result(SIP_INCORRECT_INTERVAL, false);
    EXPECT_EQ((V{"57 SIP_REGISTRATION_OK:3600", "57 SIP_REGISTRATION_REJECTED", "57 SIP_REGISTRATION_OK:3600",
                 "57 SIP_INCORRECT_INTERVAL"}),
              sink.lines);
    EXPECT_STREQ("UNKNOWN", RegistrationStatus::GetStatusName(7));
}

TEST_F(ProxyRegistrationTest, ExpiryAdjustedFromTheAnswer) {
    const struct {
        const char* method;
        uint16_t code;
        const char* headers; // of the answer
        uint16_t before;
        bool ok;
        uint16_t after;
        const char* line;
    } table[] = {
        {"REGISTER", 200, "Expires: 1800\r\n", 3600, true, 1800, "REGISTER: Set new expiration time: 1800."},
        {"REGISTER", 200, "Expires: 7200\r\n", 3600, true, 3600, nullptr},
        {"REGISTER", 200, "Expires: 0\r\n", 3600, true, 3600, nullptr},
        // The own Contact's expires counts first (a registrar that shortens there only).
        {"REGISTER", 200, "Contact: <sip:1001@10.0.0.9:5060>;expires=120\r\n", 3600, true, 120, nullptr},
        {"REGISTER", 200,
         "Contact: <sip:other@10.0.0.5:5060>;expires=60\r\nContact: <sip:1001@10.0.0.9:5060>;expires=300\r\n"
         "Expires: 900\r\n",
         3600, true, 300, nullptr},
        {"REGISTER", 200, "Expires: Thu, 01 Dec 2094 16:00:00 GMT\r\n", 3600, true, 3600,
         "REGISTER: Unable to retrive time from Expires header."},
        {"REGISTER", 200, "", 3600, true, 3600, "REGISTER: Unable to retrive Expires header from response."},
        {"REGISTER", 423, "Min-Expires: 900\r\n", 600, true, 900, nullptr},
        {"REGISTER", 423, "Min-Expires: 300\r\n", 600, true, 660,
         "REGISTER: Wrong time in Min-Expires header 300. Increasing by 60 seconds."},
        {"REGISTER", 423, "", 600, true, 660, "REGISTER: Unable to retrive Min-Expires header from response."},
        {"REGISTER", 423, "Min-Expires: 100000\r\n", 600, true, 65535, nullptr},
        {"REGISTER", 486, "Expires: 60\r\n", 600, false, 600, nullptr},
        {"INVITE", 200, "Expires: 60\r\n", 600, false, 600, "Adjusting expiration time: wrong method INVITE"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.code) + " " + row.headers);
        {
            sip_config_WA sip;
            sip->registration_expires = row.before;
        }
        SdfCallObject* call = answered_call(std::to_string(row.code) + " Answer", row.headers);
        EXPECT_EQ(row.ok, mgr().AdjustExpiration(call, row.method, row.code));
        EXPECT_EQ(row.after, sip_u16(&sip_fields::registration_expires));
        if (row.line) {
            EXPECT_TRUE(traced(row.line));
        }
        mgr().ClearPrimaryRegistrationCall();
        sdf_ivk_uaFreeCallObject(call);
    }

    // The backup's call adjusts the backup's expiry; SUBSCRIBE its own.
    SdfCallObject* call = answered_call("200 OK", "Expires: 1200\r\n", false);
    EXPECT_TRUE(mgr().AdjustExpiration(call, "REGISTER", 200));
    EXPECT_EQ(1200, sip_u16(&sip_fields::backup_reg_expires));
    {
        sip_config_WA sip;
        sip->subscription_expires = 3600;
    }
    EXPECT_TRUE(mgr().AdjustExpiration(call, "SUBSCRIBE", 200));
    EXPECT_EQ(1200, sip_u16(&sip_fields::subscription_expires));
    EXPECT_FALSE(mgr().AdjustExpiration(call, nullptr, 200));
    mgr().ClearBackupRegistrationCall();
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(ProxyRegistrationTest, IntervalThatCannotGrowCountsAsRejection) {
    reg().primaryProxies.Fill();
    {
        sip_config_WA sip;
        sip->registration_expires = 65535;
    }
    SdfCallObject* call = answered_call("423 Interval Too Brief", "Min-Expires: 70000\r\n");
    EXPECT_TRUE(mgr().AdjustExpiration(call, "REGISTER", 423));
    EXPECT_EQ(65535, sip_u16(&sip_fields::registration_expires));
    result(SIP_INCORRECT_INTERVAL, true);
    EXPECT_EQ(SIP_REGISTRATION_REJECTED, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_EQ(60000, reg().primaryTimer.GetPendingDelay()) << "the only address was used up";
    EXPECT_EQ((V{"event 10", "event 6", "drop", "sip-down", "reset-subscription"}), hooks_.take());
    mgr().ClearPrimaryRegistrationCall();
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(ProxyRegistrationTest, ProxyListsFromSettingsAndDnsSrv) {
    write_file("/etc/services", "# services\nsip\t\t5060/tcp\nsip\t\t5060/udp\t\t# SIP\n");
    dns_.answers["_sip._udp.pbx.example"] = {{"hi.pbx.example", 5070, 20, 5}, {"lo.pbx.example", 5071, 10, 5}};
    ProxyList& list = reg().primaryProxies;
    {
        sip_config_WA sip;
        sip->use_dns_srv = true;
        sip->proxy_addr = "pbx.example";
    }
    // The order of the answer is kept, priorities are not sorted.
    EXPECT_EQ(2, list.Fill());
    EXPECT_STREQ("hi.pbx.example", list.GetCurrentAddress());
    EXPECT_EQ(5070, list.GetCurrentPort());
    list.Next();
    EXPECT_STREQ("lo.pbx.example", list.GetCurrentAddress());
    list.Next();
    EXPECT_TRUE(list.IsEndOfList());
    EXPECT_EQ(nullptr, list.GetCurrentAddress());
    EXPECT_EQ(0, list.GetCurrentPort());
    list.Next();
    EXPECT_TRUE(traced("ProxyList::Next() - ignoring operation, end of list reached"));
    EXPECT_EQ(2, list.GetIndex());
    list.StoreCurrentProxy();
    {
        sip_config_RA sip;
        EXPECT_STREQ("", sip->current_proxy_addr.c_str());
        EXPECT_EQ(0, sip->current_proxy_port);
    }

    // No such name: the host and the service's name in it, on the services' port.
    {
        sip_config_WA sip;
        sip->proxy_addr = "other.example";
    }
    EXPECT_EQ(2, list.Fill());
    EXPECT_STREQ("other.example", list.GetCurrentAddress());
    EXPECT_EQ(5060, list.GetCurrentPort());
    list.StoreCurrentProxy();
    {
        sip_config_RA sip;
        EXPECT_STREQ("other.example", sip->current_proxy_addr.c_str());
        EXPECT_EQ(5060, sip->current_proxy_port);
    }
    list.Next();
    EXPECT_STREQ("sip.other.example", list.GetCurrentAddress());
    // Without the service in the database the list stays empty.
    write_file("/etc/services", "http 80/tcp\n");
    EXPECT_EQ(0, list.Fill());
    EXPECT_TRUE(list.IsEndOfList());

    // A dotted address needs no look-up and keeps the configured port.
    dns_.asked.clear();
    {
        sip_config_WA sip;
        sip->proxy_addr = "10.0.0.1";
    }
    EXPECT_EQ(1, list.Fill());
    EXPECT_TRUE(dns_.asked.empty());
    EXPECT_EQ(5070, list.GetCurrentPort());
    // Without DNS SRV a name is taken as it is; the backup list reads its own keys.
    {
        sip_config_WA sip;
        sip->use_dns_srv = false;
        sip->backup_proxy_addr = "backup.example";
    }
    EXPECT_EQ(1, reg().backupProxies.Fill());
    EXPECT_STREQ("backup.example", reg().backupProxies.GetCurrentAddress());
    EXPECT_EQ(5080, reg().backupProxies.GetCurrentPort());
    EXPECT_TRUE(dns_.asked.empty());
    {
        sip_config_WA sip;
        sip->backup_proxy_addr = "";
    }
    EXPECT_EQ(0, reg().backupProxies.Fill());
}

TEST_F(ProxyRegistrationTest, TimersOnTheDueTimeTimer) {
    QD::TOVTimer service;
    reg().primaryTimer.SetService(&service);
    reg().backupTimer.SetService(&service);

    // Network down when due: nothing is sent, the timer comes back in a minute.
    hooks_.network = false;
    reg().primaryTimer.Start(0);
    EXPECT_NE(0, reg().primaryTimer.GetTimerId());
    service.run();
    EXPECT_TRUE(traced("Re-registration primary: network is down, rescheduling for 60 secs"));
    EXPECT_EQ(60000, reg().primaryTimer.GetPendingDelay());
    EXPECT_NE(0, reg().primaryTimer.GetTimerId());
    EXPECT_FALSE(traced("Calling for registration"));
    reg().primaryTimer.Stop();
    EXPECT_EQ(0, reg().primaryTimer.GetTimerId());

    // A time-out reported from another thread is handled when the timer runs.
    mgr().OnRegistrationResult(SIP_REGISTRATION_TIMEOUT, "Request timeout", false, nullptr);
    EXPECT_FALSE(mgr().BackupRegistrationStatus().IsValid());
    service.run();
    EXPECT_TRUE(mgr().BackupRegistrationStatus().IsValid());
    EXPECT_EQ(SIP_REGISTRATION_TIMEOUT, mgr().BackupRegistrationStatus().GetStatusCode());
    EXPECT_STREQ("Request timeout", mgr().BackupRegistrationStatus().GetReason().c_str());
    EXPECT_EQ((V{"event 10", "drop", "sip-down"}), hooks_.take());
    reg().backupTimer.Stop();
}

} // namespace
