// test-labels: unit peer netns
// The session manager's SIP side with real peers: its start builds the profiles on
// the phone's address and opens the SIP socket with its receive thread; SIPp's
// INVITE reaches the decoder through "SIP_dispatch", and is dropped while calls
// are blocked; a burst of garbage datagrams reaches the decoder without harm while
// the queue keeps at most its limit of datagrams. The phone runs in a network
// namespace of the test with its usual settings (SIP port 5062, proxy port 5070).
#include "control/session_manager_fixture.h"
#include "core/program_options.h"
#include "sip/sip_profiles.h"
#include "sip/sip_transport.h"
#include "support/netns.h"
#include "support/sipp_process.h"

#include <string>

namespace {

using controltest::RecordingDecoder;

class SessionManagerSipTest : public controltest::SessionManagerFixture {
protected:
    void SetUp() override {
        SessionManagerFixture::SetUp();
        home_address_overrides().ip_address = "127.0.0.1";
        sip_config_WA sip;
        sip->phone_sip_port = 5062;
        sip->device_id = "1001";
        sip->rtp_start_port = 20000;
        sip->proxy_addr = "127.0.0.1";
        sip->proxy_port = 5070;
    }
    void TearDown() override {
        owned_.reset();
        home_address_overrides().ip_address = "";
        SessionManagerFixture::TearDown();
    }

    // SIPp's one INVITE to the phone; true when it ended (it gets no answer).
    static void run_sipp() {
        qdtest::SippProcess sipp({"-sn", "uac", "127.0.0.1:5062", "-m", "1", "-i", "127.0.0.1", "-p", "5070",
                                  "-timeout", "3s", "-nostdin"});
        ASSERT_TRUE(sipp.started());
        sipp.wait(6000);
    }

    // Index of the first recorded call that starts with the text, or -1.
    int recorded(const std::string& text) {
        std::vector<std::string> calls = record_.seen();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].compare(0, text.size(), text) == 0)
                return static_cast<int>(i);
        return -1;
    }
    bool wait_recorded(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (recorded(text) >= 0)
                return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(SessionManagerSipTest, PeersReachTheDecoderUnlessCallsAreBlocked) {
    QD_RUN_IN_NETNS([&] {
        make();
        ASSERT_TRUE(mgr().Start());
        EXPECT_STREQ("127.0.0.1", mgr().GetLocalIpText().c_str());
        EXPECT_EQ(5062, mgr().GetPublicSipPort());
        QDProfileManager* profiles = mgr().GetProfileManager();
        ASSERT_NE(nullptr, profiles);
        {
            ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
            SdfInitData* p = profiles->GetProfile(0);
            ASSERT_NE(nullptr, p->transport);
            EXPECT_STREQ("127.0.0.1", p->transport->address);
            EXPECT_EQ(5062, p->transport->port);
        }
        ASSERT_TRUE(wait_traced("is listening to 127.0.0.1:5062"));

        // Blocked: the decoder drops the message.
        mgr().BlockCalls();
        run_sipp();
        ASSERT_TRUE(wait_traced("Ignoring SIP message: calls are blocked."));
        ASSERT_TRUE(wait_recorded("DECODE INVITE sip:service@127.0.0"));
        const int blocked = traced_count("Ignoring SIP message: calls are blocked.");

        // Unblocked: the datagram goes on into the decoder.
        mgr().UnblockCalls();
        const size_t before = record_.count();
        run_sipp();
        ASSERT_TRUE(record_.wait_for(before + 1));
        EXPECT_EQ(0u, record_.seen()[before].find("DECODE INVITE sip:service@127.0.0"));
        usleep(200000);
        EXPECT_EQ(blocked, traced_count("Ignoring SIP message: calls are blocked."));

        // A burst of garbage while the dispatcher is held: at most the limit waits.
        hold_dispatcher();
        const size_t start = record_.count();
        ASSERT_EQ(0, ::system("python3 -c 'import socket, time\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "for i in range(1500):\n"
                              "    s.sendto(bytes([i % 256]) * (1 + i % 300) + b\"\\r\\n\\r\\n\", (\"127.0.0.1\", 5062))\n"
                              "    time.sleep(0.001)\n"
                              "'"));
        for (int i = 0; i < 1000 && mgr().QueuedEvents() < QDSessionManager::MAX_QUEUED_DATAGRAMS; ++i)
            usleep(10000);
        EXPECT_EQ(QDSessionManager::MAX_QUEUED_DATAGRAMS, mgr().QueuedEvents());
        EXPECT_GT(mgr().GetDroppedDatagrams(), 0u);
        record_.open_gate();
        ASSERT_TRUE(record_.wait_for(start + QDSessionManager::MAX_QUEUED_DATAGRAMS));
        mgr().Shutdown();
        EXPECT_EQ(1, traced_count("Exit from SIP network loop."));
        EXPECT_EQ(nullptr, mgr().GetNetworkManager());
    });
}

} // namespace
