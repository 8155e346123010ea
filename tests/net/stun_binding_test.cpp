// The STUN service against a STUN server of the test: its states, the bindings
// it adds, keeps, looks up and removes, and the 10-s refresh of kept bindings on
// the global timer (driven clock).
// test-labels: unit
#include "net/stun.h"

#include "config/config_guards.h"
#include "core/qd_timer.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"

#include "../config/config_fixture.h"
#include "../core/manual_timer_clock.h"
#include "support/stun_responder.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <thread>

namespace {

using qdtest::StunResponder;

class StunBindingTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("stun", {true, 5, 35}, true);
        stun = qdtest::stun_service_on_free_port();
    }

    static void set_server(const char* server, uint16_t port) {
        net_config_WA net;
        net->stun_server = server;
        net->stun_server_port = port;
    }

    // Waits (bounded) until the responder has seen n requests.
    static bool requests_reach(StunResponder& responder, int n) {
        for (int i = 0; i < 500 && responder.requests < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return responder.requests >= n;
    }

    // Waits (bounded) until the line was traced n times.
    bool traced_times(const std::string& line, int n) {
        for (int i = 0; i < 500 && traced_count(line) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return traced_count(line) >= n;
    }

    QD::StunImpl* stun = nullptr;
};

TEST_F(StunBindingTest, StatesAndBindingsWithoutAndWithANat) {
    StunResponder responder;
    qdtest::UdpListener socket;
    uint16_t port = socket.port();
    uint32_t address = INADDR_LOOPBACK;

    // No server configured.
    set_server("", 3478);
    EXPECT_FALSE(stun->IsActive());
    EXPECT_FALSE(stun->Initialize());
    EXPECT_EQ(0, stun->state());
    EXPECT_FALSE(stun->AddBinding(port, address, socket.fd(), true));
    EXPECT_TRUE(traced("Connection failure. Invalid stun server address."));
    EXPECT_TRUE(traced("Stun is not initialized"));

    // Seen as itself: open, additions succeed unchanged, nothing is kept.
    set_server("127.0.0.1", responder.port());
    EXPECT_TRUE(stun->IsActive());
    ASSERT_TRUE(stun->Initialize());
    EXPECT_EQ(3, stun->state());
    EXPECT_TRUE(stun->IsUp());
    EXPECT_TRUE(stun->IsNatSupported());
    EXPECT_TRUE(stun->AddBinding(port, address, socket.fd(), true));
    EXPECT_EQ(socket.port(), port);
    EXPECT_EQ(uint32_t(INADDR_LOOPBACK), address);
    EXPECT_EQ(0u, stun->binding_count());
    EXPECT_TRUE(traced("We have open configuration: not adding port for binding list."));
    EXPECT_TRUE(stun->GetBinding(port, address));
    EXPECT_EQ(socket.port(), port);
    EXPECT_TRUE(traced("We have open configuration: no binding is necessary."));

    // Behind a NAT: the mapping comes back through the arguments.
    responder.mapped = 0xC6336407; // 198.51.100.7
    ASSERT_TRUE(stun->Initialize());
    EXPECT_EQ(4, stun->state());
    EXPECT_TRUE(stun->AddBinding(port, address, socket.fd(), false));
    EXPECT_EQ(0xC6336407u, address);
    EXPECT_EQ(socket.port(), port);
    EXPECT_EQ(0u, stun->binding_count()) << "not kept";
    EXPECT_TRUE(traced("Added binding entry 127.0.0.1(" + std::to_string(socket.port()) + ")"));

    // The short form asks through a socket of its own on the port.
    const uint16_t free_port = qdtest::free_loopback_udp_port();
    port = free_port;
    address = INADDR_LOOPBACK;
    EXPECT_TRUE(stun->AddBinding(port, address));
    EXPECT_EQ(0xC6336407u, address);
    EXPECT_EQ(free_port, port);

    // Lookups: a kept entry by its local side; unknown ports are not found and
    // removing one changes nothing.
    port = socket.port();
    address = INADDR_LOOPBACK;
    EXPECT_TRUE(stun->AddBinding(port, address, socket.fd(), true));
    uint16_t look_port = socket.port();
    uint32_t look_address = INADDR_LOOPBACK;
    EXPECT_TRUE(stun->GetBinding(look_port, look_address));
    EXPECT_EQ(0xC6336407u, look_address);
    look_port = 1;
    EXPECT_FALSE(stun->GetBinding(look_port, look_address));
    stun->RemoveBinding(1, INADDR_LOOPBACK);
    EXPECT_EQ(1u, stun->binding_count());

    // A new server while initialised: neither shut down nor reconnected.
    const int asked = responder.requests;
    stun->ServerChanged("127.0.0.2");
    EXPECT_EQ(4, stun->state());
    EXPECT_EQ(1u, stun->binding_count());
    EXPECT_EQ(asked, responder.requests);
    EXPECT_TRUE(traced("New server config notified: 127.0.0.2"));

    // The server removed without notice.
    set_server("", 3478);
    EXPECT_FALSE(stun->AddBinding(port, address, socket.fd(), true));
    EXPECT_TRUE(traced("Stun is not active. Ignoring add binding."));
    stun->Shutdown();
    EXPECT_EQ(0, stun->state());
    EXPECT_EQ(0u, stun->binding_count());
}

TEST_F(StunBindingTest, KeptBindingsAreRefreshedEveryTenSecondsUntilTheListEmpties) {
    qdtest::ScopedManualClock clock;
    QD::Timer* timer = ESL_Singleton<QD::Timer>::instance();
    timer->start(1, "stun_test");
    StunResponder responder;
    set_server("127.0.0.1", responder.port());
    responder.mapped = 0xC6336407;
    ASSERT_TRUE(stun->Initialize());

    qdtest::UdpListener first, second;
    for (qdtest::UdpListener* socket : {&first, &second}) {
        uint16_t port = socket->port();
        uint32_t address = INADDR_LOOPBACK;
        ASSERT_TRUE(stun->AddBinding(port, address, socket->fd(), true));
    }
    EXPECT_EQ(2u, stun->binding_count());
    const int asked = responder.requests;

    // One timer for the list: each refresh sends one keepalive per entry,
    // through the entry's socket.
    for (int round = 1; round <= 2; ++round) {
        clock->advance_ms(9990);
        EXPECT_EQ(asked + 2 * (round - 1), responder.requests.load()) << "not yet due";
        clock->advance_ms(10);
        ASSERT_TRUE(traced_times("Refreshing bindings...", round)) << round;
        EXPECT_TRUE(requests_reach(responder, asked + 2 * round)) << round;
    }
    int from_first = 0;
    for (const StunResponder::Request& r : responder.received())
        from_first += r.from_port == first.port();
    EXPECT_EQ(3, from_first) << "the binding and two keepalives";

    // A server that stopped being usable: the refresh reconnects first.
    responder.silent = true;
    EXPECT_FALSE(stun->Initialize());
    EXPECT_EQ(1, stun->state());
    responder.silent = false;
    clock->advance_ms(10000);
    ASSERT_TRUE(traced_times("Refreshing bindings...", 3));
    EXPECT_TRUE(traced_times("Stun server is down, can not refresh bindings", 1));
    for (int i = 0; i < 500 && stun->state() != 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(4, stun->state());

    // After a shut-down the next refresh finds the list empty and stops.
    stun->Shutdown();
    clock->advance_ms(10000);
    ASSERT_TRUE(traced_times("Skip bindings refresh. List is empty.", 1));
    const int after = responder.requests;
    clock->advance_ms(30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after, responder.requests.load());
    EXPECT_EQ(1, traced_count("Skip bindings refresh. List is empty.")) << "the timer lapsed";
    timer->stop();
}

TEST_F(StunBindingTest, ABindingThatKeepsFailingGivesUpAfterThreeRounds) {
    StunResponder responder;
    set_server("127.0.0.1", responder.port());
    responder.mapped = 0xC6336407;
    ASSERT_TRUE(stun->Initialize());
    qdtest::UdpListener socket;
    responder.ignored_port = socket.port(); // the NAT tests keep succeeding, the binding never
    uint16_t port = socket.port();
    uint32_t address = INADDR_LOOPBACK;
    EXPECT_FALSE(stun->AddBinding(port, address, socket.fd(), true));
    EXPECT_EQ(socket.port(), port);
    EXPECT_EQ(uint32_t(INADDR_LOOPBACK), address);
    EXPECT_EQ(3, traced_count("Binding failed. Apparently stun server is down."));
    EXPECT_EQ(0u, stun->binding_count());
}

} // namespace
