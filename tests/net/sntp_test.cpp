// test-labels: unit
// Network time: the SNTP exchange against a small responder on 127.0.0.1, the
// answers that are refused, and the time service keeping the server's time as
// its own offset (the host's clock is left alone).
#include "config/config_guards.h"
#include "net/sntp.h"
#include "net/time_service.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

int64_t now_us() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// Answers SNTP requests on 127.0.0.1 with its own clock: the system time plus skew.
class SntpResponder {
public:
    enum Mode { GOOD, KISS, OTHER_REQUEST, CLIENT_MODE, UNSYNCHRONISED, SILENT };

    explicit SntpResponder(int64_t skew_us) : skew_us(skew_us) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SntpResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    uint16_t port = 0;
    std::atomic<int64_t> skew_us;
    std::atomic<Mode> mode{GOOD};
    std::atomic<int> requests{0};

private:
    void run() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            uint8_t in[128];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 48)
                continue;
            ++requests;
            const Mode m = mode;
            if (m == SILENT)
                continue;
            uint8_t out[48] = {};
            out[0] = m == CLIENT_MODE ? 0x23 : (m == UNSYNCHRONISED ? 0xE4 : 0x24);
            out[1] = m == KISS ? 0 : 2;
            std::memcpy(out + 24, in + 40, 8); // originate: the client's transmit time
            if (m == OTHER_REQUEST)
                out[31] ^= 0x55;
            const uint64_t at = QD::sntp_timestamp(now_us() + skew_us);
            put64(out + 32, at);
            put64(out + 40, at);
            ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SntpTest : public configtest::ConfigTest {};

TEST_F(SntpTest, AnswerGivesOffsetAndRoundTrip) {
    // Sent at 1000 s, the server received at 1010.5 s and answered at 1010.6 s,
    // the answer came at 1000.2 s: ten and a half seconds less 50 ms, 100 ms away.
    const uint64_t sent = QD::sntp_timestamp(1000000000);
    uint8_t answer[48] = {};
    answer[0] = 0x24;
    answer[1] = 1;
    put64(answer + 24, sent);
    put64(answer + 32, QD::sntp_timestamp(1010500000));
    put64(answer + 40, QD::sntp_timestamp(1010600000));
    QD::SntpSample sample;
    const char* why = nullptr;
    ASSERT_TRUE(QD::sntp_parse_answer(answer, sizeof answer, sent, 1000200000, &sample, &why));
    EXPECT_NEAR(10450000, double(sample.offset_us), 2);
    EXPECT_NEAR(100000, double(sample.delay_us), 2);
    EXPECT_EQ(1, sample.stratum);
    EXPECT_NEAR(1234567890123456.0, double(QD::sntp_unix_us(QD::sntp_timestamp(1234567890123456))), 1);
    EXPECT_FALSE(QD::sntp_parse_answer(answer, 47, sent, 1000200000, &sample, &why));
    EXPECT_STREQ("short answer", why);
}

TEST_F(SntpTest, ExchangeWithTheResponderAndTheAnswersThatAreRefused) {
    SntpResponder server(int64_t(1000) * 1000000);
    QD::SntpSample sample;
    std::string why;
    ASSERT_TRUE(QD::sntp_query(INADDR_LOOPBACK, server.port, 2000, &sample, &why)) << why;
    EXPECT_NEAR(1000.0, double(sample.offset_us) / 1e6, 0.5);
    EXPECT_EQ(2, sample.stratum);

    struct Case {
        SntpResponder::Mode mode;
        const char* why;
    };
    const Case cases[] = {
        {SntpResponder::KISS, "server refuses or has no time (stratum)"},
        {SntpResponder::OTHER_REQUEST, "answer to another request"},
        {SntpResponder::CLIENT_MODE, "not a server answer"},
        {SntpResponder::UNSYNCHRONISED, "server not synchronised"},
        {SntpResponder::SILENT, "no answer"},
    };
    for (const Case& c : cases) {
        server.mode = c.mode;
        EXPECT_FALSE(QD::sntp_query(INADDR_LOOPBACK, server.port, 300, &sample, &why)) << c.why;
        EXPECT_EQ(c.why, why);
    }
    uint32_t address = 0;
    EXPECT_TRUE(QD::sntp_resolve("127.0.0.1", &address));
    EXPECT_EQ(uint32_t(INADDR_LOOPBACK), address);
    EXPECT_FALSE(QD::sntp_resolve("", &address));
}

TEST_F(SntpTest, TimeServiceKeepsTheServersTimeAsItsOffsetAndStoresTheLoopsFrequencyAtTheStop) {
    SntpResponder server(int64_t(1000) * 1000000);
    QD::TimeServiceImpl* time = QD::TimeServiceImpl::instance();
    time->set_sntp_port(server.port);
    time->set_poll_interval(20);
    const time_t host_before = ::time(nullptr);
    ASSERT_TRUE(QD::TimeService::initialize("127.0.0.1"));
    for (int i = 0; i < 500 && time->sntp_samples() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(time->sntp_samples(), 3u);

    struct timeval service;
    time_service_gettimeofday(&service);
    const time_t host = ::time(nullptr);
    EXPECT_NEAR(double(host + 1000), double(service.tv_sec), 2.0);
    // Only the service's time moved.
    EXPECT_NEAR(double(host_before), double(host), 30.0);

    // The server's clock steps: the next answers follow it.
    server.skew_us = -int64_t(500) * 1000000;
    const uint32_t seen = time->sntp_samples();
    for (int i = 0; i < 500 && time->sntp_samples() < seen + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    time_service_gettimeofday(&service);
    EXPECT_NEAR(double(::time(nullptr) - 500), double(service.tv_sec), 2.0);

    QD::TimeService::shutdown();
    EXPECT_FALSE(time->running());
    const int requests = server.requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests, server.requests.load()); // the loop has ended
    EXPECT_EQ(time->frequency(), misc_config_RA()->pll_freq);
}

TEST_F(SntpTest, AServerThatDoesNotAnswerLeavesTheTimeAloneAndTheStopIsPrompt) {
    SntpResponder server(int64_t(1000) * 1000000);
    server.mode = SntpResponder::SILENT;
    QD::TimeServiceImpl* time = QD::TimeServiceImpl::instance();
    time->set_sntp_port(server.port);
    time->set_poll_interval(20);
    ASSERT_TRUE(QD::TimeService::initialize("127.0.0.1"));
    for (int i = 0; i < 300 && server.requests < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(server.requests.load(), 1);
    EXPECT_EQ(0u, time->sntp_samples());
    struct timeval service;
    time_service_gettimeofday(&service);
    EXPECT_NEAR(double(::time(nullptr)), double(service.tv_sec), 2.0);
    QD::TimeService::shutdown();
    EXPECT_FALSE(time->running());
}

} // namespace
