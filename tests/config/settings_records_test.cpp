// The hardware, VLAN, network, SIP and audio settings as their stored keys load,
// and the rules of their setters.
// test-labels: unit
#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "config/config_providers.h"
#include "config/section_readers.h"
#include "core/program_options.h"
#include "drivers/ip_switch_settings.h"
#include "rtp/rtp_settings.h"

#include "config_fixture.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

class SettingsRecordsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        audio_ = AudioManager::instance(); // validates the tones
    }

    static CfgEntryList& keys(CfgEntryList& list, std::initializer_list<const char*> entries) {
        list.Clear();
        for (const char* e : entries)
            list.Add(e);
        return list;
    }

    // Each loads the section from the entries through its write guard.
    static void load_hw(std::initializer_list<const char*> e) {
        CfgEntryList l;
        hw_config_WA hw;
        ReadHwConfig(keys(l, e), *hw);
    }
    static void load_vlan(std::initializer_list<const char*> e) {
        CfgEntryList l;
        vlan_config_WA vlan;
        ReadVlanConfig(keys(l, e), *vlan);
    }
    static void load_net(std::initializer_list<const char*> e) {
        CfgEntryList l;
        net_config_WA net;
        ReadNetConfig(keys(l, e), *net);
    }
    static void load_sip(std::initializer_list<const char*> e) {
        CfgEntryList l;
        sip_config_WA sip;
        ReadSipConfig(keys(l, e), *sip);
    }
    static void load_audio(std::initializer_list<const char*> e) {
        CfgEntryList l;
        audio_info_WA audio;
        ReadAudioInfo(keys(l, e), *audio);
    }

    AudioManager* audio_ = nullptr;
};

TEST_F(SettingsRecordsTest, EmptySettingsLoadEveryDefault) {
    load_hw({});
    load_vlan({});
    load_net({});
    load_sip({});
    load_audio({});
    {
        hw_config_RA hw;
        EXPECT_EQ(std::make_tuple(1, 11, 10, 10, 10, 10), hw->tie());
    }
    {
        vlan_config_RA vlan;
        EXPECT_EQ(0, vlan->mode);
        EXPECT_EQ(1, vlan->vlan_id[0]);
        EXPECT_STREQ("UUUUU", vlan->circuits[0].c_str());
        for (int i = 1; i < 8; ++i) {
            EXPECT_EQ(-1, vlan->vlan_id[size_t(i)]);
            EXPECT_STREQ("EEEEE", vlan->circuits[size_t(i)].c_str());
        }
        EXPECT_EQ(5, vlan->cos_setting);
    }
    {
        net_config_RA net;
        EXPECT_TRUE(net->GetUseDhcp());
        EXPECT_FALSE(net->GetTftpAddrFixed());
        EXPECT_EQ(3478, net->stun_server_port);
        EXPECT_STREQ("TOVB2", net->tftp_cfg_dir.c_str());
        EXPECT_STREQ("TOVB2_common.cfg", net->common_cfg_file.c_str());
        EXPECT_STREQ("", net->ip_addr.c_str());
        EXPECT_EQ(0, net->dscp_setting);
        EXPECT_EQ(0, net->syslog_srv_port);
    }
    {
        sip_config_RA sip;
        EXPECT_EQ(5060, sip->phone_sip_port);
        EXPECT_EQ(33000, sip->rtp_start_port);
        EXPECT_STREQ(manager()->GetSerialNo().c_str(), sip->device_id.c_str());
        EXPECT_TRUE(sip->register_w_proxy);
        EXPECT_FALSE(sip->register_w_backup_proxy);
        EXPECT_EQ(5060, sip->proxy_port);
        EXPECT_EQ(5060, sip->registrar_port);
        EXPECT_EQ(5060, sip->backup_proxy_port);
        EXPECT_EQ(5060, sip->current_proxy_port);
        EXPECT_EQ(3600, sip->registration_expires);
        EXPECT_EQ(3600, sip->backup_reg_expires);
        EXPECT_EQ(1800, sip->session_expires);
        EXPECT_EQ(3600, sip->subscription_expires);
        EXPECT_STREQ("*7", sip->call_park_extension.c_str());
        EXPECT_STREQ("*4", sip->page_extension.c_str());
        EXPECT_EQ(6, sip->sip_invite_retrans);
        EXPECT_EQ(10, sip->sip_non_invite_retrans);
        EXPECT_TRUE(sip->validate_sip_msg);
        EXPECT_TRUE(sip->redial_btn_normal);
        EXPECT_EQ(101, sip->GetDtmfPayload());
        EXPECT_EQ(3, sip->encryption_mode);
        EXPECT_STREQ("0 8 18 101", sip->sdp_formats.c_str());
    }
    {
        audio_info_RA audio;
        EXPECT_EQ(0, audio->GetExtRingTone());
        EXPECT_EQ(0, audio->GetIntRingTone());
        EXPECT_EQ(0, audio->GetRingTone2());
        EXPECT_EQ(0, audio->GetKeyClick());
        EXPECT_EQ(0, audio->GetHoldTone());
        EXPECT_EQ(0, audio->ext_call_answer);
        EXPECT_EQ(1, audio->startup_tone);
        EXPECT_EQ(20, audio->max_jitter);
        EXPECT_EQ(1, audio->jb_mode);
        EXPECT_EQ(0, audio->codec);
        EXPECT_FALSE(audio->local_preferred);
        EXPECT_TRUE(audio->distinctive_ring);
        EXPECT_FALSE(audio->stutter_tone);
        EXPECT_STREQ(kDefaultSoundUrl, audio->sound_url.c_str());
    }
    // Loading itself marks the areas; clearing them is the loader's last step.
    EXPECT_TRUE(manager()->IsModified(0));
}

TEST_F(SettingsRecordsTest, ReaderTakesValueFormsOfTheSettingsText) {
    CfgEntryList l;
    keys(l, {"NUM= 42x", "NEG=-3", "WORD=abc", "PORT=70000", "FLAG1=yes", "FLAG2=YESTERDAY", "FLAG3=1",
             "FLAG4=on", "Text=a b ", "dup=first", "DUP=second", "noequals"});
    EXPECT_EQ(42, l.GetKeyLong("num", 7));
    EXPECT_EQ(-3, l.GetKeyLong("NEG", 7));
    EXPECT_EQ(0, l.GetKeyLong("WORD", 7));
    EXPECT_EQ(7, l.GetKeyLong("ABSENT", 7));
    EXPECT_EQ(70000 - 65536, l.GetKeyUShort("PORT", 1));
    EXPECT_TRUE(l.GetKeyBool("FLAG1", false));
    EXPECT_TRUE(l.GetKeyBool("FLAG2", false));
    EXPECT_FALSE(l.GetKeyBool("FLAG3", true));
    EXPECT_FALSE(l.GetKeyBool("FLAG4", true));
    EXPECT_TRUE(l.GetKeyBool("ABSENT", true));
    QD::String s("kept");
    l.GetKeyString(s, "ABSENT", nullptr);
    EXPECT_STREQ("kept", s.c_str());
    l.GetKeyString(s, "ABSENT", "def");
    EXPECT_STREQ("def", s.c_str());
    l.GetKeyString(s, "TEXT", "def");
    EXPECT_STREQ("a b ", s.c_str());
    l.GetKeyString(s, "DUP", nullptr);
    EXPECT_STREQ("first", s.c_str());
    EXPECT_EQ(-1, l.FindKey("noequal"));
    EXPECT_EQ(11, l.FindKey("NOEQUALS"));
}

TEST_F(SettingsRecordsTest, VlanModeAndMembershipRules) {
    const struct {
        const char* mode;
        int want;
    } modes[] = {{"MODE=on", 1}, {"MODE=ON", 1}, {"MODE=On", 1}, {"MODE=1", 1}, {"MODE=yes", 0},
                 {"MODE=", 0},   {"MODE=off", 0}, {"X=1", 0}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        load_vlan({m.mode});
        vlan_config_RA vlan;
        EXPECT_EQ(m.want, vlan->mode);
    }

    // Accepted texts are stored in upper case.
    load_vlan({"MODE=on", "VLAN_ID_A=10", "CIRCUITS_A=uut", "VLAN_ID_C=30", "CIRCUITS_C=tTe", "COS_SETTING=3"});
    {
        vlan_config_RA vlan;
        EXPECT_EQ(1, vlan->mode);
        EXPECT_EQ(10, vlan->vlan_id[0]);
        EXPECT_STREQ("UUT", vlan->circuits[0].c_str());
        EXPECT_EQ(-1, vlan->vlan_id[1]);
        EXPECT_STREQ("EEEEE", vlan->circuits[1].c_str());
        EXPECT_EQ(30, vlan->vlan_id[2]);
        EXPECT_STREQ("TTE", vlan->circuits[2].c_str());
        EXPECT_EQ(3, vlan->cos_setting);
    }

    // Two letters on a two-line board: the whole record returns to its defaults,
    // whatever entry A held; COS is still read.
    load_vlan({"MODE=on", "VLAN_ID_A=10", "CIRCUITS_A=TTT", "VLAN_ID_B=20", "CIRCUITS_B=UU", "VLAN_ID_C=30",
               "CIRCUITS_C=UUU", "COS_SETTING=6"});
    {
        vlan_config_RA vlan;
        EXPECT_EQ(0, vlan->mode);
        EXPECT_EQ(1, vlan->vlan_id[0]);
        EXPECT_STREQ("UUUUU", vlan->circuits[0].c_str());
        EXPECT_EQ(-1, vlan->vlan_id[1]);
        EXPECT_EQ(-1, vlan->vlan_id[2]);
        EXPECT_STREQ("EEEEE", vlan->circuits[2].c_str());
        EXPECT_EQ(6, vlan->cos_setting);
    }
    const std::string trace = trace_text();
    EXPECT_NE(std::string::npos, trace.find("[ERR] VLAN_ID_B: invalid vlan membership: 'UU'.\n")) << trace;
    EXPECT_NE(std::string::npos, trace.find("[ERR] Set to default VLAN settings.\n")) << trace;

    // The switch takes the mode, ids, first three letters and COS.
    load_vlan({"MODE=1", "CIRCUITS_A=TUEUU", "COS_SETTING=2"});
    IpSwitchVlanSettings sw = ReadIpSwitchVlanSettings();
    EXPECT_TRUE(sw.on);
    EXPECT_EQ(1, sw.vlan_id[0]);
    EXPECT_EQ(std::string("TUE"), std::string(sw.ports[0], 3));
    EXPECT_EQ(std::string("EEE"), std::string(sw.ports[7], 3));
    EXPECT_EQ(2, sw.cos);
}

TEST_F(SettingsRecordsTest, DhcpAndProvisioningServerRules) {
    const struct {
        std::initializer_list<const char*> entries;
        bool dhcp, fixed;
        const char* server;
    } cases[] = {
        {{}, true, false, ""},
        {{"USE_DHCP=No", "TFTP_ADDR_FIXED=No", "TFTP_SERVER_ADDR=tftp"}, false, true, "tftp"},
        {{"USE_DHCP=No"}, false, true, "tftp"}, // the address is kept
        {{"USE_DHCP=Yes", "TFTP_ADDR_FIXED=Yes", "TFTP_SERVER_ADDR=tftp"}, true, true, "tftp"},
        {{"USE_DHCP=Yes", "TFTP_ADDR_FIXED=No", "TFTP_SERVER_ADDR=tftp"}, true, false, ""},
    };
    for (const auto& c : cases) {
        load_net(c.entries);
        net_config_RA net;
        EXPECT_EQ(c.dhcp, net->GetUseDhcp());
        EXPECT_EQ(c.fixed, net->GetTftpAddrFixed());
        EXPECT_STREQ(c.server, net->tftp_server_addr.c_str());
    }

    net_config_WA net;
    net->SetUseDhcp(true);
    net->SetTftpAddrFixed(true);
    net->tftp_server_addr = "tftp";
    net->SetUseDhcp(false); // fixes the server, keeping its address
    EXPECT_TRUE(net->GetTftpAddrFixed());
    EXPECT_STREQ("tftp", net->tftp_server_addr.c_str());
    net->SetTftpAddrFixed(false); // refused without DHCP
    EXPECT_TRUE(net->GetTftpAddrFixed());
    EXPECT_STREQ("tftp", net->tftp_server_addr.c_str());
    net->SetUseDhcp(true);
    net->SetTftpAddrFixed(false);
    EXPECT_FALSE(net->GetTftpAddrFixed());
    EXPECT_STREQ("", net->tftp_server_addr.c_str());
}

TEST_F(SettingsRecordsTest, SipPayloadExpiryAndCodecRules) {
    const struct {
        const char* entry;
        int want;
    } dtmf[] = {{"DTMF_PAYLOAD=95", 101}, {"DTMF_PAYLOAD=128", 101}, {"DTMF_PAYLOAD=96", 96},
                {"DTMF_PAYLOAD=127", 127}, {"DTMF_PAYLOAD=65632", 96}};
    for (const auto& d : dtmf) {
        SCOPED_TRACE(d.entry);
        { sip_config_WA sip; sip->SetDtmfPayload(101); }
        load_sip({d.entry});
        sip_config_RA sip;
        EXPECT_EQ(d.want, sip->GetDtmfPayload());
    }

    load_sip({"REGISTRATION_EXPIRES=600", "PROXY_ADDR=pbx", "PHONE_SIP_PORT=5070"});
    {
        sip_config_WA sip;
        EXPECT_EQ(600, sip->registration_expires);
        EXPECT_EQ(600, sip->backup_reg_expires);
        EXPECT_EQ(5070, sip->phone_sip_port);
        sip->current_proxy_addr = "10.0.0.9";
        sip->current_proxy_port = 5080;
        sip->SetDtmfPayload(101);
    }
    load_sip({"BACKUP_REG_EXPIRES=900", "REGISTRATION_EXPIRES=600"});
    {
        sip_config_RA sip;
        EXPECT_EQ(900, sip->backup_reg_expires);
        EXPECT_STREQ("", sip->current_proxy_addr.c_str());
        EXPECT_EQ(5060, sip->current_proxy_port);
    }

    // CODEC read through the audio section rebuilds the SIP formats.
    const struct {
        const char* codec;
        const char* formats;
        int stored;
    } codecs[] = {{"CODEC=0", "0 8 18 101", 0}, {"CODEC=1", "8 0 18 101", 1}, {"CODEC=2", "18 0 8 101", 2},
                  {"CODEC=3", "18 0 8 101", 3}, {"CODEC=7", "0 8 18 101", 0}, {"CODEC=-1", "0 8 18 101", 0}};
    for (const auto& c : codecs) {
        SCOPED_TRACE(c.codec);
        load_audio({c.codec});
        EXPECT_EQ(c.stored, audio_infoReadAccessor()->codec);
        sip_config_RA sip;
        EXPECT_STREQ(c.formats, sip->sdp_formats.c_str());
    }
    {
        sip_config_WA sip;
        sip->SetDtmfPayload(120);
        int32_t codec = 1;
        sip->SetCodecFormats(codec);
        EXPECT_STREQ("8 0 18 120", sip->sdp_formats.c_str());
        const char* lines[] = {"a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:18 G729/8000",
                               "a=rtpmap:120 telephone-event/8000", "a=fmtp:120 0-15"};
        ASSERT_EQ(5u, sip->sdp_attributes.size());
        for (size_t i = 0; i < 5; ++i)
            EXPECT_STREQ(lines[i], sip->sdp_attributes[i].c_str());
    }

    // A codec written out of range through the guard is brought back to 0.
    clear_flags();
    {
        audio_info_WA audio;
        audio->codec = 9;
    }
    EXPECT_EQ(0, audio_infoReadAccessor()->codec);
}

TEST_F(SettingsRecordsTest, AuthenticationPasswordNeverReachesTheLog) {
    trace_everything();
    load_sip({"AUTH_PASSWORD=s3cr3t-4711", "DEVICE_ID=2001"});
    {
        sip_config_RA sip;
        EXPECT_STREQ("s3cr3t-4711", sip->auth_password.c_str());
    }
    const std::string trace = trace_text();
    EXPECT_NE(std::string::npos, trace.find("2001")); // other keys are still traced
    EXPECT_EQ(std::string::npos, trace.find("s3cr3t-4711"));
}

TEST_F(SettingsRecordsTest, UnitTestModeTakesThePortsFromTheInstanceNumber) {
    g_instance_numbers[0] = 2;
    set_unit_test_mode(true);
    load_sip({"PHONE_SIP_PORT=6000", "RTP_START_PORT=40000"});
    set_unit_test_mode(false);
    sip_config_RA sip;
    EXPECT_EQ(5063, sip->phone_sip_port);
    EXPECT_EQ(34040, sip->rtp_start_port);
}

TEST_F(SettingsRecordsTest, ToneSettersAskTheAudioManager) {
    struct Tone_Case {
        const char* what;
        std::initializer_list<const char*> entries;
        int ext, int_, ring2, click, hold;
        const char* ext_name;
        const char* int_name;
        const char* ring2_name;
    };
    const Tone_Case cases[] = {
        {"custom ring keeps its name", {"EXT_RING_TONE=4", "EXT_CUST_RING=a.wav"}, 4, 0, 0, 0, 0, "a.wav", "", ""},
        {"built-in ring empties the name", {"EXT_RING_TONE=2", "EXT_CUST_RING=a.wav", "INT_RING_TONE=3",
                                            "INT_CUST_RING=b.wav"}, 2, 3, 0, 0, 0, "", "", ""},
        {"silent second call", {"RING_TONE2=5", "CUST_RING2=c.wav"}, 0, 0, 5, 0, 0, "", "", ""},
        {"custom second call", {"RING_TONE2=4", "CUST_RING2=c.wav", "INT_RING_TONE=4", "INT_CUST_RING=b.wav"},
         0, 4, 4, 0, 0, "", "b.wav", "c.wav"},
        {"click and hold", {"KEY_CLICK=3", "HOLD_TONE=2"}, 0, 0, 0, 3, 2, "", "", ""},
    };
    for (const Tone_Case& c : cases) {
        SCOPED_TRACE(c.what);
        load_audio(c.entries);
        audio_info_RA audio;
        EXPECT_EQ(c.ext, audio->GetExtRingTone());
        EXPECT_EQ(c.int_, audio->GetIntRingTone());
        EXPECT_EQ(c.ring2, audio->GetRingTone2());
        EXPECT_EQ(c.click, audio->GetKeyClick());
        EXPECT_EQ(c.hold, audio->GetHoldTone());
        EXPECT_STREQ(c.ext_name, audio->ext_cust_ring.c_str());
        EXPECT_STREQ(c.int_name, audio->int_cust_ring.c_str());
        EXPECT_STREQ(c.ring2_name, audio->cust_ring2.c_str());
    }
    // The tone generator plays what the settings hold (by the sounds' lengths): the
    // custom second call without an image is silent, external calls ring
    // "WAV/UK_bell_ring.wav" (3000 ms), internal ones "WAV/US_digital_ring_no_silence.wav"
    // (2000 ms), the click is "WAV/click.wav" (20 ms).
    load_audio({"RING_TONE2=4", "EXT_RING_TONE=3", "KEY_CLICK=1"});
    ToneGenerator* tones = ToneGenerator::instance();
    EXPECT_EQ(0, tones->GetPlayTime(7));
    EXPECT_EQ(3000, tones->GetPlayTime(1));
    EXPECT_EQ(2000, tones->GetPlayTime(0));
    EXPECT_EQ(20, tones->GetPlayTime(8));

    // Refused values keep the earlier tone and are logged.
    load_audio({"KEY_CLICK=2", "RING_TONE2=2"});
    load_audio({"KEY_CLICK=4", "RING_TONE2=6", "HOLD_TONE=-1", "EXT_RING_TONE=5", "INT_RING_TONE=4",
                "INT_CUST_RING=b.wav"});
    {
        audio_info_RA audio;
        EXPECT_EQ(2, audio->GetKeyClick());
        EXPECT_EQ(2, audio->GetRingTone2());
        EXPECT_EQ(0, audio->GetHoldTone());
        EXPECT_EQ(0, audio->GetExtRingTone());
        EXPECT_EQ(4, audio->GetIntRingTone());
        EXPECT_STREQ("b.wav", audio->int_cust_ring.c_str());
    }
    const std::string trace = trace_text();
    for (const char* line : {"[ERR] couldn't set key_click to 4\n", "[ERR] couldn't set ring_tone2 to 6\n",
                             "[ERR] couldn't set hold_tone to -1\n", "[ERR] couldn't set ext_ring_tone to 5\n"})
        EXPECT_NE(std::string::npos, trace.find(line)) << line;

    // A refused ring empties the custom name unless the stored tone stays custom.
    {
        audio_info_WA audio;
        audio->ext_cust_ring = "x.wav";
        EXPECT_FALSE(audio->SetExtRingTone(9));
        EXPECT_STREQ("", audio->ext_cust_ring.c_str());
        audio->int_cust_ring = "y.wav";
        EXPECT_FALSE(audio->SetIntRingTone(9));
        EXPECT_STREQ("y.wav", audio->int_cust_ring.c_str());
        // Custom data reaches the tone generator; data it cannot play is refused.
        const unsigned char data[] = {1, 2, 3};
        EXPECT_FALSE(audio->SetRingTone2(4, data, 3));
        const std::vector<uint8_t> image = qdtest::wav(7, 1, 8000, 8, 480);
        EXPECT_TRUE(audio->SetRingTone2(4, image.data(), uint32_t(image.size())));
    }
    EXPECT_EQ(60, ToneGenerator::instance()->GetPlayTime(7));

    // Before the audio manager exists (the settings load at start) the values the
    // settings can hold are kept and the others refused as above.
    QD::ConfigToneProvider* installed = QD::SetConfigToneProvider(nullptr);
    {
        audio_info_WA audio;
        EXPECT_TRUE(audio->SetKeyClick(0));
        EXPECT_TRUE(audio->SetHoldTone(3));
        EXPECT_TRUE(audio->SetExtRingTone(4));
        EXPECT_TRUE(audio->SetRingTone2(5));
        EXPECT_FALSE(audio->SetKeyClick(4));
        EXPECT_FALSE(audio->SetIntRingTone(5));
        EXPECT_FALSE(audio->SetRingTone2(6));
        EXPECT_FALSE(audio->SetHoldTone(-1));
        EXPECT_EQ(0, audio->GetKeyClick());
        EXPECT_EQ(3, audio->GetHoldTone());
        EXPECT_EQ(4, audio->GetExtRingTone());
        EXPECT_EQ(5, audio->GetRingTone2());
    }
    QD::SetConfigToneProvider(installed);
}

TEST_F(SettingsRecordsTest, JitterAndSessionSettingsForTheRtpManager) {
    const struct {
        const char* entry;
        int want;
    } jitter[] = {{"MAX_JITTER=3", 4}, {"MAX_JITTER=4", 4}, {"MAX_JITTER=5", 5}, {"MAX_JITTER=-9", 4},
                  {"MAX_JITTER=60", 60}};
    for (const auto& j : jitter) {
        SCOPED_TRACE(j.entry);
        load_audio({j.entry, "JB_MODE=2"});
        EXPECT_EQ(j.want, audio_infoReadAccessor()->max_jitter);
    }
    load_sip({"SYM_RTP_POLICY=1", "RTP_START_PORT=40000"});
    load_net({"DSCP_SETTING=46"});
    QD::RtpSessionSettings s = QD::ReadRtpSessionSettings();
    EXPECT_EQ(60, s.max_jitter);
    EXPECT_EQ(2, s.jb_mode);
    EXPECT_EQ(1, s.sym_rtp_policy);
    EXPECT_EQ(40000, QD::ReadRtpStartPort());
    EXPECT_EQ(46 << 2, QD::ReadRtpTypeOfService());
}

class FourLineRecordsTest : public SettingsRecordsTest {
protected:
    const char* board() const override { return configtest::kFourLineBoard; }
};

TEST_F(FourLineRecordsTest, MembershipNeedsOneLetterMoreThanTheLines) {
    load_vlan({"MODE=on", "CIRCUITS_A=UUUU"});
    {
        vlan_config_RA vlan;
        EXPECT_EQ(0, vlan->mode);
    }
    load_vlan({"MODE=on", "CIRCUITS_A=uuuuu"});
    vlan_config_RA vlan;
    EXPECT_EQ(1, vlan->mode);
    EXPECT_STREQ("UUUUU", vlan->circuits[0].c_str());
    net_config_RA net;
    EXPECT_STREQ("TOVC3_common.cfg", net->common_cfg_file.c_str());
}

} // namespace
