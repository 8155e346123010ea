#include "web/web_protected_settings.h"

#include "config/config_guards.h"
#include "core/hardware_info.h"
#include "drivers/ip_switch.h"
#include "esl/esl_singleton.h"
#include "web/web_audio_settings.h"
#include "web/web_dispatch.h"
#include "web/web_forms.h"
#include "web/web_maint.h"
#include "web/web_pages.h"
#include "web/web_phone.h"
#include "web/web_start.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

using qdweb::Trace;

QD::String unknown(const QD::String& name) { return qdweb::UnknownVariable(name); }

QD::String number(long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return QD::String(text);
}

// A text input without extra attributes.
QD::String input(const char* name, const QD::String& value, int maxLength, int size = 0, bool disabled = false) {
    return textInput(name, value, disabled, maxLength, size, false, "");
}

const char* const kYesNo[] = {"Yes", "No", nullptr};

QD::String yes_no(const char* name, bool flag) { return valueListSelect(name, kYesNo, flag ? "Yes" : "No", false, ""); }

// The network page's three "From DHCP" / "Fixed address" boxes.
QD::String dhcp_select(const char* name, const char* extra, bool fixed, bool disabled) {
    HtmlSelect select(name, disabled, extra);
    select.addOption("0", "From DHCP", !fixed);
    select.addOption("1", "Fixed address", fixed);
    return select.close();
}

// Integer fields of the forms: refused (stored value kept) when outside the range.
struct Fields {
    HTTP& request;
    const char* form;

    bool read(const char* name, long lo, long hi, long empty, long& out) {
        return qdweb::RangedField(request, form, name, lo, hi, empty, out);
    }
    void u16(const char* name, long empty, uint16_t& field) {
        long value;
        if (read(name, 0, 65535, empty, value))
            field = static_cast<uint16_t>(value);
    }
    void i32(const char* name, long lo, long hi, long empty, int32_t& field) {
        long value;
        if (read(name, lo, hi, empty, value))
            field = static_cast<int32_t>(value);
    }
    QD::String text(const char* name) { return request.getVar(name, ""); }
};

// The ports of the Ethernet switch the VLAN page shows and reads.
int port_count() { return ESL_Singleton<HardwareInfo>::instance()->circuit_end(); }

bool is_letter(char c) { return c == 'U' || c == 'T' || c == 'E'; }

// The membership text of an entry, filled with "E" up to the port count (the
// store's reader drops a table with a shorter text).
std::string membership(const QD::String& stored, int ports) {
    std::string text(stored.c_str(), stored.length());
    if (text.size() < size_t(ports))
        text.append(size_t(ports) - text.size(), 'E');
    return text;
}

} // namespace

// ------------------------------------------------------------------ section

void pagePSettings(HTTP& request) {
    switch (lastPSettingsPage) {
    case 2: pagePSettings_VLAN(request); break;
    case 3: pagePSettings_SIP(request); break;
    case 4: pagePSettings_Names(request); break;
    case 5: pagePSettings_Audio(request); break;
    case 6: pageMaint(request); break;
    default: pagePSettings_Net(request); break;
    }
}

// ------------------------------------------------------------------ network

QD::String NetTemplateData::getValue(const QD::String& name) {
    QD::String answer = commonPageValue(name, "PSettings_Net0");
    if (answer.length())
        return answer;
    net_config_RA net;
    const bool dhcp = net->GetUseDhcp();
    if (name == "use_dhcp")
        return dhcp_select("use_dhcp", "onChange='useDHCP_changed();'", !dhcp, false);
    if (name == "ip_addr")
        return input("ip_addr", net->ip_addr, 15, 0, dhcp);
    if (name == "subnet_mask")
        return input("subnet_mask", net->subnet_mask, 15, 0, dhcp);
    if (name == "default_gateway")
        return input("default_gateway", net->default_gateway, 15, 0, dhcp);
    if (name == "use_dhcp_dns")
        return dhcp_select("use_dhcp_dns", "onChange='useDHCP_DNS_changed();'", true, true);
    if (name == "primary_dns")
        return input("primary_dns", net->primary_dns, 15);
    if (name == "secondary_dns")
        return input("secondary_dns", net->secondary_dns, 15);
    if (name == "sntp_server_addr")
        return input("sntp_server_addr", net->sntp_server_addr, 128, 32);
    if (name == "tftp_addr_fixed")
        return dhcp_select("tftp_addr_fixed", "onChange='tftp_fixed_changed();'", net->GetTftpAddrFixed(), !dhcp);
    if (name == "tftp_server_addr")
        return input("tftp_server_addr", net->tftp_server_addr, 128, 32, !net->GetTftpAddrFixed());
    if (name == "DSCP_setting")
        return input("DSCP_setting", number(net->dscp_setting), 5);
    if (name == "stun_srv_ip")
        return input("stun_srv_ip", net->stun_server, 15);
    if (name == "stun_srv_port")
        return input("stun_srv_port", number(net->stun_server_port), 5);
    if (name == "syslog_addr")
        return input("syslog_addr", net->syslog_srv_ip, 15);
    if (name == "syslog_port")
        return input("syslog_port", number(net->syslog_srv_port ? net->syslog_srv_port : 514), 5);
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pagePSettings_Net(HTTP& request) {
    NetTemplateData data;
    renderPage(request, "PSettings_Net", data);
    lastPSettingsPage = 0;
}

void formPSettings_Net(HTTP& request) {
    qdweb::TraceFormQuery(request, "formPSettings_Net: QUERY=%s\n");
    if (qdweb::SaveRequested(request)) {
        Fields fields{request, "formPSettings_Net"};
        bool full_reboot = false;
        {
            net_config_WA net;
            const QD::String old_server = net->tftp_server_addr;
            net->SetUseDhcp(fields.text("use_dhcp") == "0");
            if (!net->GetUseDhcp()) {
                net->ip_addr = fields.text("ip_addr");
                net->subnet_mask = fields.text("subnet_mask");
                net->default_gateway = fields.text("default_gateway");
            }
            net->primary_dns = fields.text("primary_dns");
            net->secondary_dns = fields.text("secondary_dns");
            net->SetTftpAddrFixed(net->GetUseDhcp() ? fields.text("tftp_addr_fixed") == "1" : true);
            if (net->GetTftpAddrFixed()) {
                net->tftp_server_addr = fields.text("tftp_server_addr");
                full_reboot = net->tftp_server_addr != old_server;
            }
            net->sntp_server_addr = fields.text("sntp_server_addr");
            fields.i32("DSCP_setting", INT_MIN, INT_MAX, 0, net->dscp_setting);
            net->stun_server = fields.text("stun_srv_ip");
            fields.u16("stun_srv_port", 3478, net->stun_server_port);
            net->syslog_srv_ip = fields.text("syslog_addr");
            fields.i32("syslog_port", 0, 65535, 514, net->syslog_srv_port);
        }
        if (full_reboot) {
            // A new provisioning server: the next restart is one of the whole system.
            if (QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider())
                phone->SetSystemRebootFlag(true);
            else
                Trace(0, "formPSettings_Net: no phone for the full-reboot flag\n");
        }
    }
    redirectNext(request);
}

// ------------------------------------------------------------------ SIP

namespace {
const char* const kDtmfPayloads[] = {"96",  "97",  "98",  "99",  "100", "101", "102", "103", "104", "105", "106",
                                     "107", "108", "109", "110", "111", "112", "113", "114", "115", "116", "117",
                                     "118", "119", "120", "121", "122", "123", "124", "125", "126", "127", nullptr};
const char* const kTransports[] = {"UDP", nullptr};
} // namespace

QD::String SipConfigTemplateData::getValue(const QD::String& name) {
    QD::String answer = commonPageValue(name, "PSettings_SIP");
    if (answer.length())
        return answer;
    sip_config_RA sip;
    if (name == "proxy_addr")
        return textInput("proxy_addr", sip->proxy_addr, false, 128, 32, false, "onBlur='proxy_addr_changed(0);'");
    if (name == "proxy_port")
        return input("proxy_port", number(sip->proxy_port), 5);
    if (name == "register_w_proxy")
        return yes_no("register_w_proxy", sip->register_w_proxy);
    if (name == "auth_password") // never the password itself: a mask that a post leaves alone
        return textInput("auth_password", sip->auth_password.length() ? kPasswordMask : "", false, 15, 15, true, "");
    if (name == "use_dns_srv")
        return yes_no("use_dns_srv", sip->use_dns_srv);
    if (name == "registration_expires")
        return input("registration_expires", number(sip->registration_expires), 5);
    if (name == "subscription_expires")
        return input("subscription_expires", number(sip->subscription_expires), 5);
    if (name == "backup_proxy_addr")
        return textInput("backup_proxy_addr", sip->backup_proxy_addr, false, 128, 32, false,
                         "onBlur='proxy_addr_changed(1);'");
    if (name == "backup_proxy_port")
        return input("backup_proxy_port", number(sip->backup_proxy_port), 5);
    if (name == "register_w_backup_proxy")
        return yes_no("register_w_backup_proxy", sip->register_w_backup_proxy);
    if (name == "backup_reg_expires")
        return input("backup_reg_expires", number(sip->backup_reg_expires), 5);
    if (name == "registrar_addr")
        return input("registrar_addr", sip->registrar_addr, 128, 32);
    if (name == "registrar_port")
        return input("registrar_port", number(sip->registrar_port), 5);
    if (name == "phone_sip_port")
        return input("phone_sip_port", number(sip->phone_sip_port), 5);
    if (name == "rtp_start_port")
        return input("rtp_start_port", number(sip->rtp_start_port), 5);
    if (name == "dtmf_payload")
        return valueListSelect("dtmf_payload", kDtmfPayloads, number(sip->GetDtmfPayload()), false, "");
    if (name == "transport_protocol")
        return labelListSelect("transport_protocol", kTransports, 0, false, "");
    if (name == "sip_invite_retrans")
        return input("sip_invite_retrans", number(sip->sip_invite_retrans), 5);
    if (name == "sip_non_invite_retrans")
        return input("sip_non_invite_retrans", number(sip->sip_non_invite_retrans), 5);
    if (name == "validate_sip_msg")
        return yes_no("validate_sip_msg", sip->validate_sip_msg);
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pagePSettings_SIP(HTTP& request) {
    SipConfigTemplateData data;
    renderPage(request, "PSettings_SIP", data);
    lastPSettingsPage = 3;
}

void formPSettings_SIP(HTTP& request) {
    qdweb::TraceFormQuery(request, "formPSettings_SIP: QUERY=%s\n");
    if (qdweb::SaveRequested(request)) {
        Fields fields{request, "formPSettings_SIP"};
        sip_config_WA sip;
        sip->proxy_addr = fields.text("proxy_addr");
        fields.u16("proxy_port", 5060, sip->proxy_port);
        sip->register_w_proxy = fields.text("register_w_proxy") == "Yes";
        fields.u16("registration_expires", 3600, sip->registration_expires);
        fields.u16("subscription_expires", 3600, sip->subscription_expires);
        QD::String password = fields.text("auth_password");
        if (password != kPasswordMask)
            sip->auth_password = password;
        sip->use_dns_srv = fields.text("use_dns_srv") == "Yes";
        sip->backup_proxy_addr = fields.text("backup_proxy_addr");
        fields.u16("backup_proxy_port", 5060, sip->backup_proxy_port);
        sip->register_w_backup_proxy =
            sip->backup_proxy_addr.length() != 0 && fields.text("register_w_backup_proxy") == "Yes";
        fields.u16("backup_reg_expires", 3600, sip->backup_reg_expires);
        sip->registrar_addr = fields.text("registrar_addr");
        fields.u16("registrar_port", 5060, sip->registrar_port);
        fields.u16("phone_sip_port", 5060, sip->phone_sip_port);
        fields.u16("rtp_start_port", 33000, sip->rtp_start_port);
        long payload;
        if (fields.read("dtmf_payload", 0, 65535, 0, payload))
            sip->SetDtmfPayload(static_cast<uint16_t>(payload)); // only 96..127 are taken
        fields.i32("sip_invite_retrans", INT_MIN, INT_MAX, 6, sip->sip_invite_retrans);
        fields.i32("sip_non_invite_retrans", INT_MIN, INT_MAX, 10, sip->sip_non_invite_retrans);
        sip->validate_sip_msg = fields.text("validate_sip_msg") == "Yes";
    }
    redirectNext(request);
}

// ------------------------------------------------------------------ VLAN

namespace {
const char* const kModes[] = {"Off", "On", nullptr};
const char* const kCos[] = {"0", "1", "2", "3", "4", "5", "6", "7", nullptr};
const char* const kLetters[] = {"U", "T", "E", nullptr};
} // namespace

QD::String VLANTemplateData::getValue(const QD::String& name) {
    QD::String answer = commonPageValue(name, "PSettings_VLAN");
    if (answer.length())
        return answer;
    vlan_config_RA vlan;
    if (name == "mode")
        return labelListSelect("mode", kModes, vlan->mode, false, "onChange=modeChanged();");
    if (name == "CoS_setting")
        return labelListSelect("CoS_setting", kCos, vlan->cos_setting, false, "");
    const char* text = name.c_str();
    if (name.length() == 3 && std::strncmp(text, "id", 2) == 0 && text[2] >= '0' && text[2] <= '7') {
        int32_t id = vlan->vlan_id[size_t(text[2] - '0')];
        return textInput(name, id == -1 ? QD::String("*") : number(id), false, 5, 5, false, "onBlur=idChanged(this);");
    }
    if (name.length() == 3 && text[0] == 'p' && text[1] >= '0' && text[1] <= '7' && text[2] >= '0' &&
        text[2] - '0' < port_count()) {
        std::string letters = membership(vlan->circuits[size_t(text[1] - '0')], port_count());
        char current[2] = {letters[size_t(text[2] - '0')], '\0'};
        return valueListSelect(name, kLetters, current, false, "onChange=pChanged(this);");
    }
    if (name == "n_VLANs")
        return QD::String("8");
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pagePSettings_VLAN(HTTP& request) {
    VLANTemplateData data;
    HardwareInfo* hardware = ESL_Singleton<HardwareInfo>::instance();
    const char* page = !hardware->is_phone()           ? "PSettings_NoVLAN"
                       : hardware->line_count() == 2 ? "PSettings_VLAN0"
                                                     : "PSettings_VLAN1";
    renderPage(request, page, data);
    lastPSettingsPage = 2;
}

void formPSettings_VLAN(HTTP& request) {
    static const char* const form = "formPSettings_VLAN";
    qdweb::TraceFormQuery(request, "formPSettings_VLAN: QUERY=%s\n");
    if (qdweb::SaveRequested(request)) {
        Fields fields{request, form};
        const int ports = port_count();
        vlan_config_WA vlan;
        fields.i32("mode", INT_MIN, INT_MAX, 0, vlan->mode);
        if (vlan->mode != 0) {
            fields.i32("CoS_setting", 0, 7, 5, vlan->cos_setting);
            for (int i = 0; i < vlan_fields::ENTRIES; ++i) {
                char id_name[4] = {'i', 'd', char('0' + i), '\0'};
                QD::String id = request.getVar(id_name, "*");
                long value;
                if (id == "*")
                    vlan->vlan_id[size_t(i)] = -1;
                else if (qdweb::RangedText(id, form, id_name, 0, 4095, 0, value))
                    vlan->vlan_id[size_t(i)] = int32_t(value);
                std::string letters = membership(vlan->circuits[size_t(i)], ports);
                for (int j = 1; j < ports; ++j) {
                    char port_name[4] = {'p', char('0' + i), char('0' + j), '\0'};
                    QD::String letter = request.getVar(port_name, "?");
                    if (letter.length() == 0 || letter.c_str()[0] == '?')
                        continue;
                    if (letter.length() == 1 && is_letter(letter.c_str()[0]))
                        letters[size_t(j)] = letter.c_str()[0];
                    else
                        Trace(0, "%s: field %s out of range: '%s'\n", form, port_name,
                              std::string(letter.c_str(), letter.length() > 64 ? 64 : letter.length()).c_str());
                }
                vlan->circuits[size_t(i)] = letters.c_str();
            }
        }
    }
    TIpSwitch::instance()->update_config();
    redirectNext(request);
}

// ------------------------------------------------------------------ names and numbers

QD::String NNTemplateData::getValue(const QD::String& name) {
    QD::String answer = commonPageValue(name, "PSettings_Names");
    if (answer.length())
        return answer;
    sip_config_RA sip;
    if (name == "device_id")
        return input("device_id", sip->device_id, 0);
    if (name == "domain") {
        net_config_RA net;
        return input("domain", net->domain, 0);
    }
    if (name == "voice_mail") {
        address_book_RA book;
        return input("voice_mail", book->entries[0].GetNumber(), 15);
    }
    if (name == "normal_mode") {
        HtmlSelect select("normal_mode", false, "onChange='redial_mode_changed();'");
        select.addOption("0", "Normal mode", sip->redial_btn_normal);
        select.addOption("1", "Dial extension", !sip->redial_btn_normal);
        return select.close();
    }
    if (name == "redial_ext")
        return input("redial_ext", sip->redial_special_ext, 15, 0, sip->redial_btn_normal);
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pagePSettings_Names(HTTP& request) {
    NNTemplateData data;
    renderPage(request, "PSettings_Names", data);
    lastPSettingsPage = 4;
}

void formPSettings_Names(HTTP& request) {
    qdweb::TraceFormQuery(request, "formPSettings_Names: QUERY=%s\n");
    if (qdweb::SaveRequested(request)) {
        sip_config_WA sip;
        net_config_WA net;
        address_book_WA book;
        sip->device_id = request.getVar("device_id", "");
        sip->redial_btn_normal = request.getVar("normal_mode", "") == "0";
        sip->redial_special_ext = request.getVar("redial_ext", "");
        net->domain = request.getVar("domain", "");
        book->entries[0].SetNumber(request.getVar("voice_mail", ""));
    }
    redirectNext(request);
}
