// test-labels: unit
// The protected settings pages over the real server with curl from 127.0.0.1:
// the network page and form with the full-reboot request, the SIP page with its
// masked password and refused numbers, the VLAN page by hardware and its form
// on the switch emulator, the names-and-numbers page, the "Restart phone" offer,
// the remembered last page, the saved settings text, and bad input.
#include "config/config_guards.h"
#include "esl/esl_exception.h"
#include "platform/devices/switch_emulator.h"
#include "web/web_dispatch.h"
#include "web/web_protected_settings.h"
#include "posted_form.h"
#include "web_settings_fixture.h"

#include <fstream>
#include <string>

namespace {

using namespace webtest;

// A request whose answer cannot be written (a browser gone away).
class BrokenRequest : public HTTP {
public:
    void write(const QD::String&) override { throw ESL_Exception("connection lost"); }
    QD::String getVar(const char*, const char* defaultText) override { return QD::String(defaultText); }
    int getInt(const char*, int defaultValue) override { return defaultValue; }
    QD::String query() override { return QD::String(""); }
    void done() override {}
    QD::String docDir() override { return QD::String("qd7web"); }
    int socket() override { return -1; }
};

class ProtectedSettingsTest : public SettingsPageTest {
protected:
    void SetUp() override {
        switches().reset();
        switches().install_controls();
        write_file("/proc/sys/dev/kv/lan_link", "1\n");
        SettingsPageTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("sw", {true, 5, 35}, true);
    }
    void TearDown() override {
        SettingsPageTest::TearDown(); // the switch's thread ends with the library
        switches().remove_controls();
    }
    static qd::devices::SwitchEmulator& switches() { return qd::devices::SwitchEmulator::instance(); }
    // Forgets an earlier "Restart phone" offer.
    static void no_restart_yet() {
        with_site_lock([] { getUserMode()->rebootRequired = false; });
    }
};

TEST_F(ProtectedSettingsTest, TheSectionShowsThePageShownLast) {
    EXPECT_NE(std::string::npos, page("PSettings").body.find("Network Setup</title>"));
    EXPECT_NE(std::string::npos, page("PSettings_SIP").body.find("SIP Communications</title>"));
    EXPECT_NE(std::string::npos, page("PSettings").body.find("SIP Communications</title>"));
    EXPECT_EQ(3, with_site_lock([] { return lastPSettingsPage; }));
    {
        // A page whose answer fails is not remembered.
        std::lock_guard<std::recursive_mutex> guard(handlerLock());
        BrokenRequest broken;
        EXPECT_THROW(pagePSettings_Names(broken), ESL_Exception);
    }
    EXPECT_EQ(3, with_site_lock([] { return lastPSettingsPage; }));
    for (const char* action : {"PSettings_Names", "PSettings_VLAN", "PSettings_Net"}) {
        page(action);
        Answer shown = page("PSettings");
        EXPECT_NE(std::string::npos, shown.body.find("id='Save' name='Save' value='Update'")) << action;
        EXPECT_NE(std::string::npos, shown.body.find(getUserMode()->formToken().c_str())) << action;
        EXPECT_EQ(std::string::npos, shown.body.find(">?")) << action << shown.body;
    }
    EXPECT_EQ(0, with_site_lock([] { return lastPSettingsPage; }));
    // After a maintenance page the section shows the maintenance section.
    page("PSettings_Maint");
    EXPECT_EQ(6, with_site_lock([] { return lastPSettingsPage; }));
    EXPECT_EQ(std::string::npos, page("PSettings").body.find("Network Setup</title>"));
    EXPECT_EQ(6, with_site_lock([] { return lastPSettingsPage; }));
    EXPECT_EQ("PSettings", std::string(currentSection().c_str()));
}

TEST_F(ProtectedSettingsTest, NetworkPageAndForm) {
    {
        net_config_WA net;
        net->SetUseDhcp(true);
        net->SetTftpAddrFixed(true);
        net->ip_addr = "10.0.0.5";
        net->subnet_mask = "255.255.255.0";
        net->default_gateway = "10.0.0.1";
        net->tftp_server_addr = "tftp.old";
        net->stun_server = "";
        net->stun_server_port = 3478;
        net->syslog_srv_port = 0;
        net->dscp_setting = 46;
    }
    clear_flags();
    Answer shown = page("PSettings_Net");
    EXPECT_EQ("<select size='1' name='use_dhcp' id='use_dhcp' onChange='useDHCP_changed();'>\r\n" +
                  option("0", "From DHCP", true) + option("1", "Fixed address", false) + "</select>",
              select_box(shown.body, "use_dhcp"));
    EXPECT_EQ("<select size='1' name='use_dhcp_dns' id='use_dhcp_dns' DISABLED onChange='useDHCP_DNS_changed();'>\r\n" +
                  option("0", "From DHCP", false) + option("1", "Fixed address", true) + "</select>",
              select_box(shown.body, "use_dhcp_dns"));
    EXPECT_EQ("<select size='1' name='tftp_addr_fixed' id='tftp_addr_fixed' onChange='tftp_fixed_changed();'>\r\n" +
                  option("0", "From DHCP", false) + option("1", "Fixed address", true) + "</select>",
              select_box(shown.body, "tftp_addr_fixed"));
    EXPECT_EQ("<input type='text' name='ip_addr' id='ip_addr' disabled value='10.0.0.5' maxlength='15' size='15'>",
              input_of(shown.body, "ip_addr"));
    EXPECT_EQ("<input type='text' name='tftp_server_addr' id='tftp_server_addr' value='tftp.old' maxlength='128' "
              "size='32'>",
              input_of(shown.body, "tftp_server_addr"));
    EXPECT_EQ("<input type='text' name='syslog_port' id='syslog_port' value='514' maxlength='5' size='5'>",
              input_of(shown.body, "syslog_port"));
    EXPECT_EQ("<input type='text' name='DSCP_setting' id='DSCP_setting' value='46' maxlength='5' size='5'>",
              input_of(shown.body, "DSCP_setting"));

    {
        // What the posts below leave as it is.
        net_config_WA net;
        net->primary_dns = "10.0.0.2";
        net->sntp_server_addr = "ntp";
        net->syslog_srv_port = 514;
    }
    clear_flags();
    const std::string keep = "Save=Update&nextAction=PSettings_Net&primary_dns=10.0.0.2&sntp_server_addr=ntp&"
                             "DSCP_setting=46&stun_srv_ip=&syslog_addr=&syslog_port=514";
    // Only the STUN port changed: no restart needed.
    post("PSettings_Net", keep + "&use_dhcp=0&tftp_addr_fixed=1&tftp_server_addr=tftp.old&stun_srv_port=3479");
    EXPECT_EQ(3479, net_config_RA()->stun_server_port);
    EXPECT_FALSE(offers_restart(page("PSettings_Net")));
    // A STUN server where there was none needs one.
    post("PSettings_Net", keep.substr(0, keep.find("&stun_srv_ip=")) +
                              "&stun_srv_ip=stun.example&syslog_addr=&syslog_port=514&use_dhcp=0&tftp_addr_fixed=1&"
                              "tftp_server_addr=tftp.old&stun_srv_port=3479");
    EXPECT_TRUE(offers_restart(page("PSettings_Net")));
    EXPECT_EQ("stun.example", std::string(net_config_RA()->stun_server.c_str()));
    EXPECT_EQ(0, phone_.full_reboot_requests.load());

    struct Case {
        const char* name;
        const char* fields;
        const char* ip;          // IP_ADDR afterwards
        bool dhcp, fixed;        // USE_DHCP, TFTP_ADDR_FIXED afterwards
        const char* tftp;        // TFTP_SERVER_ADDR afterwards
        int full_reboots;        // requests of a full reboot so far
        int syslog_port;
        int stun_port;
    } cases[] = {
        {"DHCP on: address fields not read", "&use_dhcp=0&ip_addr=1.1.1.1&subnet_mask=x&default_gateway=y&"
         "tftp_addr_fixed=1&tftp_server_addr=tftp.old&stun_srv_port=3479",
         "10.0.0.5", true, true, "tftp.old", 0, 514, 3479},
        {"DHCP off: address fields read, TFTP fixed unread, an empty port refused", "&use_dhcp=1&ip_addr=10.1.1.9&"
         "subnet_mask=255.0.0.0&default_gateway=10.1.1.1&tftp_addr_fixed=0&tftp_server_addr=tftp.old&stun_srv_port=",
         "10.1.1.9", false, true, "tftp.old", 0, 514, 3479},
        {"a new TFTP server", "&use_dhcp=1&ip_addr=10.1.1.9&tftp_server_addr=tftp.new&syslog_port=", "10.1.1.9",
         false, true, "tftp.new", 1, 514, 3478},
        {"the same TFTP server again", "&use_dhcp=1&ip_addr=10.1.1.9&tftp_server_addr=tftp.new&syslog_port=600",
         "10.1.1.9", false, true, "tftp.new", 1, 600, 3478},
        {"DHCP on, TFTP from DHCP", "&use_dhcp=0&tftp_addr_fixed=0&tftp_server_addr=ignored", "10.1.1.9", true,
         false, "", 1, 514, 3478},
        {"ports that do not fit", "&use_dhcp=0&tftp_addr_fixed=0&syslog_port=70000&stun_srv_port=-1", "10.1.1.9",
         true, false, "", 1, 514, 3478},
        {"a missing DHCP choice is a fixed address", "&ip_addr=10.2.2.2&tftp_server_addr=t3", "10.2.2.2", false, true,
         "t3", 2, 514, 3478},
        {"no Update: nothing", "&Save=Save&use_dhcp=0&ip_addr=9.9.9.9", "10.2.2.2", false, true, "t3", 2, 514, 3478},
    };
    for (const Case& c : cases) {
        std::string fields = c.fields;
        std::string base = keep;
        // A later field of the same name wins over the defaults of `keep`.
        if (fields.find("&syslog_port=") != std::string::npos)
            base = base.substr(0, base.find("&syslog_port=514"));
        Answer answer = post("PSettings_Net", base + fields);
        EXPECT_TRUE(redirects_to(answer, "PSettings_Net")) << c.name;
        net_config_RA net;
        EXPECT_EQ(c.ip, std::string(net->ip_addr.c_str())) << c.name;
        EXPECT_EQ(c.dhcp, net->GetUseDhcp()) << c.name;
        EXPECT_EQ(c.fixed, net->GetTftpAddrFixed()) << c.name;
        EXPECT_EQ(c.tftp, std::string(net->tftp_server_addr.c_str())) << c.name;
        EXPECT_EQ(c.full_reboots, phone_.full_reboot_requests.load()) << c.name;
        EXPECT_EQ(c.syslog_port, net->syslog_srv_port) << c.name;
        EXPECT_EQ(c.stun_port, net->stun_server_port) << c.name;
    }
    EXPECT_TRUE(phone_.full_reboot.load());
    EXPECT_TRUE(traced("formPSettings_Net: field syslog_port out of range: '70000'"));
    EXPECT_TRUE(traced("formPSettings_Net: field stun_srv_port out of range: '-1'"));
    EXPECT_TRUE(traced("formPSettings_Net: QUERY=form=PSettings_Net&csrf="));
    // With a fixed address the page shows the provisioning choice disabled.
    Answer fixed = page("PSettings_Net");
    EXPECT_NE(std::string::npos, select_box(fixed.body, "tftp_addr_fixed").find("id='tftp_addr_fixed' DISABLED"));
    EXPECT_NE(std::string::npos, input_of(fixed.body, "ip_addr").find("value='10.2.2.2'"));
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nIP_ADDR=10.2.2.2\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nTFTP_SERVER_ADDR=t3\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nSYSLOG_SRV_PORT=514\n")) << saved;
}

TEST_F(ProtectedSettingsTest, SipPageAndFormKeepThePasswordHidden) {
    {
        sip_config_WA sip;
        sip->auth_password = "s3cr3t-pw";
        sip->SetDtmfPayload(101);
        sip->proxy_addr = "pbx.example";
    }
    clear_flags();
    Answer shown = page("PSettings_SIP");
    EXPECT_EQ(std::string::npos, shown.body.find("s3cr3t-pw"));
    // The field holds the longest password the phone keeps.
    EXPECT_EQ("<input type='password' name='auth_password' id='auth_password' value='********' maxlength='128' "
              "size='15'>",
              input_of(shown.body, "auth_password"));
    EXPECT_EQ("<input type='text' name='proxy_addr' id='proxy_addr' value='pbx.example' maxlength='128' size='32' "
              "onBlur='proxy_addr_changed(0);'>",
              input_of(shown.body, "proxy_addr"));
    std::string dtmf = select_box(shown.body, "dtmf_payload");
    EXPECT_EQ(32, count(dtmf, "<option"));
    EXPECT_EQ(1, count(dtmf, " SELECTED"));
    EXPECT_NE(std::string::npos, dtmf.find(option("101", "101", true)));
    EXPECT_EQ("<select size='1' name='transport_protocol' id='transport_protocol'>\r\n" + option("0", "UDP", true) +
                  "</select>",
              select_box(shown.body, "transport_protocol"));
    EXPECT_EQ("<select size='1' name='validate_sip_msg' id='validate_sip_msg'>\r\n" + option("Yes", "Yes", false) +
                  option("No", "No", true) + "</select>",
              select_box(shown.body, "validate_sip_msg"));

    // The mask keeps the password; changing only the password needs no restart.
    const std::string same = "Save=Update&nextAction=PSettings_SIP&proxy_addr=pbx.example&proxy_port=5060&"
                             "registration_expires=3600&subscription_expires=3600&backup_proxy_port=5060&"
                             "backup_reg_expires=3600&registrar_port=5060&phone_sip_port=5060&rtp_start_port=33000&"
                             "sip_invite_retrans=6&sip_non_invite_retrans=10&dtmf_payload=101";
    post("PSettings_SIP", same + "&auth_password=********");
    EXPECT_EQ("s3cr3t-pw", std::string(sip_config_RA()->auth_password.c_str()));
    no_restart_yet(); // the ports posted may be new to the store
    post("PSettings_SIP", same + "&auth_password=n3w-pw");
    EXPECT_EQ("n3w-pw", std::string(sip_config_RA()->auth_password.c_str()));
    EXPECT_FALSE(traced("n3w-pw"));
    EXPECT_TRUE(traced("auth_password=*****"));
    EXPECT_FALSE(offers_restart(page("PSettings_SIP")));
    post("PSettings_SIP", same + "&auth_password=");
    EXPECT_EQ("", std::string(sip_config_RA()->auth_password.c_str()));
    EXPECT_EQ("<input type='password' name='auth_password' id='auth_password' maxlength='128' size='15'>",
              input_of(page("PSettings_SIP").body, "auth_password"));
    {
        sip_config_RA sip;
        EXPECT_EQ(5060, sip->proxy_port);
        EXPECT_EQ(3600, sip->registration_expires);
        EXPECT_EQ(33000, sip->rtp_start_port);
        EXPECT_EQ(6, sip->sip_invite_retrans);
        EXPECT_EQ(10, sip->sip_non_invite_retrans);
    }

    struct Case {
        const char* fields;
        int proxy_port;
        int dtmf;
        bool backup_registration;
        bool register_w_proxy;
    } cases[] = {
        {"&proxy_port=65535&dtmf_payload=96&register_w_proxy=Yes", 65535, 96, false, true},
        {"&proxy_port=65536&dtmf_payload=95&register_w_proxy=yes", 65535, 96, false, false},
        {"&proxy_port=70000&dtmf_payload=128", 65535, 96, false, false},
        {"&proxy_port=x&dtmf_payload=x", 65535, 96, false, false},
        {"&proxy_port=99999999999&dtmf_payload=65637", 65535, 96, false, false},
        {"&proxy_port=&dtmf_payload=127&register_w_backup_proxy=Yes", 65535, 127, false, false},
        {"&proxy_port=5060&dtmf_payload=127", 5060, 127, false, false},
        {"&backup_proxy_addr=b.example&register_w_backup_proxy=Yes&dtmf_payload=", 5060, 127, true, false},
        {"&backup_proxy_addr=b.example&register_w_backup_proxy=yes", 5060, 127, false, false},
    };
    const std::string base = "Save=Update&nextAction=PSettings_SIP&proxy_addr=pbx.example";
    for (const Case& c : cases) {
        EXPECT_TRUE(redirects_to(post("PSettings_SIP", base + c.fields), "PSettings_SIP")) << c.fields;
        sip_config_RA sip;
        EXPECT_EQ(c.proxy_port, sip->proxy_port) << c.fields;
        EXPECT_EQ(c.dtmf, sip->GetDtmfPayload()) << c.fields;
        EXPECT_EQ(c.backup_registration, sip->register_w_backup_proxy) << c.fields;
        EXPECT_EQ(c.register_w_proxy, sip->register_w_proxy) << c.fields;
    }
    EXPECT_TRUE(traced("formPSettings_SIP: field proxy_port out of range: '70000'"));
    EXPECT_TRUE(traced("formPSettings_SIP: field proxy_port out of range: '99999999999'"));
    EXPECT_EQ("127", selected_value(select_box(page("PSettings_SIP").body, "dtmf_payload")));
    // Start-up has reached registration (the phone says state 8): a new proxy asks for a restart.
    no_restart_yet();
    post("PSettings_SIP", "Save=Update&nextAction=PSettings_SIP&proxy_addr=pbx2.example&dtmf_payload=127");
    EXPECT_TRUE(offers_restart(page("PSettings_SIP")));
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nPROXY_ADDR=pbx2.example\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nDTMF_PAYLOAD=127\n")) << saved;
}

TEST_F(ProtectedSettingsTest, VlanPageAndFormProgramTheSwitch) {
    {
        vlan_config_WA vlan;
        vlan->SetDefaults();
        vlan->mode = 1;
        vlan->vlan_id[1] = 200;
        vlan->circuits[1] = "UTE";
        vlan->cos_setting = 3;
    }
    // Two lines on a three-port switch.
    Answer shown = page("PSettings_VLAN");
    EXPECT_NE(std::string::npos, shown.body.find("VLAN</title>"));
    EXPECT_NE(std::string::npos, shown.body.find("name='p02'"));
    EXPECT_EQ(std::string::npos, shown.body.find("name='p03'"));
    EXPECT_EQ("<input type='text' name='id3' id='id3' value='*' maxlength='5' size='5' onBlur=idChanged(this);>",
              input_of(shown.body, "id3"));
    EXPECT_EQ("<input type='text' name='id1' id='id1' value='200' maxlength='5' size='5' onBlur=idChanged(this);>",
              input_of(shown.body, "id1"));
    EXPECT_EQ("<select size='1' name='p12' id='p12' onChange=pChanged(this);>\r\n" + option("U", "U", false) +
                  option("T", "T", false) + option("E", "E", true) + "</select>",
              select_box(shown.body, "p12"));
    EXPECT_EQ("T", selected_value(select_box(shown.body, "p11")));
    EXPECT_EQ("<select size='1' name='mode' id='mode' onChange=modeChanged();>\r\n" + option("0", "Off", false) +
                  option("1", "On", true) + "</select>",
              select_box(shown.body, "mode"));
    EXPECT_EQ("3", selected_value(select_box(shown.body, "CoS_setting")));
    EXPECT_NE(std::string::npos, shown.body.find("<p>8 VLANs;"));

    struct Case {
        const char* name;
        const char* fields;
        int mode, cos, id1, id2;
        const char* circuits0;
        const char* circuits1;
    } cases[] = {
        {"VLANs off: only the mode", "Save=Update&mode=0&CoS_setting=7&id1=5&p11=U", 0, 3, 200, -1, "UUUUU", "UTE"},
        {"on: every entry read", "Save=Update&mode=1&CoS_setting=5&id0=100&p01=T&p02=E&p03=T&p00=E&id1=*&id2=100", 1,
         5, -1, 100, "UTEUU", "UTE"},
        {"an empty CoS or id, ids and CoS that do not fit are refused",
         "Save=Update&mode=1&CoS_setting=&id0=100&id1=4096&id2=&p01=X&p02=UT", 1, 5, -1, 100, "UTEUU", "UTE"},
        {"a CoS that does not fit is refused", "Save=Update&mode=1&CoS_setting=8&id0=100&id1=*&id2=0", 1, 5, -1, 0,
         "UTEUU", "UTE"},
        {"no Save: nothing stored", "mode=0&id0=7", 1, 5, -1, 0, "UTEUU", "UTE"},
    };
    int applied = traced_count("update_config() done");
    for (const Case& c : cases) {
        EXPECT_TRUE(redirects_to(post("PSettings_VLAN", std::string("nextAction=PSettings_VLAN&") + c.fields),
                                 "PSettings_VLAN"))
            << c.name;
        EXPECT_EQ(++applied, traced_count("update_config() done")) << c.name;
        vlan_config_RA vlan;
        EXPECT_EQ(c.mode, vlan->mode) << c.name;
        EXPECT_EQ(c.cos, vlan->cos_setting) << c.name;
        EXPECT_EQ(c.id1, vlan->vlan_id[1]) << c.name;
        EXPECT_EQ(c.id2, vlan->vlan_id[2]) << c.name;
        EXPECT_EQ(c.circuits0, std::string(vlan->circuits[0].c_str())) << c.name;
        EXPECT_EQ(c.circuits1, std::string(vlan->circuits[1].c_str())) << c.name;
    }
    EXPECT_TRUE(traced("turn off VLAN and 802.1p prioritization"));
    EXPECT_TRUE(traced("formPSettings_VLAN: field CoS_setting out of range: '8'"));
    EXPECT_TRUE(traced("formPSettings_VLAN: field id1 out of range: '4096'"));
    EXPECT_TRUE(traced("formPSettings_VLAN: field p01 out of range: 'X'"));
    // The switch holds the table: entry id 100 with LAN untagged, PC tagged.
    EXPECT_TRUE(traced("set vid=100 membership to UTE"));
    EXPECT_EQ(0x71u, switches().read_switch(4));
    EXPECT_EQ("", raised_reboot_flags());
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nVLAN_ID_A=100\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\nCIRCUITS_A=UTEUU\n")) << saved;
    // Names the page does not know.
    std::ofstream("qd7web/template/PSettings_VLAN0.html", std::ios::app) << "[%id8%][%p03%][%p80%][%idx%]";
    Answer odd = page("PSettings_VLAN");
    for (const char* name : {"?id8", "?p03", "?p80", "?idx"})
        EXPECT_NE(std::string::npos, odd.body.find(name)) << name;
}

// With VLAN off the form reads the mode alone, so the page shows the class of
// service, the IDs and the memberships disabled, as the network page shows the
// fixed address while DHCP is chosen; a browser posts none of them then. With
// VLAN on all are enabled.
TEST_F(ProtectedSettingsTest, WithVlanOffThePageShowsWhatTheFormDoesNotReadDisabled) {
    for (const int mode : {0, 1}) {
        {
            vlan_config_WA vlan;
            vlan->SetDefaults();
            vlan->mode = mode;
        }
        const std::string shown = page("PSettings_VLAN").body;
        const bool off = mode == 0;
        SCOPED_TRACE(off ? "off" : "on");
        EXPECT_EQ(std::string::npos, select_box(shown, "mode").find("DISABLED"));
        EXPECT_EQ(off, select_box(shown, "CoS_setting").find("id='CoS_setting' DISABLED") != std::string::npos);
        for (const char* id : {"id0", "id7"})
            EXPECT_EQ(off, input_of(shown, id).find("' disabled ") != std::string::npos) << id;
        for (const char* port : {"p01", "p72"})
            EXPECT_EQ(off, select_box(shown, port).find("' DISABLED ") != std::string::npos) << port;
        // As a browser posts the page: with VLAN off only the mode.
        const std::string posted = posted_fields(shown);
        EXPECT_EQ(off, posted.find("CoS_setting=") == std::string::npos) << posted;
        EXPECT_EQ(off, posted.find("id3=") == std::string::npos) << posted;
    }
}

class FourLineVlanTest : public ProtectedSettingsTest {
protected:
    const char* board() const override { return configtest::kFourLineBoard; }
};

TEST_F(FourLineVlanTest, FivePortsAndAShortMembershipFilled) {
    {
        vlan_config_WA vlan;
        vlan->SetDefaults();
        vlan->mode = 1;
        vlan->circuits[0] = "UUU"; // shorter than the five ports
    }
    Answer shown = page("PSettings_VLAN");
    EXPECT_NE(std::string::npos, shown.body.find("name='p04'"));
    EXPECT_EQ("E", selected_value(select_box(shown.body, "p04")));
    post("PSettings_VLAN", "nextAction=PSettings_VLAN&Save=Update&mode=1&id0=1&p03=T&p14=U&p15=T");
    vlan_config_RA vlan;
    EXPECT_EQ("UUUTE", std::string(vlan->circuits[0].c_str()));
    EXPECT_EQ("EEEEU", std::string(vlan->circuits[1].c_str()));
}

class NoPhoneVlanTest : public ProtectedSettingsTest {
protected:
    const char* board() const override { return "system type\t\t: INCA-IP\nmachine\t: TRB5\n"; }
};

TEST_F(NoPhoneVlanTest, ABoardWithoutSwitchGetsItsOwnPage) {
    Answer shown = page("PSettings_VLAN");
    EXPECT_NE(std::string::npos, shown.body.find("no Ethernet switch"));
    EXPECT_EQ(2, with_site_lock([] { return lastPSettingsPage; }));
}

TEST_F(ProtectedSettingsTest, NamesAndNumbersPageAndForm) {
    {
        sip_config_WA sip;
        sip->device_id = "ext100";
        sip->redial_btn_normal = true;
        sip->redial_special_ext = "555";
        net_config_WA net;
        net->domain = "example.org";
        address_book_WA book;
        book->entries[0].SetNumber("*86");
    }
    clear_flags();
    Answer shown = page("PSettings_Names");
    EXPECT_EQ("<input type='text' name='device_id' id='device_id' value='ext100'>", input_of(shown.body, "device_id"));
    EXPECT_EQ("<input type='text' name='redial_ext' id='redial_ext' disabled value='555' maxlength='32' size='32'>",
              input_of(shown.body, "redial_ext"));
    EXPECT_EQ("<select size='1' name='normal_mode' id='normal_mode' onChange='redial_mode_changed();'>\r\n" +
                  option("0", "Normal mode", true) + option("1", "Dial extension", false) + "</select>",
              select_box(shown.body, "normal_mode"));
    // Room for a number with its host ("sip:8500@pbx.example:5060").
    EXPECT_NE(std::string::npos, input_of(shown.body, "voice_mail").find("value='*86' maxlength='171' size='32'"));

    struct Case {
        const char* fields;
        bool normal;
        const char* redial;
    } cases[] = {
        // Normal mode disables the box, so a browser posts no extension: the
        // stored one stays.
        {"&normal_mode=0", true, "555"},
        {"&normal_mode=1&redial_ext=777", false, "777"},
        {"&normal_mode=x&redial_ext=778", false, "778"},
        {"&redial_ext=779", false, "779"},
        {"&normal_mode=0&redial_ext=", true, ""},
    };
    const std::string base = "Save=Update&nextAction=PSettings_Names&device_id=ext100&domain=example.org&"
                             "voice_mail=12345678901234567890";
    for (const Case& c : cases) {
        EXPECT_TRUE(redirects_to(post("PSettings_Names", base + c.fields), "PSettings_Names")) << c.fields;
        sip_config_RA sip;
        EXPECT_EQ(c.normal, sip->redial_btn_normal) << c.fields;
        EXPECT_EQ(c.redial, std::string(sip->redial_special_ext.c_str())) << c.fields;
    }
    {
        address_book_RA book;
        EXPECT_EQ("12345678901234567890", std::string(book->entries[0].GetNumber().c_str()));
        EXPECT_EQ("12345678901234567890", std::string(book->entries[0].GetNormalizedNumber().c_str()));
    }
    EXPECT_FALSE(offers_restart(page("PSettings_Names")));
    post("PSettings_Names", "Save=Update&nextAction=PSettings_Names&device_id=ext100&domain=other.org");
    EXPECT_EQ("other.org", std::string(net_config_RA()->domain.c_str()));
    EXPECT_EQ("", std::string(address_book_RA()->entries[0].GetNumber().c_str()));
    EXPECT_TRUE(offers_restart(page("PSettings_Names")));
    std::string saved = settings_text();
    EXPECT_NE(std::string::npos, saved.find("\nDOMAIN=other.org\n")) << saved;
}

TEST_F(ProtectedSettingsTest, BadInputIsStoredAsTextOrRefusedAndNothingElseChanges) {
    {
        sip_config_WA sip;
        sip->registrar_addr = "reg.example";
        sip->registration_expires = 1800;
    }
    std::string big(10240, 'x');
    // CR and LF inside a text cannot start a key of their own in the saved text.
    post("PSettings_SIP", "Save=Update&nextAction=PSettings_SIP&proxy_addr=a%0D%0AAUTH_PASSWORD=owned&"
                          "registrar_addr=reg.example&display_name=&unknown_field=1&dtmf_payload=abc&"
                          "registration_expires=%25n%25n");
    // A Device ID no request could carry is refused; the one before stays.
    const std::string device = sip_config_RA()->device_id.c_str();
    post("PSettings_Names", "Save=Update&nextAction=PSettings_Names&device_id=" + big + "&domain=<script>");
    post("PSettings_Net", "Save=Update&nextAction=PSettings_Net&use_dhcp=0&syslog_addr=<script>");
    EXPECT_EQ("", std::string(net_config_RA()->syslog_srv_ip.c_str()));
    // As a provisioning file may store it.
    net_config_WA()->syslog_srv_ip = "<script>";
    {
        sip_config_RA sip;
        EXPECT_EQ("reg.example", std::string(sip->registrar_addr.c_str()));
        EXPECT_EQ(device, std::string(sip->device_id.c_str()));
        EXPECT_EQ(1800, sip->registration_expires); // left as it was
    }
    EXPECT_TRUE(traced("formPSettings_SIP: field registration_expires out of range: '%n%n'"));
    std::string saved = settings_text();
    EXPECT_EQ(std::string::npos, saved.find("\nAUTH_PASSWORD=owned")) << saved.substr(0, 2000);
    // The page escapes what it shows.
    Answer shown = page("PSettings_Net");
    EXPECT_EQ(std::string::npos, shown.body.find("<script>"));
    EXPECT_NE(std::string::npos, shown.body.find("value='&lt;script&gt;'"));
}

} // namespace
