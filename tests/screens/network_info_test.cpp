// test-labels: unit pty
// The network information windows of the function menu (F06 to F13) on the
// phone's terminal: the hardware address of "eth0" from the simulation root,
// the DHCP mode, the six addresses as octets with the display's decimal points
// (off again when the window goes), a host name resolved from the root's
// /etc/hosts by the process's resolver, answers meant for other windows, and
// the keys these windows swallow or pass on.
#include "menu_rig.h"

#include "screens/network_info.h"
#include "sip/dn_resolver.h"

namespace {

using menutest::MenuTest;
using menutest::wait_until;

class NetworkInfoTest : public MenuTest {
protected:
    void TearDown() override {
        if (resolver_started)
            ESL_Singleton<TDnResolver>::instance()->Shutdown();
        MenuTest::TearDown();
    }
    bool at(int n) { return openMenu() && stepTo(n); }
    bool dots() { return display->DotAt(3, 1) && display->DotAt(6, 1) && display->DotAt(9, 1); }
    bool noDots() { return !display->DotAt(3, 1) && !display->DotAt(6, 1) && !display->DotAt(9, 1); }
    bool resolver_started = false;
};

TEST_F(NetworkInfoTest, TheHardwareAddressOfEth0) {
    const struct {
        const char* file;
        const char* row1;
    } rows[] = {
        {"00:12:ab:34:cd:56\n", "0012AB34CD56  "},
        {"not an address\n", "FFFFFFFFFFFF  "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        write_file("/sys/class/net/eth0/address", r.file);
        ASSERT_TRUE(at(6));
        ASSERT_NE(nullptr, currentAs<QD::MacAddr>());
        EXPECT_TRUE(shows(0, "F06 H Addr    "));
        EXPECT_TRUE(shows(1, r.row1));
        key('#');
        ASSERT_TRUE(closed());
    }
}

TEST_F(NetworkInfoTest, TheDhcpMode) {
    for (bool dhcp : {true, false}) {
        SCOPED_TRACE(dhcp);
        {
            net_config_WA net;
            net->SetUseDhcp(dhcp);
        }
        ASSERT_TRUE(at(7));
        ASSERT_NE(nullptr, currentAs<QD::DhcpMode>());
        EXPECT_TRUE(shows(0, "F07 dHCP      "));
        EXPECT_TRUE(shows(1, dhcp ? "On            " : "OFF           "));
        key('#');
        ASSERT_TRUE(closed());
    }
}

TEST_F(NetworkInfoTest, AddressesAsOctetsWithTheDecimalPoints) {
    {
        net_config_WA net;
        net->SetUseDhcp(true);
        net->SetTftpAddrFixed(false);
        net->subnet_mask = "255.255.255.0";
        net->default_gateway = "192.168.1.1";
        net->sntp_server_addr = "999.1.1.1";
        net->tftp_server_addr = "10.0.0.8";
        net->dhcp_tftp_server = "10.0.0.9";
    }
    {
        sip_config_WA sip;
        sip->current_proxy_addr = "10.9.8.7";
    }
    const struct {
        const char* what;
        const char* ip; // IP_ADDR
        int function;
        const char* row0;
        const char* row1;
    } rows[] = {
        // Four decimal numbers, as the settings pages and the network set-up read it.
        {"a zero-padded address", "010.000.000.001", 8, "F08 IP        ", " 10  0  0  1  "},
        {"a short address", "10.1", 8, "F08 IP        ", "255255255255  "},
        {"no address", "", 8, "F08 IP        ", "  -  -  -  -  "},
        {"the mask", "", 9, "F09 Sub       ", "255255255  0  "},
        {"the gateway", "", 10, "F10 GAtE      ", "192168  1  1  "},
        {"a time server the parser refuses", "", 11, "F11 ntP       ", "255255255255  "},
        {"the TFTP server from DHCP", "", 12, "F12 tFtP      ", " 10  0  0  9  "},
        {"the proxy in use", "", 13, "F13 SIP       ", " 10  9  8  7  "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        {
            net_config_WA net;
            net->ip_addr = r.ip;
        }
        ASSERT_TRUE(at(r.function));
        ASSERT_NE(nullptr, currentAs<QD::IpComm>());
        EXPECT_TRUE(shows(0, r.row0));
        EXPECT_TRUE(shows(1, r.row1));
        EXPECT_TRUE(dots());
        key('#');
        ASSERT_TRUE(closed());
        EXPECT_TRUE(noDots());
    }
    // A fixed TFTP server is the stored one.
    {
        net_config_WA net;
        net->SetTftpAddrFixed(true);
        net->tftp_server_addr = "10.0.0.8";
    }
    ASSERT_TRUE(at(12));
    EXPECT_TRUE(shows(1, " 10  0  0  8  "));
    // Func to the next address window keeps the points lit for it.
    func();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(0, "F13 SIP       "));
    EXPECT_TRUE(dots());
}

TEST_F(NetworkInfoTest, AHostNameIsShownOnceTheResolverAnswers) {
    write_file("/etc/hosts", "10.20.30.40 pbx.example\n");
    ESL_Singleton<TDnResolver>::instance()->Initialize();
    resolver_started = true;
    {
        sip_config_WA sip;
        sip->current_proxy_addr = "pbx.example";
    }
    ASSERT_TRUE(at(13));
    EXPECT_TRUE(shows(1, " 10 20 30 40  "));
    EXPECT_TRUE(traced("########### m_dnResolverClient_TovUI.Resolve(pbx.example) called"));
    EXPECT_TRUE(traced("############## Resolving finished, resolved IP = 10.20.30.40"));
}

TEST_F(NetworkInfoTest, OnlyTheWindowsOwnAnswerChangesIt) {
    // The resolver is not running: the request is refused and row 1 stays empty.
    {
        sip_config_WA sip;
        sip->current_proxy_addr = "pbx.example";
    }
    ASSERT_TRUE(at(13));
    auto* window = currentAs<QD::IpComm>();
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(shows(0, "F13 SIP       "));
    EXPECT_TRUE(shows(1, "              "));
    const int own = window->resolverClientId();
    ui->Post(new DnResolveEvent(QD::String(), own + 1, false));
    ui->Post(new DnResolveEvent(QD::String("pbx.example"), own, true)); // still in progress
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(1, "              "));
    EXPECT_EQ("pbx.example", std::string(window->value().c_str()));
    // Its own answer.
    window->resolverClient()->ResolveCompleted(true, QD::String("10.0.0.7"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(1, " 10  0  0  7  "));
    // A failed look-up ends with the placeholder.
    window->resolverClient()->ResolveCompleted(false, QD::String());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(1, "  -  -  -  -  "));
}

TEST_F(NetworkInfoTest, OnlyCallKeysPassTheInformationWindows) {
    write_file("/sys/class/net/eth0/address", "00:12:ab:34:cd:56\n");
    {
        net_config_WA net;
        net->SetUseDhcp(true);
        net->ip_addr = "10.1.2.3";
    }
    const struct {
        int function;
        const char* row1;
    } rows[] = {{6, "0012AB34CD56  "}, {7, "On            "}, {8, " 10  1  2  3  "}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.function);
        ASSERT_TRUE(at(r.function));
        QD::Window* window = shownWindow();
        ASSERT_TRUE(shows(1, r.row1)); // drawn
        for (int f : {BN_ONE, BN_ZERO, BN_STAR, BN_UP, BN_DOWN, BN_MENU, BN_ESC})
            EXPECT_TRUE(handle(window, 0, f)) << ButtonName(f);
        for (int f : {BN_HOOK, BN_SPEAKER, BN_CALL1, BN_HOLD, BN_CONF, BN_DND, BN_MUTE, BN_FWD})
            EXPECT_FALSE(handle(window, 0, f)) << ButtonName(f);
        ASSERT_TRUE(settle());
        EXPECT_EQ(window, shownWindow());
        EXPECT_EQ(r.function, selNum());
        EXPECT_TRUE(shows(1, r.row1));
        key('#');
        ASSERT_TRUE(closed());
    }
}

} // namespace
