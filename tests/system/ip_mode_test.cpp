#include "socket_test_env.h"

#include "system/ip_mode.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// A kernel without IPv6.
int no_ipv6(int, int, int) {
    errno = EAFNOSUPPORT;
    return -1;
}

// A kernel whose IPv6 sockets refuse the IPv6-only option: an IPv4 socket
// answers the option with an error just like such a kernel.
int no_v6only(int, int type, int protocol) { return ::socket(AF_INET, type, protocol); }

} // namespace

TEST(IpMode, ReadFromConfigIniAndCheckedAgainstTheKernel) {
    struct Case {
        const char* config; // empty: no config.ini
        IP_Mode_Socket_Probe probe;
        int mode;
        const char* messages;
    } cases[] = {
        {"", nullptr, 0, "IP mode set to IPv4 only\n"},
        {"[Net]\nIPv6=Dual\n", nullptr, 1, "IP mode set to dual IPv4/IPv6\n"},
        {"[Net]\nIPv6=only  \n", nullptr, 2, "IP mode set to IPv6 only\n"},
        {"[net]\n  ipv6 =  DUAL\n", nullptr, 1, "IP mode set to dual IPv4/IPv6\n"},
        {"[Net]\nIPv6=yes\n", nullptr, 0, "IP mode set to IPv4 only\n"},
        {"[Net]\nIPv6=\n", nullptr, 0, "IP mode set to IPv4 only\n"},
        {"[Net]\nEnablePCINet=1\n", nullptr, 0, "IP mode set to IPv4 only\n"},
        {"[Other]\nIPv6=dual\n", nullptr, 0, "IP mode set to IPv4 only\n"},
        {"[Net]\nIPv6=only\n", no_ipv6, 0,
         "IPv6 is enabled in config.ini but kernel doesn't support it!\nIP mode set to IPv4 only\n"},
        {"[Net]\nIPv6=dual\n", no_ipv6, 0,
         "IPv6 is enabled in config.ini but kernel doesn't support it!\nIP mode set to IPv4 only\n"},
        {"[Net]\nIPv6=only\n", no_v6only, 1,
         "IPV6_V6ONLY socket option is not supported by the kernel!\nIP mode set to dual IPv4/IPv6\n"},
        {"[Net]\nIPv6=dual\n", no_v6only, 1, "IP mode set to dual IPv4/IPv6\n"},
    };
    for (const Case& c : cases) {
        systest::Program p;
        p.config_ini = c.config;
        QD_RUN_PROGRAM(r, p, [&] {
            set_ip_mode_socket_probe(c.probe);
            EXPECT_EQ(get_ip_mode(), c.mode);
            EXPECT_EQ(ipv6_enabled(), c.mode != 0);
        });
        EXPECT_NE(r.err.find(c.messages), std::string::npos) << c.config << "\n" << r.err;
        EXPECT_EQ(r.err.find("IP mode set to", r.err.find("IP mode set to") + 1), std::string::npos)
            << "the mode is announced once";
    }
}

TEST(IpMode, DecidedOnceForTheLifeOfTheProcess) {
    systest::Program p;
    p.config_ini = "[Net]\nIPv6=dual\n";
    QD_RUN_PROGRAM(r, p, [] {
        ASSERT_EQ(get_ip_mode(), 1);
        std::string exe = ::getenv("QD_EXE_PATH");
        qdtest::write_text_file(exe.substr(0, exe.rfind('/')) + "/config.ini", "[Net]\nIPv6=only\n");
        EXPECT_EQ(get_ip_mode(), 1);
    });
}

TEST(IpMode, Names) {
    EXPECT_STREQ(ip_mode_name(0), "IPv4 only");
    EXPECT_STREQ(ip_mode_name(1), "dual IPv4/IPv6");
    EXPECT_STREQ(ip_mode_name(2), "IPv6 only");
    EXPECT_STREQ(ip_mode_name(3), "unknown");
    EXPECT_STREQ(ip_mode_name(-1), "unknown");
}
