// test-labels: netns peer
// The SIP socket's STUN binding against a real STUN server (stund, which needs
// two addresses) inside a private network namespace: the lookup finds the phone
// unmapped, the set-up of the SIP socket asks for nothing more, and the server's
// answers arriving on the SIP port are never posted as SIP.
#include "config/config_guards.h"
#include "core/qd_thread.h"
#include "net/stun.h"
#include "support/stun_responder.h"
#include "sip_network_fixture.h"
#include "support/netns.h"
#include "support/peer_child.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kStund = "/usr/sbin/stund";

class SipTransportStundTest : public siptest::SipNetworkTest {
protected:
    void SetUp() override {
        SipNetworkTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("stun", {true, 5, 35}, true);
    }
};

// Starts stund on the peer's two addresses; its pid.
pid_t start_stund() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        qdtest::end_with_parent(parent);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(kStund, "stund", "-h", "10.77.0.1", "-a", "10.77.0.3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST_F(SipTransportStundTest, TheSipSocketIsBoundThroughARealStunServer) {
    if (::access(kStund, X_OK) != 0)
        GTEST_SKIP() << kStund << " is not installed (package stun-server)";
    const uint16_t port = free_port();
    auto body = [&] {
        ASSERT_EQ(0, std::system("ip addr add 10.77.0.3/24 dev peer0"));
        const pid_t stund = start_stund();
        ASSERT_GT(stund, 0);
        {
            sip_config_WA sip;
            sip->phone_sip_port = port;
            sip->device_id = "1001";
        }
        {
            net_config_WA net;
            net->stun_server = "10.77.0.1";
            net->stun_server_port = 3478;
            net->sip_stun_mode = 1;
        }
        QD::StunImpl* stun = qdtest::stun_service_on_free_port();
        bool found = false;
        for (int i = 0; i < 10 && !found; ++i) // the server may still be starting
            found = stun->Initialize();
        EXPECT_TRUE(found);
        // Both ends of the link are in the namespace: the kernel sends from the
        // server's own side, and the server sees that address unmapped.
        EXPECT_EQ(3, stun->state());

        host.local_ip = "10.77.0.2";
        host.stun = true;
        host.profiles.reset(new QDProfileManager);
        {
            QDSipNetworkManager transport(0x0A4D0002);
            EXPECT_GE(transport.GetSocket(), 0);
            EXPECT_FALSE(transport.IsStunBindingPending());
            EXPECT_TRUE(traced("is listening to 10.77.0.2:" + std::to_string(port)));
            EXPECT_TRUE(traced("We have open configuration: not adding port for binding list."));

            // A binding answer of the server on the SIP port is dropped.
            QD::Thread_Adaptor<QDSipNetworkManager> thread(&transport, &QDSipNetworkManager::ReceiveLoop,
                                                          "SIP_network");
            thread.start();
            unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(3478);
            server.sin_addr.s_addr = htonl(0x0A4D0001);
            ASSERT_EQ(20, ::sendto(transport.GetSocket(), request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&server), sizeof server));
            for (int i = 0; i < 50 && !traced("Ignore Stun binding response packet"); ++i)
                usleep(100 * 1000);
            EXPECT_TRUE(traced("Ignore Stun binding response packet"));
            host.active = false;
            transport.Wake();
            thread.stop();
        }
        EXPECT_TRUE(host.wait_events(0).empty());
        host.profiles.reset();
        ::kill(stund, SIGTERM);
        ::waitpid(stund, nullptr, 0);
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
