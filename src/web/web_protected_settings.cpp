#include "web/web_protected_settings.h"

#include "config/config_guards.h"
#include "core/hardware_info.h"
#include "drivers/ip_switch.h"
#include "esl/esl_singleton.h"
#include "web/web_audio_settings.h"
#include "web/web_dispatch.h"
#include "web/web_field_limits.h"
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

std::string text_of(const QD::String& text) { return std::string(text.c_str(), text.length()); }

// The fields of the forms. A field the phone could not use is refused with the
// page's message and the stored value stays; a field posted as the page shows the
// stored value is taken as it is, whatever set it, so that an unchanged page
// changes nothing.
struct Fields {
    HTTP& request;
    const char* form;

    QD::String text(const char* name) { return request.getVar(name, ""); }

    // A number field (qdweb::NumberField): `empty` for a field the post lacks;
    // `shown` is the text the page shows for the stored value. True when the
    // field was taken into `out`.
    bool number(const char* name, const char* label, long empty, const std::string& shown,
                std::string (*problem)(long), long& out) {
        return qdweb::NumberField(request, form, name, label, empty, shown, problem, out);
    }
    template <class T>
    void usable(const char* name, const char* label, long empty, T& field, std::string (*problem)(long)) {
        long value;
        if (number(name, label, empty, std::to_string(field), problem, value))
            field = static_cast<T>(value);
    }
    // A text field that is refused, with the page's message, when the phone
    // could not use it; true when it holds a value the phone can use (the stored
    // one or the posted one). With `keep_shown` false the stored value is checked
    // like a posted one.
    bool usable(const char* name, const char* label, QD::String& field, std::string (*problem)(const std::string&),
                bool keep_shown = true) {
        const QD::String value = text(name);
        if (keep_shown && value == field)
            return true;
        const std::string what = problem(text_of(value));
        if (!what.empty()) {
            qdweb::RefuseField(form, name, label, value, what);
            return false;
        }
        field = value;
        return true;
    }
};

std::string usable_text(const QD::String& text, std::string (*problem)(const std::string&)) {
    return problem(text_of(text));
}

// The syslog port as the network page shows it: the standard 514 for 0.
long shown_syslog_port(const net_cfg& net) { return net.syslog_srv_port ? net.syslog_srv_port : 514; }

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
    if (name == "message")
        return qdweb::TakeRefusalMessage();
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
        return input("stun_srv_ip", net->stun_server, int(qdweb::kHostTextMax), 32);
    if (name == "stun_srv_port")
        return input("stun_srv_port", number(net->stun_server_port), 5);
    if (name == "syslog_addr")
        return input("syslog_addr", net->syslog_srv_ip, 15);
    if (name == "syslog_port")
        return input("syslog_port", number(shown_syslog_port(*net)), 5);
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
            const bool was_dhcp = net->GetUseDhcp();
            bool dhcp = fields.text("use_dhcp") == "0";
            if (!dhcp) {
                QD::String ip = net->ip_addr, mask = net->subnet_mask, gateway = net->default_gateway;
                // The addresses DHCP gave are no fixed set-up yet: checked as typed.
                fields.usable("ip_addr", "IP address", ip, qdweb::OwnAddressProblem, !was_dhcp);
                fields.usable("subnet_mask", "Subnet mask", mask, qdweb::FixedAddressProblem, !was_dhcp);
                fields.usable("default_gateway", "Default gateway", gateway, qdweb::FixedAddressProblem, !was_dhcp);
                // Without a whole fixed set-up the phone would come up with no
                // address (and no web site): it stays with DHCP.
                if (was_dhcp && (!usable_text(ip, qdweb::OwnAddressProblem).empty() ||
                                 !usable_text(mask, qdweb::FixedAddressProblem).empty() ||
                                 !usable_text(gateway, qdweb::FixedAddressProblem).empty())) {
                    dhcp = true;
                } else {
                    net->ip_addr = ip;
                    net->subnet_mask = mask;
                    net->default_gateway = gateway;
                }
            }
            net->SetUseDhcp(dhcp);
            fields.usable("primary_dns", "Primary DNS", net->primary_dns, qdweb::DnsServerProblem);
            fields.usable("secondary_dns", "Secondary DNS", net->secondary_dns, qdweb::DnsServerProblem);
            net->SetTftpAddrFixed(net->GetUseDhcp() ? fields.text("tftp_addr_fixed") == "1" : true);
            if (net->GetTftpAddrFixed()) {
                fields.usable("tftp_server_addr", "TFTP server", net->tftp_server_addr, qdweb::HostProblem);
                full_reboot = net->tftp_server_addr != old_server;
            }
            fields.usable("sntp_server_addr", "SNTP server", net->sntp_server_addr, qdweb::HostProblem);
            fields.usable("DSCP_setting", "DSCP", 0, net->dscp_setting, qdweb::DscpProblem);
            fields.usable("stun_srv_ip", "STUN server", net->stun_server, qdweb::HostProblem);
            fields.usable("stun_srv_port", "STUN server port", 3478, net->stun_server_port, qdweb::StunPortProblem);
            fields.usable("syslog_addr", "Syslog server", net->syslog_srv_ip, qdweb::SyslogServerProblem);
            // A stored 0 (or less) is the standard port, which the page shows.
            long syslog_port;
            if (fields.number("syslog_port", "Syslog port", 514, std::to_string(shown_syslog_port(*net)),
                              qdweb::SyslogPortProblem, syslog_port))
                net->syslog_srv_port = int32_t(syslog_port);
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
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    sip_config_RA sip;
    if (name == "proxy_addr")
        return textInput("proxy_addr", sip->proxy_addr, false, 128, 32, false, "onBlur='proxy_addr_changed(0);'");
    if (name == "proxy_port")
        return input("proxy_port", number(sip->proxy_port), 5);
    if (name == "register_w_proxy")
        return yes_no("register_w_proxy", sip->register_w_proxy);
    if (name == "auth_password") // never the password itself: a mask that a post leaves alone
        return textInput("auth_password", sip->auth_password.length() ? kPasswordMask : "", false,
                         int(qdweb::kSipPasswordMax), 15, true, "");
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
        fields.usable("proxy_addr", "Proxy address", sip->proxy_addr, qdweb::HostProblem);
        fields.usable("proxy_port", "Proxy port", 5060, sip->proxy_port, qdweb::SipPortProblem);
        sip->register_w_proxy = fields.text("register_w_proxy") == "Yes";
        fields.usable("registration_expires", "Registration expires", 3600, sip->registration_expires,
                      qdweb::ExpiresProblem);
        fields.usable("subscription_expires", "Subscription expires", 3600, sip->subscription_expires,
                      qdweb::ExpiresProblem);
        QD::String password = fields.text("auth_password");
        const std::string password_problem =
            password == kPasswordMask ? std::string() : qdweb::SipPasswordProblem(text_of(password));
        if (!password_problem.empty())
            qdweb::RefuseField(fields.form, "auth_password", "Authentication password", password, password_problem,
                               true);
        else if (password != kPasswordMask)
            sip->auth_password = password;
        sip->use_dns_srv = fields.text("use_dns_srv") == "Yes";
        fields.usable("backup_proxy_addr", "Backup proxy address", sip->backup_proxy_addr, qdweb::HostProblem);
        fields.usable("backup_proxy_port", "Backup proxy port", 5060, sip->backup_proxy_port, qdweb::SipPortProblem);
        // Posted as the page showed it, the choice stays, whatever set it. Chosen
        // anew without a backup proxy, none to register with: a "Yes" is refused,
        // not dropped unsaid.
        const bool backup_registration = fields.text("register_w_backup_proxy") == "Yes";
        if (backup_registration != sip->register_w_backup_proxy) {
            if (backup_registration && sip->backup_proxy_addr.length() == 0)
                qdweb::RefuseField(fields.form, "register_w_backup_proxy", "Register with backup proxy", "Yes",
                                   "write the backup proxy's address as well, or choose No");
            else
                sip->register_w_backup_proxy = backup_registration;
        }
        fields.usable("backup_reg_expires", "Backup registration expires", 3600, sip->backup_reg_expires,
                      qdweb::ExpiresProblem);
        fields.usable("registrar_addr", "Registrar address", sip->registrar_addr, qdweb::HostProblem);
        fields.usable("registrar_port", "Registrar port", 5060, sip->registrar_port, qdweb::SipPortProblem);
        const uint16_t sip_port = sip->phone_sip_port;
        const uint16_t rtp_port = sip->rtp_start_port;
        fields.usable("phone_sip_port", "Phone SIP port", 5060, sip->phone_sip_port, qdweb::SipPortProblem);
        fields.usable("rtp_start_port", "RTP start port", 33000, sip->rtp_start_port, qdweb::RtpStartPortProblem);
        // The phone binds both: a new RTP start port whose ports hold the SIP
        // port is refused, then a new SIP port among the RTP ports.
        if (sip->rtp_start_port != rtp_port) {
            const std::string what = qdweb::OwnPortsProblem(sip->rtp_start_port, sip->phone_sip_port);
            if (!what.empty()) {
                qdweb::RefuseField(fields.form, "rtp_start_port", "RTP start port", fields.text("rtp_start_port"),
                                   what);
                sip->rtp_start_port = rtp_port;
            }
        }
        if (sip->phone_sip_port != sip_port) {
            const std::string what = qdweb::OwnSipPortProblem(sip->phone_sip_port, sip->rtp_start_port);
            if (!what.empty()) {
                qdweb::RefuseField(fields.form, "phone_sip_port", "Phone SIP port", fields.text("phone_sip_port"),
                                   what);
                sip->phone_sip_port = sip_port;
            }
        }
        long payload;
        if (fields.number("dtmf_payload", "DTMF payload", 0, std::to_string(sip->GetDtmfPayload()),
                          qdweb::DtmfPayloadProblem, payload))
            sip->SetDtmfPayload(static_cast<uint16_t>(payload));
        fields.usable("sip_invite_retrans", "INVITE transmissions", 6, sip->sip_invite_retrans,
                      qdweb::InviteTransmissionsProblem);
        fields.usable("sip_non_invite_retrans", "Other request transmissions", 10, sip->sip_non_invite_retrans,
                      qdweb::NonInviteTransmissionsProblem);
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
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    vlan_config_RA vlan;
    if (name == "mode")
        return labelListSelect("mode", kModes, vlan->mode, false, "onChange=modeChanged();");
    // With VLAN off the form reads the mode alone: the rest is shown disabled (as
    // the page's script does when the mode is switched off), and switching it on
    // enables them.
    const bool off = vlan->mode == 0;
    if (name == "CoS_setting")
        return labelListSelect("CoS_setting", kCos, vlan->cos_setting, off, "");
    const char* text = name.c_str();
    if (name.length() == 3 && std::strncmp(text, "id", 2) == 0 && text[2] >= '0' && text[2] <= '7') {
        int32_t id = vlan->vlan_id[size_t(text[2] - '0')];
        return textInput(name, id == -1 ? QD::String("*") : number(id), off, 5, 5, false, "onBlur=idChanged(this);");
    }
    if (name.length() == 3 && text[0] == 'p' && text[1] >= '0' && text[1] <= '7' && text[2] >= '0' &&
        text[2] - '0' < port_count()) {
        std::string letters = membership(vlan->circuits[size_t(text[1] - '0')], port_count());
        char current[2] = {letters[size_t(text[2] - '0')], '\0'};
        return valueListSelect(name, kLetters, current, off, "onChange=pChanged(this);");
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
        const int ports = port_count();
        vlan_config_WA vlan;
        long value;
        if (qdweb::NumberField(request, form, "mode", "VLAN", 0, std::to_string(vlan->mode), qdweb::VlanModeProblem,
                               value))
            vlan->mode = int32_t(value);
        if (vlan->mode != 0) {
            if (qdweb::NumberField(request, form, "CoS_setting", "802.1p class of service", 5,
                                   std::to_string(vlan->cos_setting), qdweb::CosProblem, value))
                vlan->cos_setting = int32_t(value);
            for (int i = 0; i < vlan_fields::ENTRIES; ++i) {
                const char id_name[4] = {'i', 'd', char('0' + i), '\0'};
                const std::string row = " in row " + std::to_string(i + 1);
                const std::string id_label = "VLAN ID" + row;
                // The page shows a free entry as "*"; a missing field frees it.
                int32_t& id = vlan->vlan_id[size_t(i)];
                const QD::String posted = request.getVar(id_name, "*");
                if (posted == "*")
                    id = -1;
                else if (qdweb::NumberField(request, form, id_name, id_label.c_str(), 0,
                                            id == -1 ? "*" : std::to_string(id), qdweb::VlanIdProblem, value))
                    id = int32_t(value);
                std::string letters = membership(vlan->circuits[size_t(i)], ports);
                for (int j = 1; j < ports; ++j) {
                    const char port_name[4] = {'p', char('0' + i), char('0' + j), '\0'};
                    QD::String letter = request.getVar(port_name, "?");
                    if (letter.length() == 0 || letter.c_str()[0] == '?')
                        continue;
                    if (letter.length() == 1 && is_letter(letter.c_str()[0])) {
                        letters[size_t(j)] = letter.c_str()[0];
                        continue;
                    }
                    Trace(0, "%s: field %s out of range: '%s'\n", form, port_name,
                          std::string(letter.c_str(), letter.length() > 64 ? 64 : letter.length()).c_str());
                    const std::string label = "Membership" + row + ", port " + std::to_string(j + 1);
                    qdweb::RefuseField(form, port_name, label.c_str(), letter, "write U, T or E");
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
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    sip_config_RA sip;
    if (name == "device_id")
        return input("device_id", sip->device_id, 0);
    if (name == "domain") {
        net_config_RA net;
        return input("domain", net->domain, 0);
    }
    if (name == "voice_mail") {
        address_book_RA book;
        return input("voice_mail", book->entries[0].GetNumber(), int(qdweb::kVoiceMailMax), 32);
    }
    if (name == "normal_mode") {
        HtmlSelect select("normal_mode", false, "onChange='redial_mode_changed();'");
        select.addOption("0", "Normal mode", sip->redial_btn_normal);
        select.addOption("1", "Dial extension", !sip->redial_btn_normal);
        return select.close();
    }
    if (name == "redial_ext")
        return input("redial_ext", sip->redial_special_ext, int(qdweb::kDialTextMax), 0, sip->redial_btn_normal);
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
        Fields fields{request, "formPSettings_Names"};
        sip_config_WA sip;
        net_config_WA net;
        address_book_WA book;
        fields.usable("device_id", "Device ID", sip->device_id, qdweb::DeviceIdProblem);
        sip->redial_btn_normal = request.getVar("normal_mode", "") == "0";
        // The box is disabled in normal mode, and a browser posts no disabled
        // field: the extension stored stays then, for the day it is used again.
        if (qdweb::FieldPosted(request, "redial_ext"))
            fields.usable("redial_ext", "Redial extension", sip->redial_special_ext, qdweb::DialTextProblem);
        fields.usable("domain", "Domain", net->domain, qdweb::HostProblem);
        QD::String voice_mail = book->entries[0].GetNumber();
        if (fields.usable("voice_mail", "Voice mail number", voice_mail, qdweb::VoiceMailProblem) &&
            voice_mail != book->entries[0].GetNumber())
            book->entries[0].SetNumber(voice_mail);
    }
    redirectNext(request);
}
