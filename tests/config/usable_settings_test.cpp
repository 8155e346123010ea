// test-labels: unit
// Stored values the phone cannot run with (as provisioning or an older settings
// file leave them): what the phone runs with is the default, told once in the
// store's log however often it is asked, and the stored value stays.
#include "config/config_guards.h"
#include "config/usable_settings.h"

#include "config_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

class UsableSettingsTest : public configtest::ConfigTest {
protected:
    // How often the log names the value.
    int told(const std::string& key_value) const { return traced_count(key_value + " of ["); }
};

TEST_F(UsableSettingsTest, AValueThePhoneCannotRunWithGivesItsDefaultToldOnceAndStaysStored) {
    const struct Row {
        const char* name;
        std::function<void()> store;     // the stored values
        std::function<std::string()> used; // what the phone runs with
        std::string expected;
        std::vector<std::string> named; // "KEY=value" told once
        std::function<std::string()> stored; // the stored value, unchanged
        std::string kept;
    } rows[] = {
        {"SIP port 0", [] { sip_config_WA sip; sip->phone_sip_port = 0; },
         [] { return std::to_string(UsablePhoneSipPort()); }, "5060", {"PHONE_SIP_PORT=0"},
         [] { return std::to_string(sip_config_RA()->phone_sip_port); }, "0"},
        {"RTP ports past 65535", [] { sip_config_WA sip; sip->phone_sip_port = 5060; sip->rtp_start_port = 65535; },
         [] { return std::to_string(UsableRtpStartPort()); }, "33000", {"RTP_START_PORT=65535"},
         [] { return std::to_string(sip_config_RA()->rtp_start_port); }, "65535"},
        // The RTP ports cannot move off a SIP port among their default ones.
        {"the SIP port and the RTP start port alike",
         [] { sip_config_WA sip; sip->phone_sip_port = 33000; sip->rtp_start_port = 33000; },
         [] { return std::to_string(UsablePhoneSipPort()) + " " + std::to_string(UsableRtpStartPort()); },
         "5060 33000", {"PHONE_SIP_PORT=33000"}, [] { return std::to_string(sip_config_RA()->phone_sip_port); },
         "33000"},
        {"RTP ports that hold the SIP port",
         [] { sip_config_WA sip; sip->phone_sip_port = 5061; sip->rtp_start_port = 4060; },
         [] { return std::to_string(UsablePhoneSipPort()) + " " + std::to_string(UsableRtpStartPort()); },
         "5061 33000", {"RTP_START_PORT=4060"}, [] { return std::to_string(sip_config_RA()->rtp_start_port); },
         "4060"},
        {"lifetimes 0",
         [] {
             sip_config_WA sip;
             sip->registration_expires = 0;
             sip->backup_reg_expires = 0;
             sip->subscription_expires = 0;
         },
         [] {
             return std::to_string(UsableRegistrationExpires(true)) + " " +
                    std::to_string(UsableRegistrationExpires(false)) + " " + std::to_string(UsableSubscriptionExpires());
         },
         "3600 3600 3600", {"REGISTRATION_EXPIRES=0", "BACKUP_REG_EXPIRES=0", "SUBSCRIPTION_EXPIRES=0"},
         [] { return std::to_string(sip_config_RA()->registration_expires); }, "0"},
        {"STUN port 0 beside a STUN server",
         [] { net_config_WA net; net->stun_server = "10.0.0.3"; net->stun_server_port = 0; },
         [] { return std::to_string(UsableStunServerPort()); }, "3478", {"STUN_SERVER_PORT=0"},
         [] { return std::to_string(net_config_RA()->stun_server_port); }, "0"},
        {"a zone of letters", [] { general_info_WA general; general->timezone = "abc"; },
         [] { return std::string(UsableTimezone().c_str()); }, "-480", {"TIMEZONE=abc"},
         [] { return std::string(general_info_RA()->timezone.c_str()); }, "abc"},
        {"a language the phone does not have", [] { general_info_WA general; general->set_language("xx_XX"); },
         [] {
             general_info_RA general;
             return std::string(UsableLanguage(general->get_language()).c_str());
         },
         "en_US.iso88591", {"LANGUAGE=xx_XX"}, [] { return std::string(general_info_RA()->get_language().c_str()); },
         "xx_XX"},
    };
    for (const Row& row : rows) {
        row.store();
        EXPECT_EQ(row.expected, row.used()) << row.name;
        EXPECT_EQ(row.expected, row.used()) << row.name;
        for (const std::string& named : row.named)
            EXPECT_EQ(1, told(named)) << row.name << " " << named << "\n" << trace_text();
        EXPECT_EQ(row.kept, row.stored()) << row.name;
    }
    // Values the phone runs with are used as stored, with no word.
    {
        sip_config_WA sip;
        sip->phone_sip_port = 33008;
        sip->rtp_start_port = 33000;
        sip->registration_expires = 1;
    }
    {
        general_info_WA general;
        general->timezone = "345";
    }
    EXPECT_EQ(33008, UsablePhoneSipPort());
    EXPECT_EQ(33000, UsableRtpStartPort());
    EXPECT_EQ(1, UsableRegistrationExpires(true));
    EXPECT_EQ("345", std::string(UsableTimezone().c_str()));
    EXPECT_EQ(0, told("PHONE_SIP_PORT=33008"));
    EXPECT_EQ(0, told("TIMEZONE=345"));
}

} // namespace
