// The section records of the settings model.
//
// Each record derives from _config_section (save area, lock, reboot flag) and from
// a plain structure of its persistent fields. Assignment copies that structure
// only, so the base of the destination stays its own; operator== compares the
// fields the record counts as its content, and NeedsReboot(old) answers whether a
// change from old to the current values takes effect only after a restart.
// Fields that the program keeps at run time without a key live outside the field
// structure where they are neither copied nor compared.
//
// Records are reached only through the section guards (config_guards.h).
#pragma once

#include "config/config_section.h"
#include "core/qd_string.h"
#include "esl/esl_sync.h"

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <sys/time.h>
#include <tuple>
#include <vector>

// ---------------------------------------------------------------- HW_CONFIG

struct hw_fields {
    int32_t lcd_version = 0;    // "LCD_VERSION": 1 new display driver, 0 old
    int32_t lcd_contrast = 0;   // "LCD_CONTRAST"
    int32_t ring_volume = 0;    // "RING_VOLUME"
    int32_t speaker_volume = 0; // "SPEAKER_VOLUME"
    int32_t handset_volume = 0; // "HANDSET_VOLUME"
    int32_t paging_volume = 0;  // "PAGING_VOLUME"

    auto tie() const {
        return std::tie(lcd_version, lcd_contrast, ring_volume, speaker_volume, handset_volume, paging_volume);
    }
};

class hw_cfg : public _config_section, public hw_fields {
public:
    hw_cfg() : _config_section(0) {}
    hw_cfg& operator=(const hw_cfg& other) {
        hw_fields::operator=(other);
        return *this;
    }
    bool operator==(const hw_cfg& other) const { return tie() == other.tie(); }
    bool NeedsReboot(const hw_cfg& old) const { return lcd_version != old.lcd_version; }
};

// ---------------------------------------------------------------- VLAN_CONFIG

struct vlan_fields {
    static constexpr int ENTRIES = 8; // letters A to H

    int32_t mode = 0;                         // "MODE": 1 on, 0 off
    std::array<int32_t, ENTRIES> vlan_id{};   // "VLAN_ID_%c": negative = entry not in use
    std::array<QD::String, ENTRIES> circuits; // "CIRCUITS_%c": one of U, T, E per switch port
    int32_t cos_setting = 0;                  // "COS_SETTING": base 802.1p priority

    auto tie() const { return std::tie(mode, vlan_id, circuits, cos_setting); }
};

class vlan_cfg : public _config_section, public vlan_fields {
public:
    vlan_cfg() : _config_section(0) {}
    vlan_cfg& operator=(const vlan_cfg& other) {
        vlan_fields::operator=(other);
        return *this;
    }
    bool operator==(const vlan_cfg& other) const { return tie() == other.tie(); }
    bool NeedsReboot(const vlan_cfg&) const { return false; }

    // Mode off; entry A id 1 on "UUUUU", entries B to H unused on "EEEEE"; COS 5.
    void SetDefaults();
};

// ---------------------------------------------------------------- NET_CONFIG

struct net_fields {
protected:
    bool use_dhcp = false;        // "USE_DHCP" (GetUseDhcp / SetUseDhcp)
    bool tftp_addr_fixed = false; // "TFTP_ADDR_FIXED" (GetTftpAddrFixed / SetTftpAddrFixed)

public:
    QD::String ip_addr;          // "IP_ADDR"
    QD::String subnet_mask;      // "SUBNET_MASK"
    QD::String default_gateway;  // "DEFAULT_GATEWAY"
    QD::String primary_dns;      // "PRIMARY_DNS"
    QD::String secondary_dns;    // "SECONDARY_DNS"
    QD::String host_name;        // "HOST_NAME"
    QD::String domain;           // "DOMAIN"
    QD::String sntp_server_addr; // "SNTP_SERVER_ADDR"
    QD::String tftp_server_addr; // "TFTP_SERVER_ADDR"
    int32_t dscp_setting = 0;    // "DSCP_SETTING"
    QD::String stun_server;      // "STUN_SERVER": empty = no STUN
    uint16_t stun_server_port = 0; // "STUN_SERVER_PORT"
    int32_t sip_stun_mode = 0;   // no key: 1 = SIP always uses the STUN mapping
    int32_t rtp_stun_mode = 0;   // no key: the same for RTP
    QD::String syslog_srv_ip;    // "SYSLOG_SRV_IP"
    int32_t syslog_srv_port = 0; // "SYSLOG_SRV_PORT"
    QD::String tftp_cfg_dir;     // "TFTP_CFG_DIR"
    QD::String prev_ip;          // "PREV_IP": kept as stored
    int32_t dhcp_fields = 0;     // no key: what the last DHCP answer supplied (bit mask)

    auto tie() const {
        return std::tie(use_dhcp, tftp_addr_fixed, ip_addr, subnet_mask, default_gateway, primary_dns, secondary_dns,
                        host_name, domain, sntp_server_addr, tftp_server_addr, dscp_setting, stun_server,
                        stun_server_port, sip_stun_mode, rtp_stun_mode, syslog_srv_ip, syslog_srv_port, tftp_cfg_dir,
                        prev_ip, dhcp_fields);
    }
};

class net_cfg : public _config_section, public net_fields {
public:
    net_cfg();
    net_cfg& operator=(const net_cfg& other) {
        net_fields::operator=(other);
        return *this;
    }
    bool operator==(const net_cfg& other) const { return tie() == other.tie(); }
    bool NeedsReboot(const net_cfg& old) const;

    bool GetUseDhcp() const { return use_dhcp; }
    // Without DHCP the provisioning server must be fixed.
    void SetUseDhcp(bool on);
    bool GetTftpAddrFixed() const { return tftp_addr_fixed; }
    // Unfixing is refused while DHCP is off; unfixed, the server address is emptied
    // (the server comes from DHCP).
    void SetTftpAddrFixed(bool fixed);
    QD::String GetSntpServerAddr() const { return sntp_server_addr; }

    // Bits of dhcp_fields: the values the last DHCP answer supplied (the option
    // word of the DHCP result).
    enum : int32_t {
        DHCP_ADDRESS = 1,
        DHCP_MASK = 2,
        DHCP_ROUTER = 4,
        DHCP_DNS1 = 8,
        DHCP_DNS2 = 16,
        DHCP_HOST_NAME = 128,
        DHCP_DOMAIN = 256,
        DHCP_TIME_SERVER = 1024,
    };

    // Not copied, not compared: written only by the network bring-up.
    QD::String dhcp_tftp_server; // provisioning server named by the last DHCP answer
    QD::String common_cfg_file;  // model name + "_common.cfg"
};

// ---------------------------------------------------------------- SIP_CONFIG

// Preferred payload type by audio codec setting ("CODEC"): PCMU, PCMA, G.729, G.729.
extern const int32_t audio_payload[4];

// True for the dynamic RTP payload types 96 to 127.
bool is_dynamic_payload_type(uint16_t pt);

struct sip_fields {
    uint16_t phone_sip_port = 0;        // "PHONE_SIP_PORT"
    uint16_t rtp_start_port = 0;        // "RTP_START_PORT"
    QD::String device_id;               // "DEVICE_ID"
    QD::String display_name;            // "DISPLAY_NAME"
    bool use_dns_srv = false;           // "USE_DNS_SRV"
    QD::String proxy_addr;              // "PROXY_ADDR"
    QD::String current_proxy_addr;      // no key: proxy host in use
    uint16_t proxy_port = 0;            // "PROXY_PORT"
    uint16_t current_proxy_port = 0;    // no key: port of the proxy in use
    bool register_w_proxy = false;      // "REGISTER_W_PROXY"
    QD::String registrar_addr;          // "REGISTRAR_ADDR"
    uint16_t registrar_port = 0;        // "REGISTRAR_PORT"
    uint16_t registration_expires = 0;  // "REGISTRATION_EXPIRES", seconds
    uint16_t backup_reg_expires = 0;    // "BACKUP_REG_EXPIRES", seconds
    uint16_t session_expires = 0;       // "SESSION_EXPIRES", seconds
    uint16_t subscription_expires = 0;  // "SUBSCRIPTION_EXPIRES", seconds
    QD::String call_park_extension;     // "CALL_PARK_EXTENSION"
    QD::String page_extension;          // "PAGE_EXTENSION"
    int32_t fwd_condition = 0;          // "FWD_CONDITION": 0 = no forwarding set up
    QD::String fwd_address;             // "FWD_ADDRESS"
    bool mute_status = false;           // "MUTE_STATUS"
    bool dnd_status = false;            // "DND_STATUS"
    bool disable_dnd = false;           // "DISABLE_DND"
    int32_t encryption_mode = 3;        // no key: 0 normally on, 1 normally off, 2 always, 3 never
    QD::String page_server_addr;        // "PAGE_SERVER_ADDR"
    int32_t page_mode = 0;              // "PAGE_MODE"
    QD::String backup_proxy_addr;       // "BACKUP_PROXY_ADDR"
    uint16_t backup_proxy_port = 0;     // "BACKUP_PROXY_PORT"
    bool register_w_backup_proxy = false; // "REGISTER_W_BACKUP_PROXY"
    int32_t sip_invite_retrans = 0;     // "SIP_INVITE_RETRANS"
    int32_t sip_non_invite_retrans = 0; // "SIP_NON_INVITE_RETRANS"
    QD::String auth_password;           // "AUTH_PASSWORD"
    bool validate_sip_msg = false;      // "VALIDATE_SIP_MSG"
    bool redial_btn_normal = false;     // "REDIAL_BTN_NORMAL"
    QD::String redial_special_ext;      // "REDIAL_SPECIAL_EXT"
    bool add_rport = false;             // "ADD_RPORT"
    int32_t sym_rtp_policy = 0;         // "SYM_RTP_POLICY"

    auto tie() const {
        return std::tie(phone_sip_port, rtp_start_port, device_id, display_name, use_dns_srv, proxy_addr,
                        current_proxy_addr, proxy_port, current_proxy_port, register_w_proxy, registrar_addr,
                        registrar_port, registration_expires, backup_reg_expires, session_expires,
                        subscription_expires, call_park_extension, page_extension, fwd_condition, fwd_address,
                        mute_status, dnd_status, disable_dnd, encryption_mode, page_server_addr, page_mode,
                        backup_proxy_addr, backup_proxy_port, register_w_backup_proxy, sip_invite_retrans,
                        sip_non_invite_retrans, auth_password, validate_sip_msg, redial_btn_normal,
                        redial_special_ext, add_rport, sym_rtp_policy);
    }
};

class sip_cfg : public _config_section, public sip_fields {
public:
    sip_cfg();
    sip_cfg& operator=(const sip_cfg& other);
    bool operator==(const sip_cfg& other) const {
        return tie() == other.tie() && dtmf_payload_ == other.dtmf_payload_;
    }
    bool NeedsReboot(const sip_cfg& old) const;

    uint16_t GetDtmfPayload() const { return dtmf_payload_; }
    // Stores a dynamic payload type (96 to 127) and answers true; refuses others.
    bool SetDtmfPayload(uint16_t pt);
    // Rebuilds the SDP format list and attribute lines from the codec setting and
    // DTMF_PAYLOAD; a codec outside 0 to 3 is first set to 0 in the caller's variable.
    void SetCodecFormats(int32_t& codec);

    // The default SDP media description of the line profiles; never loaded,
    // saved, copied or compared.
    QD::String sdp_version;         // "0"
    QD::String sdp_network_type;    // "IN"
    QD::String sdp_address_type;    // "IP4"
    QD::String sdp_session_name;    // "korvan media"
    QD::String sdp_media_type;      // "audio"
    int32_t sdp_media_port;         // 1962
    QD::String sdp_protocol;        // "RTP/AVP"
    QD::String sdp_secure_protocol; // "RTP/SAVP"
    QD::String sdp_formats;         // payload types of the media line, blank-separated
    std::vector<QD::String> sdp_attributes; // "a=" lines
    std::array<QD::String, 3> sdp_extra;    // optional texts of the media line

    // Not copied, not compared: true while calls go through the backup proxy.
    bool using_backup_proxy;

private:
    uint16_t dtmf_payload_; // "DTMF_PAYLOAD"
};

// ---------------------------------------------------------------- AUDIO_INFO

struct audio_fields {
protected:
    // Tones go through their setters, which the audio manager validates.
    int32_t ext_ring_tone = 0; // "EXT_RING_TONE": 0-3 built in, 4 custom (EXT_CUST_RING)
    int32_t int_ring_tone = 0; // "INT_RING_TONE": 0-3 built in, 4 custom (INT_CUST_RING)
    int32_t ring_tone2 = 0;    // "RING_TONE2": 0-3 built in, 4 custom (CUST_RING2), 5 silent
    int32_t key_click = 0;     // "KEY_CLICK": 0-3
    int32_t hold_tone = 0;     // "HOLD_TONE": 0-3

public:
    int32_t int_call_answer = 0;     // "INT_CALL_ANSWER": 0 rings, else automatic answer mode
    int32_t ext_call_answer = 0;     // "EXT_CALL_ANSWER"
    int32_t kvpc_call_answer = 0;    // "KVPC_CALL_ANSWER"
    int32_t int_call_disconnect = 0; // "INT_CALL_DISCONNECT"
    int32_t startup_tone = 0;        // "STARTUP_TONE": 0 none
    QD::String ext_cust_ring;        // "EXT_CUST_RING"
    QD::String int_cust_ring;        // "INT_CUST_RING"
    QD::String cust_ring2;           // "CUST_RING2"
    int32_t max_jitter = 0;          // "MAX_JITTER": at least 4
    int32_t jb_mode = 0;             // "JB_MODE"
    int32_t codec = 0;               // "CODEC": 0 PCMU, 1 PCMA, 2 and 3 G.729
    bool local_preferred = false;    // "LOCAL_PREFERRED"
    bool distinctive_ring = false;   // "DISTINCTIVE_RING"
    QD::String sound_url;            // "SOUND_URL": base address of custom ring files
    bool stutter_tone = false;       // "STUTTER_TONE"

    auto tie() const {
        return std::tie(ext_ring_tone, int_ring_tone, ring_tone2, key_click, hold_tone, int_call_answer,
                        ext_call_answer, kvpc_call_answer, int_call_disconnect, startup_tone, ext_cust_ring,
                        int_cust_ring, cust_ring2, max_jitter, jb_mode, codec, local_preferred, distinctive_ring,
                        sound_url, stutter_tone);
    }
};

class audio_cfg : public _config_section, public audio_fields {
public:
    audio_cfg() : _config_section(0) {}
    audio_cfg& operator=(const audio_cfg& other) {
        audio_fields::operator=(other);
        return *this;
    }
    bool operator==(const audio_cfg& other) const { return tie() == other.tie(); }
    bool NeedsReboot(const audio_cfg& old) const { return codec != old.codec; }
    // A codec setting outside 0 to 3 becomes 0 (PCMU), whoever wrote it.
    void normalize_after_write() {
        if (codec < 0 || codec > 3)
            codec = 0;
    }

    int32_t GetExtRingTone() const { return ext_ring_tone; }
    int32_t GetIntRingTone() const { return int_ring_tone; }
    int32_t GetRingTone2() const { return ring_tone2; }
    int32_t GetKeyClick() const { return key_click; }
    int32_t GetHoldTone() const { return hold_tone; }

    // Each asks the audio manager to install the tone and stores it only when the
    // manager accepts it (logging "couldn't set ... to %d" otherwise). The ring
    // setters empty their custom ring name unless the stored tone is 4 (custom).
    // data and size: the custom ring's sound file, or none.
    bool SetExtRingTone(int32_t tone, const void* data = nullptr, uint32_t size = 0);
    bool SetIntRingTone(int32_t tone, const void* data = nullptr, uint32_t size = 0);
    bool SetRingTone2(int32_t tone, const void* data = nullptr, uint32_t size = 0);
    bool SetKeyClick(int32_t value);
    bool SetHoldTone(int32_t value);
};

// ---------------------------------------------------------------- GENERAL_INFO

class CfgKeySource; // config/section_readers.h
class CfgKeySink;   // config/cfg_keys.h

struct general_fields {
protected:
    QD::String country;  // "COUNTRY" (under the record's mutex)
    QD::String language; // "LANGUAGE" (under the record's mutex)
    QD::String time_fmt; // "TIME_FMT" (set_time_fmt)
    QD::String date_fmt; // "DATE_FMT" (set_date_fmt)

public:
    QD::String password;        // "PASSWORD": web site login; never logged
    QD::String timezone;        // "TIMEZONE": minutes from UTC, decimal text; empty = not set
    int32_t clear_settings = 0; // "CLEAR_SETTINGS": provisioning of user keys, 0 never, 1 once, else always
    int32_t display_events = 0; // "DISPLAY_EVENTS", milliseconds (written in seconds)
    int32_t digits_timeout = 0; // "DIGITS_TIMEOUT", milliseconds (written in seconds)
    bool debug_sockets = false; // "DEBUG_SOCKETS"
    bool utm = false;           // "UTM": neither copied nor compared
    bool debug_audio = false;   // "DEBUG_AUDIO"
    QD::String sel_location;    // "SEL_LOCATION": written, never read back

    auto tie() const {
        return std::tie(country, language, time_fmt, date_fmt, password, timezone, clear_settings, display_events,
                        digits_timeout, debug_sockets, debug_audio, sel_location);
    }
};

class general_cfg : public _config_section, public general_fields {
public:
    // The accepted clock and date formats; "%f" is filled in by the display clock.
    static constexpr const char* TIME_FMT_24H = "%H:%M";
    static constexpr const char* TIME_FMT_12H = "%l:%M%f";
    static constexpr const char* DATE_FMT_MDY = "%m-%d-%y";
    static constexpr const char* DATE_FMT_DMY = "%d-%m-%y";
    static constexpr const char* DATE_FMT_YMD = "%Y-%m-%d";
    // Defaults of the keys when the stored text lacks them.
    static constexpr const char* DEFAULT_COUNTRY = "USA";
    static constexpr const char* DEFAULT_LANGUAGE = "en_US.iso88591";
    static constexpr const char* DEFAULT_PASSWORD = "418263";
    static constexpr const char* DEFAULT_TIMEZONE = "-480";

    general_cfg() : _config_section(0) {}
    // Copies every field except UTM.
    general_cfg& operator=(const general_cfg& other);
    bool operator==(const general_cfg& other) const;
    bool NeedsReboot(const general_cfg& old) const {
        return debug_sockets != old.debug_sockets || debug_audio != old.debug_audio;
    }

    QD::String get_country() const;
    QD::String get_language() const;
    // Under the record's mutex and a country_info read guard: a name of the country
    // table (exact text) loads that row's call-progress tones, is stored and
    // answers true; any other name changes nothing and answers false.
    bool set_country(const QD::String& name);
    // Stores the locale name, makes it the locale of the display texts (the default
    // one for a name the phone does not have, config/usable_settings.h) and posts an
    // I18nEvent to the front of the UI queue. Always true.
    bool set_language(const QD::String& language);

    // Store one of the accepted formats (exact text); any other text keeps the
    // current format, or sets the first accepted one when there is none yet.
    void set_time_fmt(const char* format);
    void set_date_fmt(const char* format);
    QD::String GetTimeFormat() const { return time_fmt; }
    QD::String GetDateFormat() const { return date_fmt; }

    // "GENERAL_INFO" of the main settings text. Load gives every absent key its
    // default and passes country, language and the formats through their setters.
    void Load(const CfgKeySource& keys);
    void Write(CfgKeySink& out) const;

    // The stored seconds of DISPLAY_EVENTS (below 2 gives 2 s, at most 10 s) and of
    // DIGITS_TIMEOUT (0 or below gives 1 s, at most 30 s), in milliseconds.
    static int32_t DisplayEventsFromSeconds(long seconds);
    static int32_t DigitsTimeoutFromSeconds(long seconds);

protected:
    mutable ESL_Mutex mutex_; // guards country and language inside their accessors
};

// ---------------------------------------------------------------- country table

// Never saved. Country names (exact text) to their row in the country tone table.
class country_cfg : public _config_section {
public:
    // Rows of the country tone table.
    static constexpr int32_t COUNTRIES = 69;
    // The name of row 0 to 68; "Unknown" for any other index.
    static const char* CountryName(int32_t index);

    // Filled with every row of the country tone table.
    country_cfg();
    country_cfg& operator=(const country_cfg&) { return *this; } // copies nothing
    bool operator==(const country_cfg&) const { return false; }
    bool NeedsReboot(const country_cfg&) const { return false; }

    // The row of an exact country name, or -1.
    int32_t Find(const QD::String& name) const;

    struct exact_order {
        bool operator()(const QD::String& a, const QD::String& b) const;
    };
    std::map<QD::String, int32_t, exact_order> countries;
};

// ---------------------------------------------------------------- LOCATIONS

// Never saved; filled from provisioning files only.
class locations_cfg : public _config_section {
public:
    locations_cfg() : _config_section(-1) {}
    locations_cfg& operator=(const locations_cfg& other) {
        default_location = other.default_location;
        return *this;
    }
    bool operator==(const locations_cfg& other) const { return default_location == other.default_location; }
    bool NeedsReboot(const locations_cfg&) const { return false; }

    // "LOCATIONS" of a provisioning file: "DEFAULT", then the pairs "L1"/"T1",
    // "L2"/"T2", ... up to the first empty or absent name. A name already in the
    // table keeps its earlier time zone.
    void Load(const CfgKeySource& keys);
    // Inserts one location with its time zone; a location already present keeps
    // its value.
    void AddLocation(const QD::String& location, const QD::String& value);

    QD::String default_location;                                   // "DEFAULT"
    std::map<QD::String, QD::String, country_cfg::exact_order> table; // location name -> time zone
};

// ---------------------------------------------------------------- MISC_CONFIG

struct misc_fields {
    QD::String ping_address;    // "PING_ADDRESS": offered by the ping screen
    int32_t pll_freq = 0;       // "PLL_FREQ": clock frequency correction
    bool power_cycle = false;   // "POWER_CYCLE": written, never read back
    bool sim_eth_fail = false;  // "SIM_ETH_FAIL"
    bool sim_dhcp_fail = false; // "SIM_DHCP_FAIL"
    bool sim_netw_fail = false; // "SIM_NETW_FAIL"
    bool sim_reg_fail = false;  // "SIM_REG_FAIL"

    auto tie() const {
        return std::tie(ping_address, pll_freq, power_cycle, sim_eth_fail, sim_dhcp_fail, sim_netw_fail, sim_reg_fail);
    }
};

// Save area 1: stored with the number lists.
class misc_cfg : public _config_section, public misc_fields {
public:
    misc_cfg() : _config_section(1) {}
    misc_cfg& operator=(const misc_cfg& other) {
        misc_fields::operator=(other);
        return *this;
    }
    bool operator==(const misc_cfg& other) const { return tie() == other.tie(); }
    bool NeedsReboot(const misc_cfg&) const { return false; }

    // "MISC_CONFIG" of the number-lists text (read only when present).
    void Load(const CfgKeySource& keys);
    void Write(CfgKeySink& out) const;
};

// ---------------------------------------------------------------- number lists

// A call-log entry or address-book slot.
class number_entry {
public:
    // Kinds of call (ctype).
    enum { MISSED = 0, RECEIVED = 1, DIALED = 2, TRANSFERRED = 4, NO_CALL = 5 };

    // Empty texts, the current time of the time service, no call.
    number_entry();

    QD::String GetNumber() const { return number; }
    QD::String GetNormalizedNumber() const { return normalized_number; }
    // Sets the number and its normalised form.
    void SetNumber(const QD::String& text);

    // The digits of a number: a leading "sip:" or "tel:" of a text longer than four
    // characters is skipped, then digits are collected and "(", ")", "-", "+", "."
    // and blanks skipped up to the end or an "@"; any other character gives the
    // empty text.
    static QD::String Normalize(const QD::String& text);

    // Compares call time, number, name and kind (not the normalised number).
    bool operator==(const number_entry& other) const;
    bool operator!=(const number_entry& other) const { return !(*this == other); }

    struct timeval call_time; // time of the call
    QD::String name;
    int32_t ctype;            // 0 missed, 1 received, 2 dialled, 4 transferred, 5 no call

private:
    QD::String number;            // as given
    QD::String normalized_number; // its digits
};

// Dialled or received calls, newest first; area 1.
class number_list_cfg : public _config_section {
public:
    static constexpr size_t MAX_ENTRIES = 32;

    number_list_cfg() : _config_section(1) {}
    number_list_cfg& operator=(const number_list_cfg& other) {
        entries = other.entries;
        return *this;
    }
    bool operator==(const number_list_cfg& other) const { return entries == other.entries; }
    bool NeedsReboot(const number_list_cfg&) const { return false; }

    // Drops the oldest entries while 32 or more are held, then puts a copy of the
    // entry first. Duplicates are not looked for.
    void Add(const number_entry& entry);
    // A copy of the list, newest first.
    std::list<number_entry> GetList() const { return entries; }

    // "DIALED_NUMBERS" or "RECVED_NUMBERS": COUNT entries numbered from the
    // oldest (1); an entry without "CTYPE%02d" gets `default_ctype`, one without
    // "CALL_TIME%02d" the current time. Each is added, so the newest ends first.
    void Load(const CfgKeySource& keys, int32_t default_ctype);
    // Nothing for an empty list.
    void Write(CfgKeySink& out, const char* section) const;

    std::list<number_entry> entries;
};

// The address book: 100 slots, slot 0 the voice-mail entry; area 0.
class address_book_cfg : public _config_section {
public:
    static constexpr size_t CAPACITY = 100;
    static constexpr const char* VOICE_MAIL_NAME = "Voice mail";
    static constexpr const char* VOICE_MAIL_NUMBER = "*86";

    address_book_cfg() : _config_section(0) {}
    address_book_cfg& operator=(const address_book_cfg& other) {
        entries = other.entries;
        return *this;
    }
    bool operator==(const address_book_cfg& other) const { return entries == other.entries; }
    bool NeedsReboot(const address_book_cfg&) const { return false; }

    int capacity() const { return int(CAPACITY); }
    // True when the slot's name and number are both empty; false outside 0 to 99.
    bool IsEmpty(int index) const;
    // Slots 1 to 99: the first filled slot whose normalised number is not empty and
    // equals `number` or its normalised form. Copies it to `out`; its index, or -1.
    int FindEntry(number_entry& out, const char* number) const;
    // Slots 1 to 99: the first filled slot whose number as stored equals `text`.
    int FindName(number_entry& out, const char* text) const;

    // "ADDRESS_BOOK": "NAME%02d" and "NUMBER%02d" of every slot; slot 0 defaults to
    // the voice-mail entry, other absent keys keep what the slot holds.
    void Load(const CfgKeySource& keys);
    // The filled slots only.
    void Write(CfgKeySink& out) const;

    std::array<number_entry, CAPACITY> entries;
};

// ---------------------------------------------------------------- DSP

// The DSP driver's tuning values: a free-form section "DSP" in area 0 that never
// counts as changed and is never written.
class dsp_cfg : public config_section {
public:
    dsp_cfg() : config_section("DSP", 0) {}
    dsp_cfg& operator=(const dsp_cfg& other) {
        config_section::operator=(other);
        return *this;
    }
    bool equals(const config_section&) const override { return true; }
    QD::String to_text() const override { return QD::String(); }

    static constexpr int EQUALIZER_VALUES = 36;

    // The value of key "<mode>.<name>", or "".
    QD::String GetKeyText(const char* name, int mode) const;

    // The value for a volume step from the key's comma-separated list: part 0 for
    // negative steps (and the only part without a comma), part 1 for step 0, and
    // the remaining parts as points spread over steps 1 to 20, an empty point
    // taking the nearest filled one or the interpolation between its two filled
    // neighbours. def when the key is absent or empty, and when the list gives no
    // value for the step (two parts only, or every point empty). A step above 20
    // from a list of more than three parts is a programming error (assertion).
    double GetFloatParam(const char* name, double def, int mode, int vol) const;
    int GetIntParam(const char* name, int def, int mode, int vol) const;

    // Fills fir from "<mode>.equ_fir<number>" and then iir from
    // "<mode>.equ_iir<number>", each with at most EQUALIZER_VALUES and at most
    // `capacity` values (numbers read as strtol in base 0, kept in 16 bits).
    // Answers the IIR count; 0 when the FIR key is empty (nothing written) or the
    // IIR key is empty (the FIR values stay written).
    int GetEqualizer(int number, int mode, int16_t* fir, int16_t* iir, int capacity = EQUALIZER_VALUES) const;
};
