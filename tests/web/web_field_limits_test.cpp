// test-labels: unit
// The settings pages and the settings restore with the extremes of every field:
// a value the phone could store but not use (a Device ID with a blank, an RTP
// port group past 65535, an address the network set-up cannot read, a host the
// SIP stack sends nothing to, a number that is not a plain decimal one) is
// refused with the page's message and the old value stays; the longest value,
// the range ends and the other extremes that the phone can use are stored as
// given. The restore takes those values all the same (the phone holds them when
// provisioning or an older settings file gave them, and its download must come
// back), as it takes every value a page stores.
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "devices/flash_emulator.h"
#include "sdf_form.h"
#include "session/session.h"
#include "support/form_encode.h"
#include "web/web_dispatch.h"
#include "web/web_field_limits.h"
#include "web/web_maint.h"
#include "posted_form.h"
#include "web_upload_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace webtest;

// A Device ID of 64 characters holding every mark a SIP user name carries as it is.
const std::string kLongestDeviceId = "Desk-7_a.b!c~d*e'f(g)h&i=j+k$l,m;n?o/p" + std::string(26, 'q');
// A host name of 128 characters.
const std::string kLongestHost = std::string(60, 'h') + "." + std::string(58, 'i') + "-x_y.test";

class FieldLimitsTest : public UploadSiteTest {
protected:
    void SetUp() override {
        UploadSiteTest::SetUp();
        // The store as at a start with nothing stored: the defaults.
        manager()->ReadFactoryInfo();
        manager()->ParseAll();
        {
            general_info_WA general;
            general->password = "418263";
        }
        ASSERT_TRUE(manager()->WriteAll(0));
    }
    void TearDown() override {
        UploadSiteTest::TearDown();
        qd::dev::unregister_all_emulators();
    }
    Answer post(const std::string& form, const std::string& fields) {
        const std::string token = getUserMode()->formToken().c_str();
        return get("", cookie_, "127.0.0.1", "form=" + form + "&csrf=" + token + "&" + fields);
    }
    // The value of the key in the settings text as the store writes it now.
    static std::string setting(const std::string& key) {
        EXPECT_TRUE(manager()->WriteAll(0));
        return setting_in(stored(), key);
    }
    // The value of the key in a settings text.
    static std::string setting_in(const std::string& text, const std::string& key) {
        const size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos)
            return "(no " + key + ")";
        const size_t value = at + key.size() + 2;
        return text.substr(value, text.find('\n', value) - value);
    }
    static std::string stored() { return std::string(manager()->config_cmd_cfg().c_str()); }
    // The phone's settings download.
    std::string download() {
        return parse_answer(command_output(
                                "curl -s -i --max-time 10 --interface 127.0.0.1 -H " + quote("Cookie: " + cookie_) +
                                " " + quote("http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7_flash.cfg") +
                                " 2>/dev/null"))
            .body;
    }
    // Restores the download with the key's line holding the value: refused with
    // the line named and what to write (starting with `what`) and nothing stored,
    // or, with `what` null, taken as it is (and the settings before put back).
    void restore_with(const std::string& download, const std::string& key, const std::string& value,
                      const char* what) {
        const std::string before = stored();
        std::string content = download;
        const size_t begin = content.find("\r\n" + key + "=") + 2;
        ASSERT_LT(1u, begin) << key;
        content.replace(begin, content.find("\r\n", begin) - begin, key + "=" + value);
        const int line = 1 + int(std::count(content.begin(), content.begin() + long(begin), '\n'));
        const std::string token = show("Maint_RestCfg");
        const std::string file = file_of("qd7_flash.cfg", std::vector<uint8_t>(content.begin(), content.end()));
        const Answer answer = post_form(upload_url("Maint_RestCfg", token), {"fname=@" + file}, cookie_);
        const std::string name = key + "=" + value.substr(0, 70);
        if (what) {
            EXPECT_TRUE(redirects_to(answer, "Maint_RestCfg")) << name << answer.body;
            const std::string expected = "Line " + std::to_string(line) + " of the file, " + key + "=" + value +
                                         ", cannot be used by the phone: " + what;
            const std::string message = message_of("Maint_RestCfg");
            EXPECT_EQ(expected, message.substr(0, expected.size())) << name;
            EXPECT_EQ(". Nothing was stored", message.substr(message.size() < 20 ? 0 : message.size() - 20)) << name;
            EXPECT_EQ(before, stored()) << name;
        } else {
            EXPECT_TRUE(redirects_to(answer, "Reboot")) << name << answer.body;
            EXPECT_EQ("", message_of("Maint_RestCfg")) << name;
            EXPECT_NE(std::string::npos, stored().find("\n" + key + "=" + value + "\n")) << name;
            with_site_lock([] { restoreRestart.Stop(); });
            ASSERT_EQ(int(before.size()) + 1, manager()->SaveConfig(before.c_str(), int(before.size()) + 1, 0));
        }
    }
};

// The fields each page's form sends with the row's field (which replaces its own).
const std::map<std::string, std::vector<std::pair<std::string, std::string>>> kForms = {
    {"PSettings_Names",
     {{"device_id", "100"}, {"normal_mode", "1"}, {"redial_ext", "555"}, {"domain", ""}, {"voice_mail", "*86"}}},
    {"PSettings_SIP",
     {{"proxy_addr", "10.0.0.1"}, {"proxy_port", "5060"}, {"register_w_proxy", "Yes"}, {"registration_expires", "3600"},
      {"subscription_expires", "3600"}, {"backup_proxy_addr", ""}, {"backup_proxy_port", "5060"},
      {"backup_reg_expires", "3600"}, {"registrar_addr", ""}, {"registrar_port", "5060"}, {"phone_sip_port", "5060"},
      {"rtp_start_port", "33000"}, {"dtmf_payload", "101"}}},
    // DHCP on.
    {"PSettings_Net",
     {{"use_dhcp", "0"}, {"tftp_addr_fixed", "1"}, {"tftp_server_addr", "tftp.test"}, {"primary_dns", ""},
      {"secondary_dns", ""}, {"sntp_server_addr", "ntp.test"}, {"DSCP_setting", "46"}, {"stun_srv_ip", ""},
      {"syslog_addr", ""}, {"syslog_port", "514"}}},
    // VLAN on.
    {"PSettings_VLAN", {{"mode", "1"}, {"CoS_setting", "5"}, {"id0", "1"}, {"id1", "*"}}},
    {"USettings_General",
     {{"lcd_contrast", "0"}, {"display_events", "2"}, {"digits_timeout", "3"}, {"clear_settings", "2"}}},
    {"PSettings_Audio", {{"codec", "0"}, {"local_preferred", "0"}, {"distinctive_ring", "1"}}},
    {"USettings_Audio",
     {{"int_ring_tone", "1"}, {"int_call_answer", "0"}, {"ext_call_answer", "0"}, {"kvpc_call_answer", "0"},
      {"int_call_disc", "0"}, {"ring_tone2", "0"}, {"hold_tone", "0"}, {"key_click", "1"}, {"stutter_tone", "0"},
      {"startup_tone", "1"}}},
    // A fixed address.
    {"PSettings_Net fixed",
     {{"use_dhcp", "1"}, {"ip_addr", "10.1.1.9"}, {"subnet_mask", "255.255.255.0"}, {"default_gateway", "10.1.1.1"},
      {"tftp_server_addr", "tftp.test"}, {"DSCP_setting", "46"}, {"syslog_port", "514"}}},
};

struct Row {
    const char* form;  // a key of kForms
    const char* field; // the form's field
    std::string value;
    const char* key;   // the key of the settings text that holds it (or shows its effect)
    const char* label; // the refusal's label on the page; null: the value is stored as given
    std::string stored = std::string(); // when stored other than the posted text ("" the text itself)
};

const Row kRows[] = {
    // Names and numbers.
    {"PSettings_Names", "device_id", "Desk 7", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", "", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", kLongestDeviceId + "r", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", "Desk\xC3\xA9", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", "desk@pbx", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", "desk:7", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", "\"desk\"", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", "desk\t7", "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", std::string(10240, 'x'), "DEVICE_ID", "Device ID"},
    {"PSettings_Names", "device_id", kLongestDeviceId, "DEVICE_ID", nullptr},
    {"PSettings_Names", "device_id", "7", "DEVICE_ID", nullptr},
    {"PSettings_Names", "domain", "my domain", "DOMAIN", "Domain"},
    {"PSettings_Names", "domain", "example.org:5060", "DOMAIN", "Domain"},
    {"PSettings_Names", "domain", "b\xC3\xBCro.test", "DOMAIN", "Domain"},
    {"PSettings_Names", "domain", kLongestHost + "x", "DOMAIN", "Domain"},
    {"PSettings_Names", "domain", kLongestHost, "DOMAIN", nullptr},
    {"PSettings_Names", "domain", "", "DOMAIN", nullptr},
    {"PSettings_Names", "voice_mail", "*8 6", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", std::string(33, '9'), "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", "86\xC2\xB0", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", std::string(32, '9'), "NUMBER00", nullptr},
    {"PSettings_Names", "voice_mail", "*86#", "NUMBER00", nullptr},
    // A number with its host, as the dialler calls it without a proxy.
    {"PSettings_Names", "voice_mail", "8600@10.0.0.5", "NUMBER00", nullptr},
    {"PSettings_Names", "voice_mail", "sip:8500@pbx.example", "NUMBER00", nullptr},
    {"PSettings_Names", "voice_mail", "sip:8500@pbx.example:5070", "NUMBER00", nullptr},
    {"PSettings_Names", "voice_mail", "8600@", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", "@pbx.example", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", "8600@10.0.0.010", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", "8600@pbx example", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", "8600@pbx.example:70000", "NUMBER00", "Voice mail number"},
    {"PSettings_Names", "voice_mail", "SIP:8500@pbx.example", "NUMBER00", "Voice mail number"},
    // Digits and dots that the stack takes for no host.
    {"PSettings_Names", "domain", "1234", "DOMAIN", "Domain"},
    {"PSettings_Names", "domain", "10.1", "DOMAIN", "Domain"},
    {"PSettings_Names", "domain", "10.0.0.010", "DOMAIN", "Domain"},
    {"PSettings_Names", "redial_ext", "55 5", "REDIAL_SPECIAL_EXT", "Redial extension"},
    {"PSettings_Names", "redial_ext", "+49-30.1234", "REDIAL_SPECIAL_EXT", nullptr},
    {"PSettings_Names", "redial_ext", std::string(32, '7'), "REDIAL_SPECIAL_EXT", nullptr},
    {"PSettings_Names", "redial_ext", std::string(33, '7'), "REDIAL_SPECIAL_EXT", "Redial extension"},
    // VLAN: a plain decimal ID from 0 to 4095 (or "*"), mode and class of
    // service as the page's lists offer them.
    {"PSettings_VLAN", "id1", "12ab", "VLAN_ID_B", "VLAN ID in row 2"},
    {"PSettings_VLAN", "id1", " 7", "VLAN_ID_B", "VLAN ID in row 2"},
    {"PSettings_VLAN", "id1", "+7", "VLAN_ID_B", "VLAN ID in row 2"},
    {"PSettings_VLAN", "id1", "4096", "VLAN_ID_B", "VLAN ID in row 2"},
    {"PSettings_VLAN", "id1", "-2", "VLAN_ID_B", "VLAN ID in row 2"},
    {"PSettings_VLAN", "id0", "4095", "VLAN_ID_A", nullptr},
    {"PSettings_VLAN", "id0", "0", "VLAN_ID_A", nullptr},
    {"PSettings_VLAN", "id0", "7x", "VLAN_ID_A", "VLAN ID in row 1"},
    {"PSettings_VLAN", "CoS_setting", "8", "COS_SETTING", "802.1p class of service"},
    {"PSettings_VLAN", "CoS_setting", "3x", "COS_SETTING", "802.1p class of service"},
    {"PSettings_VLAN", "CoS_setting", "7", "COS_SETTING", nullptr},
    {"PSettings_VLAN", "mode", "2", "MODE", "VLAN"},
    {"PSettings_VLAN", "mode", "1x", "MODE", "VLAN"},
    {"PSettings_VLAN", "p01", "X", "CIRCUITS_A", "Membership in row 1, port 2"},
    // General: the lists' values.
    {"USettings_General", "digits_timeout", "4abc", "DIGITS_TIMEOUT", "Dialling time-out"},
    {"USettings_General", "digits_timeout", "99999", "DIGITS_TIMEOUT", "Dialling time-out"},
    {"USettings_General", "digits_timeout", "0", "DIGITS_TIMEOUT", "Dialling time-out"},
    {"USettings_General", "digits_timeout", "31", "DIGITS_TIMEOUT", "Dialling time-out"},
    {"USettings_General", "digits_timeout", "30", "DIGITS_TIMEOUT", nullptr},
    {"USettings_General", "display_events", "11", "DISPLAY_EVENTS", "Events shown on the display"},
    {"USettings_General", "display_events", "1", "DISPLAY_EVENTS", "Events shown on the display"},
    {"USettings_General", "display_events", "10", "DISPLAY_EVENTS", nullptr},
    {"USettings_General", "lcd_contrast", "20", "LCD_CONTRAST", "Display contrast"},
    {"USettings_General", "lcd_contrast", "19", "LCD_CONTRAST", nullptr, "20"},
    {"USettings_General", "clear_settings", "3", "CLEAR_SETTINGS", "Clear settings at provisioning"},
    // The sound server: as long as its field holds, on one line.
    {"PSettings_Audio", "sound_url", "http://sounds.test/" + std::string(109, 'r'), "SOUND_URL", nullptr},
    {"PSettings_Audio", "sound_url", "http://sounds.test/" + std::string(110, 'r'), "SOUND_URL", "Sound server"},
    {"PSettings_Audio", "sound_url", "http://sounds.test/\r\nCODEC=2", "SOUND_URL", "Sound server"},
    // SIP.
    {"PSettings_SIP", "rtp_start_port", "65535", "RTP_START_PORT", "RTP start port"},
    {"PSettings_SIP", "rtp_start_port", "64529", "RTP_START_PORT", "RTP start port"},
    {"PSettings_SIP", "rtp_start_port", "0", "RTP_START_PORT", "RTP start port"},
    // The phone's RTP ports (8 from the start, 8 from 1000 above) leave out its
    // SIP port (5060 here) and its paging port 3771.
    {"PSettings_SIP", "rtp_start_port", "5056", "RTP_START_PORT", "RTP start port"},
    {"PSettings_SIP", "rtp_start_port", "4060", "RTP_START_PORT", "RTP start port"},
    {"PSettings_SIP", "rtp_start_port", "3764", "RTP_START_PORT", "RTP start port"},
    {"PSettings_SIP", "phone_sip_port", "33007", "PHONE_SIP_PORT", "Phone SIP port"},
    {"PSettings_SIP", "phone_sip_port", "34000", "PHONE_SIP_PORT", "Phone SIP port"},
    {"PSettings_SIP", "phone_sip_port", "3771", "PHONE_SIP_PORT", "Phone SIP port"},
    {"PSettings_SIP", "phone_sip_port", "33008", "PHONE_SIP_PORT", nullptr},
    {"PSettings_SIP", "rtp_start_port", "5061", "RTP_START_PORT", nullptr},
    {"PSettings_SIP", "rtp_start_port", "64528", "RTP_START_PORT", nullptr},
    {"PSettings_SIP", "rtp_start_port", "1", "RTP_START_PORT", nullptr},
    {"PSettings_SIP", "phone_sip_port", "0", "PHONE_SIP_PORT", "Phone SIP port"},
    {"PSettings_SIP", "phone_sip_port", "65535", "PHONE_SIP_PORT", nullptr},
    {"PSettings_SIP", "phone_sip_port", "1", "PHONE_SIP_PORT", nullptr},
    {"PSettings_SIP", "proxy_port", "0", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", "65535", "PROXY_PORT", nullptr},
    {"PSettings_SIP", "backup_proxy_port", "0", "BACKUP_PROXY_PORT", "Backup proxy port"},
    {"PSettings_SIP", "registrar_port", "0", "REGISTRAR_PORT", "Registrar port"},
    {"PSettings_SIP", "registration_expires", "0", "REGISTRATION_EXPIRES", "Registration expires"},
    {"PSettings_SIP", "registration_expires", "1", "REGISTRATION_EXPIRES", nullptr},
    {"PSettings_SIP", "registration_expires", "65535", "REGISTRATION_EXPIRES", nullptr},
    {"PSettings_SIP", "subscription_expires", "0", "SUBSCRIPTION_EXPIRES", "Subscription expires"},
    {"PSettings_SIP", "backup_reg_expires", "0", "BACKUP_REG_EXPIRES", "Backup registration expires"},
    {"PSettings_SIP", "proxy_addr", "pbx example", "PROXY_ADDR", "Proxy address"},
    {"PSettings_SIP", "proxy_addr", "pbx.test:5070", "PROXY_ADDR", "Proxy address"},
    {"PSettings_SIP", "proxy_addr", "sip:pbx.test", "PROXY_ADDR", "Proxy address"},
    {"PSettings_SIP", "proxy_addr", kLongestHost + "x", "PROXY_ADDR", "Proxy address"},
    {"PSettings_SIP", "proxy_addr", kLongestHost, "PROXY_ADDR", nullptr},
    {"PSettings_SIP", "backup_proxy_addr", "backup pbx", "BACKUP_PROXY_ADDR", "Backup proxy address"},
    {"PSettings_SIP", "registrar_addr", "reg\xC3\xA9.test", "REGISTRAR_ADDR", "Registrar address"},
    {"PSettings_SIP", "registrar_addr", "10.0.0.2", "REGISTRAR_ADDR", nullptr},
    {"PSettings_SIP", "proxy_addr", "10.0.0.010", "PROXY_ADDR", "Proxy address"},
    {"PSettings_SIP", "proxy_addr", "1234", "PROXY_ADDR", "Proxy address"},
    {"PSettings_SIP", "registrar_addr", "10.1", "REGISTRAR_ADDR", "Registrar address"},
    {"PSettings_SIP", "backup_proxy_addr", "0x0a.0.0.1", "BACKUP_PROXY_ADDR", "Backup proxy address"},
    {"PSettings_SIP", "proxy_addr", "pbx-2.example.", "PROXY_ADDR", nullptr},
    // Numbers: a plain decimal number in range, or a message with the range.
    {"PSettings_SIP", "proxy_port", "65536", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", "99999", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", "-1", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", "abc", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", "5070abc", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", " 5070", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "proxy_port", "+5070", "PROXY_PORT", "Proxy port"},
    {"PSettings_SIP", "registrar_port", "5070 ", "REGISTRAR_PORT", "Registrar port"},
    {"PSettings_SIP", "phone_sip_port", "70000", "PHONE_SIP_PORT", "Phone SIP port"},
    {"PSettings_SIP", "rtp_start_port", "33000.5", "RTP_START_PORT", "RTP start port"},
    {"PSettings_SIP", "registration_expires", "65536", "REGISTRATION_EXPIRES", "Registration expires"},
    {"PSettings_SIP", "subscription_expires", "1e3", "SUBSCRIPTION_EXPIRES", "Subscription expires"},
    {"PSettings_SIP", "backup_reg_expires", "-3600", "BACKUP_REG_EXPIRES", "Backup registration expires"},
    {"PSettings_SIP", "proxy_port", "5070", "PROXY_PORT", nullptr},
    {"PSettings_SIP", "sip_invite_retrans", "-1", "SIP_INVITE_RETRANS", "INVITE transmissions"},
    {"PSettings_SIP", "sip_invite_retrans", "99999", "SIP_INVITE_RETRANS", "INVITE transmissions"},
    {"PSettings_SIP", "sip_invite_retrans", "0", "SIP_INVITE_RETRANS", "INVITE transmissions"},
    {"PSettings_SIP", "sip_invite_retrans", "3", "SIP_INVITE_RETRANS", nullptr},
    {"PSettings_SIP", "sip_non_invite_retrans", "11", "SIP_NON_INVITE_RETRANS", "Other request transmissions"},
    {"PSettings_SIP", "sip_non_invite_retrans", "10", "SIP_NON_INVITE_RETRANS", nullptr},
    {"PSettings_SIP", "dtmf_payload", "95", "DTMF_PAYLOAD", "DTMF payload"},
    {"PSettings_SIP", "dtmf_payload", "127", "DTMF_PAYLOAD", nullptr},
    // Without a backup proxy there is none to register with.
    {"PSettings_SIP", "register_w_backup_proxy", "Yes", "REGISTER_W_BACKUP_PROXY", "Register with backup proxy"},
    // The store keeps a text only up to its first line end.
    {"PSettings_SIP", "auth_password", "pw\r\nAUTH_PASSWORD=x", "AUTH_PASSWORD", "Authentication password"},
    {"PSettings_SIP", "auth_password", "pw end ", "AUTH_PASSWORD", nullptr},
    // The store reads a value without the blanks after "=".
    {"PSettings_SIP", "auth_password", " pw", "AUTH_PASSWORD", "Authentication password"},
    {"PSettings_SIP", "auth_password", "\tpw", "AUTH_PASSWORD", "Authentication password"},
    {"PSettings_SIP", "auth_password", std::string(129, 'p'), "AUTH_PASSWORD", "Authentication password"},
    {"PSettings_SIP", "auth_password", std::string(128, 'p'), "AUTH_PASSWORD", nullptr},
    {"PSettings_SIP", "auth_password", "p w#1", "AUTH_PASSWORD", nullptr},
    {"PSettings_Net", "syslog_addr", "10.0.0.9\n", "SYSLOG_SRV_IP", "Syslog server"},
    // Network, DHCP on.
    {"PSettings_Net", "primary_dns", "dns.test", "PRIMARY_DNS", "Primary DNS"},
    {"PSettings_Net", "primary_dns", "10.0.0.256", "PRIMARY_DNS", "Primary DNS"},
    {"PSettings_Net", "primary_dns", "10.0.0.53", "PRIMARY_DNS", nullptr},
    {"PSettings_Net", "primary_dns", "010.0.0.53", "PRIMARY_DNS", "Primary DNS"},
    {"PSettings_Net", "primary_dns", "10.0.53", "PRIMARY_DNS", "Primary DNS"},
    // The syslog server is reached by its address only.
    {"PSettings_Net", "syslog_addr", std::string(17000, '1'), "SYSLOG_SRV_IP", "Syslog server"},
    {"PSettings_Net", "syslog_addr", "syslog.example", "SYSLOG_SRV_IP", "Syslog server"},
    {"PSettings_Net", "syslog_addr", "10.0.0.09", "SYSLOG_SRV_IP", "Syslog server"},
    {"PSettings_Net", "syslog_addr", "10.0.0.9", "SYSLOG_SRV_IP", nullptr},
    {"PSettings_Net", "syslog_port", "65536", "SYSLOG_SRV_PORT", "Syslog port"},
    {"PSettings_Net", "syslog_port", "5l4", "SYSLOG_SRV_PORT", "Syslog port"},
    {"PSettings_Net", "syslog_port", "1514", "SYSLOG_SRV_PORT", nullptr},
    {"PSettings_Net", "stun_srv_port", "0", "STUN_SERVER_PORT", "STUN server port"},
    {"PSettings_Net", "stun_srv_port", "65536", "STUN_SERVER_PORT", "STUN server port"},
    {"PSettings_Net", "stun_srv_port", "3479", "STUN_SERVER_PORT", nullptr},
    {"PSettings_Net", "DSCP_setting", "46x", "DSCP_SETTING", "DSCP"},
    {"PSettings_Net", "sntp_server_addr", "10.1", "SNTP_SERVER_ADDR", "SNTP server"},
    {"PSettings_Net", "secondary_dns", "10.0.0 .54", "SECONDARY_DNS", "Secondary DNS"},
    {"PSettings_Net", "DSCP_setting", "64", "DSCP_SETTING", "DSCP"},
    {"PSettings_Net", "DSCP_setting", "-1", "DSCP_SETTING", "DSCP"},
    {"PSettings_Net", "DSCP_setting", "63", "DSCP_SETTING", nullptr},
    {"PSettings_Net", "DSCP_setting", "0", "DSCP_SETTING", nullptr},
    {"PSettings_Net", "sntp_server_addr", "ntp pool", "SNTP_SERVER_ADDR", "SNTP server"},
    {"PSettings_Net", "sntp_server_addr", kLongestHost, "SNTP_SERVER_ADDR", nullptr},
    {"PSettings_Net", "tftp_server_addr", "tftp server", "TFTP_SERVER_ADDR", "TFTP server"},
    {"PSettings_Net", "stun_srv_ip", "stun server", "STUN_SERVER", "STUN server"},
    {"PSettings_Net", "stun_srv_ip", "stun.test", "STUN_SERVER", nullptr},
    {"PSettings_Net", "stun_srv_ip", "stun.home-isp.example", "STUN_SERVER", nullptr},
    {"PSettings_Net", "stun_srv_ip", kLongestHost, "STUN_SERVER", nullptr},
    {"PSettings_Net", "stun_srv_ip", kLongestHost + "x", "STUN_SERVER", "STUN server"},
    // A fixed address that cannot be set up keeps the phone on DHCP.
    {"PSettings_Net fixed", "ip_addr", "10.1.1.256", "USE_DHCP", "IP address"},
    {"PSettings_Net fixed", "subnet_mask", "255.255.255.255", "USE_DHCP", "Subnet mask"},
    {"PSettings_Net fixed", "default_gateway", "", "USE_DHCP", "Default gateway"},
    // Zero-padded and short addresses: the C library would read them as octal or
    // fill in zeros.
    {"PSettings_Net fixed", "ip_addr", "010.0.0.1", "USE_DHCP", "IP address"},
    {"PSettings_Net fixed", "ip_addr", "1.2.3", "USE_DHCP", "IP address"},
    {"PSettings_Net fixed", "ip_addr", "127.1", "USE_DHCP", "IP address"},
    {"PSettings_Net fixed", "ip_addr", "0.0.0.0", "USE_DHCP", "IP address"},
    {"PSettings_Net fixed", "ip_addr", "10.1.1.9 ", "USE_DHCP", "IP address"},
    {"PSettings_Net fixed", "default_gateway", "10.1.1.01", "USE_DHCP", "Default gateway"},
    {"PSettings_Net fixed", "ip_addr", "10.1.1.9", "USE_DHCP", nullptr, "No"},
    // With a fixed address set up, a refused address keeps the one before.
    {"PSettings_Net fixed", "default_gateway", "gateway", "DEFAULT_GATEWAY", "Default gateway"},
    {"PSettings_Net fixed", "ip_addr", "", "IP_ADDR", "IP address"},
    {"PSettings_Net fixed", "ip_addr", "10.1.1.254", "IP_ADDR", nullptr},
    {"PSettings_Net fixed", "ip_addr", "10.1.1.010", "IP_ADDR", "IP address"},
    {"PSettings_Net fixed", "subnet_mask", "255.255.255.00", "SUBNET_MASK", "Subnet mask"},
};

// The fields a form posts with the field's value in place of its own.
std::string form_fields(const char* row_form, const char* field, const std::string& value) {
    const std::string form = std::string(row_form).substr(0, std::string(row_form).find(' '));
    std::string fields = "Save=Update&nextAction=" + form;
    bool sent = false;
    for (const auto& pair : kForms.at(row_form)) {
        const bool own = pair.first == field;
        fields += "&" + pair.first + "=" + qdtest::form_encode(own ? value : pair.second);
        sent = sent || own;
    }
    if (!sent)
        fields += std::string("&") + field + "=" + qdtest::form_encode(value);
    return fields;
}

TEST_F(FieldLimitsTest, APageKeepsTheOldValueOfAFieldThePhoneCouldNotUseAndSaysWhatToWrite) {
    for (const Row& row : kRows) {
        const std::string form = std::string(row.form).substr(0, std::string(row.form).find(' '));
        const std::string fields = form_fields(row.form, row.field, row.value);
        const std::string name = std::string(row.field) + "='" + row.value.substr(0, 70) + "'";
        const std::string before = setting(row.key);
        EXPECT_TRUE(redirects_to(post(form, fields), form)) << name;
        const std::string message = message_of(form);
        if (row.label) {
            EXPECT_EQ(before, setting(row.key)) << name;
            EXPECT_EQ(0u, message.find(std::string(row.label) + ": write ")) << name << ": " << message;
            EXPECT_TRUE(traced("form" + form + ": field " + row.field + " refused: '")) << name;
        } else {
            EXPECT_EQ(row.stored.empty() ? row.value : row.stored, setting(row.key)) << name;
            EXPECT_EQ("", message) << name;
        }
        // The message is shown once.
        EXPECT_EQ("", message_of(form)) << name;
    }
    // A password refused is not traced either.
    EXPECT_TRUE(traced("formPSettings_SIP: field auth_password refused: '*****'"));
    EXPECT_FALSE(traced("AUTH_PASSWORD=x"));
}

// A number field left empty holds no number: it is refused with a message
// naming it, as a text that does not read is, and the setting stays (the empty
// field does not stand for a default). The fields of a page are emptied
// together, each named in the page's message.
TEST_F(FieldLimitsTest, AnEmptyNumberFieldIsRefusedWithAMessage) {
    {
        audio_info_WA audio;
        audio->sound_url = ""; // the audio page fetches no ring list
    }
    struct Field {
        const char* field;
        const char* key;
        const char* label;
    };
    const struct {
        const char* form; // a key of kForms
        std::vector<Field> fields;
    } pages[] = {
        {"USettings_General",
         {{"lcd_contrast", "LCD_CONTRAST", "Display contrast"},
          {"display_events", "DISPLAY_EVENTS", "Events shown on the display"},
          {"digits_timeout", "DIGITS_TIMEOUT", "Dialling time-out"},
          {"clear_settings", "CLEAR_SETTINGS", "Clear settings at provisioning"}}},
        {"USettings_Audio",
         {{"int_ring_tone", "INT_RING_TONE", "Internal call ring"},
          {"ring_tone2", "RING_TONE2", "Second call tone"},
          {"int_call_answer", "INT_CALL_ANSWER", "Internal calls"},
          {"ext_call_answer", "EXT_CALL_ANSWER", "External calls"},
          {"kvpc_call_answer", "KVPC_CALL_ANSWER", "Desktop client calls"},
          {"int_call_disc", "INT_CALL_DISCONNECT", "Internal call disconnected"},
          {"hold_tone", "HOLD_TONE", "Hold tone"},
          {"key_click", "KEY_CLICK", "Key click"},
          {"stutter_tone", "STUTTER_TONE", "Stutter dial tone"},
          {"startup_tone", "STARTUP_TONE", "Start-up tone"}}},
        {"PSettings_Net",
         {{"DSCP_setting", "DSCP_SETTING", "DSCP"},
          {"stun_srv_port", "STUN_SERVER_PORT", "STUN server port"},
          {"syslog_port", "SYSLOG_SRV_PORT", "Syslog port"}}},
        {"PSettings_SIP",
         {{"proxy_port", "PROXY_PORT", "Proxy port"},
          {"registration_expires", "REGISTRATION_EXPIRES", "Registration expires"},
          {"subscription_expires", "SUBSCRIPTION_EXPIRES", "Subscription expires"},
          {"backup_proxy_port", "BACKUP_PROXY_PORT", "Backup proxy port"},
          {"backup_reg_expires", "BACKUP_REG_EXPIRES", "Backup registration expires"},
          {"registrar_port", "REGISTRAR_PORT", "Registrar port"},
          {"phone_sip_port", "PHONE_SIP_PORT", "Phone SIP port"},
          {"rtp_start_port", "RTP_START_PORT", "RTP start port"},
          {"dtmf_payload", "DTMF_PAYLOAD", "DTMF payload"},
          {"sip_invite_retrans", "SIP_INVITE_RETRANS", "INVITE transmissions"},
          {"sip_non_invite_retrans", "SIP_NON_INVITE_RETRANS", "Other request transmissions"}}},
        // With VLAN on (the form's mode), then the mode itself.
        {"PSettings_VLAN",
         {{"CoS_setting", "COS_SETTING", "802.1p class of service"}, {"id0", "VLAN_ID_A", "VLAN ID in row 1"}}},
        {"PSettings_VLAN", {{"mode", "MODE", "VLAN"}}},
        {"PSettings_Audio", {{"codec", "CODEC", "Codec"}}},
    };
    for (const auto& page : pages) {
        std::string fields = "Save=Update&nextAction=" + std::string(page.form);
        for (const auto& pair : kForms.at(page.form)) {
            const bool emptied = std::any_of(page.fields.begin(), page.fields.end(),
                                             [&](const Field& f) { return pair.first == f.field; });
            fields += "&" + pair.first + "=" + (emptied ? "" : qdtest::form_encode(pair.second));
        }
        for (const Field& f : page.fields)
            if (fields.find("&" + std::string(f.field) + "=") == std::string::npos)
                fields += "&" + std::string(f.field) + "=";
        ASSERT_TRUE(manager()->WriteAll(0));
        const std::string before = stored();
        EXPECT_TRUE(redirects_to(post(page.form, fields), page.form)) << page.form;
        const std::string message = message_of(page.form);
        ASSERT_TRUE(manager()->WriteAll(0));
        const std::string after = stored();
        for (const Field& f : page.fields) {
            EXPECT_EQ(setting_in(before, f.key), setting_in(after, f.key)) << f.field;
            EXPECT_NE(std::string::npos, message.find(std::string(f.label) + ": write ")) << f.field << ": " << message;
            EXPECT_TRUE(traced("form" + std::string(page.form) + ": field " + f.field + " refused: ''")) << f.field;
        }
    }
}

// A text field holds the longest value its page takes (its maxlength): a
// browser, which cuts what is typed at that length, cuts nothing the phone
// keeps, and a post one character longer is refused with the page's message.
TEST_F(FieldLimitsTest, AFieldHoldsTheLongestValueItsPageTakes) {
    const std::string address = "100.100.100.100";
    const struct {
        const char* form; // a key of kForms
        const char* field;
        std::string longest;
        const char* key;
    } fields[] = {
        {"PSettings_SIP", "auth_password", std::string(128, 'p'), "AUTH_PASSWORD"},
        {"PSettings_SIP", "proxy_addr", kLongestHost, "PROXY_ADDR"},
        {"PSettings_SIP", "backup_proxy_addr", kLongestHost, "BACKUP_PROXY_ADDR"},
        {"PSettings_SIP", "registrar_addr", kLongestHost, "REGISTRAR_ADDR"},
        {"PSettings_Net", "stun_srv_ip", kLongestHost, "STUN_SERVER"},
        {"PSettings_Net", "sntp_server_addr", kLongestHost, "SNTP_SERVER_ADDR"},
        {"PSettings_Net", "tftp_server_addr", kLongestHost, "TFTP_SERVER_ADDR"},
        {"PSettings_Net", "primary_dns", address, "PRIMARY_DNS"},
        {"PSettings_Net", "secondary_dns", address, "SECONDARY_DNS"},
        {"PSettings_Net", "syslog_addr", address, "SYSLOG_SRV_IP"},
        {"PSettings_Net fixed", "ip_addr", address, "IP_ADDR"},
        {"PSettings_Net fixed", "subnet_mask", "255.255.255.252", "SUBNET_MASK"},
        {"PSettings_Net fixed", "default_gateway", address, "DEFAULT_GATEWAY"},
        {"PSettings_Names", "redial_ext", std::string(32, '7'), "REDIAL_SPECIAL_EXT"},
        {"PSettings_Names", "voice_mail", "sip:" + std::string(32, '8') + "@" + kLongestHost + ":65535", "NUMBER00"},
        {"PSettings_Audio", "sound_url", "http://sounds.test/" + std::string(109, 'r'), "SOUND_URL"},
    };
    for (const auto& f : fields) {
        const std::string form = std::string(f.form).substr(0, std::string(f.form).find(' '));
        const std::string name = std::string(f.form) + " " + f.field;
        EXPECT_TRUE(redirects_to(post(form, form_fields(f.form, f.field, f.longest)), form)) << name;
        EXPECT_EQ("", message_of(form)) << name;
        EXPECT_EQ(f.longest, setting(f.key)) << name;
        EXPECT_TRUE(redirects_to(post(form, form_fields(f.form, f.field, f.longest + "0")), form)) << name;
        EXPECT_NE("", message_of(form)) << name;
        EXPECT_EQ(f.longest, setting(f.key)) << name;
        const std::string shown = get("action=" + form, cookie_).body;
        size_t at = shown.find("name='" + std::string(f.field) + "'");
        ASSERT_NE(std::string::npos, at) << name;
        at = shown.rfind("<input ", at);
        const std::string element = shown.substr(at, shown.find('>', at) + 1 - at);
        EXPECT_EQ(std::to_string(f.longest.size()), attribute(element, "maxlength")) << name << ": " << element;
    }
}

// Values that provisioning or the phone itself stores beside the pages, which a
// page posted as a browser posts it keeps as they are: a browser posts no
// disabled field (the fixed set-up while DHCP is chosen, the TFTP server while
// DHCP names it, the redial extension in normal mode), and a select box without
// options (the custom rings while no ring list could be fetched) posts nothing
// either.
TEST_F(FieldLimitsTest, AnUnchangedPageChangesNothing) {
    {
        net_config_WA net;
        net->SetUseDhcp(false);
        net->ip_addr = "10.1.1.9";
        net->subnet_mask = "255.255.255.0";
        net->default_gateway = "10.1.1.1";
        net->tftp_server_addr = "tftp.test";
        net->syslog_srv_ip = "10.1.1.2";
        net->syslog_srv_port = 0; // the standard port
        net->stun_server_port = 0;
        sip_config_WA sip;
        sip->proxy_addr = "pbx.example";
        sip->sip_invite_retrans = 0;
        sip->sip_non_invite_retrans = -1;
        sip->auth_password = " secret";
        sip->redial_btn_normal = true;
        sip->redial_special_ext = "555";
        address_book_WA book;
        book->entries[0].SetNumber("sip:8500@pbx.example");
        vlan_config_WA vlan;
        vlan->vlan_id[0] = 12;
        audio_info_WA audio;
        audio->sound_url = ""; // no ring list: the custom ring boxes have no options
        audio->distinctive_ring = true;
    }
    const struct Case {
        const char* page;
        const char* what;
        void (*store)();
    } cases[] = {
        {"PSettings_Net", "a fixed set-up", [] {}},
        {"PSettings_Net", "DHCP, the fixed set-up kept, a TFTP server of its own", [] {
             net_config_WA net;
             net->SetUseDhcp(true);
         }},
        {"PSettings_Net", "DHCP and its TFTP server", [] {
             net_config_WA net;
             net->SetTftpAddrFixed(false);
         }},
        {"PSettings_SIP", "", [] {}},
        {"PSettings_SIP", "backup registration without a backup proxy", [] {
             sip_config_WA sip;
             sip->backup_proxy_addr = "";
             sip->register_w_backup_proxy = true;
         }},
        {"PSettings_Names", "normal mode", [] {}},
        {"PSettings_VLAN", "off", [] {}},
        {"PSettings_VLAN", "on", [] { vlan_config_WA()->mode = 1; }},
        {"PSettings_Audio", "", [] {}},
        {"USettings_Audio", "no custom ring", [] {}},
        {"USettings_Audio", "custom rings, no list to choose from", [] {
             audio_info_WA audio;
             audio->SetExtRingTone(4);
             audio->SetIntRingTone(4);
             audio->SetRingTone2(4);
             audio->ext_cust_ring = "door.wav";
             audio->int_cust_ring = "desk.wav";
             audio->cust_ring2 = "beep.wav";
         }},
        {"USettings_Audio", "one ring without distinction", [] {
             audio_info_WA audio;
             audio->SetIntRingTone(1);
             audio->distinctive_ring = false;
         }},
        {"USettings_General", "", [] {}},
        {"USettings_DateTime", "", [] {}},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.page) + ": " + c.what;
        c.store();
        ASSERT_TRUE(manager()->WriteAll(0));
        const std::string before = stored();
        const Answer shown = get("action=" + std::string(c.page), cookie_);
        ASSERT_NE(std::string::npos, shown.body.find("name='Save' value='Update'")) << name;
        EXPECT_TRUE(redirects_to(post(c.page, posted_fields(shown.body)), c.page)) << name;
        if (shown.body.find("id=\"message\"") != std::string::npos) {
            EXPECT_EQ("", message_of(c.page)) << name;
        }
        ASSERT_TRUE(manager()->WriteAll(0));
        EXPECT_EQ(before, stored()) << name;
    }
}

// One host rule: what the pages take for a host is what the dialler and the SIP
// stack send a request to, in the forms people and their tools write.
TEST(HostRuleTest, ThePagesTheDiallerAndTheStackTakeTheSameHosts) {
    const struct {
        const char* host;
        bool taken;
    } cases[] = {
        {"pbx.example", true},   {"10.0.0.5", true},      {"PBX-1.Example.", true}, {"sip_gw.lan", true},
        {"255.255.255.255", true}, {"a", true},           {"1234", false},          {"10.1", false},
        {"10.0.0.010", false},   {"010.0.0.1", false},    {"1.2.3", false},         {"127.1", false},
        {"0x7d2", false},        {"10.0.0.256", false},   {"10.0.0.5.", false},     {"-pbx.example", false},
        {"pbx..example", false}, {"pbx example", false},  {"10.0.0.5 ", false},     {"pbx.123", false},
        {"pbx\xC3\xA9.test", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.taken, qdweb::HostProblem(c.host).empty()) << c.host;
        EXPECT_EQ(c.taken, sdf_fn_uaIsHostName(c.host)) << c.host;
        EXPECT_EQ(c.taken, SipUrlNamesHost(("sip:100@" + std::string(c.host)).c_str())) << c.host;
    }
}

TEST_F(FieldLimitsTest, PasswordsTheLoginCannotTakeAreRefused) {
    struct Case {
        std::string password;
        const char* message;
    } cases[] = {
        {std::string(20, '4'), "Password should be at most 16 digits long: the login takes no more"},
        {std::string(17, '4'), "Password should be at most 16 digits long: the login takes no more"},
        {std::string(16, '4'), "Password changed"},
        {"0000", "Password changed"},
    };
    std::string current = "418263";
    for (const Case& c : cases) {
        const std::string token = show("Maint_ChangePwd");
        get("", cookie_, "127.0.0.1",
            "form=Maint_ChangePwd&csrf=" + token + "&Save=Update&old_password=" + current +
                "&password1=" + c.password + "&password2=" + c.password);
        EXPECT_EQ(c.message, message_of("Maint_ChangePwd")) << c.password;
        if (std::string(c.message) == "Password changed")
            current = c.password;
        EXPECT_EQ(current, std::string(general_info_RA()->password.c_str())) << c.password;
        // The login page's field takes the stored password whole.
        EXPECT_NE(std::string::npos, get("action=Login").body.find("maxlength='16'"));
    }
    // The form's fields say how long a password may be.
    show("Maint_ChangePwd");
    EXPECT_NE(std::string::npos, last_page_.find("name='password1' id='password1' value='' maxlength='16'"));
    get("action=Logout", cookie_);
    EXPECT_FALSE(login("127.0.0.1", current).empty());
}

TEST_F(FieldLimitsTest, ARestoreTakesTheValuesThePagesRefuseThatThePhoneRunsWith) {
    const std::string file = download();
    ASSERT_NE(std::string::npos, file.find("\r\n[ADDRESS_BOOK]\r\n")) << file;
    const struct Case {
        const char* key;
        std::string value;
        const char* what; // the start of what the pages ask to write instead; null: the pages take it too
    } cases[] = {
        {"DEVICE_ID", "Desk 7", "write the phone's SIP user name"},
        {"DEVICE_ID", "", "write the phone's SIP user name"},
        {"DEVICE_ID", kLongestDeviceId + "r", "write the phone's SIP user name"},
        {"PROXY_ADDR", "pbx example", "write a host name or an IPv4 address"},
        {"DOMAIN", "my domain", "write a host name or an IPv4 address"},
        {"PRIMARY_DNS", "dns.test", "write the DNS server's IPv4 address"},
        {"DSCP_SETTING", "64", "write a DSCP value from 0 to 63"},
        {"PASSWORD", std::string(20, '4'), "Password should be at most 16 digits long"},
        {"PASSWORD", "12a4", "Password should consist of digits only"},
        {"NUMBER00", "*8 6", "write a number to dial"},
        {"RTP_START_PORT", "64528", nullptr},
        {"DEVICE_ID", kLongestDeviceId, nullptr},
        {"PASSWORD", std::string(16, '4'), nullptr},
        {"DOMAIN", kLongestHost, nullptr},
        // As provisioning gives the voice mail (VOICE_MAIL_URI).
        {"NUMBER00", "sip:8500@pbx.example", nullptr},
        {"NUMBER00", "8600@10.0.0.5", nullptr},
        {"NUMBER00", "8600@1234", "write a number to dial"},
        {"IP_ADDR", "010.0.0.1", "write the phone's IPv4 address in dotted form"},
        {"IP_ADDR", "0.0.0.0", "write the phone's IPv4 address in dotted form"},
        {"SUBNET_MASK", "255.255.0", "write an IPv4 address in dotted form"},
        {"PROXY_ADDR", "10.0.0.010", "write a host name or an IPv4 address"},
        {"REGISTRAR_ADDR", "1234", "write a host name or an IPv4 address"},
        {"STUN_SERVER_PORT", "0", "write a port from 1 to 65535"},
        {"SIP_INVITE_RETRANS", "-1", "write a number of transmissions from 1 to 6"},
        {"SIP_NON_INVITE_RETRANS", "99999", "write a number of transmissions from 1 to 10"},
        {"SYSLOG_SRV_IP", "syslog.example", "write the syslog server's IPv4 address"},
        {"SYSLOG_SRV_IP", "10.0.0.9", nullptr},
        {"AUTH_PASSWORD", std::string(129, 'p'), "write at most 128 characters"},
    };
    // A start keeps each as the file shows it: the restore takes it.
    for (const Case& c : cases)
        restore_with(file, c.key, c.value, nullptr);
    // Those the phone cannot run with (a start would run with the default) the
    // restore refuses with the pages' words.
    const Case cannot_run[] = {
        {"RTP_START_PORT", "65535", "write a port from 1 to 64528"},
        {"RTP_START_PORT", "0", "write a port from 1 to 64528"},
        {"PHONE_SIP_PORT", "0", "write a port from 1 to 65535"},
        {"RTP_START_PORT", "5056", "write an RTP start port whose ports (5056 to 5063 and 6056 to 6063 now) leave "
                                   "out the phone's SIP port 5060 and its paging port 3771"},
        {"PHONE_SIP_PORT", "34003", "write a SIP port other than the phone's RTP ports (33000 to 33007 and 34000 to "
                                    "34007) and its paging port 3771"},
        {"REGISTRATION_EXPIRES", "0", "write a time from 1 to 65535 seconds"},
    };
    for (const Case& c : cannot_run)
        restore_with(file, c.key, c.value, c.what);
}

// What a page stores comes back from a download restored on a phone that holds
// other values (after Factory Defaults, a replacement phone).
TEST_F(FieldLimitsTest, ARestoreTakesEveryValueAPageStores) {
    const std::string file = download();
    for (const Row& row : kRows)
        if (!row.label && row.stored.empty())
            restore_with(file, row.key, row.value, nullptr);
}

} // namespace
