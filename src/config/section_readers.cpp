#include "config/section_readers.h"

#include "config/board_info.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/program_options.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string_list.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

QDConfigManager* store() { return ESL_Singleton<QDConfigManager>::instance(); }

} // namespace

const char* const kDefaultSoundUrl = "http://sounds/";

namespace {
thread_local bool trial_read = false;
} // namespace

CfgTrialRead::CfgTrialRead() : outer_(trial_read) { trial_read = true; }

CfgTrialRead::~CfgTrialRead() { trial_read = outer_; }

bool CfgTrialRead::active() { return trial_read; }

long cfg_text_to_long(const char* value) { return std::atol(value); }

bool cfg_text_to_bool(const char* value) { return ::strncasecmp(value, "yes", 3) == 0; }

// ---------------------------------------------------------------- key sources

CfgKeySource::~CfgKeySource() = default;

long CfgKeySource::GetKeyLong(const char* key, long def) const {
    QD::String value;
    if (!FindValue(key, value)) {
        store()->debug("n/a %s=%ld (def.val.)", key, def);
        return def;
    }
    store()->debug("got %s=%s", key, value.c_str());
    return cfg_text_to_long(value.c_str());
}

uint16_t CfgKeySource::GetKeyUShort(const char* key, uint16_t def) const {
    return uint16_t(static_cast<unsigned long>(GetKeyLong(key, def)));
}

bool CfgKeySource::GetKeyBool(const char* key, bool def) const {
    QD::String value;
    if (!FindValue(key, value)) {
        store()->debug("n/a %s=%s (def.val.)", key, def ? "Yes" : "No");
        return def;
    }
    store()->debug("got %s=%s", key, value.c_str());
    return cfg_text_to_bool(value.c_str());
}

void CfgKeySource::GetKeyString(QD::String& out, const char* key, const char* def) const {
    QD::String value;
    if (FindValue(key, value)) {
        store()->debug("got %s=%s", key, value.c_str());
        out = value;
    } else if (def) {
        store()->debug("n/a %s=%s (def.val.)", key, def);
        out = def;
    } else {
        store()->debug("n/a %s (unchanged)", key);
    }
}

void CfgKeySource::GetKeySecret(QD::String& out, const char* key, const char* def) const {
    QD::String value;
    if (FindValue(key, value)) {
        store()->debug("got %s=****", key);
        out = value;
    } else if (def) {
        store()->debug("n/a %s=**** (def.val.)", key);
        out = def;
    } else {
        store()->debug("n/a %s (unchanged)", key);
    }
}

CfgEntryList::CfgEntryList() = default;

CfgEntryList::~CfgEntryList() { esl_clear_strings(entries_); }

void CfgEntryList::Add(const char* entry) { esl_add_string(entries_, entry); }

void CfgEntryList::Clear() { esl_clear_strings(entries_); }

int CfgEntryList::FindKey(const char* key) const {
    const size_t key_length = std::strlen(key);
    for (ESL_UINT32 i = 0; i < entries_.size(); ++i) {
        const char* entry = entries_[i].c_str();
        const char* eq = std::strchr(entry, '=');
        const size_t length = eq ? size_t(eq - entry) : std::strlen(entry);
        if (length == key_length && ::strncasecmp(entry, key, length) == 0)
            return int(i);
    }
    return -1;
}

bool CfgEntryList::FindValue(const char* key, QD::String& value) const {
    const int index = FindKey(key);
    if (index < 0)
        return false;
    const char* eq = std::strchr(entries_[ESL_UINT32(index)].c_str(), '=');
    value = eq ? eq + 1 : "";
    return true;
}

// ---------------------------------------------------------------- HW_CONFIG

void ReadHwConfig(const CfgKeySource& keys, hw_cfg& hw) {
    hw.lcd_version = int32_t(keys.GetKeyLong("LCD_VERSION", 1));
    hw.lcd_contrast = int32_t(keys.GetKeyLong("LCD_CONTRAST", 11));
    hw.ring_volume = int32_t(keys.GetKeyLong("RING_VOLUME", 10));
    hw.speaker_volume = int32_t(keys.GetKeyLong("SPEAKER_VOLUME", 10));
    hw.handset_volume = int32_t(keys.GetKeyLong("HANDSET_VOLUME", 10));
    hw.paging_volume = int32_t(keys.GetKeyLong("PAGING_VOLUME", 10));
}

// ---------------------------------------------------------------- VLAN_CONFIG

void ReadVlanConfig(const CfgKeySource& keys, vlan_cfg& vlan) {
    QD::String mode;
    keys.GetKeyString(mode, "MODE", "");
    vlan.mode = (::strcasecmp(mode.c_str(), "on") == 0 || ::strcasecmp(mode.c_str(), "1") == 0) ? 1 : 0;

    const size_t needed = size_t(config_line_count()) + 1;
    for (int i = 0; i < vlan_cfg::ENTRIES; ++i) {
        const char letter = char('A' + i);
        QD::String id_key, circuits_key;
        id_key.format("VLAN_ID_%c", letter);
        circuits_key.format("CIRCUITS_%c", letter);
        vlan.vlan_id[size_t(i)] = int32_t(keys.GetKeyLong(id_key.c_str(), i == 0 ? 1 : -1));
        QD::String circuits;
        keys.GetKeyString(circuits, circuits_key.c_str(), i == 0 ? "UUUUU" : "EEEEE");
        if (circuits.length() < needed) {
            if (!CfgTrialRead::active()) {
                store()->error("%s: invalid vlan membership: '%s'.", id_key.c_str(), circuits.c_str());
                store()->error("Set to default VLAN settings.");
            }
            vlan.SetDefaults();
            break;
        }
        circuits.to_upper();
        vlan.circuits[size_t(i)] = circuits;
    }
    vlan.cos_setting = int32_t(keys.GetKeyLong("COS_SETTING", 5));
}

// ---------------------------------------------------------------- NET_CONFIG

void ReadNetConfig(const CfgKeySource& keys, net_cfg& net) {
    net.SetUseDhcp(keys.GetKeyBool("USE_DHCP", true));
    keys.GetKeyString(net.ip_addr, "IP_ADDR", nullptr);
    keys.GetKeyString(net.subnet_mask, "SUBNET_MASK", nullptr);
    keys.GetKeyString(net.default_gateway, "DEFAULT_GATEWAY", nullptr);
    keys.GetKeyString(net.host_name, "HOST_NAME", nullptr);
    keys.GetKeyString(net.domain, "DOMAIN", nullptr);
    keys.GetKeyString(net.primary_dns, "PRIMARY_DNS", nullptr);
    keys.GetKeyString(net.secondary_dns, "SECONDARY_DNS", nullptr);
    keys.GetKeyString(net.sntp_server_addr, "SNTP_SERVER_ADDR", nullptr);
    keys.GetKeyString(net.tftp_server_addr, "TFTP_SERVER_ADDR", nullptr);
    net.SetTftpAddrFixed(keys.GetKeyBool("TFTP_ADDR_FIXED", !net.GetUseDhcp()));
    keys.GetKeyString(net.tftp_cfg_dir, "TFTP_CFG_DIR", config_model_name().c_str());
    net.dscp_setting = int32_t(keys.GetKeyLong("DSCP_SETTING", 0));
    keys.GetKeyString(net.prev_ip, "PREV_IP", nullptr);
    keys.GetKeyString(net.stun_server, "STUN_SERVER", nullptr);
    net.stun_server_port = keys.GetKeyUShort("STUN_SERVER_PORT", 3478);
    keys.GetKeyString(net.syslog_srv_ip, "SYSLOG_SRV_IP", nullptr);
    net.syslog_srv_port = int32_t(keys.GetKeyLong("SYSLOG_SRV_PORT", 0));
}

// ---------------------------------------------------------------- SIP_CONFIG

void ReadSipConfig(const CfgKeySource& keys, sip_cfg& sip) {
    if (unit_test_mode() && !CfgTrialRead::active()) {
        const int32_t instance = g_instance_numbers[0];
        sip.phone_sip_port = uint16_t(5061 + instance);
        sip.rtp_start_port = uint16_t(34024 + 8 * instance);
    } else {
        sip.phone_sip_port = keys.GetKeyUShort("PHONE_SIP_PORT", 5060);
        sip.rtp_start_port = keys.GetKeyUShort("RTP_START_PORT", 33000);
    }
    keys.GetKeyString(sip.device_id, "DEVICE_ID", store()->GetSerialNo().c_str());
    keys.GetKeyString(sip.display_name, "DISPLAY_NAME", nullptr);
    sip.register_w_proxy = keys.GetKeyBool("REGISTER_W_PROXY", true);
    keys.GetKeyString(sip.proxy_addr, "PROXY_ADDR", nullptr);
    sip.current_proxy_addr.reset();
    sip.current_proxy_port = 5060;
    sip.proxy_port = keys.GetKeyUShort("PROXY_PORT", 5060);
    keys.GetKeyString(sip.registrar_addr, "REGISTRAR_ADDR", nullptr);
    sip.registrar_port = keys.GetKeyUShort("REGISTRAR_PORT", 5060);
    sip.registration_expires = keys.GetKeyUShort("REGISTRATION_EXPIRES", 3600);
    sip.backup_reg_expires = keys.GetKeyUShort("BACKUP_REG_EXPIRES", sip.registration_expires);
    sip.session_expires = keys.GetKeyUShort("SESSION_EXPIRES", 1800);
    sip.subscription_expires = keys.GetKeyUShort("SUBSCRIPTION_EXPIRES", 3600);
    keys.GetKeyString(sip.call_park_extension, "CALL_PARK_EXTENSION", "*7");
    keys.GetKeyString(sip.page_extension, "PAGE_EXTENSION", "*4");
    sip.fwd_condition = int32_t(keys.GetKeyLong("FWD_CONDITION", 0));
    keys.GetKeyString(sip.fwd_address, "FWD_ADDRESS", nullptr);
    sip.mute_status = keys.GetKeyBool("MUTE_STATUS", false);
    sip.dnd_status = keys.GetKeyBool("DND_STATUS", false);
    sip.disable_dnd = keys.GetKeyBool("DISABLE_DND", false);
    keys.GetKeyString(sip.page_server_addr, "PAGE_SERVER_ADDR", nullptr);
    sip.page_mode = int32_t(keys.GetKeyLong("PAGE_MODE", 0));
    keys.GetKeyString(sip.backup_proxy_addr, "BACKUP_PROXY_ADDR", nullptr);
    sip.backup_proxy_port = keys.GetKeyUShort("BACKUP_PROXY_PORT", 5060);
    sip.register_w_backup_proxy = keys.GetKeyBool("REGISTER_W_BACKUP_PROXY", false);
    sip.sip_invite_retrans = int32_t(keys.GetKeyLong("SIP_INVITE_RETRANS", 6));
    sip.sip_non_invite_retrans = int32_t(keys.GetKeyLong("SIP_NON_INVITE_RETRANS", 10));
    keys.GetKeySecret(sip.auth_password, "AUTH_PASSWORD", nullptr);
    sip.validate_sip_msg = keys.GetKeyBool("VALIDATE_SIP_MSG", true);
    sip.add_rport = keys.GetKeyBool("ADD_RPORT", false);
    sip.sym_rtp_policy = int32_t(keys.GetKeyLong("SYM_RTP_POLICY", 0));
    sip.use_dns_srv = keys.GetKeyBool("USE_DNS_SRV", false);
    sip.SetDtmfPayload(keys.GetKeyUShort("DTMF_PAYLOAD", 101));
    sip.redial_btn_normal = keys.GetKeyBool("REDIAL_BTN_NORMAL", true);
    keys.GetKeyString(sip.redial_special_ext, "REDIAL_SPECIAL_EXT", nullptr);
}

// ---------------------------------------------------------------- AUDIO_INFO

void ReadAudioInfo(const CfgKeySource& keys, audio_cfg& audio) {
    keys.GetKeyString(audio.ext_cust_ring, "EXT_CUST_RING", nullptr);
    audio.SetExtRingTone(int32_t(keys.GetKeyLong("EXT_RING_TONE", 0)));
    keys.GetKeyString(audio.int_cust_ring, "INT_CUST_RING", nullptr);
    audio.SetIntRingTone(int32_t(keys.GetKeyLong("INT_RING_TONE", 0)));
    keys.GetKeyString(audio.cust_ring2, "CUST_RING2", nullptr);
    audio.SetRingTone2(int32_t(keys.GetKeyLong("RING_TONE2", 0)));
    audio.max_jitter = int32_t(keys.GetKeyLong("MAX_JITTER", 20));
    if (audio.max_jitter < 5)
        audio.max_jitter = 4;
    audio.jb_mode = int32_t(keys.GetKeyLong("JB_MODE", 1));
    audio.SetKeyClick(int32_t(keys.GetKeyLong("KEY_CLICK", 0)));
    audio.SetHoldTone(int32_t(keys.GetKeyLong("HOLD_TONE", 0)));
    audio.int_call_answer = int32_t(keys.GetKeyLong("INT_CALL_ANSWER", 0));
    audio.ext_call_answer = int32_t(keys.GetKeyLong("EXT_CALL_ANSWER", 0));
    audio.kvpc_call_answer = int32_t(keys.GetKeyLong("KVPC_CALL_ANSWER", 0));
    audio.int_call_disconnect = int32_t(keys.GetKeyLong("INT_CALL_DISCONNECT", 0));
    audio.startup_tone = int32_t(keys.GetKeyLong("STARTUP_TONE", 1));
    audio.codec = int32_t(keys.GetKeyLong("CODEC", 0));
    if (CfgTrialRead::active()) {
        audio.normalize_after_write();
    } else {
        sip_config_WA sip;
        sip->SetCodecFormats(audio.codec);
    }
    audio.local_preferred = keys.GetKeyBool("LOCAL_PREFERRED", false);
    audio.distinctive_ring = keys.GetKeyBool("DISTINCTIVE_RING", true);
    keys.GetKeyString(audio.sound_url, "SOUND_URL", kDefaultSoundUrl);
    audio.stutter_tone = keys.GetKeyBool("STUTTER_TONE", false);
}
