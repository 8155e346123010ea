// The test terminal's settings commands: reading and changing single settings by
// their lower-case names, the bracket that holds the saving of the main settings
// back, and the command handlers as the tester sees them.
// test-labels: unit
#include "diag/config_commands.h"
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"

#include "config/config_guards.h"
#include "core/program_options.h"
#include "core/terminal.h"
#include "devices/flash_emulator.h"
#include "sim/device_file.h"

#include "config/config_fixture.h"
#include "support/shell_terminal.h"

#include "diag/fake_ut_transport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class ConfigCommandsTest : public configtest::ConfigTest {};

TEST_F(ConfigCommandsTest, SetAndGetBySectionAndKey) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        int recognised;
        const char* answer; // get_cfg afterwards
    };
    const Case cases[] = {
        {"sip_config", "proxy_addr", "pbx.example", 1, "pbx.example"},
        {"sip_config", "proxy_addr", "@", 1, ""},
        {"sip_config", "dtmf_payload", "95", 1, "101"}, // refused by the record, still recognised
        {"sip_config", "dtmf_payload", "120", 1, "120"},
        {"sip_config", "proxy_port", "70000", 1, "4464"},
        {"sip_config", "registrar_port", "x9", 1, "0"},
        {"sip_config", "fwd_condition", "-2", 1, "-2"},
        {"sip_config", "mute_status", "yes", 1, "yes"},
        {"sip_config", "mute_status", "Yes", 1, "no"},
        {"sip_config", "add_rport", "yes", 1, "*N/A*"}, // set only
        {"sip_config", "sym_rtp_policy", "2", 1, "*N/A*"},
        {"sip_config", "PROXY_ADDR", "x", 0, "*N/A*"},
        {"sip_config", "proxy_addr", "*N/A*", 0, ""},
        {"sip_config", "proxy_addr", "*n/a*", 0, ""}, // refused in any letter case
        {"sip_config", "proxy_addr", "*N/a*", 0, ""},
        {"sip_config", "proxy_addr", "*n/A*", 0, ""},
        {"sip_config", "proxy_addr", "N/A", 1, "N/A"},
        {"sip_config", "proxy_addr", "@", 1, ""},
        {"net_config", "use_DHCP", "yes", 1, "yes"},
        {"net_config", "use_DHCP", "Yes", 1, "no"},
        {"net_config", "use_dhcp", "yes", 0, "*N/A*"},
        {"net_config", "domain", "office.example", 1, "office.example"},
        {"general_info", "debug_audio", "yes", 1, "yes"},
        {"general_info", "password", "2468", 1, "****"},
        {"test_config", "sim_DHCP_fail", "yes", 1, "yes"},
        {"misc_config", "sim_eth_fail", "yes", 0, "*N/A*"},
        {"hw_config", "ring_volume", "7", 1, "7"},
        {"hw_config", "lcd_contrast", "abc", 1, "0"},
        {"hw_config", "volume", "1", 0, "*N/A*"},
        {"audio_info", "kvpc_call_answer", "2", 1, "2"},
        {"audio_info", "codec", "1", 0, "*N/A*"},
        {"nosuch", "key", "1", 0, "*N/A*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.key + " " + c.value);
        EXPECT_EQ(c.recognised, config_set_cfg(c.section, c.key, c.value));
        EXPECT_EQ(std::string(c.answer), std::string(config_get_cfg(c.section, c.key).c_str()));
    }
    EXPECT_TRUE(sip_config_RA()->add_rport);
    EXPECT_EQ(2, sip_config_RA()->sym_rtp_policy);
    EXPECT_EQ("2468", std::string(general_info_RA()->password.c_str()));
    EXPECT_TRUE(misc_config_RA()->sim_dhcp_fail);
    {
        net_config_RA net;
        EXPECT_FALSE(net->GetUseDhcp());
        EXPECT_TRUE(net->GetTftpAddrFixed()); // DHCP off fixes the provisioning server
    }
}

TEST_F(ConfigCommandsTest, ChangesNeverRestartAndUtmIsNotMarked) {
    clear_flags();
    EXPECT_EQ(1, config_set_cfg("sip_config", "proxy_addr", "10.0.0.9"));
    EXPECT_EQ(1, config_set_cfg("hw_config", "lcd_contrast", "4"));
    EXPECT_TRUE(manager()->IsModified(0));
    EXPECT_EQ("", raised_reboot_flags()); // consumed by the reboot check

    clear_flags();
    EXPECT_EQ(1, config_set_cfg("general_info", "utm", "yes"));
    EXPECT_TRUE(general_info_RA()->utm);
    EXPECT_FALSE(manager()->IsModified(0));

    EXPECT_EQ(1, config_set_cfg("test_config", "sim_reg_fail", "yes"));
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_TRUE(manager()->IsModified(1));
}

TEST_F(ConfigCommandsTest, BracketHoldsTheMainSettingsOnly) {
    SaveCfgThread* main_saver = manager()->GetSaveThread(0);
    config_end_set(); // nothing open: the count stays at zero
    EXPECT_EQ(0, main_saver->pending());
    config_begin_set();
    config_begin_set();
    EXPECT_EQ(2, main_saver->pending());
    EXPECT_EQ(0, config_set_cfg("sip_config", "display_name", "x")); // not a key of the commands
    EXPECT_EQ(1, config_set_cfg("sip_config", "page_extension", "*5"));
    EXPECT_EQ(2, main_saver->pending());
    EXPECT_EQ(0, manager()->GetSaveThread(1)->pending());
    config_end_set();
    config_end_set();
    EXPECT_EQ(0, main_saver->pending());
}

// Waits (bounded) until the saver has written its area `count` times.
bool wait_for_writes(SaveCfgThread* saver, int32_t count) {
    for (int i = 0; i < 500 && saver->writes() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return saver->writes() == count;
}

TEST_F(ConfigCommandsTest, BracketSavesTheMainSettingsOnceAfterItsEnd) {
    manager()->SetUseFlash(true);
    auto flash = qd::devices::install_flash_emulators();
    manager()->Start();
    SaveCfgThread* main_saver = manager()->GetSaveThread(0);
    SaveCfgThread* lists_saver = manager()->GetSaveThread(1);
    const int32_t main_writes = main_saver->writes(), lists_writes = lists_saver->writes();

    EXPECT_EQ(0, config_set_cfg("sip_config", "auth_password", "x")); // not a key of the commands
    config_begin_set();
    EXPECT_EQ(1, config_set_cfg("sip_config", "proxy_addr", "pbx1"));
    EXPECT_EQ(1, config_set_cfg("sip_config", "proxy_port", "5070"));
    EXPECT_EQ(1, config_set_cfg("general_info", "password", "97531"));
    // The number lists are not held: their change is saved at once.
    EXPECT_EQ(1, config_set_cfg("test_config", "sim_eth_fail", "yes"));
    EXPECT_TRUE(wait_for_writes(lists_saver, lists_writes + 1));
    EXPECT_EQ(main_writes, main_saver->writes());
    EXPECT_EQ(std::string::npos, std::string(config_stored_text_masked().c_str()).find("pbx1"));

    config_end_set();
    EXPECT_TRUE(wait_for_writes(main_saver, main_writes + 1));
    const std::string shown = config_stored_text_masked().c_str();
    EXPECT_NE(std::string::npos, shown.find("\nPROXY_ADDR=pbx1\nPROXY_PORT=5070\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("\nPASSWORD=****\n"));
    EXPECT_NE(std::string::npos, shown.find("\nAUTH_PASSWORD=****\n"));
    EXPECT_EQ(std::string::npos, shown.find("97531"));
    manager()->Stop();
    EXPECT_EQ(main_writes + 1, main_saver->writes());
    qd::dev::unregister_all_emulators();
}

// ---------------------------------------------------------------- handlers

using qdtest::TerminalOutput;

void run(const char* line) {
    std::vector<std::string> words;
    for (const char* p = line; *p;) {
        while (*p == ' ')
            ++p;
        const char* start = p;
        while (*p && *p != ' ')
            ++p;
        if (p > start)
            words.emplace_back(start, size_t(p - start));
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    for (const Shell_Cmnd* c = tterm_cmd_table; c->name; ++c) {
        if (words[0] == c->name) {
            Shell_Cmnd_Context context;
            static_cast<Shell_Cmnd&>(context) = *c;
            context.shell = nullptr;
            c->handler(int(words.size()), argv.data(), &context);
            return;
        }
    }
    ADD_FAILURE() << "no command " << words[0];
}

TEST_F(ConfigCommandsTest, HandlersAnswerOnTheTerminalAndTheTestLink) {
    TerminalOutput terminal;
    run("set_cfg sip_config nokey 1");
    EXPECT_EQ("CFG:[sip_config] nokey -- Unknown key\n", terminal.take());
    run("set_cfg sip_config proxy_addr *N/A*");
    EXPECT_EQ("CFG:[sip_config] proxy_addr -- Unknown key\n", terminal.take());
    run("set_cfg sip_config proxy_addr pbx");
    EXPECT_EQ("", terminal.take());
    EXPECT_EQ("pbx", std::string(sip_config_RA()->proxy_addr.c_str()));
    run("set_cfg sip_config proxy_addr");
    EXPECT_EQ(" set_cfg             Set_parameter sect key value\n", terminal.take());
    run("get_cfg sip_config");
    EXPECT_EQ(" get_cfg             Get_parameter sect key\n", terminal.take());

    // get_cfg answers the test manager only, and only while it is connected.
    qdtest::FakeUtTransport transport;
    ut_set_transport(&transport);
    char program[] = "qd7", test_option[] = "-t";
    char* args[] = {program, test_option, nullptr};
    SetProgramArguments(2, args);
    UTInit();
    run("get_cfg sip_config proxy_addr");
    EXPECT_TRUE(transport.sent.empty());
    UTConnect();
    ASSERT_TRUE(ut_is_connected());
    transport.sent.clear(); // the instance number on channel 56
    ut_enable_channel(44, true);
    run("get_cfg sip_config proxy_addr");
    run("get_cfg general_info password");
    run("get_cfg misc_config sim_eth_fail");
    UTDisconnect();
    ut_set_transport(nullptr);
    set_unit_test_mode(false);
    EXPECT_EQ("", terminal.take());
    ASSERT_EQ(3u, transport.sent.size());
    EXPECT_EQ(44u, transport.sent[0].first);
    EXPECT_EQ("CFG=pbx", transport.sent[0].second);
    EXPECT_EQ("CFG=****", transport.sent[1].second);
    EXPECT_EQ("CFG=*N/A*", transport.sent[2].second);

    run("begin_set");
    EXPECT_EQ(1, manager()->GetSaveThread(0)->pending());
    run("end_set extra words");
    EXPECT_EQ(0, manager()->GetSaveThread(0)->pending());
    EXPECT_EQ("", terminal.take());
}

} // namespace
