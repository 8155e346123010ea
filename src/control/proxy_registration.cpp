// Registration with the primary and backup proxies: the outcome records, the
// candidate address lists, the re-registration timers, and the session manager's
// handling of REGISTER results, expiry adjustment and unregistration.
#include "control/proxy_registration.h"

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/usable_settings.h"
#include "control/session_manager.h"
#include "core/crash_report_info.h"
#include "core/ut_log.h"
#include "esl/esl_singleton.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Unit-test channel of registration results.
constexpr unsigned kRegistrationChannel = 57;
// Largest expiry the 16-bit settings hold.
constexpr uint32_t kMaxExpires = 65535;
// The shortest time between two renewals of a registration or subscription.
constexpr uint32_t kMinRefreshSeconds = 1;
// The wait before a REGISTER refused as too brief is sent again when its repeat
// was refused too.
constexpr int32_t kRefusedRepeatMs = 1000;

const char* role_name(bool primary) { return primary ? "primary" : "backup"; }

bool is_dotted_ipv4(const char* host) {
    in_addr a;
    return host && inet_pton(AF_INET, host, &a) == 1;
}

// A decimal number of seconds; false for anything else.
bool parse_seconds(const char* text, uint32_t& value) {
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text, nullptr, 10);
    value = errno == ERANGE || v > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(v);
    return true;
}

// "user@host:port" of the address of an address header (empty when unreadable).
std::string contact_key(SipHeader* hdr) {
    AddrSpecHeld spec;
    SipError err;
    if (!sip_getAddrSpecFromHeader(hdr, spec.out(), &err) || !spec)
        return std::string();
    UrlHeld held;
    if (!sip_getUrlFromAddrSpec(spec.get(), held.out(), &err) || !held)
        return std::string();
    SipUrl* url = held.get();
    const char* user = nullptr;
    const char* host = nullptr;
    uint16_t port = 0;
    sip_getUserFromUrl(url, &user, &err);
    sip_getHostFromUrl(url, &host, &err);
    if (!sip_getPortFromUrl(url, &port, &err))
        port = kDefaultSipPort;
    std::string key = user ? std::string(user) + "@" : std::string();
    key += host ? host : "";
    key += ":" + std::to_string(port);
    return key;
}

// The granted expiry of a 200 to REGISTER given in the expires parameter of the
// phone's own Contact (the Contact of the request). 1: read, 0: none, -1: not a number.
int own_contact_expires(SipMessage* request, SipMessage* response, uint32_t& value) {
    SipError err;
    uint32_t count = 0;
    if (!response || !sip_getHeaderCount(response, SipHdrTypeContactAny, &count, &err) || count == 0)
        return 0;
    std::string own;
    if (request) {
        HeaderHeld contact;
        if (sip_getHeaderAtIndex(request, SipHdrTypeContactAny, 0, contact.out(), &err))
            own = contact_key(contact.get());
    }
    for (uint32_t i = 0; i < count; ++i) {
        HeaderHeld contact;
        if (!sip_getHeaderAtIndex(response, SipHdrTypeContactAny, i, contact.out(), &err))
            continue;
        if (count > 1 && (own.empty() || contact_key(contact.get()) != own))
            continue;
        if (count == 1 && !own.empty() && contact_key(contact.get()) != own)
            continue;
        const char* text = nullptr;
        if (!sip_getParamFromHeader(contact.get(), "expires", &text, &err))
            return 0;
        return parse_seconds(text, value) ? 1 : -1;
    }
    return 0;
}

// A seconds header (Expires, Min-Expires) of the message. 1: read, 0: missing,
// -1: not a number of seconds.
int seconds_header(SipMessage* msg, SipHeaderType type, uint32_t& value) {
    HeaderHeld hdr;
    SipError err;
    if (!msg || !sip_getHeaderAtIndex(msg, type, 0, hdr.out(), &err))
        return 0;
    return sip_getSecondsFromHeader(hdr.get(), &value, &err) ? 1 : -1;
}

// A result handed from another thread to the thread that runs the manager's timer.
class RegistrationResultEvent : public QD::TimerEvent {
public:
    RegistrationResultEvent(QDSessionManager* manager, RegistrationStatusCode code, const char* reason,
                            bool primary, const char* proxy)
        : QD::TimerEvent(0), manager_(manager), code_(code), reason_(reason ? reason : ""), primary_(primary),
          has_proxy_(proxy != nullptr), proxy_(proxy ? proxy : "") {}
    void execute() override;

private:
    QDSessionManager* manager_;
    RegistrationStatusCode code_;
    std::string reason_;
    bool primary_;
    bool has_proxy_;
    std::string proxy_;
};

void ApplyRegistrationResult(QDSessionManager* manager, RegistrationStatusCode code, const char* reason,
                             bool primary, const char* proxyAddress);

void RegistrationResultEvent::execute() {
    ApplyRegistrationResult(manager_, code_, reason_.c_str(), primary_, has_proxy_ ? proxy_.c_str() : nullptr);
}

// Both proxies failed: the user is told, the calls are dropped and SIP goes down.
void BothProxiesFailed(RegistrationHooks& hooks, bool rejected) {
    hooks.PostSystemEvent(10);
    if (rejected)
        hooks.PostSystemEvent(6);
    hooks.DropAllCalls(false);
    hooks.BringSip(2);
}

uint32_t ConfiguredExpires(bool primary) { return UsableRegistrationExpires(primary); }

void ApplyRegistrationResult(QDSessionManager* manager, RegistrationStatusCode code, const char* reason,
                             bool primary, const char* proxyAddress) {
    QDRegistrationState& reg = manager->Registration();
    RegistrationStatus& rec = primary ? reg.primaryStatus : reg.backupStatus;
    ProxyList& list = primary ? reg.primaryProxies : reg.backupProxies;
    RegistrationTimer& timer = primary ? static_cast<RegistrationTimer&>(reg.primaryTimer) : reg.backupTimer;
    RegistrationHooks& hooks = manager->GetRegistrationHooks();

    std::atomic<bool>& stuck = primary ? reg.primaryIntervalStuck : reg.backupIntervalStuck;
    if (code == SIP_INCORRECT_INTERVAL && stuck.exchange(false)) {
        // The expiry cannot be raised any further: asking again at once would only
        // repeat the refusal, so the answer counts as a rejection.
        manager->error("%s proxy refuses the largest expiry; treating it as a rejection", role_name(primary));
        code = SIP_REGISTRATION_REJECTED;
    }

    const RegistrationStatusCode previous = rec.GetStatusCode();
    rec.Set(code, reason, proxyAddress);
    if (code == SIP_INCORRECT_INTERVAL) {
        // The raised expiry is asked for at once; a registrar that refuses that
        // too (raising its minimum each time) is asked again only a second later.
        timer.Start(previous == SIP_INCORRECT_INTERVAL ? kRefusedRepeatMs : 1);
    } else if (code != SIP_REGISTRATION_OK) {
        list.Next();
        timer.Start(list.IsEndOfList() ? 60000 : 2000);
        if (reg.primaryStatus.GetStatusCode() != SIP_REGISTRATION_OK &&
            reg.backupStatus.GetStatusCode() != SIP_REGISTRATION_OK)
            BothProxiesFailed(hooks, code == SIP_REGISTRATION_REJECTED);
        if (primary && reg.backupStatus.GetStatusCode() == SIP_REGISTRATION_OK)
            SwitchProxy(false);
    } else {
        hooks.SetRegistrationTime();
        if (primary) {
            reg.primaryProxies.StoreCurrentProxy();
            hooks.CheckReboot();
            SwitchProxy(true);
        } else if (reg.primaryStatus.GetStatusCode() != SIP_REGISTRATION_OK) {
            SwitchProxy(false);
        }
        hooks.PostSystemEvent(11);
        hooks.BringSip(1);
        timer.Start(ReRegistrationDelayMs(ConfiguredExpires(primary)));
        manager->info("Registration passed for %s proxy", primary ? "Primary" : "Backup");
    }

    if (primary) {
        if (code == SIP_REGISTRATION_OK) {
            if (reg.primaryThirdParty.load() == 0 && !hooks.HasSubscription())
                hooks.SubscribeToPbxEvents();
        } else if (code != SIP_INCORRECT_INTERVAL) {
            hooks.ResetSubscription();
        }
    }

    // The fatal-signal report goes to the proxy calls use, when it is the PBX.
    QD::CrashReportInfo::setTarget(manager->GetCurrentProxyAddress(), manager->IsThirdPartyProxy() != 0);

    if (QD::UtIsConnected()) {
        if (code == SIP_REGISTRATION_OK)
            QD::UtLog(kRegistrationChannel, "%s:%d", RegistrationStatus::GetStatusName(code),
                  static_cast<int>(ConfiguredExpires(true)));
        else
            QD::UtLog(kRegistrationChannel, "%s", RegistrationStatus::GetStatusName(code));
    }
}

} // namespace

// ---------------------------------------------------------------------------------
// RegistrationStatus
// ---------------------------------------------------------------------------------

RegistrationStatus::RegistrationStatus() : valid_(false), code_(SIP_REGISTRATION_ERROR), reason_{} {}

const char* RegistrationStatus::GetStatusName(int32_t code) {
    switch (code) {
    case SIP_REGISTRATION_OK:
        return "SIP_REGISTRATION_OK";
    case SIP_REGISTRATION_TIMEOUT:
        return "SIP_REGISTRATION_TIMEOUT";
    case SIP_REGISTRATION_ERROR:
        return "SIP_REGISTRATION_ERROR";
    case SIP_INCORRECT_INTERVAL:
        return "SIP_INCORRECT_INTERVAL";
    case SIP_REGISTRATION_REJECTED:
        return "SIP_REGISTRATION_REJECTED";
    default:
        return "UNKNOWN";
    }
}

RegistrationStatusCode RegistrationStatus::GetStatusCode() const {
    QD::MonitorLock guard(&lock_);
    return code_;
}

bool RegistrationStatus::IsValid() const {
    QD::MonitorLock guard(&lock_);
    return valid_;
}

QD::String RegistrationStatus::GetReason() const {
    QD::MonitorLock guard(&lock_);
    return QD::String(reason_);
}

const char* RegistrationStatus::GetProxyAddress() const {
    QD::MonitorLock guard(&lock_);
    return proxy_.length() ? proxy_.c_str() : nullptr;
}

void RegistrationStatus::Set(RegistrationStatusCode code, const char* reason, const char* proxyAddress) {
    QD::MonitorLock guard(&lock_);
    if (proxyAddress)
        proxy_ = proxyAddress;
    code_ = code;
    std::snprintf(reason_, sizeof reason_, "%s", reason ? reason : "");
    valid_ = true;
}

void RegistrationStatus::SetStatusCode(RegistrationStatusCode code) {
    QD::MonitorLock guard(&lock_);
    code_ = code;
}

void RegistrationStatus::Invalidate() {
    QD::MonitorLock guard(&lock_);
    valid_ = false;
}

// ---------------------------------------------------------------------------------
// ProxyList
// ---------------------------------------------------------------------------------

ProxyList::ProxyList(bool primary) : QD::KLog(SipDebugGroup::instance()), index_(0), primary_(primary) {
    entries_.reserve(16);
}

ProxyList::~ProxyList() = default;

void ProxyList::add_server(const char* address, uint16_t port) {
    if (!address)
        return;
    entries_.emplace_back(new ProxyEntry{QD::String(address), port});
    debug("ProxyList: added for %s proxy %s:%d", role_name(primary_), address, port);
}

int ProxyList::Fill() {
    QD::String host;
    uint16_t port = 0;
    bool srv = false;
    {
        sip_config_RA sip;
        host = primary_ ? sip->proxy_addr : sip->backup_proxy_addr;
        port = primary_ ? sip->proxy_port : sip->backup_proxy_port;
        srv = sip->use_dns_srv;
    }
    Clear();
    if (srv && host.length() && !is_dotted_ipv4(host.c_str())) {
        debug("ProxyList: starting DNS SRV lookup...");
        insrv_lookup(this, "sip", "udp", host.c_str());
        debug("DNS SRV complete: got %d records", GetCount());
    } else if (host.length()) {
        add_server(host.c_str(), port);
    }
    debug("Proxy List: Resolved %d entries for %s proxy", GetCount(), role_name(primary_));
    return GetCount();
}

void ProxyList::Next() {
    if (IsEndOfList()) {
        warning("ProxyList::Next() - ignoring operation, end of list reached");
        return;
    }
    ++index_;
}

bool ProxyList::IsEndOfList() const { return index_ >= GetCount(); }

const char* ProxyList::GetCurrentAddress() const {
    return IsEndOfList() ? nullptr : entries_[static_cast<size_t>(index_)]->address.c_str();
}

uint16_t ProxyList::GetCurrentPort() const {
    return IsEndOfList() ? 0 : entries_[static_cast<size_t>(index_)]->port;
}

void ProxyList::Clear() {
    entries_.clear();
    index_ = 0;
}

void ProxyList::StoreCurrentProxy() {
    const char* address = GetCurrentAddress();
    const uint16_t port = GetCurrentPort();
    sip_config_WA sip;
    sip->current_proxy_addr = address ? address : "";
    sip->current_proxy_port = port;
}

// ---------------------------------------------------------------------------------
// Hooks with neutral defaults
// ---------------------------------------------------------------------------------

void RegistrationHooks::BringSip(int mode) { SipLog().diag("Registration: SIP %s (no controller)", mode == 1 ? "up" : "down"); }
void RegistrationHooks::DropAllCalls(bool) {}
void RegistrationHooks::PostSystemEvent(int reason) { SipLog().diag("Registration: system event %d", reason); }
bool RegistrationHooks::IsNetworkUp() { return true; }
void RegistrationHooks::SetRegistrationTime() {}
bool RegistrationHooks::HasSubscription() { return false; }
void RegistrationHooks::SubscribeToPbxEvents() {}
void RegistrationHooks::ResetSubscription() {}
void RegistrationHooks::Unsubscribe() {}
void RegistrationHooks::CheckReboot() { ESL_Singleton<QDConfigManager>::instance()->CheckReboot(); }

// ---------------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------------

uint32_t RefreshDelaySeconds(uint32_t expires) {
    const uint32_t seconds = expires < 600 ? expires / 2 : expires - 300;
    return seconds < kMinRefreshSeconds ? kMinRefreshSeconds : seconds;
}

int32_t ReRegistrationDelayMs(uint32_t expires) {
    return static_cast<int32_t>(RefreshDelaySeconds(expires) * 1000);
}

RegistrationTimer::RegistrationTimer(QDSessionManager* manager, bool primary)
    : manager_(manager), primary_(primary), service_(nullptr), timerId_(0), delay_(-1) {}

RegistrationTimer::~RegistrationTimer() = default;

void RegistrationTimer::SetService(QD::TOVTimer* service) {
    QD::MonitorLock guard(this);
    service_ = service;
}

// The timer's own lock is never held while the timer service is called: the service
// runs OnTimer holding its monitor, and OnTimer starts the timer again.
void RegistrationTimer::Start(int32_t ms) {
    long old = 0;
    uint64_t generation = 0;
    QD::TOVTimer* service = nullptr;
    {
        QD::MonitorLock guard(this);
        old = timerId_;
        timerId_ = 0;
        delay_ = ms;
        generation = ++generation_;
        service = service_;
    }
    if (service && old != 0)
        service->cancel(old);
    if (primary_)
        manager_->debug("Adding primary registration timer for %d", ms);
    if (!service) {
        manager_->warning("%s registration timer has no timer service", primary_ ? "Primary" : "Backup");
        return;
    }
    const long id = service->add(new QD::TimerEventT<RegistrationTimer>(static_cast<unsigned long>(ms < 0 ? 0 : ms),
                                                                         this, &RegistrationTimer::OnTimer));
    bool current = false;
    {
        QD::MonitorLock guard(this);
        current = generation_ == generation && service_ == service;
        if (current)
            timerId_ = id;
    }
    // A Start or Stop on another thread came in between: theirs holds.
    if (!current)
        service->cancel(id);
}

void RegistrationTimer::Stop() {
    long old = 0;
    QD::TOVTimer* service = nullptr;
    {
        QD::MonitorLock guard(this);
        old = timerId_;
        service = service_;
        timerId_ = 0;
        delay_ = -1;
        ++generation_;
    }
    if (service && old != 0)
        service->cancel(old);
}

QD::TOVTimer* RegistrationTimer::GetService() const {
    QD::MonitorLock guard(const_cast<RegistrationTimer*>(this));
    return service_;
}

long RegistrationTimer::GetTimerId() const {
    QD::MonitorLock guard(const_cast<RegistrationTimer*>(this));
    return timerId_;
}

int32_t RegistrationTimer::GetPendingDelay() const {
    QD::MonitorLock guard(const_cast<RegistrationTimer*>(this));
    return delay_;
}

void RegistrationTimer::OnTimer() {
    {
        QD::MonitorLock guard(this);
        timerId_ = 0;
        delay_ = -1;
    }
    RegistrationHooks& hooks = manager_->GetRegistrationHooks();
    if (!hooks.IsNetworkUp()) {
        manager_->info("Re-registration %s: network is down, rescheduling for 60 secs", role_name(primary_));
        Start(60000);
        return;
    }
    if (manager_->SendRegister(ConfiguredExpires(primary_), primary_))
        return;
    QDRegistrationState& reg = manager_->Registration();
    (primary_ ? reg.primaryProxies : reg.backupProxies).Next();
    Start(2000);
    if (reg.primaryStatus.GetStatusCode() != SIP_REGISTRATION_OK &&
        reg.backupStatus.GetStatusCode() != SIP_REGISTRATION_OK) {
        hooks.PostSystemEvent(10);
        hooks.DropAllCalls(false);
        hooks.BringSip(2);
    }
}

// ---------------------------------------------------------------------------------
// The session manager's registration state
// ---------------------------------------------------------------------------------

QDRegistrationState::QDRegistrationState(QDSessionManager* manager)
    : primaryProxies(true), backupProxies(false), primaryTimer(manager), backupTimer(manager),
      primaryRegistrationCall(nullptr), backupRegistrationCall(nullptr), primaryThirdParty(2), backupThirdParty(2),
      primaryIntervalStuck(false), backupIntervalStuck(false), hooks(nullptr) {}

QDRegistrationState::~QDRegistrationState() {
    sdf_ivk_uaFreeCallObject(primaryRegistrationCall);
    sdf_ivk_uaFreeCallObject(backupRegistrationCall);
}

RegistrationHooks* QDSessionManager::SetRegistrationHooks(RegistrationHooks* hooks) {
    return registration_.hooks.exchange(hooks);
}

RegistrationHooks& QDSessionManager::GetRegistrationHooks() {
    RegistrationHooks* hooks = registration_.hooks.load();
    return hooks ? *hooks : registration_.defaultHooks;
}

void QDSessionManager::OnRegistrationResult(RegistrationStatusCode code, const char* reason, bool primary,
                                            const char* proxyAddress) {
    info("%s registration result %d: %s", primary ? "Primary" : "Backup", static_cast<int>(code),
         reason ? reason : "");
    // Time-outs are reported on the SIP stack's timer thread: they are handled on the
    // thread that runs the manager's timer, like every other registration step.
    RegistrationTimer& timer = primary ? static_cast<RegistrationTimer&>(registration_.primaryTimer)
                                       : registration_.backupTimer;
    QD::TOVTimer* service = timer.GetService();
    if (code == SIP_REGISTRATION_TIMEOUT && service) {
        service->add(new RegistrationResultEvent(this, code, reason, primary, proxyAddress));
        return;
    }
    ApplyRegistrationResult(this, code, reason, primary, proxyAddress);
}

bool QDSessionManager::AdjustExpiration(SdfCallObject* call, const char* method, uint16_t code) {
    if (!method)
        return false;
    enum { kPrimary, kBackup, kSubscription } which;
    uint32_t e = 0;
    // From the lifetime the phone asked for (a stored 0 asks for the default).
    if (std::strcmp(method, "REGISTER") == 0) {
        which = IsPrimaryRegistrationCall(call) ? kPrimary : kBackup;
        e = UsableRegistrationExpires(which == kPrimary);
    } else if (std::strcmp(method, "SUBSCRIBE") == 0) {
        which = kSubscription;
        e = UsableSubscriptionExpires();
    } else {
        warning("Adjusting expiration time: wrong method %s", method);
        return false;
    }
    SdfTransaction* txn = call ? call->uacTransaction : nullptr;
    SipMessage* response = txn ? (txn->response ? txn->response : txn->message) : nullptr;
    const uint32_t before = e;
    uint32_t v = 0;
    if (code == 200) {
        int read = which != kSubscription ? own_contact_expires(txn ? txn->request : nullptr, response, v) : 0;
        if (read != 1)
            read = seconds_header(response, SipHdrTypeExpiresAny, v);
        if (read == 1) {
            if (v > kMaxExpires)
                v = kMaxExpires;
            if (v != 0 && v <= e) {
                e = v;
                info("%s: Set new expiration time: %d.", method, static_cast<int>(v));
            }
        } else if (read < 0) {
            info("%s: Unable to retrive time from Expires header.", method);
        } else {
            info("%s: Unable to retrive Expires header from response.", method);
        }
    } else if (code == 423) {
        const int read = seconds_header(response, SipHdrTypeMinExpires, v);
        if (read == 1 && v > kMaxExpires)
            v = kMaxExpires;
        if (read == 1 && v > e && v != 0) {
            e = v;
            info("%s: Set new expiration time: %d.", method, static_cast<int>(v));
        } else {
            if (read == 1)
                error("%s: Wrong time in Min-Expires header %d. Increasing by 60 seconds.", method,
                      static_cast<int>(v));
            else if (read < 0)
                info("%s: Unable to retrive time from Min-Expires header.", method);
            else
                info("%s: Unable to retrive Min-Expires header from response.", method);
            // Without a usable minimum the expiry still grows, so that the next
            // REGISTER asks for more than the refused one.
            e = e + 60 > kMaxExpires ? kMaxExpires : e + 60;
        }
        if (which != kSubscription && e == before)
            (which == kPrimary ? registration_.primaryIntervalStuck : registration_.backupIntervalStuck) = true;
    } else {
        return false;
    }
    if (e == 0) {
        error("******** LEAVING EXPIRATION UNCHANGED ***************");
        return true;
    }
    if (e != before) {
        sip_config_WA sip;
        const uint16_t value = static_cast<uint16_t>(e);
        if (which == kPrimary)
            sip->registration_expires = value;
        else if (which == kBackup)
            sip->backup_reg_expires = value;
        else
            sip->subscription_expires = value;
    }
    return true;
}

bool QDSessionManager::Unregister() {
    // Other threads call it (a reboot of the system, from the web site or a
    // PBX's check-sync): the REGISTERs go out on "SIP_dispatch", which works the
    // registration calls. The shut-down leaves the started state under the
    // lock, so it deletes the profiles and closes the toolkit only after an
    // unregistration in progress, and none starts once it has begun. (Before a
    // start there is no registration call: only the trace is written.)
    auto sent = std::make_shared<std::atomic<bool>>(false);
    const bool ran = RunOnDispatchAndWait(
        [this, sent] {
            std::lock_guard<std::mutex> guard(end_calls_lock_);
            if (!shut_down_.load())
                *sent = SendUnregistrations();
        },
        kHandOverBoundMs);
    if (!ran)
        error("Unregistration not sent: SIP_dispatch did not take the request within %lu ms", kHandOverBoundMs);
    return sent->load();
}

bool QDSessionManager::SendUnregistrations() {
    bool primary = false;
    bool backup = false;
    {
        QD::MonitorLock guard(&registration_.lock);
        primary = registration_.primaryRegistrationCall != nullptr;
        backup = registration_.backupRegistrationCall != nullptr;
    }
    for (int i = 0; i < 2; ++i) {
        const char* proxy = (i == 0 ? registration_.primaryStatus : registration_.backupStatus).GetProxyAddress();
        if (proxy && (i == 0 ? registration_.primaryStatus : registration_.backupStatus).GetStatusCode() ==
                         SIP_REGISTRATION_OK)
            info("Unregister from %s proxy %s", role_name(i == 0), proxy);
    }
    unregistered_ = true;
    bool ok = true;
    if (primary && !SendRegister(0, true))
        ok = false;
    if (backup && !SendRegister(0, false))
        ok = false;
    return ok;
}

bool QDSessionManager::IsPrimaryRegistrationCall(SdfCallObject* call) {
    SdfCallObject* registered = nullptr;
    {
        QD::MonitorLock guard(&registration_.lock);
        registered = registration_.primaryRegistrationCall;
        if (registered)
            sdf_ivk_uaAddRefCallObject(registered, nullptr);
    }
    if (!call || !registered) {
        sdf_ivk_uaFreeCallObject(registered);
        return false;
    }
    bool same = call == registered;
    if (!same && call->commonInfo && registered->commonInfo && call->commonInfo->key &&
        registered->commonInfo->key) {
        const char* a = call->commonInfo->key->callId;
        const char* b = registered->commonInfo->key->callId;
        same = a && b && std::strcmp(a, b) == 0;
    }
    sdf_ivk_uaFreeCallObject(registered);
    return same;
}

void QDSessionManager::ClearPrimaryRegistrationCall() {
    SdfCallObject* call = nullptr;
    {
        QD::MonitorLock guard(&registration_.lock);
        std::swap(call, registration_.primaryRegistrationCall);
    }
    sdf_ivk_uaFreeCallObject(call);
}

void QDSessionManager::ClearBackupRegistrationCall() {
    SdfCallObject* call = nullptr;
    {
        QD::MonitorLock guard(&registration_.lock);
        std::swap(call, registration_.backupRegistrationCall);
    }
    sdf_ivk_uaFreeCallObject(call);
}

void QDSessionManager::SetPrimaryThirdPartyProxy(bool thirdParty) { registration_.primaryThirdParty = thirdParty ? 1 : 0; }

void QDSessionManager::SetBackupThirdPartyProxy(bool thirdParty) { registration_.backupThirdParty = thirdParty ? 1 : 0; }

QD::String QDSessionManager::GetRegisteredProxyAddress(bool primary) {
    const char* address = (primary ? registration_.primaryStatus : registration_.backupStatus).GetProxyAddress();
    return QD::String(address ? address : "");
}

int32_t QDSessionManager::IsPrimaryThirdPartyProxy() const { return registration_.primaryThirdParty.load(); }

bool QDSessionManager::IsUsingBackupProxy() const {
    sip_config_RA sip;
    return sip->using_backup_proxy;
}

void QDSessionManager::SetBackupRegistrationInUse(bool inUse) {
    sip_config_WA sip;
    sip->using_backup_proxy = inUse;
}

int32_t QDSessionManager::IsThirdPartyProxy() const {
    return IsUsingBackupProxy() ? registration_.backupThirdParty.load() : registration_.primaryThirdParty.load();
}

const char* QDSessionManager::GetCurrentProxyAddress() const {
    return IsUsingBackupProxy() ? registration_.backupStatus.GetProxyAddress()
                                : registration_.primaryStatus.GetProxyAddress();
}
