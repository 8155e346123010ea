// test-labels: netns root
// Interface, route and ARP helpers against real interfaces in a private network
// namespace ("eth0" 10.77.0.2/24 with its peer "peer0", and "eth0.4000"), and
// the hosts database in a private mount namespace.
#include "system/net_interface.h"
#include "sim/sim_path.h"
#include "system_test_env.h"

#include "support/child.h"
#include "support/netns.h"
#include "esl/esl_singleton.h"
#include "support/sim_root.h"
#include "system/sys_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs a shell command in the namespace; fails the test when it fails.
void sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(0, rc) << command;
}

// The output of a shell command.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The library runs in the test process; the namespace children inherit it. The
// host's files are used as they are (no simulation root).
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qd::sim::set_root(nullptr);
        ESL_Object_Manager::initialize();
    }
    void TearDown() override { ESL_Object_Manager::finalize(); }
};

TEST_F(NetnsTest, AddressFamilyOfAnInterface) {
    QD_RUN_IN_NETNS(([] {
        sh("ip addr add 10.88.0.2/16 brd + dev eth0.4000");
        sh("ip link add ptp0 type veth peer name ptp1");
        sh("ip addr add 10.99.0.1 peer 10.99.0.2/32 dev ptp0");
        struct Case {
            const char* ifname;
            uint32_t address, broadcast, netmask, dstaddr; // broadcast 0: not checked
        } cases[] = {
            {"eth0", 0x0A4D0002, 0x00000000, 0xFFFFFF00, 0x0A4D0002},
            {"eth0.4000", 0x0A580002, 0x0A58FFFF, 0xFFFF0000, 0x0A580002},
            {"ptp0", 0x0A630001, 0x00000000, 0xFFFFFFFF, 0x0A630002},
            {"lo", 0x7F000001, 0x00000000, 0xFF000000, 0x7F000001},
            {"peer4000", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF}, // no address (VLAN kernels: no such interface)
            {"nosuch0", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF},
            {"", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.address, get_interface_address(c.ifname)) << c.ifname;
            EXPECT_EQ(c.netmask, get_interface_netmask(c.ifname)) << c.ifname;
            EXPECT_EQ(c.dstaddr, get_interface_dstaddr(c.ifname)) << c.ifname;
            if (c.broadcast) {
                EXPECT_EQ(c.broadcast, get_interface_broadcast(c.ifname)) << c.ifname;
            }
        }
    }));
}

TEST_F(NetnsTest, NamesBeyondFifteenCharactersAreRefused) {
    QD_RUN_IN_NETNS(([] {
        // The kernel would cut an unterminated 16-byte name to its first 15
        // characters and answer for this interface.
        sh("ip link add abcdefghijklmno type veth peer name p15");
        sh("ip link set abcdefghijklmno address 02:00:00:00:00:15");
        sh("ip addr add 10.15.0.1/24 dev abcdefghijklmno");
        EXPECT_EQ(0x0A0F0001u, get_interface_address("abcdefghijklmno"));
        EXPECT_EQ(0xFFFFFFFFu, get_interface_address("abcdefghijklmnoX"));
        EXPECT_EQ(0u, get_interface_netmask("abcdefghijklmnoXYZ"));
        uint8_t mac[6];
        EXPECT_TRUE(get_mac_address("abcdefghijklmno", mac));
        EXPECT_EQ(0x15, mac[5]);
        EXPECT_FALSE(get_mac_address("abcdefghijklmnoX", mac));
        for (uint8_t b : mac)
            EXPECT_EQ(0xFF, b);
    }));
}

TEST_F(NetnsTest, LocalInterfaceFallsBackToTheVlan) {
    QD_RUN_IN_NETNS(([] {
        ESL_String name;
        get_local_interface_name(name);
        EXPECT_STREQ("eth0", name.c_str());
        EXPECT_EQ(0x0A4D0002u, get_local_address());

        sh("ip addr flush dev eth0");
        sh("ip addr add 10.88.0.2/16 dev eth0.4000");
        EXPECT_EQ(0xFFFFFFFFu, get_interface_address("eth0"));
        EXPECT_EQ(0u, get_interface_netmask("eth0"));
        get_local_interface_name(name);
        EXPECT_STREQ("eth0.4000", name.c_str());
        // This platform has no PC network: the local address is that of eth0 alone.
        ASSERT_FALSE(is_pc_network_platform());
        EXPECT_EQ(0xFFFFFFFFu, get_local_address());
    }));
}

TEST_F(NetnsTest, DefaultRouteFromTheKernelTable) {
    QD_RUN_IN_NETNS(([] {
        ESL_String name("stale");
        get_default_route_interface(name);
        EXPECT_STREQ("", name.c_str());
        EXPECT_EQ(0u, get_default_gateway("eth0"));

        sh("ip addr add 10.88.0.2/16 dev eth0.4000");
        sh("ip route add default via 10.88.0.1 dev eth0.4000");
        get_default_route_interface(name);
        EXPECT_STREQ("eth0.4000", name.c_str());
        EXPECT_EQ(0x0A580001u, get_default_gateway("eth0"));
        EXPECT_EQ(0x0A580001u, get_default_gateway("eth0.4000"));
        EXPECT_EQ(0u, get_default_gateway("peer0"));
    }));
}

TEST_F(NetnsTest, MacAddressAndMacId) {
    QD_RUN_IN_NETNS(([] {
        sh("ip link set eth0 address 00:0a:95:9d:68:16");
        uint8_t mac[6];
        const uint8_t want[6] = {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16};
        EXPECT_TRUE(get_mac_address("eth0", mac));
        EXPECT_EQ(0, std::memcmp(want, mac, 6));
        EXPECT_EQ(0x959D6816u, get_mac_id());
        // Kept from the first call.
        sh("ip link set eth0 address 00:0a:95:00:00:01");
        EXPECT_EQ(0x959D6816u, get_mac_id());

        for (const char* ifname : {"lo", "nosuch0"}) {
            std::memset(mac, 0, sizeof mac);
            EXPECT_FALSE(get_mac_address(ifname, mac)) << ifname;
            for (uint8_t b : mac)
                EXPECT_EQ(0xFF, b) << ifname;
        }
    }));
}

TEST_F(NetnsTest, MacIdWithoutEth0IsAllOnes) {
    QD_RUN_IN_NETNS(([] {
        sh("ip link del eth0");
        EXPECT_EQ(0xFFFFFFFFu, get_mac_id());
    }));
}

TEST_F(NetnsTest, ArpEntries) {
    QD_RUN_IN_NETNS(([] {
        const uint8_t mac5[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
        EXPECT_TRUE(set_arp_entry(0x0A4D0005, mac5, -1, true));
        std::string neigh = output_of("ip neigh show 10.77.0.5");
        EXPECT_NE(std::string::npos, neigh.find("dev eth0 lladdr 02:00:00:00:00:05 PERMANENT")) << neigh;

        // Through the caller's socket, which stays open; not permanent.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        const uint8_t mac6[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x06};
        EXPECT_TRUE(set_arp_entry(0x0A4D0006, mac6, fd, false));
        EXPECT_EQ(0, ::fcntl(fd, F_GETFD));
        ::close(fd);
        neigh = output_of("ip neigh show 10.77.0.6");
        EXPECT_NE(std::string::npos, neigh.find("lladdr 02:00:00:00:00:06")) << neigh;
        EXPECT_EQ(std::string::npos, neigh.find("PERMANENT")) << neigh;

        // No route to the address: the kernel refuses and the reason is printed.
        ::testing::internal::CaptureStderr();
        bool ok = set_arp_entry(0xC0000201, mac5, 0, true);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        char want[128];
        std::snprintf(want, sizeof want, "Cannot create ARP entry for c0000201, errno = %d (%s)\n", ENETUNREACH,
                      error_text(ENETUNREACH));
        EXPECT_EQ(want, err);
    }));
}

TEST_F(NetnsTest, PcNetworkPlatformFallsBackToTheVlan) {
    QD_RUN_IN_NETNS(([] {
        sh("ip addr flush dev eth0");
        sh("ip addr add 10.88.0.2/16 dev eth0.4000");
        systest::use_platform_type(2);
        EXPECT_EQ(0x0A580002u, get_local_address());
        sh("ip addr add 10.77.0.2/24 dev eth0");
        EXPECT_EQ(0x0A4D0002u, get_local_address());
    }));
}

TEST_F(NetnsTest, PcNetworkInterfaceFromPlatformAndConfig) {
    std::string dir = qdtest::make_temp_dir("qdexe");
    ASSERT_FALSE(dir.empty());
    qd::sim::set_exe_path((dir + "/qd7").c_str());
    QD_RUN_IN_NETNS(([&] {
        sh("ip link add pci0 type veth peer name pci1");
        sh("ip addr add 10.66.0.2/24 dev pci0");
        struct Case {
            const char* name;
            int32_t platform;
            const char* config; // null: no config.ini
            uint32_t pc_address;
        } cases[] = {
            {"enabled on a PC-network platform", 2, "[Net]\nEnablePCINet=1\n", 0x0A420002},
            {"trimmed value, type 5", 5, "[net]\nIPv6=0\nEnablePCINet = 1 \n", 0x0A420002},
            {"other platform", 8, "[Net]\nEnablePCINet=1\n", 0x0A4D0002},
            {"disabled", 2, "[Net]\nEnablePCINet=0\n", 0x0A4D0002},
            {"other value", 2, "[Net]\nEnablePCINet=true\n", 0x0A4D0002},
            {"other section", 2, "[System]\nEnablePCINet=1\n", 0x0A4D0002},
            {"no config.ini", 2, nullptr, 0x0A4D0002},
        };
        for (const Case& c : cases) {
            std::remove((dir + "/config.ini").c_str());
            if (c.config)
                qdtest::write_text_file(dir + "/config.ini", c.config);
            systest::use_platform_type(c.platform);
            ESL_Singleton<Local_Interfaces>::destroy_instance();
            EXPECT_EQ(c.pc_address, get_pc_network_address()) << c.name;
            EXPECT_EQ(0x0A4D0002u, ESL_Singleton<Local_Interfaces>::instance()->eth0_address) << c.name;
        }
        // Found once: a later change is not seen.
        qdtest::write_text_file(dir + "/config.ini", "[Net]\nEnablePCINet=1\n");
        systest::use_platform_type(2);
        ESL_Singleton<Local_Interfaces>::destroy_instance();
        EXPECT_EQ(0x0A420002u, get_pc_network_address());
        sh("ip addr flush dev pci0");
        EXPECT_EQ(0x0A420002u, get_pc_network_address());
    }));
    qd::sim::set_exe_path(nullptr);
    qdtest::remove_tree(dir);
}

// Runs body in a child with a private mount namespace; returns false (with the
// reason) when one cannot be made here.
bool run_in_mount_namespace(const std::function<void()>& body, qdtest::ChildResult* result, std::string* why_not) {
    qdtest::ChildResult probe = qdtest::run_in_child([] {
        ::_exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0
                                                                                                                  : 1);
    });
    if (!probe.ok()) {
        *why_not = "unshare(CLONE_NEWNS) is refused here";
        return false;
    }
    *result = qdtest::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(90);
        body();
        qdtest::exit_with_test_status();
    });
    return true;
}

TEST_F(NetnsTest, ServerFromTheHostsDatabase) {
    if (::access("/etc/hosts", F_OK) != 0)
        GTEST_SKIP() << "this system has no /etc/hosts to mount over";
    std::string dir = qdtest::make_temp_dir("qdhosts");
    ASSERT_FALSE(dir.empty());
    std::string hosts = dir + "/hosts";
    qdtest::write_text_file(hosts, "127.0.0.1 localhost\n10.20.30.1 other kve_sc\nfe80::1 kve_sc\n"
                                   "10.20.30.40 kve_sc alias\n10.20.30.50 kve_sc\n");
    ::unsetenv("KVE_SC");
    qdtest::ChildResult r;
    std::string why;
    bool ran = run_in_mount_namespace(
        [&] {
            ASSERT_EQ(0, ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr)) << std::strerror(errno);
            EXPECT_EQ(0x0A141E28u, get_server_address());
            // The environment still comes first.
            ::setenv("KVE_SC", "10.1.2.3", 1);
            EXPECT_EQ(0x0A010203u, get_server_address());
        },
        &r, &why);
    qdtest::remove_tree(dir);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_TRUE(r.ok()) << "exit " << r.exit_code << "\n" << r.out << r.err;
}

} // namespace
