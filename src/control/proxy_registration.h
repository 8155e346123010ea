// Registration with the primary and the backup SIP proxy: the outcome record of
// each proxy, the list of candidate addresses of each proxy (from the settings or a
// DNS SRV lookup), the re-registration timers on the session manager's due-time
// timer, and the hooks through which registration reaches the layers above call
// control (the session controller's SIP bring-up, system events, the network state).
//
// The session manager (control/session_manager.h) owns one of each per proxy; the
// REGISTER itself is sent by QDSessionManager::SendRegister
// (control/register_sender.cpp), the results are judged by
// QDSessionManager::OnRegistrationResult (control/proxy_registration.cpp).
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/qd_timer.h"
#include "net/dns_srv.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QDSessionManager;

// Result of the last registration with a proxy.
enum RegistrationStatusCode : int32_t {
    SIP_REGISTRATION_OK = 0,
    SIP_REGISTRATION_TIMEOUT = 1,
    SIP_REGISTRATION_ERROR = 2,
    // The proxy's registration is switched off by the settings (named "UNKNOWN").
    SIP_REGISTRATION_DISABLED = 3,
    SIP_INCORRECT_INTERVAL = 4,
    SIP_REGISTRATION_REJECTED = 5,
};

// The outcome of one proxy's last registration. Read from any thread.
class RegistrationStatus {
public:
    static constexpr size_t kReasonSize = 80;

    RegistrationStatus();
    // "SIP_REGISTRATION_OK", "SIP_REGISTRATION_TIMEOUT", "SIP_REGISTRATION_ERROR",
    // "SIP_INCORRECT_INTERVAL", "SIP_REGISTRATION_REJECTED"; "UNKNOWN" otherwise.
    static const char* GetStatusName(int32_t code);

    RegistrationStatusCode GetStatusCode() const;
    // Set when a result arrived since the last REGISTER was sent.
    bool IsValid() const;
    QD::String GetReason() const;
    // The proxy address of the last successful registration; null when none. The
    // text stays valid until the next result with an address.
    const char* GetProxyAddress() const;

    // A result: the address (when given) is kept, the reason cut to 79 characters
    // (null: empty), the record becomes valid.
    void Set(RegistrationStatusCode code, const char* reason, const char* proxyAddress);
    void Set(RegistrationStatusCode code, const char* proxyAddress) { Set(code, nullptr, proxyAddress); }
    // The status alone (REGISTER sending), leaving the rest.
    void SetStatusCode(RegistrationStatusCode code);
    void Invalidate();

private:
    mutable QD::Monitor lock_;
    bool valid_;
    RegistrationStatusCode code_;
    char reason_[kReasonSize];
    QD::String proxy_;
};

// One candidate address of a proxy.
struct ProxyEntry {
    QD::String address; // host name or dotted address
    uint16_t port;
};

// The candidate addresses of one proxy in lookup order, with the current one.
class ProxyList : public insrv_customer, public QD::KLog {
public:
    explicit ProxyList(bool primary);
    ~ProxyList() override;
    ProxyList(const ProxyList&) = delete;
    ProxyList& operator=(const ProxyList&) = delete;

    // A server of the lookup (or the configured host) appended.
    void add_server(const char* address, uint16_t port) override;
    // Rebuilds the list from the settings: a DNS SRV lookup of "_sip._udp.<host>"
    // when "USE_DNS_SRV" is set and the host is not a dotted address, else the host
    // with its configured port (nothing for an empty host). The entry count.
    int Fill();
    // Moves to the next entry; at the end only logs.
    void Next();
    bool IsEndOfList() const;
    // The current entry; null and 0 at the end.
    const char* GetCurrentAddress() const;
    uint16_t GetCurrentPort() const;
    int GetCount() const { return static_cast<int>(entries_.size()); }
    int GetIndex() const { return index_; }
    // Deletes every entry; the index goes back to 0.
    void Clear();
    // The current entry (empty and 0 at the end) becomes the resolved primary proxy
    // of the SIP settings.
    void StoreCurrentProxy();
    bool IsPrimary() const { return primary_; }

private:
    int index_;
    bool primary_;
    std::vector<std::unique_ptr<ProxyEntry>> entries_;
};

// What registration needs of the layers above call control. The session controller
// (SIP up and down, dropping calls), the phone object (network state, system events)
// and the PBX subscription install one; without it the results are only logged.
class RegistrationHooks {
public:
    virtual ~RegistrationHooks() = default;
    // 1 brings SIP up, 2 takes it down.
    virtual void BringSip(int mode);
    virtual void DropAllCalls(bool force);
    // Raises a numbered system event of the phone (10 "SIP_registration",
    // 6 "SIP_registration_failed", 11 "SIP_registration_completed").
    virtual void PostSystemEvent(int reason);
    // The phone's network-up flag.
    virtual bool IsNetworkUp();
    // Records the present time as the time of the last successful registration.
    virtual void SetRegistrationTime();
    // The PBX event subscription: whether one exists, start it, forget it, end it.
    virtual bool HasSubscription();
    virtual void SubscribeToPbxEvents();
    virtual void ResetSubscription();
    virtual void Unsubscribe();
    // Asks the settings whether a reboot is due (after the primary registration).
    virtual void CheckReboot();
};

// The re-registration timer of the primary (or backup) proxy: one pending event on
// the session manager's due-time timer at most.
class RegistrationTimer : public QD::Monitor {
public:
    RegistrationTimer(QDSessionManager* manager, bool primary);
    ~RegistrationTimer() override;
    RegistrationTimer(const RegistrationTimer&) = delete;
    RegistrationTimer& operator=(const RegistrationTimer&) = delete;

    // The timer service the events go to (the manager's due-time timer).
    void SetService(QD::TOVTimer* service);
    QD::TOVTimer* GetService() const;
    // (Re)schedules the timer ms milliseconds from now.
    void Start(int32_t ms);
    // Cancels the pending event.
    void Stop();
    // Runs when due: sends the REGISTER (or waits for the network).
    void OnTimer();
    // The id of the pending event (0 none) and the delay it was started with (-1 none).
    long GetTimerId() const;
    int32_t GetPendingDelay() const;

protected:
    QDSessionManager* manager_;
    bool primary_;
    QD::TOVTimer* service_;
    long timerId_;
    int32_t delay_;
    uint64_t generation_ = 0; // counts Start and Stop, so a late one does not undo a newer
};

class PrimaryRegistrationTimer : public RegistrationTimer {
public:
    explicit PrimaryRegistrationTimer(QDSessionManager* manager) : RegistrationTimer(manager, true) {}
};

class BackupRegistrationTimer : public RegistrationTimer {
public:
    explicit BackupRegistrationTimer(QDSessionManager* manager) : RegistrationTimer(manager, false) {}
};

// Seconds until a registration or subscription granted for e seconds is renewed:
// e / 2 below 600 seconds, else e - 300; never less than a second, so that a grant
// of a second (or none) is renewed once a second, not back to back.
uint32_t RefreshDelaySeconds(uint32_t expires);
// The re-registration delay in milliseconds for an expiry of e seconds.
int32_t ReRegistrationDelayMs(uint32_t expires);

// Everything the session manager keeps for registration.
struct QDRegistrationState {
    explicit QDRegistrationState(QDSessionManager* manager);
    ~QDRegistrationState();

    RegistrationStatus primaryStatus;
    RegistrationStatus backupStatus;
    ProxyList primaryProxies;
    ProxyList backupProxies;
    PrimaryRegistrationTimer primaryTimer;
    BackupRegistrationTimer backupTimer;
    // The call objects of the current REGISTER of each proxy (one reference each),
    // guarded by lock.
    QD::Monitor lock;
    struct SdfCallObject* primaryRegistrationCall;
    struct SdfCallObject* backupRegistrationCall;
    // 2 not yet known, 0 the proxy is the phone's own PBX, 1 a third-party proxy.
    std::atomic<int32_t> primaryThirdParty;
    std::atomic<int32_t> backupThirdParty;
    // Set when a 423 could not raise the role's expiry any further.
    std::atomic<bool> primaryIntervalStuck;
    std::atomic<bool> backupIntervalStuck;
    RegistrationHooks defaultHooks;
    std::atomic<RegistrationHooks*> hooks;
};
