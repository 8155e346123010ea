#include "config/section_writers.h"

// ---------------------------------------------------------------- HW_CONFIG

void WriteHwConfig(CfgKeySink& out, const hw_cfg& hw) {
    out.WriteSectionHeader("HW_CONFIG");
    out.WriteKeyInt("LCD_VERSION", hw.lcd_version);
    out.WriteKeyInt("LCD_CONTRAST", hw.lcd_contrast);
    out.WriteKeyInt("RING_VOLUME", hw.ring_volume);
    out.WriteKeyInt("SPEAKER_VOLUME", hw.speaker_volume);
    out.WriteKeyInt("HANDSET_VOLUME", hw.handset_volume);
    out.WriteKeyInt("PAGING_VOLUME", hw.paging_volume);
}

// ---------------------------------------------------------------- VLAN_CONFIG

void WriteVlanConfig(CfgKeySink& out, const vlan_cfg& vlan) {
    out.WriteSectionHeader("VLAN_CONFIG");
    out.WriteKeyString("MODE", vlan.mode ? "on" : "off");
    for (int i = 0; i < vlan_cfg::ENTRIES; ++i) {
        if (vlan.vlan_id[size_t(i)] < 0)
            continue;
        const char letter = char('A' + i);
        out.WriteKeyInt(QD::String().format("VLAN_ID_%c", letter).c_str(), vlan.vlan_id[size_t(i)]);
        out.WriteKeyString(QD::String().format("CIRCUITS_%c", letter).c_str(), vlan.circuits[size_t(i)].c_str());
    }
    out.WriteKeyInt("COS_SETTING", vlan.cos_setting);
}

// ---------------------------------------------------------------- NET_CONFIG

void WriteNetConfig(CfgKeySink& out, const net_cfg& net) {
    out.WriteSectionHeader("NET_CONFIG");
    out.WriteKeyBool("USE_DHCP", net.GetUseDhcp());
    out.WriteKeyString("IP_ADDR", net.ip_addr.c_str());
    out.WriteKeyString("SUBNET_MASK", net.subnet_mask.c_str());
    out.WriteKeyString("DEFAULT_GATEWAY", net.default_gateway.c_str());
    out.WriteKeyString("HOST_NAME", net.host_name.c_str());
    out.WriteKeyString("DOMAIN", net.domain.c_str());
    out.WriteKeyString("PRIMARY_DNS", net.primary_dns.c_str());
    out.WriteKeyString("SECONDARY_DNS", net.secondary_dns.c_str());
    out.WriteKeyString("SNTP_SERVER_ADDR", net.sntp_server_addr.c_str());
    out.WriteKeyString("TFTP_SERVER_ADDR", net.tftp_server_addr.c_str());
    out.WriteKeyBool("TFTP_ADDR_FIXED", net.GetTftpAddrFixed());
    out.WriteKeyString("TFTP_CFG_DIR", net.tftp_cfg_dir.c_str());
    out.WriteKeyInt("DSCP_SETTING", net.dscp_setting);
    out.WriteKeyString("PREV_IP", net.prev_ip.c_str());
    out.WriteKeyString("STUN_SERVER", net.stun_server.c_str());
    out.WriteKeyUShort("STUN_SERVER_PORT", net.stun_server_port);
    out.WriteKeyString("SYSLOG_SRV_IP", net.syslog_srv_ip.c_str());
    out.WriteKeyInt("SYSLOG_SRV_PORT", net.syslog_srv_port);
}

// ---------------------------------------------------------------- SIP_CONFIG

void WriteSipConfig(CfgKeySink& out, const sip_cfg& sip) {
    out.WriteSectionHeader("SIP_CONFIG");
    out.WriteKeyUShort("PHONE_SIP_PORT", sip.phone_sip_port);
    out.WriteKeyUShort("RTP_START_PORT", sip.rtp_start_port);
    out.WriteKeyString("DEVICE_ID", sip.device_id.c_str());
    out.WriteKeyString("DISPLAY_NAME", sip.display_name.c_str());
    out.WriteKeyBool("REGISTER_W_PROXY", sip.register_w_proxy);
    out.WriteKeyString("PROXY_ADDR", sip.proxy_addr.c_str());
    out.WriteKeyUShort("PROXY_PORT", sip.proxy_port);
    out.WriteKeyString("REGISTRAR_ADDR", sip.registrar_addr.c_str());
    out.WriteKeyUShort("REGISTRAR_PORT", sip.registrar_port);
    out.WriteKeyUShort("REGISTRATION_EXPIRES", sip.registration_expires);
    out.WriteKeyUShort("BACKUP_REG_EXPIRES", sip.backup_reg_expires);
    out.WriteKeyUShort("SESSION_EXPIRES", sip.session_expires);
    out.WriteKeyUShort("SUBSCRIPTION_EXPIRES", sip.subscription_expires);
    out.WriteKeyString("CALL_PARK_EXTENSION", sip.call_park_extension.c_str());
    out.WriteKeyString("PAGE_EXTENSION", sip.page_extension.c_str());
    out.WriteKeyInt("FWD_CONDITION", sip.fwd_condition);
    out.WriteKeyString("FWD_ADDRESS", sip.fwd_address.c_str());
    out.WriteKeyBool("MUTE_STATUS", sip.mute_status);
    out.WriteKeyBool("DND_STATUS", sip.dnd_status);
    out.WriteKeyBool("DISABLE_DND", sip.disable_dnd);
    out.WriteKeyString("PAGE_SERVER_ADDR", sip.page_server_addr.c_str());
    out.WriteKeyInt("PAGE_MODE", sip.page_mode);
    out.WriteKeyString("BACKUP_PROXY_ADDR", sip.backup_proxy_addr.c_str());
    out.WriteKeyUShort("BACKUP_PROXY_PORT", sip.backup_proxy_port);
    out.WriteKeyBool("REGISTER_W_BACKUP_PROXY", sip.register_w_backup_proxy);
    out.WriteKeyInt("SIP_INVITE_RETRANS", sip.sip_invite_retrans);
    out.WriteKeyInt("SIP_NON_INVITE_RETRANS", sip.sip_non_invite_retrans);
    out.WriteKeyString("AUTH_PASSWORD", sip.auth_password.c_str());
    out.WriteKeyBool("VALIDATE_SIP_MSG", sip.validate_sip_msg);
    out.WriteKeyBool("ADD_RPORT", sip.add_rport);
    out.WriteKeyInt("SYM_RTP_POLICY", sip.sym_rtp_policy);
    out.WriteKeyBool("USE_DNS_SRV", sip.use_dns_srv);
    out.WriteKeyUShort("DTMF_PAYLOAD", sip.GetDtmfPayload());
    out.WriteKeyBool("REDIAL_BTN_NORMAL", sip.redial_btn_normal);
    out.WriteKeyString("REDIAL_SPECIAL_EXT", sip.redial_special_ext.c_str());
}

// ---------------------------------------------------------------- AUDIO_INFO

void WriteAudioInfo(CfgKeySink& out, const audio_cfg& audio) {
    out.WriteSectionHeader("AUDIO_INFO");
    out.WriteKeyInt("EXT_RING_TONE", audio.GetExtRingTone());
    out.WriteKeyString("EXT_CUST_RING", audio.ext_cust_ring.c_str());
    out.WriteKeyInt("INT_RING_TONE", audio.GetIntRingTone());
    out.WriteKeyString("INT_CUST_RING", audio.int_cust_ring.c_str());
    out.WriteKeyInt("RING_TONE2", audio.GetRingTone2());
    out.WriteKeyString("CUST_RING2", audio.cust_ring2.c_str());
    out.WriteKeyInt("MAX_JITTER", audio.max_jitter);
    out.WriteKeyInt("JB_MODE", audio.jb_mode);
    out.WriteKeyInt("KEY_CLICK", audio.GetKeyClick());
    out.WriteKeyInt("HOLD_TONE", audio.GetHoldTone());
    out.WriteKeyInt("INT_CALL_ANSWER", audio.int_call_answer);
    out.WriteKeyInt("EXT_CALL_ANSWER", audio.ext_call_answer);
    out.WriteKeyInt("KVPC_CALL_ANSWER", audio.kvpc_call_answer);
    out.WriteKeyInt("INT_CALL_DISCONNECT", audio.int_call_disconnect);
    out.WriteKeyInt("STARTUP_TONE", audio.startup_tone);
    out.WriteKeyInt("CODEC", audio.codec);
    out.WriteKeyBool("LOCAL_PREFERRED", audio.local_preferred);
    out.WriteKeyBool("DISTINCTIVE_RING", audio.distinctive_ring);
    out.WriteKeyString("SOUND_URL", audio.sound_url.c_str());
    out.WriteKeyBool("STUTTER_TONE", audio.stutter_tone);
}
