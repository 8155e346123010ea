#include "web/web_field_limits.h"

#include "control/session_manager.h"
#include "core/host_address.h"
#include "net/time_service.h"

#include <climits>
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
    if (host.empty() || (host.size() <= kHostTextMax && host.find('\0') == std::string::npos &&
                         QD::IsHostText(host.c_str())))
        return std::string();
    return "write a host name or an IPv4 address: up to 128 letters, digits, dots, '-' and '_' (no blanks), a name "
           "whose last part begins with a letter, or four numbers from 0 to 255 without leading zeros, such as "
           "pbx.example or 192.168.1.20";
}

namespace {

const char kAddressForm[] = "four numbers from 0 to 255 without leading zeros, such as 192.168.1.20";

bool is_address(const std::string& address) {
    return address.find('\0') == std::string::npos && QD::IsIpv4Text(address.c_str());
}

} // namespace

std::string OwnAddressProblem(const std::string& address) {
    if (is_address(address) && address != "0.0.0.0" && address != "255.255.255.255")
        return std::string();
    return std::string("write the phone's IPv4 address in dotted form: ") + kAddressForm +
           " (not 0.0.0.0 or 255.255.255.255)";
}

std::string FixedAddressProblem(const std::string& address) {
    if (is_address(address) && address != "255.255.255.255")
        return std::string();
    return std::string("write an IPv4 address in dotted form: ") + kAddressForm;
}

std::string DnsServerProblem(const std::string& address) {
    if (address.empty() || (is_address(address) && address != "255.255.255.255"))
        return std::string();
    return std::string("write the DNS server's IPv4 address in dotted form, or nothing: ") + kAddressForm;
}

std::string SyslogServerProblem(const std::string& address) {
    if (address.empty() || is_address(address))
        return std::string();
    return std::string("write the syslog server's IPv4 address in dotted form, or nothing: ") + kAddressForm;
}

std::string DialTextProblem(const std::string& number) {
    if (number.size() > kDialTextMax || !only(number, "*#+.-_"))
        return "write a number to dial: up to 32 digits, letters and * # + . - _ (no blanks)";
    return std::string();
}

std::string VoiceMailProblem(const std::string& text) {
    // As the dialler reads it: "sip:" dropped, the number before "@", the host
    // and its port after it.
    const std::string address = text.compare(0, 4, "sip:") == 0 ? text.substr(4) : text;
    const size_t at = address.find('@');
    const std::string number = address.substr(0, at);
    bool usable = DialTextProblem(number).empty() && (at == std::string::npos ? !number.empty() || text.empty()
                                                                               : !number.empty());
    if (usable && at != std::string::npos) {
        const std::string host_port = address.substr(at + 1);
        const size_t colon = host_port.find(':');
        const std::string host = host_port.substr(0, colon);
        long port = 0;
        usable = !host.empty() && HostProblem(host).empty() &&
                 (colon == std::string::npos ||
                  (host_port.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                   ReadNumberText(host_port.substr(colon + 1), &port) && SipPortProblem(port).empty()));
    }
    if (usable)
        return std::string();
    return "write a number to dial: up to 32 digits, letters and * # + . - _ (no blanks), with @ and its host "
           "after it when it has one (such as 8600@10.0.0.5 or sip:8500@pbx.example:5060)";
}

std::string SipPasswordProblem(const std::string& password) {
    if (password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "write it on one line: the phone keeps a value only up to its first line end";
    if (!password.empty() && (password[0] == ' ' || password[0] == '\t'))
        return "write it without a blank or tab at its start: the phone would read it back without";
    if (password.size() > kSipPasswordMax)
        return "write at most 128 characters";
    return std::string();
}

std::string SoundUrlProblem(const std::string& url) {
    if (url.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "write it on one line: the phone keeps a value only up to its first line end";
    if (url.size() > kSoundUrlMax)
        return "write at most 128 characters";
    return std::string();
}

std::string CustomRingProblem(long tone, const std::string& file) {
    if (tone != kCustomRingTone || !file.empty())
        return std::string();
    return "choose a ring file of the sound server for a custom ring (none is chosen), or another ring";
}

bool ReadTimeOfDay(const std::string& text, struct tm* out) {
    if (text.find('\0') != std::string::npos)
        return false;
    struct tm fields = {};
    const char* end = ::strptime(text.c_str(), "%H:%M", &fields);
    if (end && *end == ':')
        end = ::strptime(end + 1, "%S", &fields);
    // strptime takes 60 and 61 for leap seconds, which the clock has not.
    if (!end || *end != '\0' || fields.tm_sec > 59)
        return false;
    out->tm_hour = fields.tm_hour;
    out->tm_min = fields.tm_min;
    out->tm_sec = fields.tm_sec;
    return true;
}

namespace {

int days_in_month(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : days[month];
}

} // namespace

bool ReadDate(const std::string& text, struct tm* out) {
    if (text.find('\0') != std::string::npos)
        return false;
    struct tm fields = {};
    const char* year = ::strptime(text.c_str(), "%m/%d/", &fields);
    if (!year)
        return false;
    // Four digits, or two for a year 20yy (26 is 2026).
    const size_t digits = std::strspn(year, "0123456789");
    if (year[digits] != '\0' || (digits != 4 && digits != 2))
        return false;
    fields.tm_year = std::atoi(year) + (digits == 2 ? 2000 : 0) - 1900;
    if (fields.tm_mday > days_in_month(fields.tm_mon, fields.tm_year + 1900))
        return false;
    out->tm_mday = fields.tm_mday;
    out->tm_mon = fields.tm_mon;
    out->tm_year = fields.tm_year;
    return true;
}

std::string TimeOfDayProblem(const std::string& text) {
    struct tm fields = {};
    if (ReadTimeOfDay(text, &fields))
        return std::string();
    return "write the time of day as hh:mm:ss or hh:mm, from 00:00:00 to 23:59:59, such as 14:05:30";
}

std::string DateProblem(const std::string& text) {
    struct tm fields = {};
    if (ReadDate(text, &fields))
        return std::string();
    return "write the date as mm/dd/yyyy, a day the month has, such as 03/05/2008 for 5 March 2008";
}

bool ReadNumberText(const std::string& text, long* value) {
    const size_t digits = text.compare(0, 1, "-") == 0 ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    long number = 0;
    for (size_t i = digits; i < text.size(); ++i) {
        if (number > (LONG_MAX - 9) / 10)
            return false;
        number = number * 10 + (text[i] - '0');
    }
    *value = digits ? -number : number;
    return true;
}

std::string SipPortProblem(long port) { return ports(port, 1, 65535); }

std::string DscpProblem(long dscp) {
    if (dscp >= 0 && dscp <= 63)
        return std::string();
    return "write a DSCP value from 0 to 63";
}

std::string StunPortProblem(long port) { return ports(port, 1, 65535); }

std::string SyslogPortProblem(long port) {
    if (port >= 0 && port <= 65535)
        return std::string();
    return "write a port from 1 to 65535, or 0 for the standard 514";
}

namespace {

std::string transmissions(long count, long most) {
    if (count >= 1 && count <= most)
        return std::string();
    return "write a number of transmissions from 1 to " + std::to_string(most);
}

} // namespace

std::string InviteTransmissionsProblem(long count) {
    return transmissions(count, QDSessionManager::kInviteTransmissionsMax);
}

std::string NonInviteTransmissionsProblem(long count) {
    return transmissions(count, QDSessionManager::kNonInviteTransmissionsMax);
}

std::string DtmfPayloadProblem(long payload) {
    if (payload >= 96 && payload <= 127)
        return std::string();
    return "write a payload type from 96 to 127";
}

std::string TimeZoneEntryProblem(long entry) {
    if (entry >= 0 && entry < timezone_table_size())
        return std::string();
    return "choose a zone of the list (entries 0 to " + std::to_string(timezone_table_size() - 1) + ")";
}

namespace {

std::string choice(long value, long lo, long hi, const std::string& what) {
    if (value >= lo && value <= hi)
        return std::string();
    return what;
}

} // namespace

std::string ContrastProblem(long entry) {
    return choice(entry, 0, 19, "write an entry of the list from 0 to 19 (contrast 1 to 20)");
}

std::string DisplayEventsProblem(long seconds) {
    return choice(seconds, 2, 10, "write a time from 2 to 10 seconds");
}

std::string DigitsTimeoutProblem(long seconds) {
    return choice(seconds, 1, 30, "write a time from 1 to 30 seconds");
}

std::string ClearSettingsProblem(long choice_made) {
    return choice(choice_made, 0, 2, "write 0 (never), 1 (on next power on) or 2 (on each power on)");
}

std::string VlanModeProblem(long mode) { return choice(mode, 0, 1, "write 0 (off) or 1 (on)"); }

std::string CosProblem(long cos) { return choice(cos, 0, 7, "write a class of service from 0 to 7"); }

std::string VlanIdProblem(long id) {
    return choice(id, 0, 4095, "write a VLAN ID from 0 to 4095, or * for an entry not used");
}

} // namespace qdweb
