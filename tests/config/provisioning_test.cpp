// Provisioning from downloaded files: the started configuration store fetches the
// common and the phone's own file from a TFTP server of the test on 127.0.0.1 and
// applies them through the guards; what is applied, what is refused, what is
// saved and which change asks for a restart.
// test-labels: unit
#include "config/cfg_download.h"
#include "config/config_guards.h"
#include "core/program_options.h"
#include "devices/flash_emulator.h"
#include "net/cfg_tftp_download.h"
#include "sim/device_file.h"
#include "support/tftp_server.h"

#include "config_fixture.h"
#include "fake_phone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kCommonFile = "TOVB2_common.cfg";

class ProvisioningTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        trace_everything();
        flash = qd::devices::install_flash_emulators();
        manager()->SetUseFlash(true);
        manager()->Start();
        server = std::make_unique<qdtest::TftpTestServer>();
        previous_factory = QD::GetCfgDownloadClientFactory();
        InstallTftpDownloads(server->port());
        phone = std::make_unique<configtest::FakePhone>();
        phone->state = 4; // provisioning
        {
            net_config_WA net;
            net->SetTftpAddrFixed(true);
            net->tftp_server_addr = "127.0.0.1";
        }
        own_file = "TOVB2/" + std::string(manager()->GetSerialNo().c_str()) + ".cfg";
    }
    void TearDown() override {
        phone.reset();
        QD::SetCfgDownloadClientFactory(previous_factory);
        server.reset();
        manager()->Stop();
        qd::dev::unregister_all_emulators();
        home_address_overrides().tftp_server.clear();
        SetProgramArguments(0, nullptr);
        ConfigTest::TearDown();
    }

    static SaveCfgThread* saver() { return manager()->GetSaveThread(0); }

    static bool wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }

    // Lets the saver of area 0 finish with every change made so far and clears the
    // reboot flags, as the start-up does before it provisions.
    static void settle() {
        for (int i = 0; i < 100; ++i) {
            const int passes = saver()->passes();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (passes == saver()->passes() && !manager()->IsModified(0))
                break;
        }
        manager()->CheckReboot();
    }

    struct Outcome {
        int result;
        int saves; // texts of area 0 written afterwards
    };
    // Serves the files given (none: not on the server) and provisions.
    Outcome provision(std::optional<std::string> common, std::optional<std::string> own) {
        if (common)
            server->put(kCommonFile, *common);
        if (own)
            server->put(own_file, *own);
        settle();
        const int passes = saver()->passes(), writes = saver()->writes();
        const int result = manager()->TftpProvision();
        if (result != 5) {
            EXPECT_TRUE(wait_for([&] { return saver()->passes() > passes; })) << "no save pass after provisioning";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return {result, saver()->writes() - writes};
    }

    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash;
    std::unique_ptr<qdtest::TftpTestServer> server;
    std::unique_ptr<configtest::FakePhone> phone;
    QD::CfgDownloadClientFactory previous_factory = nullptr;
    std::string own_file;
};

TEST_F(ProvisioningTest, ResultsFollowWhichFilesTheServerHas) {
    struct Case {
        const char* what;
        std::optional<std::string> common, own;
        int result;
        const char* proxy; // PROXY_ADDR afterwards
        int saves;
    };
    const Case cases[] = {
        {"both files", "[SIP_CONFIG]\nPROXY_ADDR=common\nPROXY_PORT=5070\n", "[SIP_CONFIG]\nPROXY_ADDR=own\n", 0, "own", 1},
        {"own file only", std::nullopt, "[SIP_CONFIG]\nPROXY_ADDR=own only\n", 0, "own only", 1},
        {"common file only", "[SIP_CONFIG]\nPROXY_ADDR=common only\n", std::nullopt, 3, "common only", 1},
        {"neither file", std::nullopt, std::nullopt, 3, "", 0},
        {"files that change nothing", "[SIP_CONFIG]\nPROXY_ADDR=\n", "\n", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->remove(kCommonFile);
        server->remove(own_file);
        {
            sip_config_WA sip;
            sip->proxy_addr.reset();
            sip->proxy_port = 5060;
        }
        const size_t asked = server->requests().size();
        const Outcome outcome = provision(c.common, c.own);
        EXPECT_EQ(c.result, outcome.result);
        EXPECT_EQ(c.saves, outcome.saves);
        EXPECT_STREQ(c.proxy, sip_config_RA()->proxy_addr.c_str());
        // The common file first, then the phone's own file, from the same server.
        const std::vector<std::string> requests = server->requests();
        ASSERT_EQ(asked + 2, requests.size());
        EXPECT_EQ(kCommonFile, requests[asked]);
        EXPECT_EQ(own_file, requests[asked + 1]);
    }
    EXPECT_TRUE(traced("[INFO] TFTP lookup: 127.0.0.1"));
    EXPECT_TRUE(traced("TFTP: 33 bytes read from " + own_file));
    EXPECT_TRUE(traced("[ERR] TFTP: error <File not found> reading from " + std::string(kCommonFile)));
}

TEST_F(ProvisioningTest, AServerThatDoesNotAnswerStopsBeforeTheOwnFileAndChangesNothing) {
    server->put(own_file, "[SIP_CONFIG]\nPROXY_ADDR=own\n");
    server->set_silent(true);
    const Outcome outcome = provision(std::string("[SIP_CONFIG]\nPROXY_ADDR=common\n"), std::nullopt);
    EXPECT_EQ(4, outcome.result);
    EXPECT_EQ(0, outcome.saves);
    EXPECT_EQ(std::vector<std::string>{kCommonFile}, server->requests());
    EXPECT_STREQ("", sip_config_RA()->proxy_addr.c_str());
    EXPECT_TRUE(traced("TFTP: error <Server not found> reading from " + std::string(kCommonFile)));
}

TEST_F(ProvisioningTest, WithoutAClientNothingIsTriedAndNoWriterAnnounced) {
    struct Case {
        const char* what;
        const char* server; // TFTP_SERVER_ADDR
        bool factory;
        const char* error;
    };
    const Case cases[] = {
        {"no server", "", true, "TFTP error: Can not construct tftp client. Wrong remote ip address."},
        {"no TFTP client in this program", "127.0.0.1", false, "TFTP error: no TFTP client available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            net_config_WA net;
            net->tftp_server_addr = c.server;
        }
        if (!c.factory)
            QD::SetCfgDownloadClientFactory(nullptr);
        const Outcome outcome = provision(std::string("[SIP_CONFIG]\nPROXY_ADDR=x\n"), std::nullopt);
        EXPECT_EQ(5, outcome.result);
        EXPECT_EQ(0, outcome.saves);
        EXPECT_EQ(0, saver()->pending());
        EXPECT_TRUE(traced(c.error));
        EXPECT_TRUE(server->requests().empty());
    }
}

TEST_F(ProvisioningTest, TheServerComesFromDhcpUnlessTheAddressIsFixed) {
    {
        net_config_WA net;
        net->SetTftpAddrFixed(false); // DHCP is on: the address is emptied
        net->dhcp_tftp_server = "127.0.0.1";
    }
    EXPECT_EQ(0, provision(std::nullopt, std::string("[SIP_CONFIG]\nPROXY_ADDR=dhcp\n")).result);
    EXPECT_STREQ("dhcp", sip_config_RA()->proxy_addr.c_str());
}

TEST_F(ProvisioningTest, UserKeysFollowClearSettings) {
    const std::string user_file = "[HW_CONFIG]\nRING_VOLUME=3\n[GENERAL_INFO]\nLANGUAGE=de_DE.iso88591\n"
                                  "PASSWORD=2468\nCLEAR_SETTINGS=1\n[SIP_CONFIG]\nPROXY_ADDR=pbx\n";
    struct Case {
        int clear;
        int ring_volume;
        const char* language;
        int clear_after;
    };
    const Case cases[] = {
        {0, 10, "en_US.iso88591", 0},
        {1, 3, "de_DE.iso88591", 0}, // once: cleared although the file sets it to 1
        {2, 3, "de_DE.iso88591", 1}, // every start: the file's value is taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clear);
        {
            hw_config_WA hw;
            hw->ring_volume = 10;
        }
        {
            general_info_WA general;
            general->clear_settings = c.clear;
            general->set_language("en_US.iso88591");
            general->password = "418263";
        }
        {
            sip_config_WA sip;
            sip->proxy_addr.reset();
        }
        EXPECT_EQ(0, provision(std::nullopt, user_file).result);
        EXPECT_EQ(c.ring_volume, hw_config_RA()->ring_volume);
        EXPECT_STREQ(c.language, general_info_RA()->get_language().c_str());
        EXPECT_EQ(c.clear_after, general_info_RA()->clear_settings);
        // Keys applied always.
        EXPECT_STREQ("pbx", sip_config_RA()->proxy_addr.c_str());
        EXPECT_STREQ("2468", general_info_RA()->password.c_str());
    }
}

TEST_F(ProvisioningTest, ClearSettingsOnceAppliesTheUserKeysOfBothFiles) {
    {
        general_info_WA general;
        general->clear_settings = 1;
    }
    EXPECT_EQ(0, provision(std::string("[HW_CONFIG]\nRING_VOLUME=4\n"), std::string("[HW_CONFIG]\nPAGING_VOLUME=5\n"))
                     .result);
    EXPECT_EQ(4, hw_config_RA()->ring_volume);
    EXPECT_EQ(5, hw_config_RA()->paging_volume);
    EXPECT_EQ(0, general_info_RA()->clear_settings);
}

TEST_F(ProvisioningTest, KeysFollowTheRulesOfProvisioning) {
    struct Case {
        const char* what;
        std::function<void()> before; // the phone's settings
        const char* file;             // the own file
        std::function<void()> check;
    };
    const Case cases[] = {
        {"absent keys keep their values",
         [] {
             hw_config_WA hw;
             hw->lcd_version = 0;
             sip_config_WA sip;
             sip->session_expires = 90;
         },
         "[HW_CONFIG]\nRING_VOLUME=2\n[SIP_CONFIG]\nPROXY_ADDR=p\n",
         [] {
             EXPECT_EQ(0, hw_config_RA()->lcd_version);
             EXPECT_EQ(90, sip_config_RA()->session_expires);
         }},
        {"DTMF_PAYLOAD absent gives 101",
         [] { sip_config_WA()->SetDtmfPayload(110); },
         "[SIP_CONFIG]\nPROXY_ADDR=p\n",
         [] { EXPECT_EQ(101, sip_config_RA()->GetDtmfPayload()); }},
        {"keys a file may not set",
         [] {
             sip_config_WA sip;
             sip->mute_status = false;
             sip->redial_special_ext = "9";
         },
         "[SIP_CONFIG]\nMUTE_STATUS=Yes\nREDIAL_SPECIAL_EXT=77\nDTMF_PAYLOAD=120\n"
         "[NET_CONFIG]\nPREV_IP=1.2.3.4\n[ADDRESS_BOOK]\nNAME01=x\nNUMBER01=1\n[MISC_CONFIG]\nPING_ADDRESS=9.9.9.9\n",
         [] {
             EXPECT_FALSE(sip_config_RA()->mute_status);
             EXPECT_STREQ("9", sip_config_RA()->redial_special_ext.c_str());
             EXPECT_EQ(120, sip_config_RA()->GetDtmfPayload());
             EXPECT_STREQ("", net_config_RA()->prev_ip.c_str());
             EXPECT_TRUE(address_book_RA()->IsEmpty(1));
             EXPECT_STREQ("", misc_config_RA()->ping_address.c_str());
         }},
        {"VOICE_MAIL_URI fills address-book slot 0",
         [] {},
         "[SIP_CONFIG]\nVOICE_MAIL_URI=*97\n",
         [] { EXPECT_STREQ("*97", address_book_RA()->entries[0].GetNumber().c_str()); }},
        {"TIME_FMT without COUNTRY keeps the country",
         [] { general_info_WA()->set_country("Germany"); },
         "[GENERAL_INFO]\nTIME_FMT=%l:%M%f\nDATE_FMT=\n",
         [] {
             general_info_RA general;
             EXPECT_STREQ("Germany", general->get_country().c_str());
             EXPECT_STREQ(general_cfg::TIME_FMT_12H, general->GetTimeFormat().c_str());
             EXPECT_STREQ(general_cfg::DATE_FMT_MDY, general->GetDateFormat().c_str());
         }},
        {"times in seconds, only above 0",
         [] {
             general_info_WA general;
             general->display_events = 5000;
             general->digits_timeout = 4000;
             general->set_country("USA");
         },
         "[GENERAL_INFO]\nDISPLAY_EVENTS=0\nDIGITS_TIMEOUT=45\nLANGUAGE=English\nCOUNTRY=\n",
         [] {
             general_info_RA general;
             EXPECT_EQ(5000, general->display_events);
             EXPECT_EQ(30000, general->digits_timeout);
             EXPECT_STREQ("en_US.iso88591", general->get_language().c_str());
             EXPECT_STREQ("USA", general->get_country().c_str());
         }},
        {"DISPLAY_EVENTS 1 gives 2 s, MAX_JITTER below 5 gives 4",
         [] {},
         "[GENERAL_INFO]\nDISPLAY_EVENTS=1\n[AUDIO_INFO]\nMAX_JITTER=2\n",
         [] {
             EXPECT_EQ(2000, general_info_RA()->display_events);
             EXPECT_EQ(4, audio_info_RA()->max_jitter);
         }},
        {"a codec rebuilds the SIP media list",
         [] { sip_config_WA()->SetDtmfPayload(101); },
         "[AUDIO_INFO]\nCODEC=1\n",
         [] {
             EXPECT_EQ(1, audio_info_RA()->codec);
             EXPECT_STREQ("8 0 18 101", sip_config_RA()->sdp_formats.c_str());
         }},
        {"malformed lines and values",
         [] {},
         "garbage\n=nokey\n[UNKNOWN]\nPROXY_ADDR=no\n[SIP_CONFIG]\nno equals sign\nPROXY_PORT=abc\nFOO=bar\n"
         "PROXY_ADDR = spaced \n",
         [] {
             sip_config_RA sip;
             EXPECT_EQ(0, sip->proxy_port);
             EXPECT_STREQ("spaced ", sip->proxy_addr.c_str());
         }},
        {"VLAN: an empty mode and absent entries stay",
         [] {
             vlan_config_WA vlan;
             vlan->mode = 1;
             vlan->vlan_id[1] = 20;
             vlan->circuits[1] = "TTU";
         },
         "[VLAN_CONFIG]\nMODE=\nVLAN_ID_A=7\nCOS_SETTING=3\n",
         [] {
             vlan_config_RA vlan;
             EXPECT_EQ(1, vlan->mode);
             EXPECT_EQ(7, vlan->vlan_id[0]);
             EXPECT_EQ(20, vlan->vlan_id[1]);
             EXPECT_STREQ("TTU", vlan->circuits[1].c_str());
             EXPECT_EQ(3, vlan->cos_setting);
         }},
        {"VLAN: an invalid membership resets the table",
         [] {
             vlan_config_WA vlan;
             vlan->mode = 1;
             vlan->vlan_id[0] = 9;
         },
         "[VLAN_CONFIG]\nMODE=On\nCIRCUITS_A=U\n",
         [] {
             vlan_config_RA vlan;
             EXPECT_EQ(0, vlan->mode);
             EXPECT_EQ(1, vlan->vlan_id[0]);
             EXPECT_STREQ("UUUUU", vlan->circuits[0].c_str());
         }},
        {"the DSP tuning is handed over",
         [] {},
         "[DSP]\n0.aec_gain=7\n",
         [] { EXPECT_STREQ("7", dsp_config_RA()->GetKeyText("aec_gain", 0).c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        server->remove(own_file);
        EXPECT_EQ(0, provision(std::nullopt, std::string(c.file)).result);
        c.check();
    }
    EXPECT_TRUE(traced("[ERR] VLAN_ID_A: invalid vlan membership: 'U'."));
    EXPECT_TRUE(traced("[ERR] Set to default VLAN settings."));
}

TEST_F(ProvisioningTest, AddressesThatDhcpSuppliedStayDhcps) {
    struct Case {
        const char* file;
        const char* ip;
        bool dhcp;
    };
    const Case cases[] = {
        {"[NET_CONFIG]\nIP_ADDR=10.0.0.5\nSUBNET_MASK=255.0.0.0\n", "10.1.1.2", true},
        {"[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=10.0.0.5\nSUBNET_MASK=255.0.0.0\n", "10.0.0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        {
            net_config_WA net;
            net->SetUseDhcp(true);
            net->ip_addr = "10.1.1.2";
            net->subnet_mask = "255.255.255.0";
            net->dhcp_fields = net_cfg::DHCP_ADDRESS | net_cfg::DHCP_MASK;
        }
        EXPECT_EQ(0, provision(std::nullopt, std::string(c.file)).result);
        net_config_RA net;
        EXPECT_STREQ(c.ip, net->ip_addr.c_str());
        EXPECT_EQ(c.dhcp, net->GetUseDhcp());
        EXPECT_EQ(c.dhcp ? net_cfg::DHCP_ADDRESS | net_cfg::DHCP_MASK : 0, net->dhcp_fields);
    }
}

TEST_F(ProvisioningTest, ACommandLineServerIsNotReplacedByAFile) {
    home_address_overrides().tftp_server = "127.0.0.1";
    EXPECT_EQ(0, provision(std::nullopt, std::string("[NET_CONFIG]\nTFTP_SERVER_ADDR=10.9.9.9\nSTUN_SERVER=s\n")).result);
    EXPECT_STREQ("127.0.0.1", net_config_RA()->tftp_server_addr.c_str());
    EXPECT_STREQ("s", net_config_RA()->stun_server.c_str());
    EXPECT_FALSE(bool(phone->system_reboot));
}

TEST_F(ProvisioningTest, LocationsComeFromTheFilesTheCommonOneFirst) {
    EXPECT_EQ(0, provision(std::string("[LOCATIONS]\nDEFAULT=Oslo\nL1=Oslo\nT1=60\nL2=Rome\nT2=60\n"),
                           std::string("[LOCATIONS]\nL1=Oslo\nT1=0\nL2=\nL3=Lima\nT3=-300\n"))
                  .result);
    locations_RA locations;
    EXPECT_STREQ("Oslo", locations->default_location.c_str());
    ASSERT_EQ(2u, locations->table.size());
    EXPECT_STREQ("60", locations->table.at("Oslo").c_str());
    EXPECT_STREQ("60", locations->table.at("Rome").c_str());
}

TEST_F(ProvisioningTest, OnlyARealChangeAsksForARestart) {
    struct Case {
        const char* what;
        const char* common;
        const char* own;
        bool reboot;          // what CheckReboot answers afterwards
        bool system_reboot;   // the phone's system-reboot flag
    };
    const Case cases[] = {
        {"display changed and back", "[HW_CONFIG]\nLCD_VERSION=2\n", "[HW_CONFIG]\nLCD_VERSION=1\n", false, false},
        {"codec changed and back", "[AUDIO_INFO]\nCODEC=2\n", "[AUDIO_INFO]\nCODEC=0\n", false, false},
        {"debug audio changed and back", "[GENERAL_INFO]\nDEBUG_AUDIO=Yes\n", "[GENERAL_INFO]\nDEBUG_AUDIO=No\n", false,
         false},
        {"address changed and back", "[NET_CONFIG]\nDSCP_SETTING=4\n", "[NET_CONFIG]\nDSCP_SETTING=0\n", false, false},
        {"SIP before registration", "[SIP_CONFIG]\nPROXY_PORT=5080\n", "\n", false, false},
        {"display changed", "[HW_CONFIG]\nLCD_VERSION=2\n", "\n", true, false},
        {"codec changed", "\n", "[AUDIO_INFO]\nCODEC=1\n", true, false},
        {"provisioning server changed", "\n", "[NET_CONFIG]\nTFTP_SERVER_ADDR=127.0.0.2\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            hw_config_WA hw;
            hw->lcd_version = 1;
        }
        {
            int32_t codec = 0;
            audio_info_WA audio;
            audio->codec = codec;
        }
        {
            net_config_WA net;
            net->tftp_server_addr = "127.0.0.1";
        }
        phone->system_reboot = false;
        EXPECT_EQ(0, provision(std::string(c.common), std::string(c.own)).result);
        EXPECT_EQ(c.system_reboot, bool(phone->system_reboot));
        EXPECT_EQ(c.reboot, manager()->CheckReboot());
    }
}

TEST_F(ProvisioningTest, RemoteAccessIsSwitchedOnOnlyWhenTheCommandLineAsksForIt) {
    const std::string on = "[GENERAL_INFO]\nDEBUG_SOCKETS=Yes\nUTM=Yes\n";
    EXPECT_EQ(0, provision(std::nullopt, on).result);
    EXPECT_FALSE(general_info_RA()->debug_sockets);
    EXPECT_FALSE(general_info_RA()->utm);
    EXPECT_TRUE(traced("[WARN] DEBUG_SOCKETS=Yes of a provisioning file refused: the phone was not started with -rt"));
    EXPECT_TRUE(traced("[WARN] UTM=Yes of a provisioning file refused: the phone was not started with -t"));

    static char name[] = "qd7", rt[] = "-rt", t[] = "-t";
    static char* argv[] = {name, rt, t, nullptr};
    SetProgramArguments(3, argv);
    EXPECT_EQ(0, provision(std::nullopt, on).result);
    EXPECT_TRUE(general_info_RA()->debug_sockets);
    EXPECT_TRUE(general_info_RA()->utm);

    // Switching off needs no option.
    SetProgramArguments(0, nullptr);
    EXPECT_EQ(0, provision(std::nullopt, std::string("[GENERAL_INFO]\nDEBUG_SOCKETS=No\nUTM=No\n")).result);
    EXPECT_FALSE(general_info_RA()->debug_sockets);
    EXPECT_FALSE(general_info_RA()->utm);
}

TEST_F(ProvisioningTest, SecretsOfAFileAreNeverLogged) {
    EXPECT_EQ(0, provision(std::nullopt,
                           std::string("[SIP_CONFIG]\nAUTH_PASSWORD=s3cr3t-sip\n[GENERAL_INFO]\nPASSWORD=s3cr3t-web\n"))
                     .result);
    EXPECT_STREQ("s3cr3t-sip", sip_config_RA()->auth_password.c_str());
    EXPECT_STREQ("s3cr3t-web", general_info_RA()->password.c_str());
    EXPECT_TRUE(traced("got AUTH_PASSWORD=****"));
    EXPECT_FALSE(traced("s3cr3t"));
}

TEST_F(ProvisioningTest, AFileLongerThanTheLimitIsAbortedAndNotApplied) {
    std::string big = "[SIP_CONFIG]\nPROXY_ADDR=big\n";
    big.resize(QDConfigManager::kMaxDownloadSize + 1, '\n');
    const Outcome outcome = provision(std::nullopt, big);
    EXPECT_EQ(4, outcome.result);
    EXPECT_EQ(0, outcome.saves);
    EXPECT_STREQ("", sip_config_RA()->proxy_addr.c_str());
    EXPECT_TRUE(wait_for([&] { return server->aborted() == 1; }));

    // Exactly at the limit is taken.
    big.resize(QDConfigManager::kMaxDownloadSize);
    EXPECT_EQ(0, provision(std::nullopt, big).result);
    EXPECT_STREQ("big", sip_config_RA()->proxy_addr.c_str());
}

} // namespace
