// The STUN client against a scripted server on 127.0.0.1: requests of the NAT
// tests on the wire, answers it accepts, ignores or refuses, the retransmission
// schedule of a silent server, and the NAT types a server's answers give.
// test-labels: unit
#include "net/stun_client.h"

#include "esl/esl_debug_manager.h"

#include "../config/config_fixture.h"
#include "support/stun_responder.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using qdtest::StunResponder;

int64_t realtime_us() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Takes the next waiting datagram with its kernel time stamp in microseconds.
bool receive_stamped(int fd, int64_t* at) {
    char data[64];
    char control[CMSG_SPACE(sizeof(struct timespec))];
    struct iovec iov = {data, sizeof data};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_DONTWAIT) < 0)
        return false;
    *at = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            struct timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *at = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        }
    return true;
}

// The kernel turns on time stamping at arrival a little after the first socket
// asks for it, from a work item; until then a datagram gets the time it is read.
// Waits (bounded) until a datagram the listener sends itself comes back stamped
// no later than the send ended, and leaves nothing queued.
bool stamps_at_arrival(qdtest::UdpListener& listener) {
    for (int i = 0; i < 100; ++i) {
        listener.send_to(listener.port(), "probe");
        const int64_t sent = realtime_us();
        struct pollfd p = {listener.fd(), POLLIN, 0};
        int64_t at = 0;
        const bool got = ::poll(&p, 1, 1000) == 1 && receive_stamped(listener.fd(), &at);
        if (got && at != 0 && at <= sent) {
            while (receive_stamped(listener.fd(), &at)) {
            }
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

class StunClientTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("stun", {true, 5, 35}, true);
        client_.reset(new QD::StunClient);
        client = client_.get();
    }
    void TearDown() override {
        client_.reset();
        configtest::ConfigTest::TearDown();
    }
    std::unique_ptr<QD::StunClient> client_;
    QD::StunClient* client = nullptr;
};

std::string header(uint16_t type, uint16_t length) {
    std::string id(16, '\x5a');
    return std::string{char(type >> 8), char(type & 0xFF), char(length >> 8), char(length & 0xFF)} + id;
}

TEST_F(StunClientTest, RequestsOfTheTestsOnTheWire) {
    struct Case {
        int test;
        uint32_t flags;
        bool warned;
    };
    const Case cases[] = {{1, 0, false}, {2, 6, false}, {3, 2, false}, {4, 4, false}, {10, 0, false}, {7, 0, true}};
    for (const Case& c : cases) {
        std::unique_ptr<QD::StunMessage> request = client->create_test(c.test);
        unsigned char wire[QD::StunClient::ENCODE_BUFFER];
        ASSERT_EQ(28, client->encode_message(*request, wire, sizeof wire)) << c.test;
        const unsigned char expected[] = {0x00, 0x01, 0x00, 0x08};
        EXPECT_EQ(0, std::memcmp(expected, wire, 4)) << c.test;
        EXPECT_EQ(c.test, wire[4]) << "test number in the identifier's first byte";
        const unsigned char change[] = {0x00, 0x03, 0x00, 0x04, 0, 0, 0, uint8_t(c.flags)};
        EXPECT_EQ(0, std::memcmp(change, wire + 20, 8)) << c.test;
        QD::StunMessage back = {};
        ASSERT_TRUE(client->parse_message(wire, 28, &back));
        EXPECT_EQ(0, std::memcmp(back.id, request->id, 16));
    }
    EXPECT_EQ(1, traced_count("Unknow stun test. Assuming test 1."));
    // Identifiers come from the random source: two requests of one test differ.
    EXPECT_NE(0, std::memcmp(client->create_test(1)->id, client->create_test(1)->id, 16));
}

TEST_F(StunClientTest, ParsingAcceptsSkipsOrRefusesEachAttribute) {
    const std::string mapped = StunResponder::attribute(1, StunResponder::address_value(1, 5060, 0x0A000001));
    struct Case {
        const char* name;
        std::string datagram;
        bool ok;
        const char* line; // traced when not null
    };
    const std::string reason260 = std::string(4, '\0') + std::string(256, 'r');
    const Case cases[] = {
        {"19 bytes", header(0x0101, 0).substr(0, 19), false, "Bad message"},
        {"length beyond the datagram", header(0x0101, 24) + mapped, false,
         "Message header length doesn't match message size (len=24 size=32)"},
        {"bytes beyond the length ignored", header(0x0101, 12) + mapped + "junk", true, nullptr},
        {"attribute longer than the message", header(0x0101, 12) + mapped.substr(0, 3) + '\x10' + mapped.substr(4),
         false, "claims attribute is larger than size of message (type:MappedAddress)"},
        {"family 2", header(0x0101, 12) + StunResponder::attribute(1, StunResponder::address_value(2, 1, 2)), false,
         "bad address family: 2"},
        {"address of 4 bytes", header(0x0101, 8) + StunResponder::attribute(4, "abcd"), false,
         "hdrLen wrong for Address"},
        {"message integrity", header(0x0101, 36) + mapped + StunResponder::attribute(8, std::string(20, 'i')), false,
         "unsupported attribute MessageIntegrity"},
        {"0x8001 skipped", header(0x0101, 20) + StunResponder::attribute(0x8001, "abcd") + mapped, true,
         "Unknown attribute type: 32769"},
        {"0x0030 refused", header(0x0101, 8) + StunResponder::attribute(0x0030, "abcd"), false,
         "Unknown attribute type: 48"},
        {"xor-mapped and server name skipped",
         header(0x0101, 16) + StunResponder::attribute(0x0020, "abcd") + StunResponder::attribute(0x0022, "name"), true,
         "Not supported attribute type: 34; ignored"},
        {"change request of 8 bytes", header(0x0101, 12) + StunResponder::attribute(3, "12345678"), false,
         "Incorrect size for ChangeRequest"},
        {"error code of 261 bytes", header(0x0101, 265) + StunResponder::attribute(9, reason260 + "x"), false,
         "header on error attribute too large"},
        {"unknown attributes of 12 bytes", header(0x0101, 16) + StunResponder::attribute(10, std::string(12, 'u')),
         false, "header on unknown attribute too large"},
        {"user name of 256 bytes", header(0x0101, 260) + StunResponder::attribute(6, std::string(256, 'n')), false,
         "string is too large"},
        {"user name of 5 bytes", header(0x0101, 9) + StunResponder::attribute(6, "abcde"), false,
         "Bad length string 5"},
    };
    for (const Case& c : cases) {
        QD::StunMessage message = {};
        EXPECT_EQ(c.ok, client->parse_message(c.datagram.data(), int(c.datagram.size()), &message)) << c.name;
        if (c.line) {
            EXPECT_TRUE(traced(c.line)) << c.name << ": " << c.line;
        }
    }

    // A reason phrase of 256 bytes keeps 255 and its terminating NUL.
    const std::string error = header(0x0111, 264) + StunResponder::attribute(9, reason260);
    QD::StunMessage message = {};
    ASSERT_TRUE(client->parse_message(error.data(), int(error.size()), &message));
    EXPECT_EQ(255u, std::strlen(message.error_code.reason));
}

TEST_F(StunClientTest, AnswersTheWaitIgnoresOrRefuses) {
    StunResponder responder;
    struct Case {
        const char* name;
        StunResponder::Script script;
        bool mapped;
        const char* line;
    };
    auto right = [&](const std::string& request) { return responder.answer(request, 0x0A000009, 4000); };
    const Case cases[] = {
        {"an identifier differing in the first byte, then the answer",
         [&](const std::string& request) {
             std::string other = request;
             other[4] = char(other[4] + 1);
             return std::vector<std::string>{right(other), right(request)};
         },
         true, "ignoring message as a retransmission or incorrect response"},
        {"a datagram too large for the buffer, then the answer",
         [&](const std::string& request) {
             return std::vector<std::string>{std::string(QD::StunClient::RECEIVE_BUFFER + 100, 'x'), right(request)};
         },
         true, "Received a message that was too large"},
        {"message integrity",
         [&](const std::string& request) {
             return std::vector<std::string>{StunResponder::message(
                 0x0101, request,
                 StunResponder::attribute(1, StunResponder::address_value(1, 4000, 0x0A000009)) +
                     StunResponder::attribute(8, std::string(20, 'i')))};
         },
         false, "parse message failed"},
        {"no mapped address",
         [&](const std::string& request) {
             return std::vector<std::string>{StunResponder::message(0x0101, request, "")};
         },
         false, nullptr},
    };
    for (const Case& c : cases) {
        responder.set_script(c.script);
        const int before = responder.requests;
        std::unique_ptr<QD::StunMapping> mapping = client->get_mapping(INADDR_LOOPBACK, 0, INADDR_LOOPBACK,
                                                                      responder.port());
        EXPECT_EQ(c.mapped, mapping != nullptr) << c.name;
        if (mapping) {
            EXPECT_EQ(0x0A000009u, mapping->address) << c.name;
            EXPECT_EQ(4000, mapping->port) << c.name;
        }
        EXPECT_EQ(before + 1, responder.requests) << c.name << ": answered without a retransmission";
        if (c.line) {
            EXPECT_TRUE(traced(c.line)) << c.name;
        }
    }
}

TEST_F(StunClientTest, ASilentServerGetsNineRequestsOverTheSchedule) {
    // A server that never answers: the requests wait in its socket, each with
    // the kernel's time of arrival.
    qdtest::UdpListener silent;
    const int on = 1;
    ASSERT_EQ(0, ::setsockopt(silent.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on));
    ASSERT_TRUE(stamps_at_arrival(silent));
    EXPECT_EQ(QD::StunTypeUnknown, client->get_nat_type(INADDR_LOOPBACK, 0, INADDR_LOOPBACK, silent.port()));
    std::vector<int64_t> arrivals;
    for (int64_t at; receive_stamped(silent.fd(), &at);)
        arrivals.push_back(at);
    ASSERT_EQ(9u, arrivals.size());
    // Each request goes out once its wait ran out: never earlier than the schedule.
    const int64_t waits_ms[] = {100, 300, 700, 1500, 1600, 1600, 1600, 1600};
    for (size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], waits_ms[i - 1] * 1000 - 1000) << i; // ms resolution
    EXPECT_TRUE(traced("test 1 failed, assuming udp is blocked"));
    EXPECT_TRUE(traced("request timed out"));
    EXPECT_EQ(8, traced_count("retransmitting request"));
}

TEST_F(StunClientTest, NatTypesFromTheServersAnswers) {
    struct Case {
        const char* name;
        uint32_t mapped;    // 0: the phone's own address and port
        bool ignore_change; // tests 2 and 3 go unanswered
        QD::NatType type;
        const char* line;
    };
    const Case cases[] = {
        {"seen as itself, changes answered", 0, false, QD::StunTypeOpen,
         "detected open internet, no stun services are required"},
        {"seen mapped, changes answered", 0xC6336407, false, QD::StunTypeConeNat, "detected full cone nat"},
        {"seen mapped, changes unanswered", 0xC6336407, true, QD::StunTypePortRestrictedNat,
         "detected port restricted nat"},
        {"seen as itself, changes unanswered", 0, true, QD::StunTypeSymFirewall,
         "test 2 failed, assuming symmetric firewall"},
    };
    for (const Case& c : cases) {
        StunResponder responder;
        responder.mapped = c.mapped;
        responder.ignore_change = c.ignore_change;
        EXPECT_EQ(c.type, client->get_nat_type(INADDR_LOOPBACK, 0, INADDR_LOOPBACK, responder.port())) << c.name;
        EXPECT_TRUE(traced(c.line)) << c.name;
    }
    EXPECT_STREQ("StunTypePortRestrictedNat", QD::StunClient::nat_type_name(QD::StunTypePortRestrictedNat));
    EXPECT_EQ(QD::StunTypeUnknown, client->get_nat_type(INADDR_LOOPBACK, 0, 0, 3478)) << "no server";
}

} // namespace
