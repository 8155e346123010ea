#include "diag/config_commands.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "esl/esl_singleton.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>
#include <vector>

const char* const kConfigNotAvailable = "*N/A*";

namespace {

QDConfigManager* manager() { return ESL_Singleton<QDConfigManager>::instance(); }

const char* const kMasked = "****";

// One key of a section: how get_cfg reads it (null: set_cfg only) and how
// set_cfg stores a value.
template <class Record>
struct Key {
    const char* name;
    std::function<QD::String(const Record&)> get;
    std::function<void(Record&, const char*)> set;
};

QD::String number_text(long value) { return QD::String().format("%ld", value); }

// The value kinds of the commands.
template <class Record, class Base>
Key<Record> text_key(const char* name, QD::String Base::*field) {
    return {name, [field](const Record& r) { return QD::String(r.*field); },
            [field](Record& r, const char* value) { r.*field = value; }};
}

template <class Record, class Base>
Key<Record> flag_key(const char* name, bool Base::*field) {
    return {name, [field](const Record& r) { return QD::String(r.*field ? "yes" : "no"); },
            [field](Record& r, const char* value) { r.*field = std::strcmp(value, "yes") == 0; }};
}

template <class Record, class Base>
Key<Record> u16_key(const char* name, uint16_t Base::*field) {
    return {name, [field](const Record& r) { return number_text(long(r.*field)); },
            [field](Record& r, const char* value) { r.*field = uint16_t(std::atoi(value)); }};
}

template <class Record, class Base>
Key<Record> i32_key(const char* name, int32_t Base::*field) {
    return {name, [field](const Record& r) { return number_text(long(r.*field)); },
            [field](Record& r, const char* value) { r.*field = int32_t(std::atoi(value)); }};
}

template <class Record>
Key<Record> set_only(Key<Record> key) {
    key.get = nullptr;
    return key;
}

const std::vector<Key<net_cfg>>& net_keys() {
    static const std::vector<Key<net_cfg>> keys = {
        {"use_DHCP", [](const net_cfg& r) { return QD::String(r.GetUseDhcp() ? "yes" : "no"); },
         [](net_cfg& r, const char* value) { r.SetUseDhcp(std::strcmp(value, "yes") == 0); }},
        text_key<net_cfg>("ip_addr", &net_cfg::ip_addr),
        text_key<net_cfg>("domain", &net_cfg::domain),
        text_key<net_cfg>("sntp_server_addr", &net_cfg::sntp_server_addr),
        text_key<net_cfg>("tftp_server_addr", &net_cfg::tftp_server_addr),
    };
    return keys;
}

const std::vector<Key<sip_cfg>>& sip_keys() {
    static const std::vector<Key<sip_cfg>> keys = {
        text_key<sip_cfg>("device_id", &sip_cfg::device_id),
        u16_key<sip_cfg>("phone_sip_port", &sip_cfg::phone_sip_port),
        text_key<sip_cfg>("proxy_addr", &sip_cfg::proxy_addr),
        text_key<sip_cfg>("backup_proxy_addr", &sip_cfg::backup_proxy_addr),
        text_key<sip_cfg>("registrar_addr", &sip_cfg::registrar_addr),
        u16_key<sip_cfg>("proxy_port", &sip_cfg::proxy_port),
        u16_key<sip_cfg>("backup_proxy_port", &sip_cfg::backup_proxy_port),
        u16_key<sip_cfg>("registrar_port", &sip_cfg::registrar_port),
        flag_key<sip_cfg>("register_w_proxy", &sip_cfg::register_w_proxy),
        flag_key<sip_cfg>("register_w_backup_proxy", &sip_cfg::register_w_backup_proxy),
        flag_key<sip_cfg>("use_dns_srv", &sip_cfg::use_dns_srv),
        u16_key<sip_cfg>("registration_expires", &sip_cfg::registration_expires),
        u16_key<sip_cfg>("backup_reg_expires", &sip_cfg::backup_reg_expires),
        u16_key<sip_cfg>("subscription_expires", &sip_cfg::subscription_expires),
        text_key<sip_cfg>("call_park_extension", &sip_cfg::call_park_extension),
        text_key<sip_cfg>("page_extension", &sip_cfg::page_extension),
        i32_key<sip_cfg>("fwd_condition", &sip_cfg::fwd_condition),
        text_key<sip_cfg>("fwd_address", &sip_cfg::fwd_address),
        flag_key<sip_cfg>("mute_status", &sip_cfg::mute_status),
        flag_key<sip_cfg>("dnd_status", &sip_cfg::dnd_status),
        flag_key<sip_cfg>("disable_dnd", &sip_cfg::disable_dnd),
        flag_key<sip_cfg>("redial_btn_normal", &sip_cfg::redial_btn_normal),
        text_key<sip_cfg>("redial_special_ext", &sip_cfg::redial_special_ext),
        // Values outside the dynamic payload types are refused by the record.
        {"dtmf_payload", [](const sip_cfg& r) { return number_text(long(r.GetDtmfPayload())); },
         [](sip_cfg& r, const char* value) { r.SetDtmfPayload(uint16_t(std::atoi(value))); }},
        set_only(flag_key<sip_cfg>("add_rport", &sip_cfg::add_rport)),
        set_only(i32_key<sip_cfg>("sym_rtp_policy", &sip_cfg::sym_rtp_policy)),
    };
    return keys;
}

const std::vector<Key<general_cfg>>& general_keys() {
    static const std::vector<Key<general_cfg>> keys = {
        // The web password is never handed out.
        {"password", [](const general_cfg&) { return QD::String(kMasked); },
         [](general_cfg& r, const char* value) { r.password = value; }},
        flag_key<general_cfg>("debug_sockets", &general_cfg::debug_sockets),
        flag_key<general_cfg>("utm", &general_cfg::utm),
        flag_key<general_cfg>("debug_audio", &general_cfg::debug_audio),
    };
    return keys;
}

const std::vector<Key<misc_cfg>>& test_keys() {
    static const std::vector<Key<misc_cfg>> keys = {
        flag_key<misc_cfg>("sim_eth_fail", &misc_cfg::sim_eth_fail),
        flag_key<misc_cfg>("sim_DHCP_fail", &misc_cfg::sim_dhcp_fail),
        flag_key<misc_cfg>("sim_netw_fail", &misc_cfg::sim_netw_fail),
        flag_key<misc_cfg>("sim_reg_fail", &misc_cfg::sim_reg_fail),
    };
    return keys;
}

const std::vector<Key<hw_cfg>>& hw_keys() {
    static const std::vector<Key<hw_cfg>> keys = {
        i32_key<hw_cfg>("ring_volume", &hw_cfg::ring_volume),
        i32_key<hw_cfg>("speaker_volume", &hw_cfg::speaker_volume),
        i32_key<hw_cfg>("handset_volume", &hw_cfg::handset_volume),
        i32_key<hw_cfg>("paging_volume", &hw_cfg::paging_volume),
        i32_key<hw_cfg>("lcd_contrast", &hw_cfg::lcd_contrast),
    };
    return keys;
}

const std::vector<Key<audio_cfg>>& audio_keys() {
    static const std::vector<Key<audio_cfg>> keys = {
        i32_key<audio_cfg>("kvpc_call_answer", &audio_cfg::kvpc_call_answer),
    };
    return keys;
}

template <class Record>
const Key<Record>* find_key(const std::vector<Key<Record>>& keys, const char* name) {
    for (const Key<Record>& key : keys)
        if (std::strcmp(key.name, name) == 0)
            return &key;
    return nullptr;
}

template <class Section, class Record>
QD::String get_value(const std::vector<Key<Record>>& keys, const char* name) {
    const Key<Record>* key = find_key(keys, name);
    if (!key || !key->get)
        return QD::String(kConfigNotAvailable);
    config_read_guard<Section> record;
    return key->get(*record);
}

template <class Section, class Record>
bool set_value(const std::vector<Key<Record>>& keys, const char* name, const char* value) {
    config_write_guard<Section> record;
    const Key<Record>* key = find_key(keys, name);
    if (!key)
        return false;
    key->set(*record, value);
    return true;
}

} // namespace

QD::String config_get_cfg(const char* section, const char* key) {
    if (!section || !key)
        return QD::String(kConfigNotAvailable);
    if (std::strcmp(section, "net_config") == 0)
        return get_value<net_config_section>(net_keys(), key);
    if (std::strcmp(section, "sip_config") == 0)
        return get_value<sip_config_section>(sip_keys(), key);
    if (std::strcmp(section, "general_info") == 0)
        return get_value<general_info_section>(general_keys(), key);
    if (std::strcmp(section, "test_config") == 0)
        return get_value<misc_config_section>(test_keys(), key);
    if (std::strcmp(section, "hw_config") == 0)
        return get_value<hw_config_section>(hw_keys(), key);
    if (std::strcmp(section, "audio_info") == 0)
        return get_value<audio_info_section>(audio_keys(), key);
    return QD::String(kConfigNotAvailable);
}

int config_set_cfg(const char* section, const char* key, const char* value) {
    if (!section || !key || !value || ::strcasecmp(value, kConfigNotAvailable) == 0)
        return 0;
    if (std::strcmp(value, "@") == 0)
        value = "";
    bool known = false;
    bool volumes = false;
    if (std::strcmp(section, "net_config") == 0) {
        known = set_value<net_config_section>(net_keys(), key, value);
    } else if (std::strcmp(section, "sip_config") == 0) {
        known = set_value<sip_config_section>(sip_keys(), key, value);
    } else if (std::strcmp(section, "general_info") == 0) {
        known = set_value<general_info_section>(general_keys(), key, value);
    } else if (std::strcmp(section, "test_config") == 0) {
        known = set_value<misc_config_section>(test_keys(), key, value);
    } else if (std::strcmp(section, "hw_config") == 0) {
        known = set_value<hw_config_section>(hw_keys(), key, value);
        volumes = known;
    } else if (std::strcmp(section, "audio_info") == 0) {
        known = set_value<audio_info_section>(audio_keys(), key, value);
    }
    if (!known)
        return 0;
    if (volumes)
        AudioManager::instance()->RestoreCodecVolumes();
    // Restart-relevant changes take effect with the next start; the command
    // itself never restarts the phone.
    manager()->CheckReboot();
    return 1;
}

void config_begin_set() { manager()->BeginWrite(0); }

void config_end_set() { manager()->EndWrite(0); }

QD::String config_stored_text_masked() {
    const QD::String stored = manager()->config_cmd_cfg();
    const std::string text(stored.c_str(), stored.length());
    std::string shown;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // The key as the reader takes it: blanks before it and before "=" dropped.
        const size_t eq = line.find('=');
        size_t key_begin = line.find_first_not_of(" \t");
        bool secret = false;
        if (eq != std::string::npos && key_begin != std::string::npos && key_begin < eq) {
            size_t key_end = line.find_last_not_of(" \t", eq - 1) + 1;
            const std::string key = line.substr(key_begin, key_end - key_begin);
            secret = ::strcasecmp(key.c_str(), "PASSWORD") == 0 || ::strcasecmp(key.c_str(), "AUTH_PASSWORD") == 0;
        }
        shown += secret ? line.substr(0, eq + 1) + kMasked : line;
        if (end < text.size())
            shown += text[end];
        pos = end + 1;
    }
    QD::String result;
    result.assign(shown.data(), shown.size());
    return result;
}
