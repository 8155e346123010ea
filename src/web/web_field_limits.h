// The values of the settings that the phone could store but not use: a login
// password the login form cannot take, a SIP user name no request can carry, an
// RTP port group that does not fit below 65536, an address the network set-up
// cannot read, a host the SIP stack would send nothing to, a text the store
// would read back otherwise. Each check answers what to write instead, or "" for
// a value the phone can use. They are the settings pages' rules for what a person
// types; the settings restore applies only those a start runs by (below), since
// the phone holds values that came by other ways (provisioning, DHCP, an older
// settings file).
#pragma once

#include "config/usable_settings.h"

#include <ctime>
#include <string>

namespace qdweb {

// The longest password the login form takes.
constexpr size_t kLoginPasswordMax = 16;
// The longest SIP user name (Device ID) taken.
constexpr size_t kDeviceIdMax = 64;
// The longest host name or address text taken (the pages' address fields).
constexpr size_t kHostTextMax = 128;
// The longest number the voice-mail and redial fields take.
constexpr size_t kDialTextMax = 32;
// The longest voice mail: "sip:", a number, "@", its host and ":" with a port.
constexpr size_t kVoiceMailMax = 4 + kDialTextMax + 1 + kHostTextMax + 6;
// The longest SIP password taken.
constexpr size_t kSipPasswordMax = 128;

// The phone's password (Change password, GENERAL_INFO PASSWORD): 4 to 16 digits.
std::string LoginPasswordProblem(const std::string& password);
// The SIP user name (Device ID): 1 to 64 characters that a SIP address carries as
// they are (letters, digits and - _ . ! ~ * ' ( ) & = + $ , ; ? /).
std::string DeviceIdProblem(const std::string& id);
// A host (domain, proxies, registrar, time, provisioning and STUN servers): empty,
// or up to 128 characters that name a host by the rule the dialler and the SIP
// stack go by (QD::IsHostText): an IPv4 address of four decimal numbers without
// leading zeros, or a name whose last label begins with a letter.
std::string HostProblem(const std::string& host);
// An IPv4 address as written: four numbers from 0 to 255 without leading zeros.
// The phone's own fixed address (neither 0.0.0.0 nor 255.255.255.255) ...
std::string OwnAddressProblem(const std::string& address);
// ... its mask and gateway (255.255.255.255 is no address either) ...
std::string FixedAddressProblem(const std::string& address);
// ... a DNS server: empty, or such an address ...
std::string DnsServerProblem(const std::string& address);
// ... the syslog server, which the phone sends to only by its address: empty, or
// such an address.
std::string SyslogServerProblem(const std::string& address);
// A number the phone dials (redial extension): empty, or up to 32 letters, digits
// and * # + . - _.
std::string DialTextProblem(const std::string& number);
// The voice mail, as the dialler calls it: empty, a number as above, or such a
// number with "@" and its host (HostProblem), "sip:" before and ":" and a port
// after as wanted ("8600@10.0.0.5", "sip:8500@pbx.example:5070").
std::string VoiceMailProblem(const std::string& text);
// The SIP password: up to 128 characters on one line that do not begin with a
// blank or a tab, which the store would drop when it reads the settings back.
std::string SipPasswordProblem(const std::string& password);
// The sound server's address, which its field holds: up to 128 characters on one
// line.
constexpr size_t kSoundUrlMax = 128;
std::string SoundUrlProblem(const std::string& url);
// A custom ring (tone 4) needs a ring file of the sound server: without one the
// phone falls back to tone 0 when it next starts.
constexpr int kCustomRingTone = 4;
std::string CustomRingProblem(long tone, const std::string& file);

// The time of day and the date a person types while the phone has no network
// time: "hh:mm:ss" or "hh:mm" (00:00 to 23:59:59) and "mm/dd/yyyy" (a day the
// month has), or "mm/dd/yy" for a year 20yy (12/18/26 is 18 December 2026).
// Each reader fills its fields of `out` and answers whether the whole text is
// such a value; the problems say what to write.
bool ReadTimeOfDay(const std::string& text, struct tm* out);
bool ReadDate(const std::string& text, struct tm* out);
std::string TimeOfDayProblem(const std::string& text);
std::string DateProblem(const std::string& text);

// Numbers. A page field's or a settings line's text is a plain decimal number
// (digits, a minus sign first at most; leading zeros read as decimal) whose value
// the check below takes; any other text, an empty one too, gets the check's
// message for a value below every range (LONG_MIN).
bool ReadNumberText(const std::string& text, long* value);

// Ports: a SIP port the phone listens on or sends to (1..65535), the STUN
// server's port (1..65535), the syslog server's (0, the standard 514, to 65535).
std::string SipPortProblem(long port);
std::string StunPortProblem(long port);
std::string SyslogPortProblem(long port);
// The values a start cannot run with are refused by the rules it runs by
// (config/usable_settings.h): the first RTP port (1..64528), the phone's own
// ports together (its RTP ports leave out its SIP port and its paging port),
// registration and subscription times (1..65535; 0 would end them).
using ::kRtpStartPortMax;
using ::RtpStartPortProblem;
using ::OwnPortsProblem;
using ::OwnSipPortProblem;
using ::ExpiresProblem;
// The DSCP of the phone's packets (0..63).
std::string DscpProblem(long dscp);
// The transmissions of an INVITE (1..6) and of other requests (1..10), as the SIP
// stack counts them.
std::string InviteTransmissionsProblem(long count);
std::string NonInviteTransmissionsProblem(long count);
// The RTP payload type of telephone events (96..127).
std::string DtmfPayloadProblem(long payload);
// The entry of the time-zone list (0..36).
std::string TimeZoneEntryProblem(long entry);
// The General page's choices, as its lists offer them: the display contrast
// (0..19 for contrast 1 to 20), how long events stay on the display (2..10 s),
// the dialling time-out (1..30 s; the store reads nothing else back) and when
// provisioning clears the settings (0..2).
std::string ContrastProblem(long entry);
std::string DisplayEventsProblem(long seconds);
std::string DigitsTimeoutProblem(long seconds);
std::string ClearSettingsProblem(long choice);
// The VLAN page: VLAN off or on (0, 1), the 802.1p class of service (0..7) and a
// VLAN ID (0..4095, the switch's 12 bits).
std::string VlanModeProblem(long mode);
std::string CosProblem(long cos);
std::string VlanIdProblem(long id);

} // namespace qdweb
