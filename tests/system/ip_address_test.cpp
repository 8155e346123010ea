#include "socket_test_env.h"

#include "system/ip_address.h"
#include "system/ip_mode.h"

#include "esl/esl_format.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string fmt(const char* format, const void* arg) {
    char buf[600];
    esl_snprintf(buf, sizeof buf, format, arg);
    return buf;
}

IP_Address v6(const char* text, uint16_t port = 0) {
    IP_Address ip;
    in6_addr a;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
    ip.set_ipv6(&a);
    ip.port = port;
    return ip;
}

IP_Address mapped(uint32_t v4, uint16_t port) {
    IP_Address ip(v4);
    ip.port = port;
    ip_map_ipv4_to_ipv6(&ip);
    return ip;
}

} // namespace

TEST(IpAddressFormat, LettersOfRecordsSocketAddressesAndMacs) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        get_ip_mode(); // registers the letters

        IP_Address a(0xC0A8010Au);
        a.port = 5060;
        IP_Address b = v6("2001:db8::1", 5060);
        IP_Address m = mapped(0x0A000001u, 80);
        IP_Address bad;
        bad.version = 5;
        bad.port = 1;
        IP_Address wide = v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535);
        const uint8_t mac[6] = {0x00, 0x0A, 0x0B, 0x1C, 0x2D, 0x3E};

        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(5060);
        sin.sin_addr.s_addr = htonl(0xC0A8010Au);
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(80);
        std::memcpy(&sin6.sin6_addr, m.address, 16);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;

        struct Case {
            const char* format;
            const void* arg;
            const char* text;
        } cases[] = {
            {"%pD", &a, "192.168.1.10"},
            {"%pd", &a, "192.168.1.10"},
            {"%pE", &a, "192.168.1.10:5060"},
            {"%pe", &a, "192.168.1.10:5060"},
            {"%pE", &b, "[2001:db8::1]:5060"},
            {"%pD", &m, "::ffff:10.0.0.1"},
            {"%pd", &m, "10.0.0.1"},
            {"%pe", &m, "[10.0.0.1]:80"},
            {"%pE", &m, "[::ffff:10.0.0.1]:80"},
            {"%pD", &bad, "(invalid:5)"},
            {"%pE", &bad, "(invalid:5):1"},
            {"%pe", &bad, "(invalid:5):1"},
            {"%pE", &wide, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:65535"},
            {"%pD", nullptr, "(null)"},
            {"%pe", nullptr, "(null)"},
            {"%pS", nullptr, "(null)"},
            {"%pS", &sin, "192.168.1.10:5060"},
            {"%ps", &sin, "192.168.1.10:5060"},
            {"%pS", &sin6, "[::ffff:10.0.0.1]:80"},
            {"%ps", &sin6, "[10.0.0.1]:80"},
            {"%pS", &sun, "(invalid:1)"},
            {"%pM", mac, "00:0A:0B:1C:2D:3E"},
            {"%pm", mac, "00:0a:0b:1c:2d:3e"},
            // Width and precision apply to the letter's text as a whole.
            {"%14pD", &a, "  192.168.1.10"},
            {"%.3pD", &a, "192"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(fmt(c.format, c.arg), c.text) << c.format;

        EXPECT_EQ(ip_get_ipv4(&m), 0x0A000001u);
        EXPECT_EQ(m.port, 80);
        EXPECT_EQ(m.version, 6);
        EXPECT_EQ(ip_get_ipv4(&a), 0xC0A8010Au);
        EXPECT_EQ(ip_get_ipv4(&b), 0xFFFFFFFFu);
        EXPECT_EQ(ip_get_ipv4(&bad), 0xFFFFFFFFu);

        EXPECT_STREQ(ip_to_string(&a).c_str(), "192.168.1.10");
        EXPECT_STREQ(ip_to_string(&wide).c_str(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
        EXPECT_STREQ(ip_to_string(&m).c_str(), "::ffff:10.0.0.1");
    });
}

TEST(IpAddressFormat, LettersDoNotExistBeforeTheFirstModeQuery) {
    QD_RUN_PROGRAM(r, systest::Program{}, [] {
        IP_Address a(0xC0A8010Au);
        EXPECT_EQ(fmt("%pD", &a), "bogus %p");
        get_ip_mode();
        EXPECT_EQ(fmt("%pD", &a), "192.168.1.10");
    });
}

TEST(IpAddressConvert, FromStringAcceptsOnlyNumericAddresses) {
    struct Case {
        const char* text;
        int version; // 0: rejected
    } cases[] = {
        {"10.1.2.3", 4},    {"fe80::1", 6},     {"::ffff:10.0.0.1", 6}, {"10.1.2", 0},
        {"localhost", 0},   {"", 0},            {"1.2.3.4.5", 0},       {"256.1.1.1", 0},
        {"10.1.2.3 ", 0},   {"fe80::1%eth0", 0}, {"[::1]", 0},          {"10.1.2.3:80", 0},
    };
    for (const Case& c : cases) {
        IP_Address ip(0x01020304u);
        ip.port = 77;
        bool ok = ip_from_string(&ip, c.text);
        EXPECT_EQ(ok, c.version != 0) << c.text;
        EXPECT_EQ(ip.port, 77) << c.text;
        if (c.version == 0) {
            EXPECT_EQ(ip.version, 4) << c.text;
            EXPECT_EQ(ip_get_ipv4(&ip), 0x01020304u) << c.text;
        } else {
            EXPECT_EQ(ip.version, c.version) << c.text;
        }
    }
    IP_Address ip;
    ASSERT_TRUE(ip_from_string(&ip, "10.1.2.3"));
    EXPECT_EQ(ip_get_ipv4(&ip), 0x0A010203u);
    ASSERT_TRUE(ip_from_string(&ip, "fe80::1"));
    EXPECT_EQ(ip.address[0], 0xFE);
    EXPECT_EQ(ip.address[1], 0x80);
    EXPECT_EQ(ip.address[15], 0x01);
    EXPECT_FALSE(ip_from_string(&ip, nullptr));
}

TEST(IpAddressConvert, SocketAddressesBothWays) {
    sockaddr_storage ss{};
    IP_Address a(0xC0A8010Au);
    ip_to_sockaddr(&ss, 5060, &a);
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, htons(5060));
    EXPECT_EQ(sin->sin_addr.s_addr, htonl(0xC0A8010Au));

    IP_Address back;
    ip_from_sockaddr(&back, reinterpret_cast<const sockaddr*>(&ss));
    EXPECT_EQ(back.version, 4);
    EXPECT_EQ(ip_get_ipv4(&back), 0xC0A8010Au);
    EXPECT_EQ(back.port, 5060);

    IP_Address b = v6("2001:db8::1");
    sockaddr_storage ss6{};
    ip_to_sockaddr(&ss6, 80, &b);
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss6);
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(sin6->sin6_port, htons(80));
    EXPECT_EQ(sin6->sin6_flowinfo, 0u);
    EXPECT_EQ(std::memcmp(&sin6->sin6_addr, b.address, 16), 0);
    ip_from_sockaddr(&back, reinterpret_cast<const sockaddr*>(&ss6));
    EXPECT_EQ(back.version, 6);
    EXPECT_EQ(back.port, 80);
    EXPECT_EQ(std::memcmp(back.address, b.address, 16), 0);

    // An invalid record gets the IPv4 any-address.
    IP_Address bad;
    bad.version = 5;
    sockaddr_storage ssb{};
    ip_to_sockaddr(&ssb, 9, &bad);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&ssb)->sin_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&ssb)->sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(IpAddressConvert, MisuseIsAnAssertion) {
    qdtest::ChildResult r = systest::run_program(systest::Program{}, [] {
        sockaddr_storage ss{};
        ss.ss_family = AF_UNIX;
        IP_Address ip;
        ip_from_sockaddr(&ip, reinterpret_cast<const sockaddr*>(&ss));
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: '0'"), std::string::npos) << r.err;

    r = systest::run_program(systest::Program{}, [] {
        IP_Address ip = v6("::1");
        ip_map_ipv4_to_ipv6(&ip);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'ip->version == 4'"), std::string::npos) << r.err;
}

namespace {

struct SocketFacts {
    int family = -1;
    int version = -1;
    int v6only = -1;
    bool cloexec = false;
};

SocketFacts socket_facts(const IP_Address* local) {
    SocketFacts f;
    int fd = ip_socket(SOCK_DGRAM, 0, local, &f.version);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return f;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    f.family = ss.ss_family;
    if (f.family == AF_INET6) {
        int v = -1;
        socklen_t vl = sizeof v;
        ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &vl);
        f.v6only = v;
    }
    f.cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    ::close(fd);
    return f;
}

} // namespace

TEST(IpAddressSocket, FamilyFollowsTheModeUnlessAnIpv4LocalAddressIsGiven) {
    struct Case {
        const char* config;
        bool v4_local;
        int family;
        int version;
        int v6only;
    } cases[] = {
        {"", false, AF_INET, 4, -1},
        {"", true, AF_INET, 4, -1},
        {"[Net]\nIPv6=dual\n", false, AF_INET6, 6, 0},
        {"[Net]\nIPv6=dual\n", true, AF_INET, 4, -1},
        {"[Net]\nIPv6=only\n", false, AF_INET6, 6, 1},
        {"[Net]\nIPv6=only\n", true, AF_INET, 4, -1},
    };
    for (const Case& c : cases) {
        systest::Program p;
        p.config_ini = c.config;
        QD_RUN_PROGRAM(r, p, [&] {
            IP_Address local(0x7F000001u);
            SocketFacts f = socket_facts(c.v4_local ? &local : nullptr);
            EXPECT_EQ(f.family, c.family);
            EXPECT_EQ(f.version, c.version);
            EXPECT_EQ(f.v6only, c.v6only);
            EXPECT_TRUE(f.cloexec);

            // Without an address the bind address follows the mode too.
            sockaddr_storage ss{};
            ip_to_sockaddr(&ss, 5060, nullptr);
            bool v6_mode = std::string(c.config).find("IPv6=") != std::string::npos;
            EXPECT_EQ(ss.ss_family, v6_mode ? AF_INET6 : AF_INET);
            if (ss.ss_family == AF_INET6) {
                const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&ss);
                EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr));
                EXPECT_EQ(a->sin6_port, htons(5060));
            } else {
                const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&ss);
                EXPECT_EQ(a->sin_addr.s_addr, htonl(INADDR_ANY));
                EXPECT_EQ(a->sin_port, htons(5060));
            }
        });
    }
}
