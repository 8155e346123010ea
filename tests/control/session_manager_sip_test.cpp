// test-labels: unit peer
// The session manager's SIP side: its start builds the profiles on the phone's
// address and opens the SIP socket with its receive thread, a real SIP peer
// (sipp) reaches call control's queue through it, and the shut-down ends the
// thread and releases everything.
#include "config/config_fixture.h"
#include "control/session_manager.h"
#include "core/program_options.h"
#include "sip/call_object_table.h"
#include "sip/sip_profiles.h"
#include "sip/sip_transport.h"
#include "support/udp_listener.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SessionManagerSipTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        home_address_overrides().ip_address = "127.0.0.1";
        port_ = free_port();
        {
            sip_config_WA sip;
            sip->phone_sip_port = port_;
            sip->device_id = "1001";
        }
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        SdfCallbacks callbacks = sdf_fn_uaCallbacks();
        callbacks.freeAppData = FreeCallObjectAppData;
        sdf_ivk_uaSetCallbacks(&callbacks);
        manager_.reset(new QDSessionManager);
    }
    void TearDown() override {
        manager_.reset();
        sdf_ivk_uaSetCallbacks(nullptr);
        home_address_overrides().ip_address = "";
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        ConfigTest::TearDown();
    }

    static uint16_t free_port() { return qdtest::free_loopback_udp_port(); }

    // Starts "sipp -sn uac 127.0.0.1:<port> -m 1" in the simulation root.
    pid_t start_sipp() {
        const std::string target = "127.0.0.1:" + std::to_string(port_);
        const std::string dir = path("");
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0)
                ::_exit(126);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("sipp", "sipp", "-sn", "uac", target.c_str(), "-m", "1", "-i", "127.0.0.1", "-nostdin",
                     "-timeout", "20s", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    QDSessionManager& mgr() { return *manager_; }

    uint16_t port_ = 0;
    std::unique_ptr<QDSessionManager> manager_;

private:
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

TEST_F(SessionManagerSipTest, StartOpensTheSipSocketAndAPeersInviteReachesTheQueue) {
    EXPECT_EQ(nullptr, mgr().GetProfileManager());
    ASSERT_TRUE(mgr().Start());
    EXPECT_STREQ("127.0.0.1", mgr().GetLocalIpText().c_str());
    EXPECT_FALSE(mgr().UseStunForSip());
    EXPECT_STREQ("127.0.0.1", mgr().GetPublicIpText().c_str());
    EXPECT_EQ(port_, mgr().GetPublicSipPort());

    QDProfileManager* profiles = mgr().GetProfileManager();
    ASSERT_NE(nullptr, profiles);
    {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        SdfInitData* p = profiles->GetProfile(0);
        ASSERT_NE(nullptr, p->transport);
        EXPECT_STREQ("127.0.0.1", p->transport->address);
        EXPECT_EQ(port_, p->transport->port);
    }
    ASSERT_NE(nullptr, mgr().GetNetworkManager());
    ASSERT_GE(mgr().GetNetworkManager()->GetSocket(), 0);
    EXPECT_TRUE(traced("is listening to 127.0.0.1:" + std::to_string(port_)));

    const pid_t sipp = start_sipp();
    ASSERT_GT(sipp, 0);
    NetworkEvent* invite = nullptr;
    for (int i = 0; i < 100 && !invite; ++i) {
        QDEvent* event = mgr().TakeEvent(100);
        invite = dynamic_cast<NetworkEvent*>(event);
        if (event && !invite)
            event->release();
    }
    ::kill(sipp, SIGKILL);
    ::waitpid(sipp, nullptr, 0);
    ASSERT_NE(nullptr, invite) << "no datagram from sipp";
    const std::string text(invite->GetData(), invite->GetLength());
    EXPECT_EQ(0u, text.find("INVITE sip:service@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nCall-ID: ")) << text;
    EXPECT_STREQ("127.0.0.1", invite->GetSender());
    EXPECT_EQ(port_, invite->GetLocalPort());
    EXPECT_EQ(0, invite->GetTransport());
    invite->release();

    mgr().Shutdown();
    EXPECT_FALSE(mgr().IsActive());
    EXPECT_EQ(1, traced_count("Exit from SIP network loop."));
    EXPECT_EQ(nullptr, mgr().GetProfileManager());
    EXPECT_EQ(nullptr, mgr().GetNetworkManager());
}

} // namespace
