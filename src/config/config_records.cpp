#include "config/config_records.h"

#include "config/board_info.h"

#include <cstring>

// ---------------------------------------------------------------- VLAN_CONFIG

void vlan_cfg::SetDefaults() {
    mode = 0;
    for (int i = 0; i < ENTRIES; ++i) {
        vlan_id[i] = i == 0 ? 1 : -1;
        circuits[i] = i == 0 ? "UUUUU" : "EEEEE";
    }
    cos_setting = 5;
}

// ---------------------------------------------------------------- NET_CONFIG

net_cfg::net_cfg() : _config_section(0) { common_cfg_file = config_model_name() + "_common.cfg"; }

bool net_cfg::NeedsReboot(const net_cfg& old) const {
    return use_dhcp != old.use_dhcp || ip_addr != old.ip_addr || subnet_mask != old.subnet_mask ||
           default_gateway != old.default_gateway || primary_dns != old.primary_dns ||
           secondary_dns != old.secondary_dns || host_name != old.host_name || domain != old.domain ||
           sntp_server_addr != old.sntp_server_addr || tftp_addr_fixed != old.tftp_addr_fixed ||
           tftp_server_addr != old.tftp_server_addr || sip_stun_mode != old.sip_stun_mode ||
           rtp_stun_mode != old.rtp_stun_mode || dscp_setting != old.dscp_setting ||
           syslog_srv_ip != old.syslog_srv_ip || syslog_srv_port != old.syslog_srv_port ||
           stun_server.empty() != old.stun_server.empty();
}

void net_cfg::SetUseDhcp(bool on) {
    use_dhcp = on;
    if (!on)
        SetTftpAddrFixed(true);
}

void net_cfg::SetTftpAddrFixed(bool fixed) {
    if (!fixed && !use_dhcp)
        return;
    tftp_addr_fixed = fixed;
    if (!tftp_addr_fixed)
        tftp_server_addr.reset();
}

// ---------------------------------------------------------------- SIP_CONFIG

const int32_t audio_payload[4] = {0, 8, 18, 18};

bool is_dynamic_payload_type(uint16_t pt) { return pt >= 96 && pt <= 127; }

sip_cfg::sip_cfg()
    : _config_section(0), sdp_version("0"), sdp_network_type("IN"), sdp_address_type("IP4"),
      sdp_session_name("korvan media"), sdp_media_type("audio"), sdp_media_port(1962), sdp_protocol("RTP/AVP"),
      sdp_secure_protocol("RTP/SAVP"), using_backup_proxy(false), dtmf_payload_(101) {
    disable_dnd = false;
    encryption_mode = 3;
    int32_t codec = 0;
    SetCodecFormats(codec);
}

sip_cfg& sip_cfg::operator=(const sip_cfg& other) {
    sip_fields::operator=(other);
    SetDtmfPayload(other.dtmf_payload_);
    return *this;
}

bool sip_cfg::NeedsReboot(const sip_cfg& old) const {
    return phone_sip_port != old.phone_sip_port || rtp_start_port != old.rtp_start_port ||
           device_id != old.device_id || display_name != old.display_name ||
           register_w_proxy != old.register_w_proxy || proxy_addr != old.proxy_addr ||
           proxy_port != old.proxy_port || use_dns_srv != old.use_dns_srv || registrar_addr != old.registrar_addr ||
           registrar_port != old.registrar_port || register_w_backup_proxy != old.register_w_backup_proxy ||
           backup_proxy_addr != old.backup_proxy_addr || backup_proxy_port != old.backup_proxy_port ||
           sip_invite_retrans != old.sip_invite_retrans || sip_non_invite_retrans != old.sip_non_invite_retrans ||
           dtmf_payload_ != old.dtmf_payload_;
}

bool sip_cfg::SetDtmfPayload(uint16_t pt) {
    if (!is_dynamic_payload_type(pt))
        return false;
    dtmf_payload_ = pt;
    return true;
}

void sip_cfg::SetCodecFormats(int32_t& codec) {
    if (codec < 0 || codec > 3)
        codec = 0;
    const int32_t preferred = audio_payload[codec];
    QD::String formats;
    formats.format("%d", int(preferred));
    static const int32_t others[] = {0, 8, 18};
    for (int32_t pt : others) {
        if (pt == preferred)
            continue;
        QD::String part;
        part.format(" %d", int(pt));
        formats += part;
    }
    QD::String dtmf;
    dtmf.format(" %d", int(dtmf_payload_));
    formats += dtmf;
    sdp_formats = formats;

    sdp_attributes.clear();
    sdp_attributes.emplace_back("a=rtpmap:0 PCMU/8000");
    sdp_attributes.emplace_back("a=rtpmap:8 PCMA/8000");
    sdp_attributes.emplace_back("a=rtpmap:18 G729/8000");
    QD::String line;
    sdp_attributes.push_back(line.format("a=rtpmap:%d telephone-event/8000", int(dtmf_payload_)));
    sdp_attributes.push_back(QD::String().format("a=fmtp:%d 0-15", int(dtmf_payload_)));
}
