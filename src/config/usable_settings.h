// The settings a start keeps as written but the phone cannot run with: a port
// layout that collides with itself or passes 65535, a SIP port of 0 (no port a
// peer or the registrar could reach), a registration or subscription lifetime of
// 0 (which would end it), a STUN port of 0 beside a STUN server (the lookup the
// start waits for never gets an answer), a time zone or a language that does not
// read. The one rule for them: the start runs with the default of such a value
// and says so once in the log, the stored value staying as it is for a person or
// provisioning to change; the settings restore refuses it, naming its line; the
// settings pages refuse it as a person types it.
#pragma once

#include "core/qd_string.h"

#include <cstdint>
#include <string>
#include <vector>

// The phone's own UDP ports besides SIP: kRtpPortPairs RTP/RTCP pairs from the first
// RTP port, as many encrypted pairs kRtpEncryptedPortOffset above them, and the
// paging pair.
constexpr int kRtpPortPairs = 4;
constexpr uint16_t kRtpEncryptedPortOffset = 1000;
constexpr uint16_t kPhonePagingPort = 3771;
// The highest first RTP port: the plain group and the encrypted group above it
// both end below 65536.
constexpr long kRtpStartPortMax = 65535 - kRtpEncryptedPortOffset - (2 * kRtpPortPairs - 1);
// The longest registration or subscription lifetime a 16-bit setting holds.
constexpr long kLifetimeMax = 65535;
// The zones a TIMEZONE of minutes east of UTC may name: a day either way.
constexpr long kTimezoneMinutesMax = 24 * 60;

// Each answers "" for a value the phone can run with, else what to write instead.
// The phone's SIP port: 1 to 65535.
std::string PhoneSipPortProblem(long port);
// The first RTP port: its groups end below 65536 (1 to kRtpStartPortMax).
std::string RtpStartPortProblem(long port);
// The phone's ports together: its RTP ports from the first leave out its SIP
// port and its paging port. Said of the RTP start port, and of the SIP port.
std::string OwnPortsProblem(long rtp_start_port, long sip_port);
std::string OwnSipPortProblem(long sip_port, long rtp_start_port);
// A registration or subscription lifetime in seconds: 1 to 65535 (0 would end it).
std::string ExpiresProblem(long seconds);
// TIMEZONE: empty (none set: a zone DHCP gives applies), or whole minutes east of
// UTC, a day at most either way ("-480"; blanks after it are read past).
std::string TimezoneProblem(const std::string& zone);
// LANGUAGE: the default, or a locale the C library has.
std::string LanguageProblem(const std::string& language);
// The STUN server's port: 1 to 65535 while a STUN server is set.
std::string StunPortProblem(long port, bool stun_server);
// Whether STUN_SERVER names a server (the phone's lookup runs): an IPv4 address.
bool IsStunServerSet(const std::string& server);

// The values of the keys above, as they are stored (or, for the restore, as a
// start would keep them of a settings text).
struct RunSettings {
    long phone_sip_port = 5060;
    long rtp_start_port = 33000;
    long registration_expires = 3600;
    long backup_reg_expires = 3600;
    long subscription_expires = 3600;
    std::string timezone = "-480";
    std::string language = "en_US.iso88591";
    bool stun_server = false; // a STUN server is set (the lookup runs)
    long stun_server_port = 3478;
};

// A value the phone cannot run with and the one it runs with instead.
struct ReplacedSetting {
    const char* section; // "SIP_CONFIG"
    const char* key;     // "RTP_START_PORT"
    std::string value;   // as stored
    std::string used;    // the default the phone runs with
    std::string problem; // what to write instead
};

// The settings the phone runs with: each value as given where the phone can run
// with it, else its default, listed in *replaced when given (in the order of the
// settings text). Of a SIP port that collides with the RTP ports, the RTP start
// port takes its default when that resolves it, else the SIP port takes its own.
RunSettings RunnableSettings(const RunSettings& given, std::vector<ReplacedSetting>* replaced = nullptr);

// What the phone runs with now, each read from the settings in use (read guards
// of their sections, none held by the caller). A stored value the phone cannot
// run with gives the default, and a warning of the configuration store that
// names the key, the value and the one used, once per key and value a run.
uint16_t UsablePhoneSipPort();
uint16_t UsableRtpStartPort();
uint16_t UsableRegistrationExpires(bool primary);
uint16_t UsableSubscriptionExpires();
uint16_t UsableStunServerPort();
QD::String UsableTimezone();
// The language given (the LANGUAGE of the settings), or the default when the phone
// cannot run with it; takes no guard.
QD::String UsableLanguage(const QD::String& language);
