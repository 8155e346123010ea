// Kept STUN bindings against a STUN server of the test: the mapping written back
// to the caller, a refresh request every 10 s on the global timer (driven clock)
// until the binding is removed.
// test-labels: unit
#include "net/stun.h"

#include "config/config_guards.h"
#include "core/manual_timer_clock.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"

#include "../config/config_fixture.h"
#include "support/stun_responder.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <thread>

namespace {

class StunBindingTest : public configtest::ConfigTest {};

// Waits (bounded) until the responder has seen n requests.
bool requests_reach(qdtest::StunResponder& responder, int n) {
    for (int i = 0; i < 500 && responder.requests < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return responder.requests >= n;
}

TEST_F(StunBindingTest, KeptBindingsAreRefreshedUntilRemoved) {
    qdtest::ScopedManualClock clock;
    QD::Timer* timer = ESL_Singleton<QD::Timer>::instance();
    timer->start(1, "stun_test");
    QD::Stun* stun = QD::Firewall::instance()->stun();
    qdtest::StunResponder responder;
    {
        net_config_WA net;
        net->stun_server = "127.0.0.1";
        net->stun_server_port = responder.port();
    }
    qdtest::UdpListener socket;

    uint16_t port = socket.port();
    uint32_t address = INADDR_LOOPBACK;
    EXPECT_FALSE(stun->AddBinding(&port, &address, socket.fd(), true)) << "not initialised";
    EXPECT_EQ(socket.port(), port);

    responder.mapped = 0xC6336407; // 198.51.100.7
    ASSERT_TRUE(stun->Initialize());
    ASSERT_TRUE(stun->AddBinding(&port, &address, socket.fd(), true));
    EXPECT_EQ(0xC6336407u, address);
    EXPECT_EQ(socket.port(), port);
    const int asked = responder.requests;

    // Every 10 s one request goes out through the socket.
    for (int round = 1; round <= 2; ++round) {
        clock->advance_ms(9990);
        clock->advance_ms(10);
        EXPECT_TRUE(requests_reach(responder, asked + round)) << round;
    }
    stun->RemoveBinding(socket.port(), INADDR_LOOPBACK);
    EXPECT_TRUE(stun->Bindings().empty());
    const int after = responder.requests;
    clock->advance_ms(30000);
    // A refresh that was due would be sent at once; give the worker its slices.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after, responder.requests);
    timer->stop();
}

} // namespace
