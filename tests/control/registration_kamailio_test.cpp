// test-labels: unit peer
// Registration of the session manager against kamailio as a real registrar on
// loopback: the digest challenge answered on the REGISTER's own call, the granted
// expiry of the registrar's Contact taken (and the re-registration due at half of
// it), re-registration and unregistration on the same Call-ID with the binding
// added, renewed and removed in the registrar; credentials the registrar refuses;
// the backup proxy taking over while the primary stays silent, and both roles
// unregistered at the end.
#include "control/session_manager.h"
#include "sip/sip_call_fixture.h"
#include "sip/sip_txn_callbacks.h"
#include "support/kamailio_process.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using qdtest::KamailioOptions;
using qdtest::KamailioProcess;
using V = std::vector<std::string>;

struct RecordingHooks : RegistrationHooks {
    std::vector<std::string> seen;
    void BringSip(int mode) override { seen.push_back(mode == 1 ? "sip-up" : "sip-down"); }
    void DropAllCalls(bool force) override { seen.push_back(force ? "drop-forced" : "drop"); }
    void PostSystemEvent(int reason) override { seen.push_back("event " + std::to_string(reason)); }
    bool IsNetworkUp() override { return true; }
    void SetRegistrationTime() override {}
    bool HasSubscription() override { return false; }
    void SubscribeToPbxEvents() override { seen.push_back("subscribe"); }
    void ResetSubscription() override {}
    void Unsubscribe() override {}
    void CheckReboot() override {}
};

class KamailioRegistrationTest : public siptest::SipCallTest {
protected:
    void SetUp() override {
        SipCallTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        mgr().SetRegistrationHooks(&hooks_);
    }
    void TearDown() override {
        SipCallTest::TearDown();
        primary_.reset();
        backup_.reset();
    }
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
        sip->registration_expires = 3600;
        sip->backup_reg_expires = 3600;
        sip->sip_non_invite_retrans = 4; // an unanswered REGISTER times out after about a second
    }
    void extra_callbacks(SdfCallbacks* callbacks) override { InstallTransactionCallbacks(callbacks); }

    // A registrar that knows the phone's user "1001" with the given password.
    std::unique_ptr<KamailioProcess> registrar(const std::string& password, int max_expires,
                                               const std::string& server = "") {
        KamailioOptions options;
        options.users["1001"] = password;
        options.max_expires = max_expires;
        options.server_header = server;
        auto k = std::make_unique<KamailioProcess>(options);
        EXPECT_TRUE(k->start()) << k->log();
        return k;
    }
    void use_primary(const KamailioProcess& k) {
        sip_config_WA sip;
        sip->proxy_addr = k.address().c_str();
        sip->proxy_port = k.port();
    }
    void use_backup(const std::string& address, uint16_t port) {
        sip_config_WA sip;
        sip->backup_proxy_addr = address.c_str();
        sip->backup_proxy_port = port;
        sip->register_w_backup_proxy = true;
    }
    // Runs the dispatch, and the manager's due-time timer that takes the results of
    // time-outs over, until the role's result is in (at most ms).
    bool result_of(bool primary, int ms) {
        const RegistrationStatus& status =
            primary ? mgr().PrimaryRegistrationStatus() : mgr().BackupRegistrationStatus();
        dispatch(ms, [&] {
            mgr().GetTimer().run();
            return status.IsValid();
        });
        return status.IsValid();
    }
    // The contacts the registrar binds to "1001" that point at this phone.
    size_t phone_bindings(const KamailioProcess& k) {
        size_t n = 0;
        for (const std::string& contact : k.bindings("1001"))
            n += contact.find("127.0.0.1:" + std::to_string(port_)) != std::string::npos;
        return n;
    }
    // Runs the dispatch until the registrar has saved n REGISTERs.
    bool saved(const KamailioProcess& k, int n, int ms) {
        dispatch(ms, [&] { return k.saved() >= n; });
        return k.saved() >= n;
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(hooks_.seen);
        return out;
    }

    RecordingHooks hooks_;
    std::unique_ptr<KamailioProcess> primary_, backup_;
};

TEST_F(KamailioRegistrationTest, ChallengeAnsweredGrantTakenRenewedAndRemovedOnOneCall) {
    primary_ = registrar("secret", 120);
    use_primary(*primary_);

    ASSERT_TRUE(mgr().SendRegister(3600, true));
    ASSERT_TRUE(result_of(true, 8000)) << primary_->log();
    EXPECT_EQ(SIP_REGISTRATION_OK, mgr().PrimaryRegistrationStatus().GetStatusCode()) << primary_->log();
    EXPECT_EQ((V{"event 11", "sip-up"}), take());
    EXPECT_EQ(1u, phone_bindings(*primary_)) << primary_->rpc({"ul.dump"});
    // The registrar grants 120 s in the phone's Contact only: the expiry follows it
    // and the next REGISTER is due after half of it.
    {
        sip_config_RA sip;
        EXPECT_EQ(120, sip->registration_expires);
        EXPECT_STREQ("127.0.0.1", sip->current_proxy_addr.c_str());
        EXPECT_EQ(primary_->port(), sip->current_proxy_port);
    }
    EXPECT_EQ(60000, mgr().Registration().primaryTimer.GetPendingDelay());
    EXPECT_EQ(1, mgr().IsPrimaryThirdPartyProxy()) << "the registrar is not the phone's own PBX";

    // The timer's REGISTER renews the binding with the granted expiry.
    mgr().Registration().primaryTimer.Stop();
    mgr().Registration().primaryTimer.OnTimer();
    ASSERT_TRUE(saved(*primary_, 2, 8000)) << primary_->log();
    ASSERT_TRUE(result_of(true, 4000));
    EXPECT_EQ(SIP_REGISTRATION_OK, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_EQ(1u, phone_bindings(*primary_));

    // Shut-down's unregistration removes it.
    EXPECT_TRUE(mgr().Unregister());
    ASSERT_TRUE(saved(*primary_, 3, 8000)) << primary_->log();
    drain(200);
    EXPECT_EQ(0u, phone_bindings(*primary_)) << primary_->rpc({"ul.dump"});

    // Every REGISTER went out on the role's one call, counting up its CSeq; the
    // challenged ones were repeated with credentials.
    const std::vector<qdtest::KamailioRegister> seen = primary_->registers();
    ASSERT_GE(seen.size(), 4u) << primary_->log();
    ASSERT_FALSE(seen[0].authorized);
    EXPECT_EQ("3600", seen[0].expires);
    std::vector<std::string> accepted_expiries;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("1001", seen[i].user);
        EXPECT_EQ(seen[0].call_id, seen[i].call_id);
        EXPECT_EQ(seen[0].cseq + static_cast<int>(i), seen[i].cseq);
        if (seen[i].authorized)
            accepted_expiries.push_back(seen[i].expires);
    }
    EXPECT_EQ((V{"3600", "120", "0"}), accepted_expiries);
}

TEST_F(KamailioRegistrationTest, RefusedCredentialsFailBothRoles) {
    primary_ = registrar("not-the-phones", 0);
    use_primary(*primary_);

    ASSERT_TRUE(mgr().SendRegister(3600, true));
    ASSERT_TRUE(result_of(true, 8000)) << primary_->log();
    EXPECT_EQ(SIP_REGISTRATION_REJECTED, mgr().PrimaryRegistrationStatus().GetStatusCode()) << primary_->log();
    // No backup is registered: the user is told, calls dropped, SIP down.
    EXPECT_EQ((V{"event 10", "event 6", "drop", "sip-down"}), take());
    EXPECT_EQ(0, primary_->saved());
    EXPECT_EQ(0u, phone_bindings(*primary_));
    // The single address is used up: the next try waits a minute.
    EXPECT_EQ(60000, mgr().Registration().primaryTimer.GetPendingDelay());
}

TEST_F(KamailioRegistrationTest, BackupServesCallsWhileThePrimaryIsSilent) {
    qdtest::UdpListener silent;
    ASSERT_TRUE(silent.ok());
    {
        sip_config_WA sip;
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = silent.port();
    }
    backup_ = registrar("secret", 0, "Korvan KV 9.1");
    use_backup(backup_->address(), backup_->port());

    ASSERT_TRUE(mgr().SendRegister(3600, true));
    std::string datagram;
    ASSERT_TRUE(silent.receive(&datagram));
    ASSERT_TRUE(mgr().SendRegister(3600, false));
    ASSERT_TRUE(result_of(false, 8000)) << backup_->log();
    EXPECT_EQ(SIP_REGISTRATION_OK, mgr().BackupRegistrationStatus().GetStatusCode()) << backup_->log();
    // The backup's success while the primary never had one: calls use the backup.
    EXPECT_EQ((V{"event 11", "sip-up"}), take());
    EXPECT_TRUE(mgr().IsUsingBackupProxy());
    EXPECT_STREQ("127.0.0.1", mgr().GetCurrentProxyAddress());
    EXPECT_EQ(0, mgr().IsThirdPartyProxy()) << "the backup named itself the phone's own PBX";
    EXPECT_EQ(1u, phone_bindings(*backup_));

    // The primary's REGISTER times out: nothing for the user, calls stay on the
    // backup, and the primary tries again in a minute (its only address is used up).
    ASSERT_TRUE(result_of(true, 10000));
    EXPECT_EQ(SIP_REGISTRATION_TIMEOUT, mgr().PrimaryRegistrationStatus().GetStatusCode());
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(mgr().IsUsingBackupProxy());
    EXPECT_EQ(60000, mgr().Registration().primaryTimer.GetPendingDelay());

    // Shut-down: the backup's binding goes; the primary's call (still kept) sends
    // its unregistration into the silence.
    EXPECT_TRUE(mgr().Unregister());
    ASSERT_TRUE(saved(*backup_, 2, 8000)) << backup_->log();
    drain(200);
    EXPECT_EQ(0u, phone_bindings(*backup_)) << backup_->rpc({"ul.dump"});
    dispatch(3000);
}

} // namespace
