// The session manager: owner of the SIP side of call control.
//
// One process-wide object (QDSessionManager::instance()). Its start brings the SIP
// toolkit up, builds the call-object table and starts the SIP timer thread; its
// shut-down stops them again. Any thread posts events for call control to its queue;
// the call-object table keeps every live call object of the toolkit.
//
// It logs on the "SIP" debug group, the channel of the whole SIP layer.
#pragma once

#include "control/proxy_registration.h"
#include "core/qd_event.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/qd_thread.h"
#include "sip/sip_network_host.h"
#include "sip/sip_session_ops.h"
#include "sipstack/sdf_toolkit.h"

#include <atomic>
#include <cstdint>
#include <deque>

// State of the subscription to the PBX's event package.
enum SubscriptionState : int32_t {
    SUB_STATE_ACTIVE = 0,
    SUB_STATE_PENDING = 1,
    SUB_STATE_INACTIVE = 2,
};

// Installs itself as the SIP layer's SipSessionOperations while it exists, and as
// its SipNetworkHost while started.
class QDSessionManager : public QD::KLog, public SipSessionOperations, public SipNetworkHost {
public:
    QDSessionManager();
    ~QDSessionManager() override;

    static QDSessionManager* instance();

    // Brings the SIP toolkit up with the retransmission limits of the SIP settings,
    // builds the call-object table, the SIP profiles and the SIP socket with its
    // receive thread "SIP_network", and starts the SIP timer thread. False when the
    // toolkit, the table or the profiles cannot be set up.
    bool Start();
    // Ends the receive thread and the SIP timer thread, deletes the SIP socket and
    // the profiles, releases the queued events and the call table and closes the
    // toolkit. The manager is inactive afterwards.
    void Shutdown();

    // From construction until the shut-down has run.
    bool IsActive() const override { return state_.load() != 0; }
    // True when the manager is not running or no call is in progress. The session
    // controller answers whether a call is in progress through the query it
    // installs; without one no call can be in progress.
    bool IsIdle() const;
    typedef bool (*CallActivityQuery)();
    // Installs the query (null removes it); returns the one before.
    CallActivityQuery SetCallActivityQuery(CallActivityQuery query);
    // Sends a REGISTER with expiry 0 for every proxy that has a registration call;
    // true when each such REGISTER was handed to the toolkit.
    bool Unregister();
    // The controller's SIP bring-up: from now on calls may be made and taken
    // (logged once; a second call does nothing).
    void BringSipUp();
    bool IsStarted() const { return started_; }

    // Queue of events for call control. The queue owns a posted event; front puts it
    // before every other.
    void PostEvent(QDEvent* event, bool front = false) override;
    // The next queued event (the caller owns it), waiting up to wait_ms when the
    // queue is empty (0: no wait); null when none came.
    QDEvent* TakeEvent(unsigned long wait_ms);
    size_t QueuedEvents();

    // The SIP profiles and the SIP socket's owner, from the start to the shut-down.
    QDProfileManager* GetProfileManager() override { return profile_manager_; }
    QDSipNetworkManager* GetNetworkManager() override { return network_manager_; }

    // The phone's address as dotted text, taken at the start ("0.0.0.0" before).
    QD::String GetLocalIpText() override;
    // STUN is used for SIP (or RTP) when the STUN service is active and either the
    // network settings ask for it or the lookup found a NAT.
    bool UseStunForSip() override;
    bool UseStunForRtp();
    // The SIP socket's address and port as seen from outside: the binding STUN
    // found for the SIP port, else the lookup's public address with PHONE_SIP_PORT;
    // without STUN for SIP the local address text and PHONE_SIP_PORT.
    QD::String GetPublicIpText() override;
    uint16_t GetPublicSipPort() override;

    // Blocking of calls by call control.
    bool AreCallsBlocked() const { return calls_blocked_.load(); }
    void BlockCalls() { calls_blocked_ = true; }
    void UnblockCalls() { calls_blocked_ = false; }

    // Message waiting, as the last message-summary NOTIFY told.
    bool IsMessageWaiting() const { return message_waiting_.load(); }
    void SetMessageWaiting(bool waiting);

    // The call-object table. AddCallToHash stores the call's key in its application
    // data, takes one reference on the call for the table and adds it; false (with
    // an ERR line) when the table is full or the call gives no key or data.
    bool AddCallToHash(SdfCallObject* call) override;
    // Marks the queued SIP events of the call invalidated and removes the call from
    // the table (the table's reference is dropped).
    void DeleteCallFromHash(SdfCallObject* call) override;

    // Requests and responses sent for the SIP layer (control/session_requests.cpp).
    // Each logs the reason of a failure and gives false.
    bool SendAck(SdfCallObject* call, SipError* err) override;
    bool SendBye(SdfCallObject* call) override;
    bool SendRefer(SdfCallObject* call, const char* referTo) override;
    bool RejectRequest(SdfCallObject* call, unsigned short status, SipError* err) override;
    bool Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err, bool hold,
                         const char* body) override;
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err) override;

    bool IsPrimaryRegistrationCall(SdfCallObject* call) override;
    void ClearPrimaryRegistrationCall() override;
    void ClearBackupRegistrationCall() override;

    // Registration with the primary and backup proxies (control/register_sender.cpp,
    // control/proxy_registration.cpp).
    // One REGISTER (expires 0: unregistration) for the primary or backup proxy on the
    // role's registration call; true when handed to the toolkit or when the settings
    // switch the role off.
    bool SendRegister(uint32_t expires, bool primary);
    // Makes the proxy the outbound proxy and the registrar of the role's profile.
    bool UpdateRegistrationTarget(bool primary, const char* address, uint16_t port);
    // The result of one REGISTER: next re-registration or next address, fail-over,
    // system events and SIP up or down. Results reported off "SIP_dispatch" (time-outs)
    // are handed to it through the due-time timer.
    void OnRegistrationResult(RegistrationStatusCode code, const char* reason, bool primary,
                              const char* proxyAddress);
    // The same for the SIP layer, with the code as a number.
    void ReportRegistrationResult(int32_t code, const char* reason, bool primary,
                                  const char* proxyAddress) override;
    // The expiry of a REGISTER or SUBSCRIBE adjusted from the 200 or 423 answer held by
    // the call's client transaction; false for other methods and codes.
    bool AdjustExpiration(SdfCallObject* call, const char* method, uint16_t code) override;
    RegistrationStatus& PrimaryRegistrationStatus() { return registration_.primaryStatus; }
    RegistrationStatus& BackupRegistrationStatus() { return registration_.backupStatus; }
    QDRegistrationState& Registration() { return registration_; }
    // Installs the hooks of the layers above (null: none); returns those before.
    RegistrationHooks* SetRegistrationHooks(RegistrationHooks* hooks);
    RegistrationHooks& GetRegistrationHooks();
    // Third-party flags from the Server header of a REGISTER's 200 (false: the
    // phone's own PBX).
    void SetPrimaryThirdPartyProxy(bool thirdParty) override;
    void SetBackupThirdPartyProxy(bool thirdParty) override;
    // The proxy address the last successful registration of the role saved.
    QD::String GetRegisteredProxyAddress(bool primary) override;
    // 2 not yet known, 0 the phone's own PBX, 1 a third-party proxy.
    int32_t IsPrimaryThirdPartyProxy() const;
    // The flag of the proxy calls use: the backup's while calls use the backup proxy.
    int32_t IsThirdPartyProxy() const;
    // Whether calls use the backup proxy (the run-time flag of the SIP settings).
    bool IsUsingBackupProxy() const;
    void SetBackupRegistrationInUse(bool inUse);
    // The registered address of the proxy calls use; null when none.
    const char* GetCurrentProxyAddress() const;

    SubscriptionState GetSubscriptionState() const { return subscription_state_.load(); }
    void SetSubscriptionState(SubscriptionState state) { subscription_state_ = state; }

    // Retransmission counts the toolkit gets for the settings' values (the number of
    // transmissions): INVITE value minus one within 1..6, else 5; others minus one
    // within 1..10, else 9.
    static uint32_t InviteRetransFor(int32_t setting);
    static uint32_t NonInviteRetransFor(int32_t setting);

private:
    bool UseStunFor(int32_t mode);
    // The STUN binding of the SIP port; false when there is none.
    bool SipPortBinding(uint32_t* address, uint16_t* port);
    void StopSipNetwork();

    std::atomic<int32_t> state_;
    bool started_;
    bool timer_thread_running_;
    SdfThreadId timer_thread_;
    uint32_t local_address_;
    QDProfileManager* profile_manager_;
    QDSipNetworkManager* network_manager_;
    QD::Thread_Adaptor<QDSipNetworkManager>* network_thread_;

    QD::Monitor queue_lock_;
    std::deque<QDEvent*> queue_;

    std::atomic<bool> calls_blocked_;
    std::atomic<bool> message_waiting_;
    std::atomic<SubscriptionState> subscription_state_;
    QDRegistrationState registration_;
    std::atomic<CallActivityQuery> call_query_{nullptr};
};
