// test-labels: netns root
// The time service's start-up against an NTP server of the test on the phone's
// link: the NTP status of each start, the reports of the phase-lock thread and
// the frequency it stores.
#include "net/time_service.h"

#include "config/config_guards.h"
#include "esl/esl_debug_manager.h"

#include "../config/config_fixture.h"
#include "support/netns.h"
#include "support/ntp_responder.h"
#include "support/rtp_sender.h" // wait_until

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

using qdtest::NtpResponder;

constexpr uint32_t kServer = 0x0A4D0001; // 10.77.0.1

class TimeServiceNetnsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 5, 35}, true);
        impl()->set_test_parameters(30, 123);
    }
    static QD::TimeServiceImpl* impl() { return static_cast<QD::TimeServiceImpl*>(g_time_service); }
};

TEST_F(TimeServiceNetnsTest, StatusOfEachStart) {
    auto body = [&] {
        NtpResponder server(kServer, 123);
        ASSERT_TRUE(server.ok());
        const int64_t skew_us = int64_t(3600) * 1000000; // the server is an hour ahead
        server.set_script([&](const std::string& request) { return NtpResponder::answer(request, skew_us); });
        struct Case {
            const char* server;
            bool silent;
            int status;
            size_t requests; // that reached the server
        };
        const Case cases[] = {
            {"", false, QD::NTP_NOT_SPECIFIED, 0},
            {"no-such-host.invalid", false, QD::NTP_BAD_ADDRESS, 0},
            {"10.77.0.1", true, QD::NTP_ERRNOSYNC, 1},
            {"10.77.0.1", false, QD::NTP_OK, 1},
            // Leading zeros are decimal; a short form is no address (the C
            // library would read octal 8.77.0.1, and 10.77.0.1).
            {"010.77.000.001", false, QD::NTP_OK, 1},
            {"10.77.1", false, QD::NTP_BAD_ADDRESS, 0},
        };
        size_t asked = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.server);
            server.silent = c.silent;
            g_time_service->init(c.server);
            EXPECT_EQ(c.status, g_time_service->ntp_status());
            EXPECT_TRUE(traced(std::string("NTP status: ") + QD::NtpStatusName(c.status)));
            if (c.requests == 0) {
                EXPECT_EQ(asked, server.received().size()) << "no datagram leaves";
            } else {
                EXPECT_LE(asked + c.requests, server.received().size());
            }
            asked = server.received().size();
            if (c.status == QD::NTP_OK) {
                struct timeval now, service;
                ::gettimeofday(&now, nullptr);
                g_time_service->gettimeofday(&service, nullptr);
                EXPECT_NEAR(double(now.tv_sec + 3600), double(service.tv_sec), 2.0);
                EXPECT_TRUE(traced("Time set from NTP"));
            }
            g_time_service->init(c.server);
            EXPECT_TRUE(traced("TimeService: already initialized"));
            g_time_service->shutdown();
            EXPECT_EQ(QD::NTP_UNDEFINED, g_time_service->ntp_status());
            asked = server.received().size();
        }
        g_time_service->shutdown();
        EXPECT_TRUE(traced("TimeService: not initialized"));
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(TimeServiceNetnsTest, ReportsOfThePhaseLockThread) {
    auto body = [&] {
        NtpResponder server(kServer, 123);
        ASSERT_TRUE(server.ok());
        server.silent = true;
        {
            misc_config_WA misc;
            misc->pll_freq = 4242;
        }
        g_time_service->init("10.77.0.1");
        ASSERT_EQ(QD::NTP_ERRNOSYNC, g_time_service->ntp_status());
        EXPECT_EQ(4242, impl()->pll_freq()) << "loaded from the settings";
        struct timeval before, after;
        g_time_service->gettimeofday(&before, nullptr);

        // Down while not synchronised: nothing.
        g_time_service->on_pll_report(false, 0.0, 0);
        EXPECT_EQ(QD::NTP_ERRNOSYNC, g_time_service->ntp_status());
        // The first answer: its skew goes into the offset.
        g_time_service->on_pll_report(true, 2500000.0, 11);
        EXPECT_EQ(QD::NTP_OK, g_time_service->ntp_status());
        EXPECT_TRUE(traced("PLL says: NTP is up -- adjusting wall time"));
        EXPECT_TRUE(g_time_service->is_time_set());
        g_time_service->gettimeofday(&after, nullptr);
        EXPECT_NEAR(2.5, double(after.tv_sec - before.tv_sec) + (after.tv_usec - before.tv_usec) / 1e6, 0.5);
        struct timeval unskewed;
        g_time_service->gettimeofday_unskewed(&unskewed);
        EXPECT_NEAR(double(after.tv_sec), double(unskewed.tv_sec), 1.0) << "skew 0";

        // Later reports replace the skew only.
        g_time_service->on_pll_report(true, -1500000.0, 12);
        g_time_service->gettimeofday(&after, nullptr);
        g_time_service->gettimeofday_unskewed(&unskewed);
        EXPECT_NEAR(-1.5, double(after.tv_sec - unskewed.tv_sec) + (after.tv_usec - unskewed.tv_usec) / 1e6, 0.1);
        EXPECT_TRUE(traced("PLL_REPORT: skew=-1:-500000 freq=12"));

        // Down once synchronised: ERROR; then nothing until it answers again.
        g_time_service->on_pll_report(false, 0.0, 0);
        EXPECT_EQ(QD::NTP_ERROR, g_time_service->ntp_status());
        EXPECT_TRUE(traced("PLL says: NTP server not responding"));
        g_time_service->on_pll_report(false, 0.0, 0);
        EXPECT_EQ(1, traced_count("PLL says: NTP server not responding"));
        g_time_service->on_pll_report(true, 0.0, 13);
        EXPECT_EQ(QD::NTP_OK, g_time_service->ntp_status());

        // Every tenth report stores the frequency; the shut-down once more.
        for (int i = 4; i <= 20; ++i) {
            g_time_service->on_pll_report(true, 0.0, 100 + i);
            if (i == 9) {
                EXPECT_EQ(4242, misc_config_RA()->pll_freq);
            }
            if (i == 10) {
                EXPECT_EQ(110, misc_config_RA()->pll_freq);
            }
        }
        EXPECT_EQ(120, misc_config_RA()->pll_freq);
        g_time_service->on_pll_report(true, 0.0, 121);
        // The thread's body logs its end; a stop that comes before the body ran
        // skips it (on a loaded machine it may not have run yet). The start's own
        // query has reached the server by now: wait for the thread's first line.
        EXPECT_TRUE(qdtest::wait_until([&] { return traced("setup_receive("); })) << trace_text();
        g_time_service->shutdown();
        EXPECT_EQ(121, misc_config_RA()->pll_freq);
        EXPECT_TRUE(traced("Phaselock thread stopped")) << trace_text();
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(TimeServiceNetnsTest, APortTakenByAnotherSocketStillStartsTheThread) {
    auto body = [&] {
        NtpResponder server(kServer, 123);
        ASSERT_TRUE(server.ok());
        NtpResponder squatter(0x0A4D0002, 123); // the phone's own port 123
        ASSERT_TRUE(squatter.ok());
        g_time_service->init("10.77.0.1");
        EXPECT_EQ(QD::NTP_ERRNOSYNC, g_time_service->ntp_status());
        EXPECT_TRUE(traced("SNTP query failed"));
        EXPECT_TRUE(traced("Starting Phaselock loop..."));
        for (int i = 0; i < 100 && !traced("Sending NTP request..."); ++i)
            usleep(50 * 1000);
        EXPECT_TRUE(traced("Sending NTP request...")) << "the thread runs";
        g_time_service->shutdown();
        EXPECT_TRUE(traced("Phaselock thread stopped")) << trace_text();
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
