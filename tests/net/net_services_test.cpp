// Network services the settings and the start-up use: address texts, STUN
// messages and bindings against a responder of the test, the resolver file, and
// the time service's offsets, clock and stored frequency correction.
// test-labels: unit
#include "config/config_guards.h"
#include "net/net_setup.h"
#include "net/stun.h"
#include "net/time_service.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class NetServicesTest : public configtest::ConfigTest {};

TEST_F(NetServicesTest, AddressTextsAndStunMessageTypes) {
    EXPECT_STREQ("192.168.1.20", ip_to_string(0xC0A80114));
    EXPECT_STREQ("0.0.0.0", ip_to_string(0));

    struct Case {
        unsigned type;
        size_t length;
        bool stun;
    };
    const Case cases[] = {{0x0001, 20, true},  {0x0002, 20, true},  {0x0101, 48, true}, {0x0102, 20, true},
                          {0x0111, 20, true},  {0x0112, 20, true},  {0x0001, 19, false}, {0x0003, 20, false},
                          {0x0100, 20, false}, {0x5349, 400, false}, {0x0101, 19, false}, {0x8000, 20, false}}; // "SI" of "SIP/2.0"
    for (const Case& c : cases) {
        unsigned char data[400] = {static_cast<unsigned char>(c.type >> 8), static_cast<unsigned char>(c.type)};
        EXPECT_EQ(c.stun, is_stun_message(data, c.length)) << std::hex << c.type << " " << std::dec << c.length;
    }
    EXPECT_FALSE(is_stun_message(nullptr, 20));
}

TEST_F(NetServicesTest, ResolverFileListsServersThenTheSearchDomainAndKeepsTheHostName) {
    make_dirs("/etc");
    make_dirs("/tmp");
    struct Case {
        const char* host;
        const char* domain;
        uint32_t dns[4];
        const char* file;
        const char* hostname_file; // the root's record of the host name afterwards
    };
    const Case cases[] = {
        {"phone1", "example.com", {0x0A000001, 0x0A000002, 0, 0},
         "nameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch example.com\n", "phone1\n"},
        {nullptr, nullptr, {0, 0, 0, 0}, "", "phone1\n"},
        {nullptr, nullptr, {0, 0x0A000002, 0, 0}, "nameserver 10.0.0.2\n", "phone1\n"},
        {nullptr, nullptr, {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004},
         "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n", "phone1\n"},
        // A domain or host name with a line end would add lines of its own.
        {"bad\nname", "evil.com\noptions ndots:9", {0x0A000001, 0, 0, 0}, "nameserver 10.0.0.1\n", "phone1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(setup_dns(c.host, c.domain, c.dns[0], c.dns[1], c.dns[2], c.dns[3]));
        EXPECT_EQ(c.file, qdtest::read_text_file(path("/tmp/resolv.conf")));
        EXPECT_EQ(c.hostname_file, qdtest::read_text_file(path("/etc/hostname")));
    }
    // The file that cannot be created is the one failure.
    ASSERT_EQ(0, ::unlink(path("/tmp/resolv.conf").c_str()));
    ASSERT_EQ(0, ::rmdir(path("/tmp").c_str()));
    EXPECT_FALSE(setup_dns(nullptr, nullptr, 0x0A000001, 0));
    // In simulation the interface is left alone and the calls succeed.
    EXPECT_TRUE(net_init(0x0A000005, 0xFFFFFF00, 0x0A000001, "eth0"));
    EXPECT_TRUE(net_clear("eth0"));
}

// ---------------------------------------------------------------- time service

TEST_F(NetServicesTest, TimeZonesByMinutesOrPosixTextWithTheirSource) {
    QD::TimeServiceImpl* time = QD::TimeServiceImpl::instance();
    struct Case {
        const char* zone;
        int result;
        int minutes; // offset afterwards
    };
    const Case cases[] = {
        {"-480", 0, -480}, {"+60", 0, 60}, {"UTC0", 0, 0}, {"<+0530>-5:30", 0, 330},
        {"", -1, 330},     {"-", -1, 330}, {"12x", -1, 330}, {"99999", -1, 330},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(c.result, time->set_timezone(c.zone, QD::TZ_SOURCE_LOCATION));
        EXPECT_EQ(c.minutes, time_service_utc_offset());
    }
    EXPECT_EQ(QD::TZ_SOURCE_LOCATION, time->utc_offset_source());
    time_service_set_utc_offset(-300, QD::TZ_SOURCE_DHCP);
    EXPECT_EQ(-300, time_service_utc_offset());
    EXPECT_EQ(QD::TZ_SOURCE_DHCP, time->utc_offset_source());
    EXPECT_STREQ("PROFILE", QD::TimeZoneSourceName(2));
}

TEST_F(NetServicesTest, ClockCarriesTheNetworkCorrectionIntoCallLogEntries) {
    QD::TimeServiceImpl* time = QD::TimeServiceImpl::instance();
    time->set_network_offset(int64_t(3600) * 1000000);
    struct timeval system, service;
    ::gettimeofday(&system, nullptr);
    time_service_gettimeofday(&service);
    EXPECT_NEAR(double(system.tv_sec + 3600), double(service.tv_sec), 2.0);
    number_entry entry; // stamped by the time service
    EXPECT_NEAR(double(system.tv_sec + 3600), double(entry.call_time.tv_sec), 2.0);

    time->set_network_offset(-1);
    time_service_gettimeofday(&service);
    EXPECT_GE(service.tv_usec, 0);
    EXPECT_LT(service.tv_usec, 1000000);

    QD::TimeService::mark_start();
    EXPECT_NEAR(double(system.tv_sec), double(time->start_time().tv_sec), 2.0);
}

TEST_F(NetServicesTest, EveryTenthLoopReportAndTheStopStoreTheFrequency) {
    QD::TimeServiceImpl* time = QD::TimeServiceImpl::instance();
    EXPECT_FALSE(QD::TimeService::initialize(""));
    EXPECT_TRUE(QD::TimeService::initialize("127.0.0.1"));
    EXPECT_EQ("127.0.0.1", std::string(time->server().c_str()));
    manager()->SetModified(false, 1);
    for (int i = 1; i <= 9; ++i)
        time->on_pll_report(100 + i);
    EXPECT_EQ(0, misc_config_RA()->pll_freq);
    EXPECT_FALSE(manager()->IsModified(1));
    time->on_pll_report(110);
    EXPECT_EQ(110, misc_config_RA()->pll_freq);
    EXPECT_TRUE(manager()->IsModified(1));
    EXPECT_FALSE(manager()->IsModified(0));
    time->on_pll_report(-7);
    EXPECT_EQ(110, misc_config_RA()->pll_freq);
    QD::TimeService::shutdown();
    EXPECT_FALSE(time->running());
    EXPECT_EQ(-7, misc_config_RA()->pll_freq);
}

// ---------------------------------------------------------------- STUN

void set_stun_server(const char* server, uint16_t port) {
    net_config_WA net;
    net->stun_server = server;
    net->stun_server_port = port;
}

TEST_F(NetServicesTest, StunIsActiveOnlyWithADottedServerAddress) {
    QD::Stun* stun = QD::Firewall::instance()->stun();
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"stun.example.com", false}, {"10.0.0.300", false}, {"127.0.0.1", true}};
    for (const auto& c : cases) {
        set_stun_server(c.first, 3478);
        EXPECT_EQ(c.second, stun->IsActive()) << c.first;
    }
}

} // namespace
