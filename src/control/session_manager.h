// The session manager: owner of the SIP side of call control.
//
// One process-wide object (QDSessionManager::instance()). Its start brings the SIP
// toolkit up, builds the call-object table and starts the SIP timer thread; its
// shut-down stops them again. Any thread posts events for call control to its queue;
// the call-object table keeps every live call object of the toolkit.
//
// It logs on the "SIP" debug group, the channel of the whole SIP layer.
#pragma once

#include "core/call_blocking.h"
#include "config/config_records.h"
#include "control/pbx_notify.h"
#include "control/pbx_subscription.h"
#include "control/proxy_registration.h"
#include "control/session_controller.h"
#include "core/qd_event.h"
#include "core/qd_lock_monitor.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/qd_thread.h"
#include "core/qd_timer.h"
#include "rtp/rtp_socket_pool.h"
#include "session/session_services.h" // SipRequestKind
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_session_ops.h"
#include "sipstack/sdf_toolkit.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <sys/types.h>
#include <sys/time.h>
#include <thread>

class DelayedRequestProcessor;
class QDSession;
class QDSipMsgDecoder;
struct CallObjectHashKey;

// Kinds of call-log entries.
enum CallLogKind : int32_t {
    CALL_LOG_MISSED = 0,   // the caller gave up, or the call went unanswered
    CALL_LOG_RECEIVED = 1, // received and answered
    CALL_LOG_DIALED = 2,
    CALL_LOG_REJECTED = 3, // turned away while ringing
    CALL_LOG_PARKED = 4,   // parked away
};

// The phone's talk time: counts the time during which at least one line is in a
// call (not the sum over lines) and adds it to the time service's total when the
// last line leaves its call. Lines start and stop from different threads.
class TalkTimeCalculator {
public:
    // Errors go to the log (may be null).
    explicit TalkTimeCalculator(QD::KLog* log);
    ~TalkTimeCalculator();
    TalkTimeCalculator(const TalkTimeCalculator&) = delete;
    TalkTimeCalculator& operator=(const TalkTimeCalculator&) = delete;

    // One more line in a call (at most 4); the first starts the count.
    void start_calc();
    // One line less; the last adds the span since the first start.
    void stop_calc();
    int32_t GetActiveLines();
    // Seconds since the epoch when the count started; 0 while no line talks.
    int32_t GetStartTime();

private:
    static int64_t Now();

    QD::KLog* log_;
    int32_t start_time_;
    int32_t active_lines_;
    SdfMutex lock_;
};

// A paging group of the PBX: its name and the extension a page call dials.
struct PagingGroup {
    QD::String name;
    QD::String extension;
};

// Readers of SIP headers. getUnknownHeaderBody: the body of the first extension
// header of that name (letter case ignored, at most 1024 bytes); 1 when found. A
// null error gives 0; a null message, name or body sets 2015 and gives 0; absent
// sets 2016 (no error) and gives 0.
int getUnknownHeaderBody(SipMessage* message, const char* name, QD::String* body, SipError* error);
// The value of "key=" in the "Korvan-Data" header (pairs separated by ";"): the
// text after the first occurrence up to the next ";" or the end; empty when the
// header or the key is absent. The search is plain: "call_id" matches inside
// "kv_call_id".
QD::String getKorvanDataKeyValue(QD::KLog* log, SipMessage* message, const char* key);
// "default" when the Alert-Info header asks for an automatic answer
// ("info=alert-autoanswer"), else empty.
QD::String getAlertInfoHeader(QD::KLog* log, SipMessage* message);

// State of the subscription to the PBX's event package.
enum SubscriptionState : int32_t {
    SUB_STATE_ACTIVE = 0,
    SUB_STATE_PENDING = 1,
    SUB_STATE_INACTIVE = 2,
};

// The centre of call control. Its constructor creates the session controller
// and starts "SIP_dispatch", which runs the manager's due-time timer and then
// dispatches the queued events one at a time (so events posted before Start are
// dispatched too). Start brings the SIP side up, Shutdown takes it down again.
//
// Installs itself as the SIP layer's SipSessionOperations while it exists, and as
// its SipNetworkHost while started.
class QDSessionManager : public QD::KLog,
                         public QD::LockMonitor,
                         public SipSessionOperations,
                         public SipNetworkHost,
                         public QD::CallBlocker,
                         public QD::RtpStunPolicy {
public:
    // Takes over the controller; null creates the session controller of call
    // control (tests hand in their own). Without dispatchThread no "SIP_dispatch"
    // runs and whoever drives the manager takes the events (TakeEvent).
    explicit QDSessionManager(QDSessionController* controller = nullptr, bool dispatchThread = true);
    ~QDSessionManager() override;

    static QDSessionManager* instance();
    // The manager that exists now (the singleton or one a test built), or null;
    // what the line controller's session services forward talk time to.
    static QDSessionManager* Current() { return current_manager().load(); }

    // Brings the SIP side up, in this order: toolkit with the retransmission
    // limits of the SIP settings and the call-object table; the phone's address
    // and SIP port (the STUN binding of the SIP port when STUN serves SIP, retried
    // until it succeeds or Shutdown runs); SIP profiles and the SIP socket; the RTP
    // manager; the controller's initialisation; the message decoder; the SIP timer
    // thread; the delayed-request thread; the host-name resolver; the receive
    // thread "SIP_network". Sends nothing. False when the toolkit, the table or
    // the profiles cannot be set up, or Shutdown ran meanwhile.
    bool Start();
    // After Start: a port of the SIP socket or the RTP sockets that could not be
    // bound because another socket holds it, and which ("SIP" or "RTP"); false
    // when none.
    bool PortInUse(uint16_t* port, const char** which) const;
    // Releases every call and unregisters (after a start), stops "SIP_network",
    // "SIP_dispatch" and the SIP timer thread, deletes the delayed requests, the
    // profiles and the SIP socket, shuts the RTP manager, the resolver and the
    // toolkit down, releases the queued events and deletes the controller. Runs
    // once; the manager is inactive afterwards.
    void Shutdown();
    // Ends every call (after a start): a ringing call is declined, the others
    // get their BYE. The shut-down starts with it, and so does a reboot of the
    // system, which ends the program without that shut-down. Any thread: the
    // calls are ended on "SIP_dispatch" (RunOnDispatchAndWait), and the caller
    // waits for that at most kHandOverBoundMs, so the BYEs are sent before it
    // goes on. A BYE that waits for its call's next message (an answered call
    // whose ACK has not come) gets that message
    // kByeWaitBoundMs more, and then goes out all the same (on "SIP_dispatch"
    // itself at once), since the program ends next. False, with an error
    // logged, when "SIP_dispatch" did not take the request in time (the calls
    // are left as they are). A shut-down on another thread waits for it, and
    // after one it does nothing.
    bool EndCalls();
    // Runs the work on "SIP_dispatch", which owns the calls and the
    // registrations and frees them while it handles the far end's messages, and
    // waits for it (the work goes before the events queued). Work that has not
    // started within bound_ms is cancelled and never runs; work that has started
    // is waited for to its end. On that thread itself, or when no dispatcher
    // runs in this process (a manager a test drives with TakeEvent, or one shut
    // down), the work runs at once. True when it ran; false when it was
    // cancelled or the shut-down released it unrun.
    bool RunOnDispatchAndWait(std::function<void()> work, unsigned long bound_ms);
    // How long the callers of EndCalls and Unregister wait for "SIP_dispatch".
    static constexpr unsigned long kHandOverBoundMs = 5000;
    // How long EndCalls waits for the ACKs of answered calls it ended.
    static constexpr unsigned long kByeWaitBoundMs = 5000;

    // From construction until the shut-down has run.
    bool IsActive() const override { return state_.load() != 0; }
    // 0 shut down, 1 constructed, 2 started.
    int32_t GetRunState() const { return state_.load(); }
    // True when the manager is shut down, or when both lines are idle, every
    // session is idle and the controller is in SM_State_Idle (and the installed
    // call-activity query, if any, sees no call).
    bool IsIdle() const;
    typedef bool (*CallActivityQuery)();
    // Installs the query (null removes it); returns the one before.
    CallActivityQuery SetCallActivityQuery(CallActivityQuery query);
    // Sends a REGISTER with expiry 0 for every proxy that has a registration call
    // (after a start); true when each such REGISTER was handed to the toolkit.
    // Any thread (a reboot of the system asks for it): sent on "SIP_dispatch"
    // as EndCalls ends the calls (false when that did not happen within the
    // bound); a shut-down on another thread waits for it, and once a shut-down
    // has begun (which unregisters by itself) it sends nothing and gives false.
    bool Unregister();
    // The controller's SIP bring-up: from now on calls may be made and taken
    // (the controller ignores a second one while SIP is up).
    void BringSipUp();
    bool IsStarted() const { return started_; }

    // Queue of events for call control. The queue owns a posted event (the
    // dispatcher releases it after its handler); front puts it before every
    // other. Posting wakes "SIP_dispatch". At most MAX_QUEUED_DATAGRAMS network
    // events wait at once: further datagrams are dropped and counted.
    void PostEvent(QDEvent* event, bool front = false) override;
    size_t QueuedEvents();
    // Only for a manager built without "SIP_dispatch": the next queued event (the
    // caller owns it), waiting up to wait_ms when the queue is empty; null when
    // none came.
    QDEvent* TakeEvent(unsigned long wait_ms);
    static constexpr size_t MAX_QUEUED_DATAGRAMS = 1000;
    // Datagrams dropped because the queue held MAX_QUEUED_DATAGRAMS of them.
    uint64_t GetDroppedDatagrams() const { return dropped_datagrams_.load(); }

    // Body of "SIP_dispatch": until the run state is 0, runs the due-time timer,
    // then takes the front event (waiting up to 10 ms for one) and hands it to its
    // handler by type: key and hook events to the controller's hardware handler,
    // SIP events to its SIP dispatcher (or, when invalidated, to its handler of
    // invalidated transactions), datagrams to the decoder, session events to its
    // timer handler; others are released unhandled. An exception that leaves a
    // handler is logged and the loop goes on. After each event, with both lines
    // idle and "MUTE_STATUS" set, mute is switched off and the phone status sent.
    void DispatchEvent();
    void DispatchButtonEvent(ButtonEvent* event);
    void DispatchHookEvent(HookEvent* event);

    // The controller (null after Shutdown).
    QDSessionController* GetSessionController() { return controller_; }
    // The due-time timer that "SIP_dispatch" runs before each event; its events run
    // on that thread.
    QD::TOVTimer& GetTimer() {
        EnsureDispatchThread();
        return timer_;
    }
    // The delayed-request processor while started.
    DelayedRequestProcessor* GetDelayedRequestProcessor() { return delayed_requests_; }

    // The decoder of received datagrams: Start creates one unless one was set
    // before (tests set their own). The manager owns it.
    void SetMsgDecoder(QDSipMsgDecoder* decoder);
    QDSipMsgDecoder* GetMsgDecoder() { return decoder_; }

    // The SIP profiles and the SIP socket's owner, from the start to the shut-down.
    QDProfileManager* GetProfileManager() override { return profile_manager_; }
    QDSipNetworkManager* GetNetworkManager() override { return network_manager_; }

    // The phone's address as dotted text and the SIP port, taken at the start
    // ("0.0.0.0" and "PHONE_SIP_PORT" before).
    QD::String GetLocalIpText() override;
    uint16_t GetLocalSipPort();
    // STUN serves SIP (and RTP) exactly when the STUN service is active (a STUN
    // server address is known).
    bool UseStunForSip() override;
    bool UseStunForRtp() override;
    // The address and port to advertise: the STUN binding of the SIP port that
    // Start obtained, else the local ones.
    QD::String GetPublicIpText() override;
    uint16_t GetPublicSipPort() override;

    // Blocking of calls: while blocked the decoder drops every SIP message.
    bool AreCallsBlocked() const override { return calls_blocked_.load(); }
    void BlockCalls() override { calls_blocked_ = true; }
    void UnblockCalls() override { calls_blocked_ = false; }

    // Message waiting, as the last message-summary NOTIFY told. Setting it posts
    // the telephony event "message on" or "message off" for the screen and reports
    // "MSG_WAITING:ON"/"MSG_WAITING:OFF" on unit-test channel 19.
    bool IsMessageWaiting() const { return message_waiting_.load(); }
    void SetMessageWaiting(bool on);

    // The call-object table (509 buckets, at most 100 calls). AddCallToHash stores
    // the call's key in its application data, takes one reference on the call for
    // the table and adds it; false (with an ERR line, nothing kept) for a null
    // call, a full table, an equal key already present, or a call that gives no
    // key or data.
    bool AddCallToHash(SdfCallObject* call) override;
    // Invalidates the queued SIP events of the call (each then holds one more
    // reference on it), then removes the call from the table, which gives its
    // reference back. False, with no reference dropped, when the call was not in
    // the table.
    bool DeleteCallFromHash(SdfCallObject* call) override;
    // Whether one of the controller's line sessions holds the call.
    bool HasLineSessionForCall(SdfCallObject* call) override;
    // Marks every queued, not yet invalidated SIP event whose call has that key
    // and takes one reference on its call for it. Holds only the queue's lock.
    void InvalidateQueuedEvents(SdfCallObjectKey* key);
    // A table key record (the stack's allocator) with the call's key and the
    // message; false when none can be allocated.
    bool MakeCallTableKey(SdfCallObject* call, CallObjectHashKey** key, SipMessage* message);
    // Logs the number of calls in the table.
    void LogCallTableLength();

    // The call log: the dialled list, and the received list for missed, answered,
    // rejected and parked calls (32 entries each, the oldest dropped first). Each
    // Log operation stamps the entry with the time service's time (also copied to
    // timeOut when given) and its kind. Missed and rejected calls raise the
    // telephony event "call missed" for the screen.
    void LogDialedCall(number_entry& entry, timeval* timeOut = nullptr);
    void LogReceivedCall(number_entry& entry, timeval* timeOut = nullptr);
    void LogMissedCall(number_entry& entry);
    void LogTransferredCall(number_entry& entry);
    // Missed and rejected calls from the From party of the call object.
    void LogMissedCallObject(SdfCallObject* call);
    void LogRejectedCall(SdfCallObject* call);
    // Number (%XX-decoded address) and name (display name, else the address-book
    // name, else the number) from a party; nothing for null.
    void LogCallFromNameInfo(number_entry& entry, SdfNameInfo* nameInfo);
    // Appends by kind; other kinds are dropped.
    void AddCallLogEntry(const number_entry& entry);
    // Called at every call end; records nothing.
    void RecordCallEnd(int32_t kind, const timeval& logTime, const timeval& connectTime);
    // Looks the entry's name, then its number, up in the address book (by stored
    // number, then by normalised number); on a match the entry takes the book's
    // name and number.
    bool FindAddressBookName(number_entry& entry);

    // Talk time of the sessions.
    void StartTalkTime();
    void StopTalkTime();
    TalkTimeCalculator& GetTalkTimeCalculator() { return talk_time_; }

    // The PBX's paging groups (set from its paging-groups NOTIFY) and the
    // extension of a group by its exact name (empty, with a warning, when none).
    void SetPagingGroups(const std::list<PagingGroup>& groups);
    std::list<PagingGroup> GetPagingGroups();
    QD::String FindPagingGroupExtension(const char* name);

    // The presence state the PBX set; presenceValid stays false.
    TTOVPresence& GetPresence() { return presence_; }
    bool IsPresenceValid() const { return false; }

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

    // ---- Requests and responses of call control (session_requests.cpp,
    // session_calls.cpp). Each returns true when the message was handed to the
    // toolkit for sending, and logs the reason of a failure.
    // The initial INVITE of an outgoing call (headers may be null).
    bool MakeCall(SdfCallObject* call, uint16_t mediaPort, const char* mediaAddress, const char* mediaProtocol,
                  const char* mikey, std::list<SipExtraHeader>* headers);
    // 200 to an INVITE with the SDP of the incoming transaction.
    bool Send200ToInvite(SdfCallObject* call, bool hold);
    // SendResponse, reported to the unit-test link first.
    bool SendResponseLogged(SdfCallObject* call, const char* method, uint16_t status, SipError* err);
    // The worker of SendResponse, without the unit-test report.
    bool DoSendResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err);
    // 302 with a Contact for the destination.
    bool Send302Response(SdfCallObject* call, const char* method, const char* destination, SipError* err);
    // A request inside the dialog of the call (session, headers and body may be null).
    bool SendRequest(SdfCallObject* call, SipRequestKind kind, QDSession* session,
                     std::list<SipExtraHeader>* headers, const char* body);
    bool SendCancel(SdfCallObject* call);
    // Form a re-INVITE (media lines may be null), a hold re-INVITE, or the profile's
    // default SDP in the transaction's message; they send nothing.
    bool SendReInvite(SdfCallObject* call, SipList* mediaList);
    bool PlaceOnHold(SdfCallObject* call);
    bool FillDefaultSdp(SdfCallObject* call, SdfTransaction* transaction, SipError* err);
    // "BYE", "CANCEL", "INVITE" (hold, re-INVITE), "NOTIFY"; "UNKNOWN" otherwise.
    static const char* GetRequestName(SipRequestKind kind);

    // ---- PBX subscription and the NOTIFY queue (pbx_subscription.cpp)
    // Everything here belongs to "SIP_dispatch": what another thread asks (a time-out
    // of the SIP timer thread, the UI's status report) is handed to it through the
    // due-time timer. The manager holds one reference on the subscription's call.

    // SUBSCRIBE opening (no dialog yet, "update_status = yes") or refreshing ("no")
    // the subscription; SUB_STATE_PENDING when sent. Nothing is sent while the
    // primary proxy is not the PBX.
    bool SubscribeToPbxEvents() override;
    // The PBX refused the subscription (423 or 481 to the SUBSCRIBE, 481 to a
    // NOTIFY in its dialog): subscribes again at once the first time; a refusal
    // that follows a refused renewal, before the subscription became active, has
    // its SUBSCRIBE sent a second later, so that a PBX that refuses each time is
    // not asked in a loop.
    bool SubscribeAfterRefusal() override;
    // SUBSCRIBE with "Expires: 0"; the state becomes SUB_STATE_INACTIVE (a renewal
    // after refusals that is due is called off).
    bool Unsubscribe();
    // Makes sure a subscription exists and is active, subscribing again when there
    // is none; label names the asking operation in the log.
    bool OnSubscriptionFailure(const char* label);
    // Forgets the subscription: pending list cleared, call released, inactive.
    void ResetSubscription() override;
    // One SUBSCRIBE or NOTIFY of the package on *subscriptionCall (a new call object
    // when null; it is stored there, with the manager's reference, when sent).
    bool SendPbxRequest(const char* method, std::list<SipExtraHeader>* headers, SdfCallObject** subscriptionCall,
                        const char* body, bool removeCredentials);
    // Queues a NOTIFY of the phone and sends it when no other is pending. A status
    // report (statusReport) already queued is brought up to date instead of queued
    // again; a full queue refuses the NOTIFY (false).
    bool SendNotify(std::list<SipExtraHeader>* headers, QD::String* body, PendingNotifyKind kind,
                    const char* requester, bool statusReport = false);
    // Sends the oldest pending NOTIFY of the dialog.
    bool SendNextNotify();
    // The conference's PBX call ids; -1 when a line in conference has none.
    int32_t GetConferenceCallIds(QD::String& ids);
    // NOTIFY about the conference (withHold: also its hold state).
    bool UpdateCallStatus(bool withHold);
    // NOTIFY with the whole phone status; wait: make sure of an active subscription
    // first.
    bool UpdatePhoneStatus(bool wait);
    // The user and call-distribution requests of the package.
    bool RequestLogin(const char* requester, bool acd, const char* body);
    bool RequestLogout(const char* requester, bool acd, const char* body);
    bool RequestAcdList(const char* requester, const char* body);
    bool RequestPagingGroups();

    // The oldest pending NOTIFY of the call's dialog (unlinked with remove).
    PendingTransaction* FindPendingNotify(SdfCallObject* call, bool remove);
    // Completes the oldest pending NOTIFY of the dialog with a PendingNotifyOutcome;
    // keep: a challenge, the record stays. True when a record existed.
    bool ProcessPendingNotify(SdfCallObject* call, int outcome, bool keep) override;
    // The completion itself, on "SIP_dispatch".
    bool CompletePendingNotify(SdfCallObject* call, int outcome, bool keep);
    void SetSubscriptionState(int state) override;
    SubscriptionState GetSubscriptionState() const { return subscription_state_.load(); }
    // "SUB_STATE_ACTIVE", "SUB_STATE_PENDING", "SUB_STATE_INACTIVE"; "UNKNOWN".
    static const char* SubscriptionStateName(int state);
    // Sends the challenged NOTIFY again with credentials for the challenge.
    bool AuthenticateNotify(SdfCallObject* call, const char* user, const char* password, const char* body);
    // Arms the subscription refresh once (SUBSCRIPTION_EXPIRES not 0).
    void ArmSubscriptionRefresh();
    // Called by the refresh timer.
    void OnSubscriptionTimer();
    // Called by the timer of a renewal after refusals.
    void OnRefusalTimer();
    bool IsRefusalRenewalArmed() const { return refusal_renewal_armed_.load(); }
    bool IsSubscriptionRefreshArmed() const { return refresh_armed_.load(); }
    // Seconds of the refresh armed last (0: none yet).
    uint32_t GetSubscriptionRefreshDelay() const { return refresh_delay_s_.load(); }
    // The subscription's call object (no reference for the caller); null when none.
    SdfCallObject* GetSubscriptionCall() const { return subscription_call_; }
    bool HasSubscription() const { return subscription_call_ != nullptr; }
    size_t PendingNotifyCount() { return pending_.Size(); }
    // The replies of the paging-group list: the PBX's "paging_groups" section
    // replaces the list.
    bool ProcessPagingGroups(const char* body);
    // True on "SIP_dispatch" (or on the thread that takes the events of a manager
    // without it); work from other threads goes through RunOnDispatch.
    bool IsDispatchThread() const;
    // Runs the work now on "SIP_dispatch", else queues it on the due-time timer.
    void RunOnDispatch(const std::function<void()>& work);

    // ---- PBX NOTIFY handling, remote buttons and presence (pbx_notify.cpp)
    // A "korvan.event" NOTIFY of the PBX: acted on and answered here when it came in
    // the subscription dialog (elsewhere answered 481); false when its body cannot
    // be read (the SIP layer answers 606).
    bool ProcessNotifyReq(SdfCallObject* call) override;
    // The handlers of the events (body: the NOTIFY's text); each returns its result.
    bool ProcessLoginNotifyReq(bool login, bool acd, const char* body);
    bool ProcessSMNotifyReq(const char* body, QD::String& errorCode, QD::String& errorText, bool silent);
    bool ProcessStatusNotifyReq(const char* body, QD::String& answerBody);
    bool ProcessActionNotifyReq(const char* body, QD::String& errorCode, QD::String& errorText,
                                QD::String& answerBody);
    // Value of the first entry with that key in that section of the body, or "".
    QD::String GetIniValue(const char* body, const char* section, const char* key);
    // Status code of the SIP response carried in the body of the call's received
    // NOTIFY (a REFER progress report); -1 when none.
    int32_t GetReferNotifyResp(SdfCallObject* call);
    // Whether the call is the subscription's dialog (same call object or same key).
    bool IsSubscriptionDialog(SdfCallObject* call);
    // The PBX's call actions: the installed ones (tests), else the session
    // controller's when it carries them out; null: none.
    void SetPbxCallActions(PbxCallActions* actions);
    PbxCallActions* GetPbxCallActions();
    bool IsFirstSubscriptionDone() const { return first_subscription_done_; }
    bool NeedToAskLocation() const { return need_to_ask_location_; }


    // Retransmission counts the toolkit gets for the settings' values (the number of
    // transmissions): INVITE value minus one within 1..6, else 5; others minus one
    // within 1..10, else 9.
    static constexpr int32_t kInviteTransmissionsMax = 6;
    static constexpr int32_t kNonInviteTransmissionsMax = 10;
    static uint32_t InviteRetransFor(int32_t setting);
    static uint32_t NonInviteRetransFor(int32_t setting);

private:
    bool InitSipStack();
    // Takes the porting functions and (when the start installed them) the
    // program's callbacks back from the toolkit.
    void RemoveToolkitFunctions();
    // One try of the STUN binding of the SIP port; true with the public address
    // and port set.
    bool BindSipPortWithStun();
    void HandleEvent(QDEvent* event);
    void CheckIdleMute();
    void StopSipNetwork();
    // Starts "SIP_dispatch" in this process (once per process).
    void StartDispatchThread();
    void EnsureDispatchThread();
    void ReleaseQueuedEvents();
    void UnregisterAndWait();
    // The REGISTERs with expiry 0 of Unregister, without its checks.
    bool SendUnregistrations();
    // False on "SIP_dispatch" itself, or when no dispatcher runs in this process.
    bool CanWaitForDispatch();
    // Sends the BYE of each waiting call release that holds the token (all of
    // them with null) and gives the requests up.
    void SendWaitingByes(const void* token);

    std::atomic<int32_t> state_;
    // Held by EndCalls and Unregister while their work runs and by the
    // shut-down as it leaves the started state.
    std::mutex end_calls_lock_;
    std::atomic<bool> shut_down_;
    bool started_;
    bool own_callbacks_ = false;
    bool timer_thread_running_;
    SdfThreadId timer_thread_;
    QDSessionController* controller_;
    QDSipMsgDecoder* decoder_;
    QDProfileManager* profile_manager_;
    QDSipNetworkManager* network_manager_;
    QD::Thread_Adaptor<QDSipNetworkManager>* network_thread_;
    QD::Thread_Adaptor<QDSessionManager>* dispatch_thread_;
    // The process that runs dispatch_thread_: a process forked after the manager
    // was built (tests run their bodies in forked children) starts its own.
    std::mutex dispatch_start_lock_;
    std::atomic<pid_t> dispatch_pid_{0};
    bool dispatch_wanted_;
    DelayedRequestProcessor* delayed_requests_;

    // Addresses taken by Start.
    mutable QD::Monitor address_lock_;
    uint32_t local_address_;
    QD::String local_text_;
    uint16_t local_port_;
    QD::String public_text_;
    uint16_t public_port_;

    QD::Monitor queue_lock_;
    std::deque<QDEvent*> queue_;
    size_t queued_datagrams_;
    bool dropping_datagrams_;
    std::atomic<uint64_t> dropped_datagrams_;

    std::atomic<bool> calls_blocked_;
    std::atomic<bool> message_waiting_;
    std::atomic<SubscriptionState> subscription_state_;
    QDRegistrationState registration_;
    // Registration results reported so far (the shut-down waits for its
    // unregistrations' answers by this count).
    std::atomic<int> registration_results_{0};
    // Set by Unregister, cleared by the next REGISTER with an expiry: the answers
    // meanwhile are those of the unregistration.
    std::atomic<bool> unregistered_{false};
    std::atomic<CallActivityQuery> call_query_{nullptr};
    TalkTimeCalculator talk_time_;
    QD::Monitor paging_lock_;
    std::list<PagingGroup> paging_groups_;
    TTOVPresence presence_;
    // The due-time timer of "SIP_dispatch": an event added from any thread wakes
    // the dispatcher, which sleeps until the earliest one falls due.
    class DispatchTimer : public QD::TOVTimer {
    public:
        explicit DispatchTimer(QDSessionManager* owner) : owner_(owner) {}
        long add(QD::TimerEvent* e) override;
        // Milliseconds until the earliest event is due (negative when late);
        // false when none is queued.
        bool NextDueMs(long& ms);

    private:
        QDSessionManager* owner_;
    };
    DispatchTimer timer_{this};
    // Set (under queue_lock_) when a timer entry was added: the dispatcher looks
    // at its timer again instead of sleeping on its old due time.
    bool timer_changed_ = false;
    void WakeDispatcherForTimer();

    // ---- State of session_requests.cpp and session_calls.cpp

    // ---- State of pbx_subscription.cpp
    // The key of the subscription's dialog, which the NOTIFY queue is filed under;
    // null (logged) without a subscription or key. The caller frees the key.
    SdfCallObjectKey* NotifyDialogKey();
    SdfCallObject* subscription_call_ = nullptr;
    PendingTransactionList pending_;
    SubscriptionTimerEvent subscription_timer_{this};
    std::atomic<bool> refresh_armed_{false};
    std::atomic<uint32_t> refresh_delay_s_{0};
    // A renewal followed a refusal of the PBX, and the subscription has not become
    // active since.
    std::atomic<bool> renewal_refused_{false};
    // A renewal after refusals waits on the due-time timer.
    std::atomic<bool> refusal_renewal_armed_{false};
    // The line controller's conference reports reach UpdateCallStatus.
    PbxCallStatusLink call_status_link_;
    // The thread that dispatches the events (none yet: the caller's).
    std::atomic<std::thread::id> dispatch_thread_id_{};

    // ---- State of pbx_notify.cpp
    std::atomic<PbxCallActions*> pbx_actions_{nullptr};
    bool first_subscription_done_ = false;
    bool need_to_ask_location_ = true;

    void LogCallObject(SdfCallObject* call, int32_t kind);
    static std::atomic<QDSessionManager*>& current_manager() {
        static std::atomic<QDSessionManager*> current{nullptr};
        return current;
    }
};
