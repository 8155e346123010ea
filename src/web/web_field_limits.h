// The values of the settings that the phone could store but not use: a login
// password the login form cannot take, a SIP user name no request can carry, an
// RTP port group that does not fit below 65536, an address the network set-up
// cannot read. Each check answers what to write instead, or "" for a value the
// phone can use; the settings pages and the settings restore refuse through the
// same checks, so that neither brings in what the other refuses.
#pragma once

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
// The highest first RTP port: the plain group (8 ports) and the encrypted group
// 1000 ports above it both end below 65536.
constexpr long kRtpStartPortMax = 65535 - 1000 - 7;

// The phone's password (Change password, GENERAL_INFO PASSWORD): 4 to 16 digits.
std::string LoginPasswordProblem(const std::string& password);
// The SIP user name (Device ID): 1 to 64 characters that a SIP address carries as
// they are (letters, digits and - _ . ! ~ * ' ( ) & = + $ , ; ? /).
std::string DeviceIdProblem(const std::string& id);
// A host name or IPv4 address (domain, proxies, registrar, time, provisioning and
// STUN servers): empty, or up to 128 letters, digits, '.', '-' and '_'.
std::string HostProblem(const std::string& host);
// An address of the fixed network set-up (address, mask, gateway): an IPv4
// address in dotted form (255.255.255.255 is no address either).
std::string FixedAddressProblem(const std::string& address);
// A DNS server: empty or an IPv4 address in dotted form.
std::string DnsServerProblem(const std::string& address);
// A number the phone dials (voice mail, redial extension): empty, or up to 32
// letters, digits and * # + . - _.
std::string DialTextProblem(const std::string& number);
// A text the store keeps only up to its first line end (the SIP password, the
// syslog server): one line.
std::string OneLineProblem(const std::string& text);
// Ports: a SIP port the phone listens on or sends to (1..65535), the first RTP
// port (1..64528).
std::string SipPortProblem(long port);
std::string RtpStartPortProblem(long port);
// The phone's own ports together: its RTP ports (8 from the first, 8 from 1000
// above it) leave out its SIP port and its paging port (3771), which the phone
// binds too.
std::string OwnPortsProblem(long rtp_start_port, long sip_port);
// The same, said of the SIP port.
std::string OwnSipPortProblem(long sip_port, long rtp_start_port);
// Registration and subscription times in seconds (1..65535; 0 would end them).
std::string ExpiresProblem(long seconds);
// The DSCP of the phone's packets (0..63).
std::string DscpProblem(long dscp);

// The check of a key of the settings text (section and key in any letter case)
// whose value is one of the text (which the checks of values that go together
// read the others from); "" for a usable value and for a key without one.
std::string SettingValueProblem(const std::string& section, const std::string& key, const std::string& value,
                                const std::string& text);

} // namespace qdweb
