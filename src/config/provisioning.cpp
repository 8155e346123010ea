// Provisioning from downloaded files: at start the model's common file and then
// the phone's own file are fetched from the provisioning server and applied on top
// of the stored settings.
//
// A file has the form of the settings text but needs no validity section. It may
// set only a fixed set of keys per section; the settings a user adjusts on the
// phone are taken only while CLEAR_SETTINGS allows it. Each section is applied
// through its write guard by the section's own reader: the reader is handed the
// file's value of every key the file may set and gives, and the record's current
// value of every other key, so an absent or refused key keeps what the phone has.
//
// The file is outside input: it is only ever read as keys and values, its values
// are kept to the rules of each record, and secrets it carries are never logged.
#include "config/board_info.h"
#include "config/cfg_download.h"
#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/config_phone.h"
#include "config/section_readers.h"
#include "config/section_writers.h"
#include "core/program_options.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <strings.h>
#include <vector>

namespace QD {

namespace {
CfgDownloadClientFactory g_download_factory = nullptr;
} // namespace

CfgDownloadClientFactory SetCfgDownloadClientFactory(CfgDownloadClientFactory factory) {
    return __atomic_exchange_n(&g_download_factory, factory, __ATOMIC_ACQ_REL);
}

CfgDownloadClientFactory GetCfgDownloadClientFactory() { return __atomic_load_n(&g_download_factory, __ATOMIC_ACQUIRE); }

} // namespace QD

namespace {

QDConfigManager* store() { return ESL_Singleton<QDConfigManager>::instance(); }

// Result codes of a download.
constexpr int kApplied = 0;
constexpr int kFileNotFound = 3;
constexpr int kTransferFailed = 4;
constexpr int kNoClient = 5;
// The server's error code for a missing file.
constexpr int kTftpFileNotFound = 1;

// Collects the lines a section writer produces as "key=value" entries: the
// record's current values in the form its reader takes them back.
class CurrentValues : public CfgKeySink {
public:
    explicit CurrentValues(CfgEntryList& list) : list_(list) {}
    void Append(const QD::String& line) override {
        const char* text = line.c_str();
        if (*text == '\n') // the section header
            return;
        size_t length = line.length();
        if (length > 0 && text[length - 1] == '\n')
            --length;
        QD::String entry;
        entry.assign(text, length);
        list_.Add(entry.c_str());
    }

private:
    CfgEntryList& list_;
};

// The keys of one section as provisioning hands them to the section's reader.
class ProvisionedKeys : public CfgKeySource {
public:
    explicit ProvisionedKeys(const CfgKeySource& file) : file_(file) {}

    // Takes the record's current values, as its section writer writes them: they
    // answer every key the file does not set.
    template <class Record>
    void TakeCurrent(void (*write)(CfgKeySink&, const Record&), const Record& record) {
        CurrentValues current(current_);
        write(current, record);
    }
    // Adds one more current value (the first value of a key counts).
    void AddCurrent(const char* key, const char* value) { current_.Add(QD::String().format("%s=%s", key, value).c_str()); }

    // The file may set the key.
    void Allow(const char* key) { rules_.push_back({key, kTake}); }
    void Allow(std::initializer_list<const char*> keys) {
        for (const char* key : keys)
            Allow(key);
    }
    // The file may set the key; an empty value counts as absent.
    void AllowNonEmpty(const char* key) { rules_.push_back({key, kTakeNonEmpty}); }
    // The file may set the key; when it does not, the key is absent (the reader's
    // default applies, not the current value).
    void AllowFileOnly(const char* key) { rules_.push_back({key, kFileOnly}); }

    bool FindValue(const char* key, QD::String& value) const override {
        const Rule* rule = find_rule(key);
        if (rule && file_.FindValue(key, value) && !(rule->kind == kTakeNonEmpty && value.empty()))
            return true;
        if (rule && rule->kind == kFileOnly)
            return false;
        return current_.FindValue(key, value);
    }

private:
    enum Kind { kTake, kTakeNonEmpty, kFileOnly };
    struct Rule {
        const char* key;
        Kind kind;
    };

    const Rule* find_rule(const char* key) const {
        for (const Rule& rule : rules_)
            if (::strcasecmp(rule.key, key) == 0)
                return &rule;
        return nullptr;
    }

    const CfgKeySource& file_;
    CfgEntryList current_;
    std::vector<Rule> rules_;
};

// ---------------------------------------------------------------- sections

void ApplyHwConfig(const CfgKeySource& file, bool user_keys) {
    hw_config_WA hw;
    ProvisionedKeys keys(file);
    keys.TakeCurrent(WriteHwConfig, *hw);
    keys.Allow("LCD_VERSION");
    if (user_keys)
        keys.Allow({"LCD_CONTRAST", "RING_VOLUME", "SPEAKER_VOLUME", "HANDSET_VOLUME", "PAGING_VOLUME"});
    ReadHwConfig(keys, *hw);
}

void ApplyVlanConfig(const CfgKeySource& file) {
    vlan_config_WA vlan;
    ProvisionedKeys keys(file);
    keys.TakeCurrent(WriteVlanConfig, *vlan);
    // Entries not in use are not written; their current values are kept too.
    for (int i = 0; i < vlan_cfg::ENTRIES; ++i) {
        const char letter = char('A' + i);
        keys.AddCurrent(QD::String().format("VLAN_ID_%c", letter).c_str(),
                        QD::String().format("%d", int(vlan->vlan_id[size_t(i)])).c_str());
        keys.AddCurrent(QD::String().format("CIRCUITS_%c", letter).c_str(), vlan->circuits[size_t(i)].c_str());
    }
    keys.AllowNonEmpty("MODE");
    static const char* const ports[] = {"VLAN_ID_A", "CIRCUITS_A", "VLAN_ID_B", "CIRCUITS_B", "VLAN_ID_C",
                                        "CIRCUITS_C", "VLAN_ID_D", "CIRCUITS_D", "VLAN_ID_E", "CIRCUITS_E",
                                        "VLAN_ID_F", "CIRCUITS_F", "VLAN_ID_G", "CIRCUITS_G", "VLAN_ID_H",
                                        "CIRCUITS_H"};
    for (const char* key : ports)
        keys.Allow(key);
    keys.Allow("COS_SETTING");
    ReadVlanConfig(keys, *vlan);
}

void ApplyNetConfig(const CfgKeySource& file) {
    net_config_WA net;
    ProvisionedKeys keys(file);
    keys.TakeCurrent(WriteNetConfig, *net);

    // The values DHCP supplied stay DHCP's while DHCP stays on.
    bool dhcp = net->GetUseDhcp();
    QD::String value;
    if (file.FindValue("USE_DHCP", value))
        dhcp = cfg_text_to_bool(value.c_str());
    const int32_t supplied = dhcp ? net->dhcp_fields : 0;
    keys.Allow("USE_DHCP");
    static const struct {
        const char* key;
        int32_t bit;
    } from_dhcp[] = {
        {"IP_ADDR", net_cfg::DHCP_ADDRESS},     {"SUBNET_MASK", net_cfg::DHCP_MASK},
        {"DEFAULT_GATEWAY", net_cfg::DHCP_ROUTER}, {"PRIMARY_DNS", net_cfg::DHCP_DNS1},
        {"SECONDARY_DNS", net_cfg::DHCP_DNS2},  {"HOST_NAME", net_cfg::DHCP_HOST_NAME},
        {"DOMAIN", net_cfg::DHCP_DOMAIN},       {"SNTP_SERVER_ADDR", net_cfg::DHCP_TIME_SERVER},
    };
    for (const auto& entry : from_dhcp)
        if ((supplied & entry.bit) == 0)
            keys.Allow(entry.key);
    // A server given on the command line is not replaced by a file.
    if (home_address_overrides().tftp_server.empty())
        keys.Allow({"TFTP_SERVER_ADDR", "TFTP_ADDR_FIXED"});
    keys.Allow({"TFTP_CFG_DIR", "DSCP_SETTING", "STUN_SERVER", "STUN_SERVER_PORT", "SYSLOG_SRV_IP",
                "SYSLOG_SRV_PORT"});
    ReadNetConfig(keys, *net);
    if (!net->GetUseDhcp())
        net->dhcp_fields = 0;
}

void ApplySipConfig(const CfgKeySource& file) {
    sip_config_WA sip;
    ProvisionedKeys keys(file);
    keys.TakeCurrent(WriteSipConfig, *sip);
    keys.Allow({"PHONE_SIP_PORT",
                "RTP_START_PORT",
                "DEVICE_ID",
                "DISPLAY_NAME",
                "PROXY_ADDR",
                "PROXY_PORT",
                "REGISTER_W_PROXY",
                "USE_DNS_SRV",
                "REGISTRATION_EXPIRES",
                "REGISTRAR_ADDR",
                "REGISTRAR_PORT",
                "BACKUP_PROXY_ADDR",
                "BACKUP_PROXY_PORT",
                "REGISTER_W_BACKUP_PROXY",
                "BACKUP_REG_EXPIRES",
                "SESSION_EXPIRES",
                "SUBSCRIPTION_EXPIRES",
                "CALL_PARK_EXTENSION",
                "PAGE_EXTENSION",
                "FWD_CONDITION",
                "FWD_ADDRESS",
                "PAGE_SERVER_ADDR",
                "PAGE_MODE",
                "SIP_INVITE_RETRANS",
                "SIP_NON_INVITE_RETRANS",
                "AUTH_PASSWORD",
                "VALIDATE_SIP_MSG",
                "ADD_RPORT",
                "SYM_RTP_POLICY",
                "DISABLE_DND"});
    // A file that does not name the payload sets the record's default.
    keys.AllowFileOnly("DTMF_PAYLOAD");
    ReadSipConfig(keys, *sip);

    // The voice-mail number is address-book slot 0.
    QD::String uri;
    if (file.FindValue("VOICE_MAIL_URI", uri)) {
        store()->debug("got VOICE_MAIL_URI=%s", uri.c_str());
        address_book_WA book;
        book->entries[0].SetNumber(uri);
    }
}

void ApplyAudioInfo(const CfgKeySource& file, bool user_keys) {
    audio_info_WA audio;
    ProvisionedKeys keys(file);
    keys.TakeCurrent(WriteAudioInfo, *audio);
    keys.Allow({"CODEC", "SOUND_URL", "MAX_JITTER", "JB_MODE"});
    if (user_keys)
        keys.Allow({"EXT_CUST_RING", "EXT_RING_TONE", "INT_CUST_RING", "INT_RING_TONE", "CUST_RING2", "RING_TONE2",
                    "KEY_CLICK", "HOLD_TONE", "INT_CALL_ANSWER", "EXT_CALL_ANSWER", "KVPC_CALL_ANSWER",
                    "INT_CALL_DISCONNECT", "STARTUP_TONE", "DISTINCTIVE_RING", "STUTTER_TONE", "LOCAL_PREFERRED"});
    ReadAudioInfo(keys, *audio);
}

// A setting that opens the phone to remote access is switched on by a file only
// when the phone was started with the option that asks for that access; switching
// it off is always taken.
void ApplyRemoteAccessFlag(const CfgKeySource& file, const char* key, bool& field, const char* option) {
    const bool wanted = file.GetKeyBool(key, field);
    if (wanted && !field && !GetOption(option)) {
        store()->warning("%s=Yes of a provisioning file refused: the phone was not started with %s", key, option);
        return;
    }
    field = wanted;
}

void ApplyGeneralInfo(const CfgKeySource& file, bool user_keys) {
    general_info_WA general;
    file.GetKeySecret(general->password, "PASSWORD", nullptr);
    file.GetKeyString(general->timezone, "TIMEZONE", nullptr);
    // The remote terminal needs "-rt"; the unit-test link "-t".
    ApplyRemoteAccessFlag(file, "DEBUG_SOCKETS", general->debug_sockets, "-rt");
    ApplyRemoteAccessFlag(file, "UTM", general->utm, "-t");
    general->debug_audio = file.GetKeyBool("DEBUG_AUDIO", general->debug_audio);
    if (!user_keys)
        return;

    // Formats, country and language only from a value that is not empty.
    QD::String text;
    file.GetKeyString(text, "DATE_FMT", "");
    if (!text.empty())
        general->set_date_fmt(text.c_str());
    text.reset();
    file.GetKeyString(text, "TIME_FMT", "");
    if (!text.empty())
        general->set_time_fmt(text.c_str());
    text.reset();
    file.GetKeyString(text, "COUNTRY", "");
    if (!text.empty())
        general->set_country(text);
    text.reset();
    file.GetKeyString(text, "LANGUAGE", "");
    if (!text.empty()) {
        if (::strcasecmp(text.c_str(), "English") == 0)
            text = general_cfg::DEFAULT_LANGUAGE;
        general->set_language(text);
    }
    general->clear_settings = int32_t(file.GetKeyLong("CLEAR_SETTINGS", general->clear_settings));
    // The times only from a value above 0.
    const long display_events = file.GetKeyLong("DISPLAY_EVENTS", 0);
    if (display_events > 0)
        general->display_events = general_cfg::DisplayEventsFromSeconds(display_events);
    const long digits_timeout = file.GetKeyLong("DIGITS_TIMEOUT", 0);
    if (digits_timeout > 0)
        general->digits_timeout = general_cfg::DigitsTimeoutFromSeconds(digits_timeout);
}

// Applies the sections of a downloaded text in their fixed order, each only when
// the file has it (the DSP tuning is always handed over).
void ApplyProvisioningText(const char* text, size_t length, int32_t clear_settings) {
    CfgTextReader reader(text, length);
    const bool user_keys = clear_settings != 0;
    if (reader.GetSection("HW_CONFIG") > 0)
        ApplyHwConfig(reader, user_keys);
    if (config_is_phone() && reader.GetSection("VLAN_CONFIG") > 0)
        ApplyVlanConfig(reader);
    {
        dsp_config_WA dsp;
        ReadGenericSection(reader, *dsp);
    }
    if (reader.GetSection("NET_CONFIG") > 0)
        ApplyNetConfig(reader);
    if (reader.GetSection("SIP_CONFIG") > 0)
        ApplySipConfig(reader);
    if (reader.GetSection("AUDIO_INFO") > 0)
        ApplyAudioInfo(reader, user_keys);
    if (reader.GetSection("GENERAL_INFO") > 0)
        ApplyGeneralInfo(reader, user_keys);
    if (reader.GetSection("LOCATIONS") > 0) {
        locations_WA locations;
        ReadLocations(reader, *locations);
    }
}

struct FreeBuffer {
    void operator()(char* buffer) const { std::free(buffer); }
};

// Clears the section's reboot flag when the record ends as it began.
template <class Guard, class Record, class Same>
void ClearRebootFlagIfUnchanged(const Record& before, Same same) {
    Guard guard;
    if (same(*guard, before))
        guard->clear_reboot_flag();
}

} // namespace

int QDConfigManager::ParseDownloaded(QD::CfgDownloadClient* client, const char* file, int32_t clear_settings) {
    char* raw = nullptr;
    const int length = client->get(file, &raw, 1, size_t(kMaxDownloadSize));
    std::unique_ptr<char, FreeBuffer> buffer(raw);
    if (length < 0) {
        error("TFTP: error <%s> reading from %s", client->error_string(), file);
        return client->last_error() == kTftpFileNotFound ? kFileNotFound : kTransferFailed;
    }
    if (length > kMaxDownloadSize) {
        error("TFTP: %s is longer than %d bytes; not applied", file, kMaxDownloadSize);
        return kTransferFailed;
    }
    info("TFTP: %d bytes read from %s", length, file);
    ApplyProvisioningText(buffer.get(), buffer ? size_t(length) : 0, clear_settings);
    return kApplied;
}

int QDConfigManager::TftpProvision() {
    int32_t clear_settings;
    {
        general_info_RA general;
        clear_settings = general->clear_settings;
    }
    QD::String server, common_file, own_file;
    {
        net_config_RA net;
        menu_tftp_server = net->tftp_server_addr;
        server = net->GetTftpAddrFixed() ? net->tftp_server_addr : net->dhcp_tftp_server;
        common_file = net->common_cfg_file;
        own_file.format("%s/%s.cfg", net->tftp_cfg_dir.c_str(), serial_no.c_str());
    }
    info("TFTP lookup: %s", server.c_str());

    std::unique_ptr<QD::CfgDownloadClient> client;
    try {
        QD::CfgDownloadClientFactory factory = QD::GetCfgDownloadClientFactory();
        if (!factory)
            throw ESL_Exception("no TFTP client available");
        client.reset(factory(server.c_str()));
    } catch (const ESL_Exception& e) {
        error("TFTP error: %s", e.message());
        return kNoClient;
    }

    // No save of the main settings until both files are applied.
    BeginWrite(0);
    int result;
    try {
        hw_cfg hw_before;
        net_cfg net_before;
        audio_cfg audio_before;
        general_cfg general_before;
        { hw_before = *hw_config_RA(); }
        { net_before = *net_config_RA(); }
        { audio_before = *audio_info_RA(); }
        { general_before = *general_info_RA(); }

        result = ParseDownloaded(client.get(), common_file.c_str(), clear_settings);
        if (result != kApplied && result != kFileNotFound) {
            EndWrite(0);
            return result;
        }
        result = ParseDownloaded(client.get(), own_file.c_str(), clear_settings);
        if (clear_settings == 1) {
            general_info_WA general;
            general->clear_settings = 0;
        }

        // A value that one file changed and the other changed back is no change:
        // such a section must not restart the phone (at every start).
        ClearRebootFlagIfUnchanged<hw_config_WA>(hw_before, [](const hw_cfg& now, const hw_cfg& was) { return now == was; });
        ClearRebootFlagIfUnchanged<net_config_WA>(net_before,
                                                  [](const net_cfg& now, const net_cfg& was) { return now == was; });
        ClearRebootFlagIfUnchanged<general_info_WA>(
            general_before, [](const general_cfg& now, const general_cfg& was) { return !now.NeedsReboot(was); });
        ClearRebootFlagIfUnchanged<audio_info_WA>(audio_before,
                                                  [](const audio_cfg& now, const audio_cfg& was) { return now == was; });

        net_config_RA net;
        if (net->tftp_server_addr != menu_tftp_server) {
            menu_tftp_server = net->tftp_server_addr;
            // A new provisioning server takes a reboot of the whole system.
            if (QD::ConfigPhoneProvider* phone = QD::GetConfigPhoneProvider())
                phone->SetSystemRebootFlag(true);
        }
    } catch (...) {
        EndWrite(0);
        throw;
    }
    EndWrite(0);
    return result;
}
