#include "config/usable_settings.h"

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/qd_locale.h"
#include "esl/esl_singleton.h"

#include <arpa/inet.h>
#include <mutex>
#include <set>

namespace {

// Whether the group of the phone's ports from `first` holds the port.
bool in_group(long first, long port) { return port >= first && port < first + 2 * kRtpPortPairs; }

bool ports_overlap(long rtp_start_port, long sip_port) {
    const long encrypted = rtp_start_port + kRtpEncryptedPortOffset;
    for (long port : {sip_port, long(kPhonePagingPort)})
        if (in_group(rtp_start_port, port) || in_group(encrypted, port))
            return true;
    return sip_port == kPhonePagingPort;
}

// The phone's RTP ports from the first as a text: "a to b and c to d".
std::string rtp_ports(long first) {
    const long last = 2 * kRtpPortPairs - 1;
    const long encrypted = first + kRtpEncryptedPortOffset;
    return std::to_string(first) + " to " + std::to_string(first + last) + " and " + std::to_string(encrypted) +
           " to " + std::to_string(encrypted + last);
}

const RunSettings kDefaults;

} // namespace

std::string PhoneSipPortProblem(long port) {
    if (port >= 1 && port <= 65535)
        return std::string();
    return "write a port from 1 to 65535";
}

std::string RtpStartPortProblem(long port) {
    if (port >= 1 && port <= kRtpStartPortMax)
        return std::string();
    return "write a port from 1 to " + std::to_string(kRtpStartPortMax) +
           ": the phone's RTP ports (8 from it and 8 from 1000 above it) must end below 65536";
}

std::string OwnPortsProblem(long rtp_start_port, long sip_port) {
    if (!ports_overlap(rtp_start_port, sip_port))
        return std::string();
    return "write an RTP start port whose ports (" + rtp_ports(rtp_start_port) +
           " now) leave out the phone's SIP port " + std::to_string(sip_port) + " and its paging port " +
           std::to_string(kPhonePagingPort);
}

std::string OwnSipPortProblem(long sip_port, long rtp_start_port) {
    if (!ports_overlap(rtp_start_port, sip_port))
        return std::string();
    return "write a SIP port other than the phone's RTP ports (" + rtp_ports(rtp_start_port) +
           ") and its paging port " + std::to_string(kPhonePagingPort);
}

std::string ExpiresProblem(long seconds) {
    if (seconds >= 1 && seconds <= kLifetimeMax)
        return std::string();
    return "write a time from 1 to 65535 seconds";
}

std::string TimezoneProblem(const std::string& zone) {
    size_t end = zone.size();
    while (end > 0 && (zone[end - 1] == ' ' || zone[end - 1] == '\t'))
        --end;
    if (end == 0)
        return std::string();
    size_t at = zone[0] == '+' || zone[0] == '-' ? 1 : 0;
    long minutes = 0;
    bool digits = at < end;
    for (; at < end && digits; ++at) {
        digits = zone[at] >= '0' && zone[at] <= '9';
        minutes = digits && minutes <= kTimezoneMinutesMax ? minutes * 10 + (zone[at] - '0') : minutes;
    }
    if (digits && minutes <= kTimezoneMinutesMax)
        return std::string();
    return "write the zone as minutes east of UTC, from -1440 to 1440 (such as -480 for GMT-08:00), or nothing for "
           "the zone DHCP gives";
}

std::string LanguageProblem(const std::string& language) {
    if (language == general_cfg::DEFAULT_LANGUAGE)
        return std::string();
    if (language.find('\0') == std::string::npos && QD::Locale::has_locale(language.c_str()))
        return std::string();
    return std::string("write a language the phone has, such as ") + general_cfg::DEFAULT_LANGUAGE;
}

std::string StunPortProblem(long port, bool stun_server) {
    if (!stun_server || (port >= 1 && port <= 65535))
        return std::string();
    return "write a port from 1 to 65535 for the STUN server (3478 is the standard one)";
}

bool IsStunServerSet(const std::string& server) {
    struct in_addr address;
    return !server.empty() && ::inet_pton(AF_INET, server.c_str(), &address) == 1;
}

namespace {

void replace(std::vector<ReplacedSetting>* replaced, const char* section, const char* key, const std::string& value,
             const std::string& used, const std::string& problem) {
    if (replaced)
        replaced->push_back({section, key, value, used, problem});
}

void check_ports(RunSettings& run, std::vector<ReplacedSetting>* replaced) {
    const long sip = run.phone_sip_port, rtp = run.rtp_start_port;
    std::string problem = PhoneSipPortProblem(sip);
    if (!problem.empty()) {
        run.phone_sip_port = kDefaults.phone_sip_port;
        replace(replaced, "SIP_CONFIG", "PHONE_SIP_PORT", std::to_string(sip), std::to_string(run.phone_sip_port),
                problem);
    }
    problem = RtpStartPortProblem(rtp);
    if (problem.empty() && ports_overlap(rtp, run.phone_sip_port) && rtp != kDefaults.rtp_start_port &&
        !ports_overlap(kDefaults.rtp_start_port, run.phone_sip_port))
        problem = OwnPortsProblem(rtp, run.phone_sip_port);
    if (!problem.empty()) {
        run.rtp_start_port = kDefaults.rtp_start_port;
        replace(replaced, "SIP_CONFIG", "RTP_START_PORT", std::to_string(rtp), std::to_string(run.rtp_start_port),
                problem);
    }
    // The SIP port takes its default where the RTP ports cannot move off it.
    if (ports_overlap(run.rtp_start_port, run.phone_sip_port) && run.phone_sip_port != kDefaults.phone_sip_port) {
        problem = OwnSipPortProblem(run.phone_sip_port, run.rtp_start_port);
        run.phone_sip_port = kDefaults.phone_sip_port;
        replace(replaced, "SIP_CONFIG", "PHONE_SIP_PORT", std::to_string(sip), std::to_string(run.phone_sip_port),
                problem);
    }
    // (The default ports never collide: the RTP ports move off a SIP port of
    // 5060 above, and the SIP port off them here.)
}

void check_expires(RunSettings& run, std::vector<ReplacedSetting>* replaced) {
    const struct {
        const char* key;
        long RunSettings::*field;
    } keys[] = {
        {"REGISTRATION_EXPIRES", &RunSettings::registration_expires},
        {"BACKUP_REG_EXPIRES", &RunSettings::backup_reg_expires},
        {"SUBSCRIPTION_EXPIRES", &RunSettings::subscription_expires},
    };
    for (const auto& key : keys) {
        const long given = run.*key.field;
        const std::string problem = ExpiresProblem(given);
        if (problem.empty())
            continue;
        run.*key.field = kDefaults.*key.field;
        replace(replaced, "SIP_CONFIG", key.key, std::to_string(given), std::to_string(run.*key.field), problem);
    }
}

void check_stun_port(RunSettings& run, std::vector<ReplacedSetting>* replaced) {
    const std::string problem = StunPortProblem(run.stun_server_port, run.stun_server);
    if (problem.empty())
        return;
    const long given = run.stun_server_port;
    run.stun_server_port = kDefaults.stun_server_port;
    replace(replaced, "NET_CONFIG", "STUN_SERVER_PORT", std::to_string(given), std::to_string(run.stun_server_port),
            problem);
}

// A text of GENERAL_INFO.
void check_general_text(RunSettings& run, std::vector<ReplacedSetting>* replaced, const char* key,
                        std::string RunSettings::*field, std::string (*problem_of)(const std::string&)) {
    const std::string problem = problem_of(run.*field);
    if (problem.empty())
        return;
    replace(replaced, "GENERAL_INFO", key, run.*field, kDefaults.*field, problem);
    run.*field = kDefaults.*field;
}

void check_timezone(RunSettings& run, std::vector<ReplacedSetting>* replaced) {
    check_general_text(run, replaced, "TIMEZONE", &RunSettings::timezone, TimezoneProblem);
}

void check_language(RunSettings& run, std::vector<ReplacedSetting>* replaced) {
    check_general_text(run, replaced, "LANGUAGE", &RunSettings::language, LanguageProblem);
}

// Each value the phone cannot run with in the log, once per key and value a run.
void tell(const std::vector<ReplacedSetting>& replaced) {
    static std::mutex lock;
    static std::set<std::string>* told = new std::set<std::string>;
    for (const ReplacedSetting& r : replaced) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!told->insert(std::string(r.key) + "=" + r.value).second)
                continue;
        }
        ESL_Singleton<QDConfigManager>::instance()->warning(
            "%s=%s of [%s] cannot be used (%s): the phone runs with %s=%s; the stored value stays until it is changed",
            r.key, r.value.c_str(), r.section, r.problem.c_str(), r.key, r.used.c_str());
    }
}

RunSettings stored_sip_settings() {
    RunSettings run;
    sip_config_RA sip;
    run.phone_sip_port = sip->phone_sip_port;
    run.rtp_start_port = sip->rtp_start_port;
    run.registration_expires = sip->registration_expires;
    run.backup_reg_expires = sip->backup_reg_expires;
    run.subscription_expires = sip->subscription_expires;
    return run;
}

// The settings of the checks given, as stored, checked and told.
template <typename... Check>
RunSettings usable(RunSettings run, Check... checks) {
    std::vector<ReplacedSetting> replaced;
    (checks(run, &replaced), ...);
    tell(replaced);
    return run;
}

} // namespace

RunSettings RunnableSettings(const RunSettings& given, std::vector<ReplacedSetting>* replaced) {
    RunSettings run = given;
    check_stun_port(run, replaced);
    check_ports(run, replaced);
    check_expires(run, replaced);
    check_timezone(run, replaced);
    check_language(run, replaced);
    return run;
}

uint16_t UsablePhoneSipPort() { return uint16_t(usable(stored_sip_settings(), check_ports).phone_sip_port); }

uint16_t UsableRtpStartPort() { return uint16_t(usable(stored_sip_settings(), check_ports).rtp_start_port); }

uint16_t UsableRegistrationExpires(bool primary) {
    const RunSettings run = usable(stored_sip_settings(), check_expires);
    return uint16_t(primary ? run.registration_expires : run.backup_reg_expires);
}

uint16_t UsableSubscriptionExpires() {
    return uint16_t(usable(stored_sip_settings(), check_expires).subscription_expires);
}

uint16_t UsableStunServerPort() {
    RunSettings run;
    {
        net_config_RA net;
        run.stun_server = IsStunServerSet(net->stun_server.c_str());
        run.stun_server_port = net->stun_server_port;
    }
    return uint16_t(usable(run, check_stun_port).stun_server_port);
}

QD::String UsableTimezone() {
    RunSettings run;
    {
        general_info_RA general;
        run.timezone = general->timezone.c_str();
    }
    return QD::String(usable(run, check_timezone).timezone.c_str());
}

QD::String UsableLanguage(const QD::String& language) {
    RunSettings run;
    run.language = language.c_str();
    return QD::String(usable(run, check_language).language.c_str());
}
