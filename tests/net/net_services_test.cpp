// Network services the settings and the start-up use: address texts, STUN
// messages, the STUN server setting, and the resolver file.
// test-labels: unit
#include "config/config_guards.h"
#include "net/net_setup.h"
#include "net/stun.h"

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
