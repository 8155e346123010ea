#include "web/web_field_limits.h"

#include "config/cfg_text.h"
#include "rtp/rtp_manager.h"
#include "rtp/rtp_socket_pool.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace qdweb {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether every character is a letter, a digit or one of `others`.
bool only(const std::string& text, const char* others) {
    for (char c : text)
        if (!is_alnum(c) && (c == '\0' || !std::strchr(others, c)))
            return false;
    return true;
}

std::string ports(long port, long lo, long hi) {
    if (port >= lo && port <= hi)
        return std::string();
    return "write a port from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// A number as the store writes it (the restore has checked the form before).
long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The value of the key in the text's SIP section as the store reads it (the
// default when absent).
long sip_number(const std::string& text, const char* key, long absent) {
    CfgTextReader reader(text.data(), text.size());
    QD::String value;
    if (reader.GetSection("SIP_CONFIG") <= 0 || !reader.FindValue(key, value))
        return absent;
    return std::strtol(value.c_str(), nullptr, 10);
}

static_assert(kRtpStartPortMax ==
                  65535 - QD::RTPManager::kEncryptedPortOffset - (2 * QD::KoRTPSocketPool::kPairs - 1),
              "the highest first RTP port follows the pool");

// Whether the group of the phone's ports from `first` holds the port.
bool in_group(long first, long port) {
    return port >= first && port < first + 2 * QD::KoRTPSocketPool::kPairs;
}

} // namespace

std::string LoginPasswordProblem(const std::string& password) {
    if (password.size() < 4)
        return "Password should be at least 4 digits long";
    if (password.find_first_not_of("0123456789") != std::string::npos)
        return "Password should consist of digits only";
    if (password.size() > kLoginPasswordMax)
        return "Password should be at most 16 digits long: the login takes no more";
    return std::string();
}

std::string DeviceIdProblem(const std::string& id) {
    if (id.empty() || id.size() > kDeviceIdMax || !only(id, "-_.!~*'()&=+$,;?/"))
        return "write the phone's SIP user name: 1 to 64 letters, digits and - _ . ! ~ * ' ( ) & = + $ , ; ? / "
               "(no blanks)";
    return std::string();
}

std::string HostProblem(const std::string& host) {
    if (host.size() > kHostTextMax || !only(host, ".-_"))
        return "write a host name or an IPv4 address: up to 128 letters, digits, dots, '-' and '_' (no blanks)";
    return std::string();
}

std::string FixedAddressProblem(const std::string& address) {
    // As the network set-up reads it, which would also take what stands before
    // a blank or a letter.
    if (address.empty() || address.find_first_not_of("0123456789.") != std::string::npos ||
        ::inet_addr(address.c_str()) == INADDR_NONE)
        return "write an IPv4 address in dotted form, such as 192.168.1.20";
    return std::string();
}

std::string DnsServerProblem(const std::string& address) {
    if (address.empty())
        return std::string();
    return FixedAddressProblem(address).empty() ? std::string()
                                                : "write the DNS server's IPv4 address in dotted form, or nothing";
}

std::string DialTextProblem(const std::string& number) {
    if (number.size() > kDialTextMax || !only(number, "*#+.-_"))
        return "write a number to dial: up to 32 digits, letters and * # + . - _ (no blanks)";
    return std::string();
}

std::string OneLineProblem(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos)
        return "write it on one line: the phone keeps a value only up to its first line end";
    return std::string();
}

std::string SipPortProblem(long port) { return ports(port, 1, 65535); }

std::string RtpStartPortProblem(long port) {
    if (port >= 1 && port <= kRtpStartPortMax)
        return std::string();
    return "write a port from 1 to " + std::to_string(kRtpStartPortMax) +
           ": the phone's RTP ports (8 from it and 8 from 1000 above it) must end below 65536";
}

namespace {

// The phone's RTP ports from the first as a text: "a to b and c to d".
std::string rtp_ports(long first) {
    const long last = 2 * QD::KoRTPSocketPool::kPairs - 1;
    const long encrypted = first + QD::RTPManager::kEncryptedPortOffset;
    return std::to_string(first) + " to " + std::to_string(first + last) + " and " + std::to_string(encrypted) +
           " to " + std::to_string(encrypted + last);
}

bool ports_overlap(long rtp_start_port, long sip_port) {
    const long encrypted = rtp_start_port + QD::RTPManager::kEncryptedPortOffset;
    for (long port : {sip_port, long(QD::RTPManager::kPagingPort)})
        if (in_group(rtp_start_port, port) || in_group(encrypted, port))
            return true;
    return sip_port == QD::RTPManager::kPagingPort;
}

} // namespace

std::string OwnPortsProblem(long rtp_start_port, long sip_port) {
    if (!ports_overlap(rtp_start_port, sip_port))
        return std::string();
    return "write an RTP start port whose ports (" + rtp_ports(rtp_start_port) +
           " now) leave out the phone's SIP port " + std::to_string(sip_port) + " and its paging port " +
           std::to_string(QD::RTPManager::kPagingPort);
}

std::string OwnSipPortProblem(long sip_port, long rtp_start_port) {
    if (!ports_overlap(rtp_start_port, sip_port))
        return std::string();
    return "write a SIP port other than the phone's RTP ports (" + rtp_ports(rtp_start_port) +
           ") and its paging port " + std::to_string(QD::RTPManager::kPagingPort);
}

std::string ExpiresProblem(long seconds) {
    if (seconds >= 1 && seconds <= 65535)
        return std::string();
    return "write a time from 1 to 65535 seconds";
}

std::string DscpProblem(long dscp) {
    if (dscp >= 0 && dscp <= 63)
        return std::string();
    return "write a DSCP value from 0 to 63";
}

std::string SettingValueProblem(const std::string& section, const std::string& key, const std::string& value,
                                const std::string& text) {
    const auto is = [](const std::string& text, const char* name) { return ::strcasecmp(text.c_str(), name) == 0; };
    if (is(section, "GENERAL_INFO"))
        return is(key, "PASSWORD") ? LoginPasswordProblem(value) : std::string();
    if (is(section, "SIP_CONFIG")) {
        if (is(key, "DEVICE_ID"))
            return DeviceIdProblem(value);
        if (is(key, "PROXY_ADDR") || is(key, "BACKUP_PROXY_ADDR") || is(key, "REGISTRAR_ADDR"))
            return HostProblem(value);
        if (is(key, "REDIAL_SPECIAL_EXT"))
            return DialTextProblem(value);
        if (is(key, "PROXY_PORT") || is(key, "BACKUP_PROXY_PORT") || is(key, "REGISTRAR_PORT"))
            return SipPortProblem(number(value));
        if (is(key, "PHONE_SIP_PORT")) {
            const std::string problem = SipPortProblem(number(value));
            return problem.empty() ? OwnSipPortProblem(number(value), sip_number(text, "RTP_START_PORT", 33000))
                                   : problem;
        }
        if (is(key, "RTP_START_PORT")) {
            const std::string problem = RtpStartPortProblem(number(value));
            return problem.empty() ? OwnPortsProblem(number(value), sip_number(text, "PHONE_SIP_PORT", 5060))
                                   : problem;
        }
        if (is(key, "REGISTRATION_EXPIRES") || is(key, "BACKUP_REG_EXPIRES") || is(key, "SUBSCRIPTION_EXPIRES"))
            return ExpiresProblem(number(value));
        return std::string();
    }
    if (is(section, "NET_CONFIG")) {
        if (is(key, "DOMAIN") || is(key, "SNTP_SERVER_ADDR") || is(key, "TFTP_SERVER_ADDR") || is(key, "STUN_SERVER"))
            return HostProblem(value);
        if (is(key, "PRIMARY_DNS") || is(key, "SECONDARY_DNS"))
            return DnsServerProblem(value);
        if (is(key, "DSCP_SETTING"))
            return DscpProblem(number(value));
        return std::string();
    }
    if (is(section, "ADDRESS_BOOK") && is(key, "NUMBER00"))
        return DialTextProblem(value);
    return std::string();
}

} // namespace qdweb
