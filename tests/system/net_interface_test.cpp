// Network helpers that read files: the route table, the host name file, the PBX
// server's sources, and MAC address text. The files come from a private
// simulation root; interface requests are tested in net_interface_netns_test.
#include "system/net_interface.h"
#include "system_test_env.h"

#include "support/child.h"
#include "support/traced_sim_root.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

const char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A route line as the kernel writes it: addresses are the raw network-order
// words printed on this (little-endian) host, so 10.77.0.1 reads 01004D0A.
std::string route(const std::string& iface, const char* destination, const char* gateway) {
    return iface + "\t" + destination + "\t" + gateway + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

class RouteTest : public systest::Sim_Library_Test {};

TEST_F(RouteTest, DefaultRouteInterfaceAndGateway) {
    struct Case {
        const char* name;
        std::string table;
        const char* interface;       // of get_default_route_interface
        const char* gateway_of;      // asked of get_default_gateway
        uint32_t gateway;
    } cases[] = {
        {"only default on the VLAN", route("eth0", "004D0A0A", "00000000") + route("eth0.4000", "00000000", "01004D0A"),
         "eth0.4000", "eth0", 0x0A4D0001},
        {"no default route", route("eth0", "004D0A0A", "00000000"), "", "eth0", 0},
        {"first default wins", route("eth1", "00000000", "0100A8C0") + route("eth0", "00000000", "FE00000A"),
         "eth1", "eth1", 0xC0A80001},
        {"gateway of the matching interface", route("eth1", "00000000", "0100A8C0") + route("eth0", "00000000", "FE00000A"),
         "eth1", "eth0", 0x0A0000FE},
        {"no interface matches", route("eth1", "00000000", "0100A8C0"), "eth1", "pci0", 0},
        {"too long a field is refused", route("eth0.4000.overlong", "00000000", "01004D0A") + route("eth0", "00000000", "02004D0A"),
         "eth0", "eth0", 0x0A4D0002},
        {"not hexadecimal", route("eth0", "0000G000", "01004D0A") + route("eth0", "00000000", "0200zz0A") +
                                route("eth0", "00000000", "03004D0A"),
         "eth0", "eth0", 0x0A4D0003},
        {"short line", "eth0 00000000\n" + route("eth2", "00000000", "04004D0A"), "eth2", "eth2", 0x0A4D0004},
        {"header only", "", "", "eth0", 0},
    };
    for (const Case& c : cases) {
        write_file("/proc/net/route", kRouteHeader + c.table);
        ESL_String name("stale");
        get_default_route_interface(name);
        EXPECT_STREQ(c.interface, name.c_str()) << c.name;
        EXPECT_EQ(c.gateway, get_default_gateway(c.gateway_of)) << c.name;
    }
}

TEST_F(RouteTest, UnreadableRouteTableGivesNoRoute) {
    make_dirs("/proc/net");
    ASSERT_EQ(0, ::symlink("/nonexistent/route", path("/proc/net/route").c_str()));
    ESL_String name("stale");
    get_default_route_interface(name);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(0u, get_default_gateway("eth0"));
}

class HostnameTest : public systest::Sim_Library_Test {};

TEST_F(HostnameTest, FirstWordOfTheFile) {
    struct Case {
        const char* name;
        std::string content;
        bool result;
        std::string word; // name afterwards
    } cases[] = {
        {"word and more", "phone-7 other words\n", true, "phone-7"},
        {"leading blanks", "\n  desk\tx\n", true, "desk"},
        {"empty file", "", false, ""},
        {"only blanks", " \n\t\n", false, ""},
        {"55 characters", std::string(55, 'h') + "\n", true, std::string(55, 'h')},
        {"56 characters refused", std::string(56, 'h') + "\n", false, "before"},
        {"very long word refused", std::string(5000, 'h'), false, "before"},
    };
    for (const Case& c : cases) {
        write_file("/etc/hostname", c.content);
        ESL_String name("before");
        EXPECT_EQ(c.result, read_hostname_file(name)) << c.name;
        EXPECT_EQ(c.word, std::string(name.c_str())) << c.name;
    }
}

TEST_F(HostnameTest, MissingFileLeavesTheNameAlone) {
    ESL_String name("before");
    EXPECT_FALSE(read_hostname_file(name));
    EXPECT_STREQ("before", name.c_str());
}

TEST(MacAddressText, ParsesSixHexFields) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t bytes[6];
    } cases[] = {
        {"00:0a:95:9d:68:16", true, {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
        {"0:A:95:9D:68:16", true, {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
        {"100:0a:95:9d:68:1ff", true, {0x00, 0x0A, 0x95, 0x9D, 0x68, 0xFF}}, // low byte of each field
        {"00:0a:95", false, {0, 0, 0, 0, 0, 0}},
        {"00-0a-95-9d-68-16", false, {0, 0, 0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0, 0, 0}},
        {"zz:0a:95:9d:68:16", false, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(c.ok, parse_mac_address(mac, c.text)) << c.text;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(c.bytes[i], mac[i]) << c.text << " byte " << i;
    }
}

// In simulation the board's address is the root's file, whatever interfaces the
// network namespace has; a file that holds no address is logged and gives all ones.
class BoardAddressTest : public qdtest::TracedSimRootTest {};

TEST_F(BoardAddressTest, TheRootsAddressFileNamesTheBoardsAddress) {
    const struct {
        const char* text;
        bool ok;
        uint8_t want[6];
    } cases[] = {
        {"02:51:d7:00:0a:FF\n", true, {0x02, 0x51, 0xD7, 0x00, 0x0A, 0xFF}},
        {"00:0a:95:9d:68:16", true, {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
        {"", false, {}},
        {"02:51:d7:00:0a\n", false, {}},
        {"02-51-d7-00-0a-01\n", false, {}},
        {"2:51:d7:00:0a:01:\n", false, {}},
        {"02:51:d7:00:0a:0g\n", false, {}},
        {"02:51:d7:00:0a:01 trailing\n", false, {}},
    };
    int errors = 0;
    for (const auto& c : cases) {
        write_file("/sys/class/net/eth0/address", c.text);
        uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
        EXPECT_EQ(c.ok, get_mac_address("eth0", mac)) << c.text;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(c.ok ? c.want[i] : 0xFF, mac[i]) << c.text << " byte " << i;
        if (!c.ok)
            ++errors;
        EXPECT_EQ(errors, traced_count("[ERR]")) << c.text << "\n" << trace_text();
    }
    EXPECT_TRUE(traced("/sys/class/net/eth0/address holds no Ethernet address")) << trace_text();
    // Names that would leave the interface folder are not looked up there.
    uint8_t mac[6];
    write_file("/sys/class/net/address", "02:51:d7:00:0a:01\n");
    EXPECT_FALSE(get_mac_address("../net", mac));
}

class ServerAddressTest : public systest::Sim_Object_Manager_Test {
protected:
    void SetUp() override {
        systest::Sim_Object_Manager_Test::SetUp();
        ::unsetenv("KVE_SC");
        write_file("/etc/hosts", "127.0.0.1 localhost\n");
        write_file("/proc/mounts", "/dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n");
    }
    void TearDown() override {
        ::unsetenv("KVE_SC");
        systest::Sim_Object_Manager_Test::TearDown();
    }
};

TEST_F(ServerAddressTest, SourcesInOrder) {
    const std::string nfs_root = "10.0.0.5:/export/root / nfs rw,vers=3,mountaddr=10.0.0.9,addr=10.0.0.5 0 0\n";
    struct Case {
        const char* name;
        const char* kve_sc; // null: unset
        std::string hosts;
        std::string mounts;
        uint32_t address;
    } cases[] = {
        {"environment first", "10.1.2.3", "10.9.8.7 kve_sc\n", nfs_root, 0x0A010203},
        {"invalid environment falls through", "nonsense", "10.9.8.7 kve_sc\n", nfs_root, 0x0A090807},
        {"hosts: official name only", nullptr,
         "# 10.9.9.9 kve_sc\n10.9.8.6 other kve_sc\n::1 kve_sc\n10.9.8.7\tkve_sc  alias\n10.9.8.8 kve_sc\n",
         "", 0x0A090807},
        {"hosts: name must be exact", nullptr, "10.9.8.6 KVE_SC\n10.9.8.5 kve_sc2\n", nfs_root, 0x0A000005},
        {"NFS root after a local rootfs entry", nullptr, "", "rootfs / rootfs rw 0 0\n" + nfs_root, 0x0A000005},
        {"NFS elsewhere than / does not count", nullptr, "",
         "/dev/sda1 / ext4 rw 0 0\n10.0.0.6:/x /mnt nfs rw,addr=10.0.0.6 0 0\n", 0x7F000001},
        {"first NFS root decides even without addr", nullptr, "",
         "srv:/a / nfs rw,vers=3 0 0\n" + nfs_root, 0x7F000001},
        {"long NFS option line", nullptr, "",
         "/dev/sdb1 /data ext4 rw," + std::string(600, 'o') + " 0 0\n" + "10.0.0.7:/export / nfs rw," +
             std::string(500, 'x') + ",addr=10.0.0.7 0 0\n",
         0x0A000007},
        {"NFS addr that is no IPv4 address", nullptr, "", "srv:/a / nfs rw,addr=fe80::1 0 0\n", 0x7F000001},
        {"nothing configured", nullptr, "", "", 0x7F000001},
    };
    for (const Case& c : cases) {
        if (c.kve_sc)
            ::setenv("KVE_SC", c.kve_sc, 1);
        else
            ::unsetenv("KVE_SC");
        write_file("/etc/hosts", c.hosts);
        write_file("/proc/mounts", c.mounts.empty() ? "/dev/sda1 / ext4 rw 0 0\n" : c.mounts);
        EXPECT_EQ(c.address, get_server_address()) << c.name;
    }
}

TEST_F(ServerAddressTest, UnreadableMountTableIsReportedAndSkipped) {
    make_dirs("/proc");
    std::remove(path("/proc/mounts").c_str());
    ASSERT_EQ(0, ::symlink("/nonexistent/mounts", path("/proc/mounts").c_str()));
    qdtest::ChildResult r = qdtest::run_in_child([] {
        EXPECT_EQ(0x7F000001u, get_server_address());
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ("Cannot open /proc/mounts\n", r.err);
}

TEST(ServerAddressDeath, HostsWalkNeedsTheObjectManager) {
    ::unsetenv("KVE_SC");
    qdtest::ChildResult r = qdtest::run_in_child([] { get_server_address(); });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(std::string::npos, r.err.find("ESL_Object_Manager::active()")) << r.err;
}

} // namespace
