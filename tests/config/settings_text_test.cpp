// The settings texts: the exact text written for each save area, the reader's
// grammar and value forms, the validity check, the round trip of everything the
// setters can hold, and what loading and saving leave behind.
// test-labels: unit
#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_providers.h"
#include "devices/flash_emulator.h"
#include "sim/device_file.h"

#include "cfg_keys_fixture.h"
#include "config_fixture.h"

#include "core/program_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSerial = "00D01E0A0B0C";

// Accepts every tone, so that the round trip sees each value a setter can hold.
class AcceptAllTones : public QD::ConfigToneProvider {
public:
    AcceptAllTones() { previous_ = QD::SetConfigToneProvider(this); }
    ~AcceptAllTones() { QD::SetConfigToneProvider(previous_); }
    bool SetRingType(int32_t, int32_t, const void*, uint32_t) override { return true; }
    bool SetSecondCallTone(int32_t, const void*, uint32_t) override { return true; }
    bool SetClick(int32_t) override { return true; }
    bool SetHoldTone(int32_t) override { return true; }

private:
    QD::ConfigToneProvider* previous_;
};

// What the text of a phone that has never been changed looks like.
const char* const kDefaultMainText = "\n[HW_CONFIG]\nLCD_VERSION=1\nLCD_CONTRAST=11\nRING_VOLUME=10\nSPEAKER_VOLUME=10\n"
                                     "HANDSET_VOLUME=10\nPAGING_VOLUME=10\n"
                                     "\n[VLAN_CONFIG]\nMODE=off\nVLAN_ID_A=1\nCIRCUITS_A=UUUUU\nCOS_SETTING=5\n"
                                     "\n[NET_CONFIG]\nUSE_DHCP=Yes\nIP_ADDR=\nSUBNET_MASK=\nDEFAULT_GATEWAY=\nHOST_NAME=\n"
                                     "DOMAIN=\nPRIMARY_DNS=\nSECONDARY_DNS=\nSNTP_SERVER_ADDR=\nTFTP_SERVER_ADDR=\n"
                                     "TFTP_ADDR_FIXED=No\nTFTP_CFG_DIR=TOVB2\nDSCP_SETTING=0\nPREV_IP=\nSTUN_SERVER=\n"
                                     "STUN_SERVER_PORT=3478\nSYSLOG_SRV_IP=\nSYSLOG_SRV_PORT=0\n"
                                     "\n[SIP_CONFIG]\nPHONE_SIP_PORT=5060\nRTP_START_PORT=33000\nDEVICE_ID=@\n"
                                     "DISPLAY_NAME=\nREGISTER_W_PROXY=Yes\nPROXY_ADDR=\nPROXY_PORT=5060\nREGISTRAR_ADDR=\n"
                                     "REGISTRAR_PORT=5060\nREGISTRATION_EXPIRES=3600\nBACKUP_REG_EXPIRES=3600\n"
                                     "SESSION_EXPIRES=1800\nSUBSCRIPTION_EXPIRES=3600\nCALL_PARK_EXTENSION=*7\n"
                                     "PAGE_EXTENSION=*4\nFWD_CONDITION=0\nFWD_ADDRESS=\nMUTE_STATUS=No\nDND_STATUS=No\n"
                                     "DISABLE_DND=No\nPAGE_SERVER_ADDR=\nPAGE_MODE=0\nBACKUP_PROXY_ADDR=\n"
                                     "BACKUP_PROXY_PORT=5060\nREGISTER_W_BACKUP_PROXY=No\nSIP_INVITE_RETRANS=6\n"
                                     "SIP_NON_INVITE_RETRANS=10\nAUTH_PASSWORD=\nVALIDATE_SIP_MSG=Yes\nADD_RPORT=No\n"
                                     "SYM_RTP_POLICY=0\nUSE_DNS_SRV=No\nDTMF_PAYLOAD=101\nREDIAL_BTN_NORMAL=Yes\n"
                                     "REDIAL_SPECIAL_EXT=\n"
                                     "\n[AUDIO_INFO]\nEXT_RING_TONE=0\nEXT_CUST_RING=\nINT_RING_TONE=0\nINT_CUST_RING=\n"
                                     "RING_TONE2=0\nCUST_RING2=\nMAX_JITTER=20\nJB_MODE=1\nKEY_CLICK=0\nHOLD_TONE=0\n"
                                     "INT_CALL_ANSWER=0\nEXT_CALL_ANSWER=0\nKVPC_CALL_ANSWER=0\nINT_CALL_DISCONNECT=0\n"
                                     "STARTUP_TONE=1\nCODEC=0\nLOCAL_PREFERRED=No\nDISTINCTIVE_RING=Yes\n"
                                     "SOUND_URL=http://sounds/\nSTUTTER_TONE=No\n"
                                     "\n[GENERAL_INFO]\nPASSWORD=418263\nTIME_FMT=%H:%M\nDATE_FMT=%m-%d-%y\nTIMEZONE=-480\n"
                                     "COUNTRY=USA\nLANGUAGE=en_US.iso88591\nCLEAR_SETTINGS=2\nDISPLAY_EVENTS=2\n"
                                     "DIGITS_TIMEOUT=3\nDEBUG_SOCKETS=No\nUTM=No\nDEBUG_AUDIO=No\nSEL_LOCATION=\n"
                                     "\n[ADDRESS_BOOK]\nNAME00=Voice mail\nNUMBER00=*86\n"
                                     "\n[QD7_CONFIG]\nSERIAL_NO=00D01E0A0B0C\n";

const char* const kDefaultListsText = "\n[MISC_CONFIG]\nPING_ADDRESS=\nPLL_FREQ=0\nPOWER_CYCLE=No\nSIM_ETH_FAIL=No\n"
                                      "SIM_DHCP_FAIL=No\nSIM_NETW_FAIL=No\nSIM_REG_FAIL=No\n"
                                      "\n[QD7_CONFIG2]\nSERIAL_NO=00D01E0A0B0C\n";

class SettingsTextTest : public configtest::ConfigTest {
protected:
    // The default DEVICE_ID is the manager's own serial number.
    static std::string default_main_text() {
        std::string text = kDefaultMainText;
        const size_t at = text.find("DEVICE_ID=@");
        return text.replace(at + 10, 1, manager()->GetSerialNo().c_str());
    }

    // The text of a save area as WriteAll renders it.
    static std::string render(int area, const char* serial = kSerial, bool* overflow = nullptr) {
        std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
        CfgTextBuffer text(buffer.data(), uint32_t(buffer.size()));
        RenderSettingsText(text, area, serial);
        if (overflow)
            *overflow = text.Overflow();
        return std::string(buffer.data(), text.Length());
    }
    static bool parse(int area, const std::string& text) {
        return ParseSettingsText(area, text.data(), text.size(), kSerial);
    }
    // A main-settings text that is valid for this phone.
    static std::string main_text(const std::string& sections) {
        return sections + "\n[QD7_CONFIG]\nSERIAL_NO=" + kSerial + "\n";
    }
    static std::string lists_text(const std::string& sections) {
        return sections + "\n[QD7_CONFIG2]\nSERIAL_NO=" + kSerial + "\n";
    }

    // Settings files of the development storage live in the working directory:
    // the test's own root while it runs.
    class InRoot {
    public:
        explicit InRoot(const std::string& dir) {
            char buffer[4096];
            previous_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
            EXPECT_EQ(0, ::chdir(dir.c_str()));
        }
        ~InRoot() { EXPECT_EQ(0, ::chdir(previous_.c_str())); }

    private:
        std::string previous_;
    };

    AcceptAllTones tones_;
};

TEST_F(SettingsTextTest, DefaultsRenderExactly) {
    EXPECT_FALSE(parse(0, ""));
    EXPECT_FALSE(parse(1, ""));
    EXPECT_EQ(default_main_text(), render(0));
    EXPECT_EQ(kDefaultListsText, render(1));

    // Lists appear once they hold an entry, between MISC_CONFIG and QD7_CONFIG2;
    // the address book writes its filled slots only.
    {
        recved_numbers_WA received;
        number_entry entry;
        entry.SetNumber("2001");
        entry.name = "Bob";
        entry.ctype = number_entry::RECEIVED;
        entry.call_time = {1700000000, 250000};
        received->Add(entry);
    }
    {
        address_book_WA book;
        book->entries[7].name = "Ann";
    }
    const std::string lists = render(1);
    EXPECT_NE(std::string::npos,
              lists.find("SIM_REG_FAIL=No\n\n[RECVED_NUMBERS]\nCOUNT=1\nNUMBER01=2001\nNAME01=Bob\nCTYPE01=1\n"
                         "CALL_TIME01=1700000000\n\n[QD7_CONFIG2]\n"));
    EXPECT_EQ(std::string::npos, lists.find("DIALED_NUMBERS"));
    EXPECT_NE(std::string::npos, render(0).find("NUMBER00=*86\nNAME07=Ann\nNUMBER07=\n\n[QD7_CONFIG]\n"));
}

TEST_F(SettingsTextTest, DspTuningIsReadButNeverWritten) {
    EXPECT_TRUE(parse(0, main_text("\n[DSP]\n0.agc_level=7\n")));
    EXPECT_EQ("7", std::string(dsp_config_RA()->GetKeyText("agc_level", 0).c_str()));
    EXPECT_EQ(std::string::npos, render(0).find("DSP"));
}

class NonPhoneBoardTest : public SettingsTextTest {
protected:
    const char* board() const override { return "system type\t\t: INCA-IP\n"; }
};

TEST_F(NonPhoneBoardTest, VlanSectionIsReadButNotWritten) {
    EXPECT_TRUE(parse(0, main_text("\n[VLAN_CONFIG]\nMODE=on\nVLAN_ID_A=4000\nCIRCUITS_A=tu\n")));
    {
        vlan_config_RA vlan;
        EXPECT_EQ(1, vlan->mode);
        EXPECT_EQ(4000, vlan->vlan_id[0]);
        EXPECT_EQ("TU", std::string(vlan->circuits[0].c_str()));
    }
    const std::string text = render(0);
    EXPECT_EQ(std::string::npos, text.find("VLAN"));
    EXPECT_EQ(0u, text.find("\n[HW_CONFIG]\n"));
    EXPECT_NE(std::string::npos, text.find("PAGING_VOLUME=10\n\n[NET_CONFIG]\n"));
}

// The reader's grammar, one section text and the value it gives for a key.
TEST_F(SettingsTextTest, ReaderGrammar) {
    struct Case {
        const char* what;
        std::string text;
        const char* section;
        const char* key;
        const char* value; // null: absent
    };
    const std::string big(16383 - 9, 'x'); // "BIG=" + value + NUL = 16379 bytes
    const std::vector<Case> cases = {
        {"lower-case header and key", "[sip_config]\nproxy_addr=pbx\n", "SIP_CONFIG", "PROXY_ADDR", "pbx"},
        {"rest of header line ignored", "[NET_CONFIG] comment\nIP_ADDR=1\n", "NET_CONFIG", "IP_ADDR", "1"},
        {"indented header is no header", " [NET_CONFIG]\nIP_ADDR=1\n", "NET_CONFIG", "IP_ADDR", nullptr},
        {"blanks around the = dropped, trailing kept", "[S]\n \t KEY \t= \t value  \n", "S", "KEY", "value  "},
        {"further = belong to the value", "[S]\nKEY=a=b\n", "S", "KEY", "a=b"},
        {"line starting with = ignored", "[S]\n=x\nKEY=1\n", "S", "", nullptr},
        {"line without = ignored", "[S]\nKEY\nKEY=2\n", "S", "KEY", "2"},
        {"empty value", "[S]\nKEY=\n", "S", "KEY", ""},
        {"CR line ends", "[S]\rA=1\rKEY=2\r", "S", "KEY", "2"},
        {"CRLF line ends", "[S]\r\nA=1\r\nKEY=2\r\n", "S", "KEY", "2"},
        {"CRCR line ends", "[S]\r\rKEY=2\r\r", "S", "KEY", "2"},
        {"no line end at the end", "[S]\nKEY=3", "S", "KEY", "3"},
        {"section ends at the next header", "[S]\n[T]\nKEY=1\n", "S", "KEY", nullptr},
        {"duplicate section: the first", "[S]\nKEY=1\n[s]\nKEY=2\nOTHER=3\n", "S", "OTHER", nullptr},
        {"duplicate key: the first", "[S]\nkey=1\nKEY=2\n", "S", "KEY", "1"},
        {"key that only starts alike", "[S]\nKEYS=1\n", "S", "KEY", nullptr},
        {"entry that no longer fits is dropped", "[S]\nBIG=" + big + "\nKEY=0123456789\nK=1\n", "S", "KEY", nullptr},
        {"a later shorter one still fits", "[S]\nBIG=" + big + "\nKEY=0123456789\nK=1\n", "S", "K", "1"},
        {"0xFF inside a value", "[S]\nKEY=a\xff" "b\n", "S", "KEY", "a\xff" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfgTextReader reader(c.text.data(), c.text.size());
        reader.GetSection(c.section);
        QD::String value;
        const bool found = reader.FindValue(c.key, value);
        EXPECT_EQ(c.value != nullptr, found);
        if (c.value && found) {
            EXPECT_EQ(std::string(c.value), std::string(value.c_str()));
        }
    }

    // An invalidated reader finds nothing.
    const std::string text = "[S]\nKEY=1\n";
    CfgTextReader reader(text.data(), text.size());
    EXPECT_GT(reader.GetSection("S"), 0);
    reader.Invalidate();
    EXPECT_EQ(0, reader.GetSection("S"));
    EXPECT_EQ(-1, reader.FindKey("KEY"));
}

// Values as the records read them from a valid text.
TEST_F(SettingsTextTest, ValueForms) {
    configtest::FixedClock clock(1800000000);
    std::string dialed = "\n[DIALED_NUMBERS]\nCOUNT=40\n";
    for (int n = 1; n <= 40; ++n) {
        char line[96];
        std::snprintf(line, sizeof line, "NUMBER%02d=%d\nNAME%02d=n%d\n", n, 1000 + n, n, n);
        dialed += line;
        if (n != 40) {
            std::snprintf(line, sizeof line, "CALL_TIME%02d=%d\n", n, 1000 * n);
            dialed += line;
        }
    }
    ASSERT_TRUE(parse(0, main_text("\n[SIP_CONFIG]\nVALIDATE_SIP_MSG=1\nUSE_DNS_SRV=YES\nADD_RPORT=on\n"
                                   "PROXY_PORT=70000\nREGISTRAR_PORT=abc\nSESSION_EXPIRES= 42x\n"
                                   "FWD_CONDITION=-3\n"
                                   "\n[GENERAL_INFO]\nDISPLAY_EVENTS=1\nDIGITS_TIMEOUT=45\n"
                                   "\n[AUDIO_INFO]\nMAX_JITTER=3\n")));
    ASSERT_TRUE(parse(1, lists_text(dialed)));
    {
        sip_config_RA sip;
        EXPECT_FALSE(sip->validate_sip_msg);
        EXPECT_TRUE(sip->use_dns_srv);
        EXPECT_FALSE(sip->add_rport);
        EXPECT_EQ(4464, sip->proxy_port);
        EXPECT_EQ(0, sip->registrar_port);
        EXPECT_EQ(42, sip->session_expires);
        EXPECT_EQ(-3, sip->fwd_condition);
    }
    EXPECT_EQ(2000, general_info_RA()->display_events);
    EXPECT_EQ(30000, general_info_RA()->digits_timeout);
    EXPECT_EQ(4, audio_infoReadAccessor()->max_jitter);
    {
        dialed_numbers_RA list;
        ASSERT_EQ(32u, list->entries.size());
        EXPECT_EQ("1040", std::string(list->entries.front().GetNumber().c_str())); // newest first
        EXPECT_EQ(1800000000, list->entries.front().call_time.tv_sec);           // no CALL_TIME: now
        EXPECT_EQ(number_entry::DIALED, list->entries.front().ctype);
        EXPECT_EQ("1009", std::string(list->entries.back().GetNumber().c_str()));
        EXPECT_EQ(9000, list->entries.back().call_time.tv_sec);
    }
    const std::string text = render(1);
    EXPECT_NE(std::string::npos, text.find("[DIALED_NUMBERS]\nCOUNT=32\nNUMBER01=1009\nNAME01=n9\nCTYPE01=2\n"
                                           "CALL_TIME01=9000\nNUMBER02=1010\n"));
    EXPECT_NE(std::string::npos, text.find("NUMBER32=1040\nNAME32=n40\nCTYPE32=2\nCALL_TIME32=1800000000\n"));
    EXPECT_NE(std::string::npos, render(0).find("DISPLAY_EVENTS=2\nDIGITS_TIMEOUT=30\n"));
}

TEST_F(SettingsTextTest, TextOfAnotherPhoneLoadsTheDefaults) {
    trace_everything();
    {
        dialed_numbers_WA list;
        number_entry entry;
        entry.SetNumber("555");
        list->Add(entry);
    }
    std::string lowered(kSerial);
    lowered[5] = 'e';
    const std::string foreign_main =
        "\n[HW_CONFIG]\nLCD_CONTRAST=3\n[SIP_CONFIG]\nPROXY_ADDR=pbx\n[QD7_CONFIG]\nSERIAL_NO=" + lowered + "\n";
    const std::string foreign_lists =
        "\n[MISC_CONFIG]\nPLL_FREQ=9\n[DIALED_NUMBERS]\nCOUNT=1\nNUMBER01=1\n[QD7_CONFIG2]\nSERIAL_NO=" + lowered + "\n";

    // Wrong letter case, a missing validity section, a missing key: all refused.
    for (const std::string& main : {foreign_main, std::string("\n[HW_CONFIG]\nLCD_CONTRAST=3\n"),
                                    std::string("[QD7_CONFIG]\nOTHER=1\n")}) {
        EXPECT_FALSE(parse(0, main));
        EXPECT_EQ(11, hw_config_RA()->lcd_contrast);
        EXPECT_TRUE(sip_config_RA()->proxy_addr.empty());
    }
    EXPECT_FALSE(parse(1, foreign_lists));
    EXPECT_EQ(0, misc_config_RA()->pll_freq);
    {
        dialed_numbers_RA list;
        ASSERT_EQ(1u, list->entries.size());
        EXPECT_EQ("555", std::string(list->entries.front().GetNumber().c_str()));
    }
    EXPECT_EQ(3, traced_count("*** Main config corrupted!"));
    EXPECT_EQ(1, traced_count("*** Number lists corrupted!"));
    EXPECT_EQ(default_main_text(), render(0));
}

TEST_F(SettingsTextTest, LoadingLeavesNothingToSaveOrRestart) {
    EXPECT_TRUE(parse(0, main_text("\n[HW_CONFIG]\nLCD_VERSION=0\n[NET_CONFIG]\nIP_ADDR=10.0.0.2\n"
                                   "[SIP_CONFIG]\nPROXY_ADDR=pbx\n[AUDIO_INFO]\nCODEC=1\n"
                                   "[GENERAL_INFO]\nDEBUG_AUDIO=Yes\n")));
    EXPECT_TRUE(parse(1, lists_text("[MISC_CONFIG]\nPLL_FREQ=12\n[RECVED_NUMBERS]\nCOUNT=1\nNUMBER01=7\n")));
    EXPECT_EQ(0, hw_config_RA()->lcd_version);
    EXPECT_EQ(12, misc_config_RA()->pll_freq);
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_FALSE(manager()->IsModified(1));
    EXPECT_EQ("", raised_reboot_flags());
}

TEST_F(SettingsTextTest, PasswordsAreMaskedInTheLog) {
    trace_everything();
    EXPECT_TRUE(parse(0, main_text("\n[SIP_CONFIG]\nAUTH_PASSWORD=s3cr3t-4711\nDISPLAY_NAME=Desk 12\n"
                                   "[GENERAL_INFO]\nPASSWORD=7391825\n")));
    EXPECT_TRUE(traced("got AUTH_PASSWORD=****"));
    EXPECT_TRUE(traced("got PASSWORD=****"));
    EXPECT_TRUE(traced("got DISPLAY_NAME=Desk 12"));
    EXPECT_FALSE(traced("s3cr3t-4711"));
    EXPECT_FALSE(traced("7391825"));
}

TEST_F(SettingsTextTest, LineEndsInsideValuesAreNotWritten) {
    {
        sip_config_WA sip;
        sip->display_name = "Desk\n[QD7_CONFIG]\nSERIAL_NO=0";
        sip->fwd_address = "a\rPROXY_ADDR=evil";
    }
    const std::string text = render(0);
    EXPECT_NE(std::string::npos, text.find("\nDISPLAY_NAME=Desk\n"));
    EXPECT_NE(std::string::npos, text.find("\nFWD_ADDRESS=a\n"));
    EXPECT_EQ(std::string::npos, text.find("evil"));
    EXPECT_TRUE(parse(0, text));
    EXPECT_EQ("Desk", std::string(sip_config_RA()->display_name.c_str()));
}

TEST_F(SettingsTextTest, BufferKeepsWholeLinesOnly) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    CfgTextBuffer text(buffer, sizeof buffer);
    for (char c : buffer)
        EXPECT_EQ(0, c);
    text.Append("0123456789");
    text.Append("abcde"); // 15 bytes and the NUL: fits exactly
    EXPECT_FALSE(text.Overflow());
    text.Append("x");
    text.Append("");
    EXPECT_TRUE(text.Overflow());
    EXPECT_EQ(15u, text.Length());
    EXPECT_EQ("0123456789abcde", std::string(buffer));
}

TEST_F(SettingsTextTest, TextTooLargeForTheBufferIsNotSaved) {
    trace_everything();
    InRoot cwd(root());
    {
        sip_config_WA sip;
        sip->display_name = QD::String(std::string(QDConfigManager::kSaveBufferSize, 'x').c_str());
    }
    bool overflow = false;
    const std::string text = render(0, kSerial, &overflow);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(std::string::npos, text.find("QD7_CONFIG"));
    manager()->WriteAll(0);
    EXPECT_TRUE(traced("WriteAll[0]: the settings text does not fit into 65536 bytes; the stored text is kept"));
}

TEST_F(SettingsTextTest, EmptyStorageLoadsEveryDefault) {
    trace_everything();
    InRoot cwd(root());
    QD::PowerOnResetQuery previous = QD::SetPowerOnResetQuery([] { return true; });
    EXPECT_TRUE(manager()->ParseAll());
    QD::SetPowerOnResetQuery(previous);
    // Nothing stored yet is a first start, not damage.
    EXPECT_TRUE(traced("No stored settings: the defaults are used"));
    EXPECT_TRUE(traced("No stored number lists: the defaults are used"));
    EXPECT_FALSE(traced("corrupted")) << trace_text();
    EXPECT_FALSE(traced("[CfgMgr] [ERR]")) << trace_text();
    EXPECT_TRUE(traced("Starting up from power reset..."));
    EXPECT_TRUE(manager()->IsPowerReset());
    EXPECT_EQ(11, hw_config_RA()->lcd_contrast);
    EXPECT_EQ(5060, sip_config_RA()->phone_sip_port);
    EXPECT_EQ(manager()->GetSerialNo(), sip_config_RA()->device_id);
    EXPECT_EQ("418263", std::string(general_info_RA()->password.c_str()));
    {
        address_book_RA book;
        EXPECT_EQ("Voice mail", std::string(book->entries[0].name.c_str()));
        EXPECT_EQ("*86", std::string(book->entries[0].GetNumber().c_str()));
    }
    EXPECT_TRUE(dialed_numbers_RA()->entries.empty());
    EXPECT_TRUE(recved_numbers_RA()->entries.empty());
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_FALSE(manager()->IsModified(1));
    EXPECT_EQ("", raised_reboot_flags());

    EXPECT_TRUE(manager()->ParseAll());
    EXPECT_TRUE(traced("Starting up from soft reset..."));
    EXPECT_FALSE(manager()->IsPowerReset());

    // Files that exist but hold no valid text are reported, with both serials.
    const std::string serial = manager()->GetSerialNo().c_str();
    write_file("/" + std::string(g_instance_name) + ".cfg", "");
    write_file("/" + std::string(g_instance_name) + ".cf2", "[QD7_CONFIG2]\nSERIAL_NO=0123456789AB\n");
    EXPECT_TRUE(manager()->ParseAll());
    EXPECT_TRUE(traced("*** Main config corrupted! (stored for none, this phone is " + serial + ")")) << trace_text();
    EXPECT_TRUE(traced("*** Number lists corrupted! (stored for 0123456789AB, this phone is " + serial + ")"))
        << trace_text();
}

// ---------------------------------------------------------------- through the storage

// The texts in the simulated flash partitions, loaded and saved by the manager.
class StoredSettingsTest : public SettingsTextTest {
protected:
    void SetUp() override {
        SettingsTextTest::SetUp();
        manager()->SetUseFlash(true);
        flash_ = qd::devices::install_flash_emulators();
        manager()->ReadFactoryInfo();
    }
    void TearDown() override {
        flash_.clear();
        qd::dev::unregister_all_emulators();
        SettingsTextTest::TearDown();
    }
    static std::string stored(int area) {
        std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
        const int n = manager()->LoadConfig(buffer.data(), int(buffer.size()), area);
        return std::string(buffer.data(), size_t(n > 0 ? n : 0));
    }
    static void store(int area, const std::string& text) {
        ASSERT_EQ(int(text.size()) + 1, manager()->SaveConfig(text.c_str(), int(text.size()) + 1, area));
    }

    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash_;
};

TEST_F(StoredSettingsTest, SavedSettingsComeBackAtTheNextStart) {
    {
        sip_config_WA sip;
        sip->proxy_addr = "pbx.example";
    }
    {
        dialed_numbers_WA list;
        number_entry entry;
        entry.SetNumber("2001");
        entry.call_time = {1700000000, 0};
        list->Add(entry);
    }
    ASSERT_TRUE(manager()->WriteAll(0));
    ASSERT_TRUE(manager()->WriteAll(1));
    const std::string main = stored(0), lists = stored(1);
    EXPECT_EQ(render(0, manager()->GetSerialNo().c_str()), main);
    {
        sip_config_WA sip;
        sip->proxy_addr = "other";
    }
    { dialed_numbers_WA list; list->entries.clear(); }
    clear_flags();
    EXPECT_TRUE(manager()->ParseAll());
    EXPECT_EQ("pbx.example", std::string(sip_config_RA()->proxy_addr.c_str()));
    EXPECT_EQ(1u, dialed_numbers_RA()->entries.size());
    // Loading writes nothing and leaves nothing to save or restart.
    EXPECT_EQ(main, stored(0));
    EXPECT_EQ(lists, stored(1));
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_FALSE(manager()->IsModified(1));
    EXPECT_EQ("", raised_reboot_flags());
}

TEST_F(StoredSettingsTest, TextOfAnotherPhoneStaysStoredUntilTheNextSave) {
    const std::string foreign = "\n[SIP_CONFIG]\nPROXY_ADDR=pbx\n\n[QD7_CONFIG]\nSERIAL_NO=0123456789AB\n";
    store(0, foreign);
    EXPECT_TRUE(manager()->ParseAll());
    EXPECT_TRUE(traced("*** Main config corrupted!"));
    EXPECT_TRUE(sip_config_RA()->proxy_addr.empty());
    EXPECT_EQ(foreign, stored(0));
}

TEST_F(StoredSettingsTest, TextTooLargeKeepsThePreviousOne) {
    ASSERT_TRUE(manager()->WriteAll(0));
    const std::string before = stored(0);
    {
        sip_config_WA sip;
        sip->display_name = QD::String(std::string(QDConfigManager::kSaveBufferSize, 'x').c_str());
    }
    EXPECT_FALSE(manager()->WriteAll(0));
    EXPECT_EQ(before, stored(0));
    EXPECT_TRUE(traced("WriteAll[0]: the settings text does not fit into 65536 bytes; the stored text is kept"));
}

// ---------------------------------------------------------------- round trip

// Random settings of every kind the setters accept.
class RandomSettings {
public:
    explicit RandomSettings(unsigned seed) : rng_(seed) {}

    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool flag() { return number(0, 1) == 1; }
    // Printable text with blanks, "=", "[" and non-ASCII bytes, never starting
    // with a blank (the reader drops blanks after the "=").
    QD::String text(int max_length = 24) {
        static const char alphabet[] = "abcXYZ019 \t=[]*#:/.-_%\xe4\xff";
        std::string s;
        const int length = number(0, max_length);
        for (int i = 0; i < length; ++i)
            s += alphabet[number(0, int(sizeof alphabet) - 2)];
        while (!s.empty() && (s[0] == ' ' || s[0] == '\t'))
            s.erase(0, 1);
        return QD::String(s.c_str());
    }

    void fill() {
        {
            hw_config_WA hw;
            hw->lcd_version = number(0, 1);
            hw->lcd_contrast = number(-5, 40);
            hw->ring_volume = number(0, 20);
            hw->speaker_volume = number(0, 20);
            hw->handset_volume = number(0, 20);
            hw->paging_volume = number(INT32_MIN, INT32_MAX);
        }
        {
            vlan_config_WA vlan;
            vlan->mode = number(0, 1);
            for (int i = 0; i < vlan_cfg::ENTRIES; ++i) {
                vlan->vlan_id[size_t(i)] = i == 0 ? number(0, 4094) : number(-1, 4094);
                std::string circuits;
                for (int k = number(3, 8); k > 0; --k)
                    circuits += "UTE"[number(0, 2)];
                vlan->circuits[size_t(i)] = circuits.c_str();
            }
            vlan->cos_setting = number(0, 7);
        }
        {
            net_config_WA net;
            net->SetUseDhcp(flag());
            net->SetTftpAddrFixed(flag());
            net->ip_addr = text();
            net->subnet_mask = text();
            net->default_gateway = text();
            net->host_name = text();
            net->domain = text();
            net->primary_dns = text();
            net->secondary_dns = text();
            net->sntp_server_addr = text();
            net->tftp_server_addr = net->GetTftpAddrFixed() ? text() : QD::String();
            net->tftp_cfg_dir = text();
            net->dscp_setting = number(0, 63);
            net->prev_ip = text();
            net->stun_server = text();
            net->stun_server_port = uint16_t(number(0, 65535));
            net->syslog_srv_ip = text();
            net->syslog_srv_port = number(0, 65535);
        }
        {
            sip_config_WA sip;
            sip->phone_sip_port = uint16_t(number(0, 65535));
            sip->rtp_start_port = uint16_t(number(0, 65535));
            sip->device_id = text();
            sip->display_name = text();
            sip->register_w_proxy = flag();
            sip->proxy_addr = text();
            sip->proxy_port = uint16_t(number(0, 65535));
            sip->registrar_addr = text();
            sip->registrar_port = uint16_t(number(0, 65535));
            sip->registration_expires = uint16_t(number(0, 65535));
            sip->backup_reg_expires = uint16_t(number(0, 65535));
            sip->session_expires = uint16_t(number(0, 65535));
            sip->subscription_expires = uint16_t(number(0, 65535));
            sip->call_park_extension = text();
            sip->page_extension = text();
            sip->fwd_condition = number(0, 3);
            sip->fwd_address = text();
            sip->mute_status = flag();
            sip->dnd_status = flag();
            sip->disable_dnd = flag();
            sip->page_server_addr = text();
            sip->page_mode = number(0, 2);
            sip->backup_proxy_addr = text();
            sip->backup_proxy_port = uint16_t(number(0, 65535));
            sip->register_w_backup_proxy = flag();
            sip->sip_invite_retrans = number(0, 10);
            sip->sip_non_invite_retrans = number(0, 10);
            sip->auth_password = text();
            sip->validate_sip_msg = flag();
            sip->add_rport = flag();
            sip->sym_rtp_policy = number(0, 2);
            sip->use_dns_srv = flag();
            sip->SetDtmfPayload(uint16_t(number(96, 127)));
            sip->redial_btn_normal = flag();
            sip->redial_special_ext = text();
        }
        {
            audio_info_WA audio;
            audio->ext_cust_ring = text();
            audio->SetExtRingTone(number(0, 4));
            audio->int_cust_ring = text();
            audio->SetIntRingTone(number(0, 4));
            audio->cust_ring2 = text();
            audio->SetRingTone2(number(0, 5));
            audio->max_jitter = number(0, 1) ? 4 : number(5, 200);
            audio->jb_mode = number(0, 2);
            audio->SetKeyClick(number(0, 3));
            audio->SetHoldTone(number(0, 3));
            audio->int_call_answer = number(0, 2);
            audio->ext_call_answer = number(0, 2);
            audio->kvpc_call_answer = number(0, 2);
            audio->int_call_disconnect = number(0, 2);
            audio->startup_tone = number(0, 3);
            audio->codec = number(0, 3);
            audio->local_preferred = flag();
            audio->distinctive_ring = flag();
            audio->sound_url = text();
            audio->stutter_tone = flag();
        }
        {
            sip_config_WA sip;
            int32_t codec = audio_infoReadAccessor()->codec;
            sip->SetCodecFormats(codec);
        }
        {
            general_info_WA general;
            general->password = text();
            general->set_time_fmt(flag() ? general_cfg::TIME_FMT_24H : general_cfg::TIME_FMT_12H);
            const char* dates[] = {general_cfg::DATE_FMT_MDY, general_cfg::DATE_FMT_DMY, general_cfg::DATE_FMT_YMD};
            general->set_date_fmt(dates[number(0, 2)]);
            general->timezone = text();
            general->set_country(country_cfg::CountryName(number(0, country_cfg::COUNTRIES - 1)));
            general->set_language(flag() ? "en_US.iso88591" : "de_DE.iso88591");
            general->clear_settings = number(0, 2);
            general->display_events = general_cfg::DisplayEventsFromSeconds(number(-1, 12));
            general->digits_timeout = general_cfg::DigitsTimeoutFromSeconds(number(-1, 40));
            general->debug_sockets = flag();
            general->utm = flag();
            general->debug_audio = flag();
        }
        {
            address_book_WA book;
            for (size_t i = 0; i < address_book_cfg::CAPACITY; ++i) {
                number_entry slot;
                if (i == 0 || number(0, 3) == 0) {
                    slot.name = text();
                    slot.SetNumber(text(12));
                    if (i == 0 && slot.name.empty() && slot.GetNumber().empty())
                        slot.name = "vm"; // an empty voice-mail slot is filled again at load
                }
                book->entries[i] = slot;
            }
        }
        {
            misc_config_WA misc;
            misc->ping_address = text();
            misc->pll_freq = number(-100000, 100000);
            misc->sim_eth_fail = flag();
            misc->sim_dhcp_fail = flag();
            misc->sim_netw_fail = flag();
            misc->sim_reg_fail = flag();
        }
        fill_list<dialed_numbers_section>();
        fill_list<recved_numbers_section>();
    }

private:
    template <class Section>
    void fill_list() {
        config_write_guard<Section> list;
        list->entries.clear();
        for (int n = number(0, 40); n > 0; --n) {
            number_entry entry;
            entry.SetNumber(text(12));
            entry.name = text();
            entry.ctype = number(0, 5);
            entry.call_time = {number(0, 2000000000), 0};
            list->Add(entry);
        }
    }

    std::mt19937 rng_;
};

TEST_F(SettingsTextTest, RenderedSettingsReadBackUnchanged) {
    RandomSettings settings(20261214);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        settings.fill();
        const std::string main = render(0), lists = render(1);
        const std::list<number_entry> dialed = dialed_numbers_RA()->entries;
        ASSERT_TRUE(parse(0, main));
        ASSERT_TRUE(parse(1, lists));
        ASSERT_EQ(main, render(0));
        ASSERT_EQ(lists, render(1));
        EXPECT_TRUE(dialed == dialed_numbers_RA()->entries);
        EXPECT_FALSE(manager()->IsModified(0));
        EXPECT_EQ("", raised_reboot_flags());
    }
}

} // namespace
