// test-labels: unit
// SIP UDP transport: the socket on profile 0's port, datagrams handed over whole
// (or cut at 4000 bytes) as network events, STUN messages dropped while a STUN
// server is configured, the set-up failures, the end of the receive thread, and
// the STUN binding of the socket against a server of the test, retried with a
// pause and without the profile lock while the server does not answer.
#include "config/config_guards.h"
#include "core/qd_thread.h"
#include "net/stun.h"
#include "sip_network_fixture.h"
#include "support/stun_responder.h"
#include "support/udp_listener.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

class SipTransportTest : public siptest::SipNetworkTest {
protected:
    void SetUp() override {
        SipNetworkTest::SetUp();
        port_ = free_port();
        sip_config_WA sip;
        sip->phone_sip_port = port_;
        sip->device_id = "1001";
    }
    void TearDown() override {
        stop();
        SipNetworkTest::TearDown();
    }

    // Builds the profiles and the transport on address (host order), and starts
    // the receive thread.
    void start(uint32_t address = INADDR_LOOPBACK, bool thread = true) {
        if (!host.profiles)
            host.profiles.reset(new QDProfileManager);
        transport_.reset(new QDSipNetworkManager(address));
        if (thread) {
            thread_.reset(new QD::Thread_Adaptor<QDSipNetworkManager>(transport_.get(), &QDSipNetworkManager::ReceiveLoop,
                                                                     "SIP_network"));
            thread_->start();
        }
    }
    // Lets the receive thread run one idle pass (a thread stopped before it ran
    // never runs its loop).
    static void one_pass() { usleep((QDSipNetworkManager::kReceiveWaitMs + 100) * 1000); }

    // The end of call control: the host goes inactive and the loop is woken.
    void stop() {
        host.active = false;
        if (transport_)
            transport_->Wake();
        if (thread_)
            thread_->stop();
        thread_.reset();
        transport_.reset();
    }

    // Sends bytes from a socket of the test to the SIP port; the sender's port.
    uint16_t send(const std::string& bytes) {
        EXPECT_TRUE(sender_.ok());
        EXPECT_TRUE(sender_.send_to(port_, bytes));
        return sender_.port();
    }

    uint16_t port_ = 0;
    std::unique_ptr<QDSipNetworkManager> transport_;
    std::unique_ptr<QD::Thread_Adaptor<QDSipNetworkManager>> thread_;
    qdtest::UdpListener sender_;
};

std::string stun_bytes(uint16_t type) {
    std::string bytes(20, '\0');
    bytes[0] = char(type >> 8);
    bytes[1] = char(type & 0xFF);
    return bytes;
}

TEST_F(SipTransportTest, DatagramsArePostedAsTheyCame) {
    start();
    ASSERT_GE(transport_->GetSocket(), 0);
    EXPECT_EQ(port_, QDSipNetworkManager::GetLocalPort(transport_->GetSocket()));
    EXPECT_TRUE(traced("UDP <s:" + std::to_string(transport_->GetSocket()) + "> is listening to 127.0.0.1:" +
                       std::to_string(port_)));

    std::string garbage("\x00\xff\r\n\x01SIP/2.0", 12);
    const std::string invite = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n\r\n";
    struct Case {
        std::string sent;
        std::string posted;
    } cases[] = {
        {invite, invite},
        {"", ""},
        {std::string(5000, 'x'), std::string(4000, 'x')},
        {garbage, garbage},
        // Without a STUN server a STUN message is just another datagram.
        {stun_bytes(0x0101), stun_bytes(0x0101)},
    };
    uint16_t from = 0;
    for (const Case& c : cases)
        from = send(c.sent);

    const std::vector<NetworkEvent*> events = host.wait_events(std::size(cases));
    ASSERT_EQ(std::size(cases), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(nullptr, events[i]);
        EXPECT_EQ(cases[i].posted.size(), events[i]->GetLength());
        EXPECT_EQ(cases[i].posted, std::string(events[i]->GetData() ? events[i]->GetData() : "", events[i]->GetLength()));
        EXPECT_EQ(-1, events[i]->GetHandle());
        EXPECT_STREQ("127.0.0.1", events[i]->GetSender());
        EXPECT_EQ(from, events[i]->GetSenderPort());
        EXPECT_EQ(port_, events[i]->GetLocalPort());
        EXPECT_EQ(0, events[i]->GetTransport());
    }
    EXPECT_TRUE(traced("Got a message on UDP from 127.0.0.1:" + std::to_string(from) + "\nINVITE sip:1001@127.0.0.1"));

    stop();
    EXPECT_EQ(1, traced_count("Exit from SIP network loop."));
}

TEST_F(SipTransportTest, StunMessagesAreDroppedOnlyWhileAServerIsConfigured) {
    {
        net_config_WA net;
        net->stun_server = "127.0.0.1";
        net->stun_server_port = 3478;
    }
    start();
    for (uint16_t type : {0x0101, 0x0111, 0x0001, 0x0002, 0x0102, 0x0112})
        send(stun_bytes(type));
    // Too short for STUN, and a type STUN does not have: SIP's business.
    const std::string short_one = stun_bytes(0x0101).substr(0, 19);
    send(short_one);
    send(stun_bytes(0x0103));
    send("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n\r\n");

    std::vector<NetworkEvent*> events = host.wait_events(3);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(short_one, std::string(events[0]->GetData(), events[0]->GetLength()));
    EXPECT_EQ(stun_bytes(0x0103), std::string(events[1]->GetData(), events[1]->GetLength()));
    EXPECT_EQ(0, std::strncmp("OPTIONS", events[2]->GetData(), 7));
    EXPECT_EQ(6, traced_count("Ignore Stun binding response packet"));
}

TEST_F(SipTransportTest, AnyAddressAndRestart) {
    start(0);
    ASSERT_GE(transport_->GetSocket(), 0);
    EXPECT_TRUE(traced("is listening to 0.0.0.0:" + std::to_string(port_)));
    send("first");
    ASSERT_EQ(1u, host.wait_events(1).size());

    transport_->Restart();
    EXPECT_TRUE(traced("Restarting network manager..."));
    EXPECT_TRUE(traced("Network manager restart complete."));
    ASSERT_GE(transport_->GetSocket(), 0);
    send("second");
    std::vector<NetworkEvent*> events = host.wait_events(2);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("second", std::string(events[1]->GetData(), events[1]->GetLength()));

    transport_->Close();
    EXPECT_EQ(-1, transport_->GetSocket());
}

TEST_F(SipTransportTest, SetUpFailuresLeaveNoSocketAndAnIdleThread) {
    // The port taken by a socket that does not share it.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    start();
    EXPECT_EQ(-1, transport_->GetSocket());
    EXPECT_EQ(1, traced_count("sdf_ivk_uaInitSocket: Udp socket initialization failed."));
    one_pass();
    stop();
    ::close(holder);

    // An address that is not the phone's.
    host.active = true;
    start(0xC0000201); // 192.0.2.1
    EXPECT_EQ(-1, transport_->GetSocket());
    EXPECT_EQ(2, traced_count("sdf_ivk_uaInitSocket: Udp socket initialization failed."));
    one_pass();
    stop();

    // No profiles to take the port from.
    host.active = true;
    host.profiles.reset();
    transport_.reset(new QDSipNetworkManager(INADDR_LOOPBACK));
    EXPECT_EQ(-1, transport_->GetSocket());
    EXPECT_TRUE(traced("sdf_ivk_uaGetTransportInfoFromInitData: Failed to get Transport Info."));
    thread_.reset(new QD::Thread_Adaptor<QDSipNetworkManager>(transport_.get(), &QDSipNetworkManager::ReceiveLoop,
                                                             "SIP_network"));
    thread_->start();
    one_pass();
    stop();
    EXPECT_EQ(3, traced_count("Exit from SIP network loop."));
}

class SipStunBindingTest : public SipTransportTest {
protected:
    void SetUp() override {
        SipTransportTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("stun", {true, 5, 35}, true);
        stun = qdtest::stun_service_on_free_port();
        {
            net_config_WA net;
            net->stun_server = "127.0.0.1";
            net->stun_server_port = responder.port();
        }
        // The lookup sees the phone behind a NAT.
        responder.mapped = 0xC6336407; // 198.51.100.7
        ASSERT_TRUE(stun->Initialize());
        ASSERT_EQ(4, stun->state());
        host.stun = true;
    }

    std::vector<int64_t> requests_from_sip_port() {
        std::vector<int64_t> at;
        for (const auto& r : responder.received())
            if (r.from_port == port_)
                at.push_back(r.at_ms);
        return at;
    }

    bool sip_port_bound() {
        uint16_t port = port_;
        uint32_t address = INADDR_LOOPBACK;
        return stun->GetBinding(port, address) && address == 0xC6336407u && port == port_;
    }

    // Waits (bounded) until the line was traced n times.
    bool traced_times(const std::string& line, int n) {
        for (int i = 0; i < 100 && traced_count(line) < n; ++i)
            usleep(50 * 1000);
        return traced_count(line) >= n;
    }

    qdtest::StunResponder responder;
    QD::StunImpl* stun = nullptr;
};

TEST_F(SipStunBindingTest, TheSocketIsBoundAtSetUp) {
    start();
    EXPECT_FALSE(transport_->IsStunBindingPending());
    EXPECT_TRUE(sip_port_bound());
    EXPECT_EQ(1u, requests_from_sip_port().size());
    EXPECT_TRUE(traced("Added binding entry 127.0.0.1(" + std::to_string(port_) + ")"));

    // The late answer to a repeated request is not SIP: dropped, not posted.
    send(stun_bytes(0x0101));
    send("MESSAGE sip:1001@127.0.0.1 SIP/2.0\r\n\r\n");
    std::vector<NetworkEvent*> events = host.wait_events(1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0, std::strncmp("MESSAGE", events[0]->GetData(), 7));
}

TEST_F(SipStunBindingTest, AFailedBindingIsAskedAgainAfterAPauseWithoutTheProfileLock) {
    stun->Shutdown(); // every binding fails at once until the service is up again
    start(INADDR_LOOPBACK, false);
    EXPECT_TRUE(transport_->IsStunBindingPending());
    EXPECT_EQ(1, traced_count("Stun is not initialized"));

    thread_.reset(new QD::Thread_Adaptor<QDSipNetworkManager>(transport_.get(), &QDSipNetworkManager::ReceiveLoop,
                                                             "SIP_network"));
    thread_->start();
    // Meanwhile the profiles stay free for everyone who forms a message, and SIP
    // is received.
    ASSERT_TRUE(host.profiles->GetLock().try_acquire());
    host.profiles->GetLock().release();
    send("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n\r\n");
    EXPECT_EQ(1u, host.wait_events(1).size());
    ASSERT_TRUE(traced_times("Stun is not initialized", 2)) << "asked again from the receive loop";
    ASSERT_TRUE(host.profiles->GetLock().try_acquire());
    host.profiles->GetLock().release();

    // Once the service is up, the binding is made through the SIP socket and the retries end.
    ASSERT_TRUE(stun->Initialize());
    for (int i = 0; i < 100 && transport_->IsStunBindingPending(); ++i)
        usleep(100 * 1000);
    EXPECT_FALSE(transport_->IsStunBindingPending());
    EXPECT_TRUE(sip_port_bound());
    EXPECT_EQ(1u, requests_from_sip_port().size());
}

TEST_F(SipStunBindingTest, RetriesEndWithTheTransport) {
    stun->Shutdown();
    start();
    EXPECT_TRUE(transport_->IsStunBindingPending());
    // One more attempt from the receive thread, then the end.
    ASSERT_TRUE(traced_times("Stun is not initialized", 2));
    stop();
    const int asked = traced_count("Stun is not initialized");
    usleep(1600 * 1000);
    EXPECT_EQ(asked, traced_count("Stun is not initialized"));
    EXPECT_EQ(1, traced_count("Exit from SIP network loop."));
    EXPECT_FALSE(sip_port_bound());
}

} // namespace
