// test-labels: netns root
// The SNTP client in a namespace of the test, against an NTP server of the test
// on the phone's link: the request on the wire, the replies it accepts or
// refuses, the correction by half the delay, and the system time it sets on the
// simulated clock while the host's stays untouched.
#include "net/sntp.h"

#include "esl/esl_debug_manager.h"
#include "system/system_clock.h"

#include "../config/config_fixture.h"
#include "support/netns.h"
#include "support/ntp_responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using qdtest::NtpResponder;

constexpr uint32_t kServer = 0x0A4D0001; // 10.77.0.1
constexpr uint32_t kPhone = 0x0A4D0002;  // 10.77.0.2

class SntpTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("sntp", {true, 5, 35}, true);
    }
};

// A system clock that gives the times of a list, the last one again and again.
class ListClock : public QD::SystemClock {
public:
    explicit ListClock(std::vector<struct timeval> times) : times_(std::move(times)) {}
    int gettimeofday(struct timeval* tv) override {
        *tv = times_[next_ < times_.size() ? next_++ : times_.size() - 1];
        return 0;
    }
    int settimeofday(const struct timeval*) override { return -1; }
    int adjtimex(struct timex*) override { return -1; }

private:
    std::vector<struct timeval> times_;
    size_t next_ = 0;
};

TEST(SntpArithmetic, TimestampConversions) {
    const QD::NtpTime ntp = timeval_to_ntp(timeval{1000, 123456});
    EXPECT_EQ(1000u + 2208988800u, ntp.seconds);
    EXPECT_EQ(528280941u, ntp.fraction) << "milliseconds only";
    const struct timeval back = ntp_to_timeval(QD::NtpTime{2208988800u + 2000, 4080218932u});
    EXPECT_EQ(2000, back.tv_sec);
    EXPECT_EQ(950000, back.tv_usec);
}

TEST_F(SntpTest, RequestOnTheWireAndTheDelayCorrection) {
    auto body = [&] {
        NtpResponder server(kServer, 123);
        ASSERT_TRUE(server.ok());
        // Server time (2000 s, 950000 us) whatever the request.
        server.set_script([](const std::string& request) {
            std::string reply = NtpResponder::answer(request);
            NtpResponder::put32(reply, 40, 2208988800u + 2000);
            NtpResponder::put32(reply, 44, 4080218932u);
            return reply;
        });
        struct Case {
            const char* name;
            struct timeval t1, t4;
            struct timeval expected;
        };
        const Case cases[] = {
            {"half of 200 ms added", {100, 900000}, {101, 100000}, {2001, 50000}},
            {"the clock stepped back: no correction", {100, 900000}, {100, 800000}, {2000, 950000}},
        };
        for (const Case& c : cases) {
            ListClock clock({c.t1, c.t4});
            QD::SystemClock* previous = QD::SystemClock::install(&clock);
            struct timeval out = {0, 0};
            EXPECT_TRUE(sntp_receive(kServer, &out)) << c.name;
            QD::SystemClock::install(previous);
            EXPECT_EQ(c.expected.tv_sec, out.tv_sec) << c.name;
            EXPECT_EQ(c.expected.tv_usec, out.tv_usec) << c.name;
        }
        EXPECT_TRUE(traced("rtt / 2 = 100000 usec"));
        const std::vector<NtpResponder::Request> got = server.received();
        ASSERT_EQ(2u, got.size());
        const std::string& request = got[0].bytes;
        ASSERT_EQ(48u, request.size());
        EXPECT_EQ(0xDB, uint8_t(request[0]));
        EXPECT_EQ(0, request[1]);
        EXPECT_EQ(4, request[2]);
        EXPECT_EQ(100u + 2208988800u, NtpResponder::get32(request, 40));
        EXPECT_EQ(900u * 4294967u, NtpResponder::get32(request, 44));
        EXPECT_EQ(kPhone, got[0].from);
        EXPECT_EQ(123, got[0].from_port);
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(SntpTest, RepliesAcceptedOrRefused) {
    auto body = [&] {
        NtpResponder server(kServer, 123);
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(0, std::system("ip addr add 10.77.0.3/24 dev peer0"));
        struct Case {
            const char* name;
            std::function<std::string(std::string)> change; // of the usual answer
            bool ok;
            const char* line;
        };
        auto header = [](int version, int mode, int stratum) {
            return [=](std::string reply) {
                reply[0] = char((version << 3) | mode);
                reply[1] = char(stratum);
                return reply;
            };
        };
        const Case cases[] = {
            {"version 4", header(4, 4, 2), false, "resp, invalid NTP version 4"},
            {"version 0", header(0, 4, 2), false, "resp, invalid NTP version 0"},
            {"version 1", header(1, 4, 2), true, nullptr},
            {"version 2", header(2, 4, 2), true, nullptr},
            {"mode 5", header(3, 5, 2), false, "resp, invalid mode 5"},
            {"mode 2", header(3, 2, 2), true, nullptr},
            {"stratum 16", header(3, 4, 16), false, "resp, invalid stratum 16"},
            {"stratum 0", header(3, 4, 0), true, nullptr},
            {"originate differing in the fraction",
             [](std::string reply) {
                 reply[31] = char(reply[31] ^ 1);
                 return reply;
             },
             false, "resp.org != req.xmit"},
            {"68 bytes judged on 48", [](std::string reply) { return reply + std::string(20, 'x'); }, true, nullptr},
            {"40 bytes", [](std::string reply) { return reply.substr(0, 40); }, false, "packet is too short 40"},
            {"silence", [](std::string) { return std::string(); }, false,
             "timeout while waiting for response from 10.77.0.1"},
            {"another sender",
             [](std::string reply) {
                 const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                 struct sockaddr_in from = {}, to = {};
                 from.sin_family = to.sin_family = AF_INET;
                 from.sin_addr.s_addr = htonl(0x0A4D0003);
                 to.sin_addr.s_addr = htonl(kPhone);
                 to.sin_port = htons(123);
                 ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
                 ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                 ::close(fd);
                 return std::string();
             },
             false, "got response from unknown server 10.77.0.3 (expected 10.77.0.1)"},
        };
        for (const Case& c : cases) {
            server.set_script([&](const std::string& request) { return c.change(NtpResponder::answer(request)); });
            struct timeval out = {7, 7};
            EXPECT_EQ(c.ok, sntp_receive(kServer, &out)) << c.name;
            if (c.ok) {
                struct timeval now;
                ::gettimeofday(&now, nullptr);
                EXPECT_NEAR(double(now.tv_sec), double(out.tv_sec), 2.0) << c.name;
            } else {
                EXPECT_EQ(7, out.tv_sec) << c.name << ": left unchanged";
            }
            if (c.line) {
                EXPECT_TRUE(traced(c.line)) << c.name;
            }
        }
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(SntpTest, SettingTheSystemTimeMovesOnlyTheSimulatedClock) {
    auto body = [&] {
        NtpResponder server(kServer, 123);
        ASSERT_TRUE(server.ok());
        const int64_t skew_us = int64_t(86400) * 1000000 * 3; // three days ahead
        server.set_script([&](const std::string& request) { return NtpResponder::answer(request, skew_us); });
        QD::SimulatedClock clock;
        QD::SystemClock* previous = QD::SystemClock::install(&clock);
        struct timespec host_before, mono_before, host_after, mono_after;
        ::clock_gettime(CLOCK_REALTIME, &host_before);
        ::clock_gettime(CLOCK_MONOTONIC, &mono_before);
        EXPECT_TRUE(sntp_set_system_time(1, kServer));
        ::clock_gettime(CLOCK_REALTIME, &host_after);
        ::clock_gettime(CLOCK_MONOTONIC, &mono_after);
        struct timeval simulated;
        clock.gettimeofday(&simulated);
        QD::SystemClock::install(previous);
        EXPECT_NEAR(double(host_after.tv_sec + 3 * 86400), double(simulated.tv_sec), 2.0);
        // The host's clock went on as the monotonic one did.
        const double host_step = double(host_after.tv_sec - host_before.tv_sec) -
                                 double(mono_after.tv_sec - mono_before.tv_sec);
        EXPECT_NEAR(0.0, host_step, 1.0);
        EXPECT_FALSE(sntp_set_system_time(2, kServer)) << "anycast";
        EXPECT_TRUE(traced("sntp_set_system_time: ESL_Exception, Anycast mode is not implemented yet"));
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
