#include "control/session_manager.h"
#include "core/qd_timer_clock.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "core/qd_button.h"
#include "core/qd_sip_event.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/time_service.h"
#include "rtp/rtp_manager.h"
#include "sip/delayed_requests.h"
#include "sip/dn_resolver.h"
#include "sip/sip_decoder.h"
#include "sip/call_object_keys.h"
#include "sip/call_object_table.h"
#include "net/stun.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_error.h"
#include "sip/sip_porting.h"
#include "sip/sip_profiles.h"
#include "sip/sip_timer.h"
#include "sip/sip_transport.h"
#include "sip/sip_txn_callbacks.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Pause between two tries of the SIP port's STUN binding at the start.
constexpr int kStunRetryPauseMs = 1000;

// Gives the toolkit the program's callbacks, unless whoever runs the manager (a
// test harness) installed a table of its own before the start. True when the
// program's table was installed.
bool InstallProgramCallbacksUnlessOwn()
{
    const SdfCallbacks present = sdf_fn_uaCallbacks();
    sdf_ivk_uaSetCallbacks(nullptr);
    const SdfCallbacks defaults = sdf_fn_uaCallbacks();
    if (std::memcmp(&present, &defaults, sizeof present) != 0) {
        sdf_ivk_uaSetCallbacks(&present);
        return false;
    }
    InstallProgramCallbacks();
    return true;
}

// Work another thread hands to "SIP_dispatch" and waits for
// (QDSessionManager::RunOnDispatchAndWait). Either the work starts before the
// waiter gives up, and the waiter waits for its end, or the waiter cancels it
// and it never runs: a drop of the calls that came late would end a call placed
// meanwhile. An event the shut-down releases unrun wakes the waiter too.
struct HandOverState {
    std::mutex lock;
    std::condition_variable finished_changed;
    bool started = false;
    bool cancelled = false;
    bool finished = false;
    bool ran = false;
};

class HandOverEvent : public QDEvent {
public:
    HandOverEvent(std::function<void()> work, std::shared_ptr<HandOverState> state)
        : QDEvent(QD_Session_Event), work_(std::move(work)), state_(std::move(state)) {}
    ~HandOverEvent() override { finish(false); }

    void Run() {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            if (state_->cancelled) {
                work_ = nullptr;
                return;
            }
            state_->started = true;
        }
        // Finished even when the work throws (the dispatcher logs what it throws).
        struct Finish {
            HandOverEvent* event;
            ~Finish() { event->finish(true); }
        } finish{this};
        work_();
        // What the work holds goes with its end, before the waiter goes on.
        work_ = nullptr;
    }

private:
    void finish(bool ran) {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->finished)
            return;
        state_->finished = true;
        state_->ran = ran;
        state_->finished_changed.notify_all();
    }

    std::function<void()> work_;
    std::shared_ptr<HandOverState> state_;
};
} // namespace

QDSessionManager::QDSessionManager(QDSessionController* controller, bool dispatchThread)
    : QD::KLog(SipDebugGroup::instance()), state_(1), shut_down_(false), started_(false),
      timer_thread_running_(false), timer_thread_(), controller_(controller), decoder_(nullptr),
      profile_manager_(nullptr), network_manager_(nullptr), network_thread_(nullptr), dispatch_thread_(nullptr),
      delayed_requests_(nullptr), local_address_(0), local_text_("0.0.0.0"), local_port_(0),
      public_text_("0.0.0.0"), public_port_(0), queued_datagrams_(0), dropping_datagrams_(false),
      dropped_datagrams_(0), calls_blocked_(false), message_waiting_(false),
      subscription_state_(SUB_STATE_INACTIVE), registration_(this), talk_time_(this)
{
    presence_.SetState(0);
    current_manager().store(this);
    SetSipSessionOperations(this);
    QD::SetCallBlocker(this);
    QD::SetRtpStunPolicy(this);
    if (!controller_)
        controller_ = new QDSessionController;

    // "SIP_dispatch" starts with the first event posted, timer used or start
    // (in the process that does so).
    dispatch_wanted_ = dispatchThread;

    // Do not disturb and forwarding come back as if the user pressed their keys.
    bool dnd = false;
    bool disable_dnd = false;
    int32_t forward = 0;
    {
        sip_config_RA sip;
        dnd = sip->dnd_status;
        disable_dnd = sip->disable_dnd;
        forward = sip->fwd_condition;
    }
    if (!controller_->IsDndOn() && dnd && !disable_dnd) {
        PostEvent(new ButtonEvent(BN_DND, -1));
        diag("DND state restored to %d", dnd ? 1 : 0);
    }
    if (forward != 0)
        PostEvent(new ButtonEvent(BN_FWD, -1));
    diag("Forward state restored to %d", static_cast<int>(forward));
}

QDSessionManager::~QDSessionManager()
{
    Shutdown();
    delete decoder_;
    if (GetSipSessionOperations() == this)
        SetSipSessionOperations(nullptr);
    if (QD::GetCallBlocker() == this)
        QD::SetCallBlocker(nullptr);
    if (QD::GetRtpStunPolicy() == this)
        QD::SetRtpStunPolicy(nullptr);
    QDSessionManager* self = this;
    current_manager().compare_exchange_strong(self, nullptr);
}

QDSessionManager* QDSessionManager::instance()
{
    return ESL_Singleton<QDSessionManager>::instance();
}

uint32_t QDSessionManager::InviteRetransFor(int32_t setting)
{
    return setting >= 1 && setting <= kInviteTransmissionsMax ? static_cast<uint32_t>(setting - 1)
                                                              : uint32_t(kInviteTransmissionsMax - 1);
}

uint32_t QDSessionManager::NonInviteRetransFor(int32_t setting)
{
    return setting >= 1 && setting <= kNonInviteTransmissionsMax ? static_cast<uint32_t>(setting - 1)
                                                                 : uint32_t(kNonInviteTransmissionsMax - 1);
}

bool QDSessionManager::InitSipStack()
{
    SipError err = SDF_ERR_NONE;
    // The toolkit reports major errors only and keeps no trace or statistics.
    sdf_ivk_uaSetStackOption(SDF_OPT_TRACE_LEVEL, 0, &err);
    sdf_ivk_uaSetStackOption(SDF_OPT_ERROR_LEVEL, 1, &err);
    sdf_ivk_uaSetStackOption(SDF_OPT_STATISTICS, 0, &err);
    if (!sdf_ivk_uaInitToolkit(&err)) {
        error("Failed to initialise the SIP toolkit: %s", sdf_fn_uaErrorText(err));
        return false;
    }
    if (!InitCallObjectTable(&err)) {
        error("Failed to create the call object table: %s", sdf_fn_uaErrorText(err));
        sdf_ivk_uaCloseToolkit(&err);
        return false;
    }

    int32_t invite = 0;
    int32_t non_invite = 0;
    {
        sip_config_RA sip;
        invite = sip->sip_invite_retrans;
        non_invite = sip->sip_non_invite_retrans;
    }
    if (!sdf_ivk_uaSetRetransCount(InviteRetransFor(invite), NonInviteRetransFor(non_invite), &err))
        error("Failed to set the retransmission counts: %s", sdf_fn_uaErrorText(err));
    return true;
}

static QD::String DottedText(uint32_t address)
{
    in_addr in;
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    return QD::String(inet_ntop(AF_INET, &in, text, sizeof text) ? text : "0.0.0.0");
}

bool QDSessionManager::BindSipPortWithStun()
{
    uint16_t port = 0;
    uint32_t address = 0;
    {
        QD::MonitorLock guard(&address_lock_);
        port = local_port_;
        address = local_address_;
    }
    // The service asks through a socket of its own on the SIP port, before the
    // SIP socket takes it, so that the NAT maps the port the SIP socket will use.
    uint16_t mapped_port = port;
    uint32_t mapped_address = address;
    if (!QD::Firewall::instance()->stun()->AddBinding(mapped_port, mapped_address))
        return false;
    QD::String text = DottedText(mapped_address);
    {
        QD::MonitorLock guard(&address_lock_);
        public_text_ = text;
        public_port_ = mapped_port;
    }
    info("Obtained stun binding for SIP: %s(%d)", text.c_str(), int(mapped_port));
    return true;
}

void QDSessionManager::StartDispatchThread()
{
    std::lock_guard<std::mutex> guard(dispatch_start_lock_);
    if (dispatch_pid_.load() == ::getpid())
        return;
    // A thread object inherited from the parent of a fork is left alone: its
    // thread does not exist here.
    dispatch_thread_ =
        new QD::Thread_Adaptor<QDSessionManager>(this, &QDSessionManager::DispatchEvent, "SIP_dispatch");
    dispatch_pid_ = ::getpid();
    dispatch_thread_->start();
}

void QDSessionManager::EnsureDispatchThread()
{
    if (dispatch_wanted_ && dispatch_pid_.load() != ::getpid() && state_.load() != 0)
        StartDispatchThread();
}

bool QDSessionManager::Start()
{
    EnsureDispatchThread();
    if (started_ || state_.load() != 1)
        return started_;
    state_ = 2;
    if (!InitSipStack()) {
        int32_t expected = 2;
        state_.compare_exchange_strong(expected, 1);
        return false;
    }
    SipError err = SDF_ERR_NONE;
    // The toolkit reports to call control through the callbacks and sends through
    // the porting functions.
    own_callbacks_ = InstallProgramCallbacksUnlessOwn();
    InstallSipPortingFunctions();

    const uint16_t sip_port = UsablePhoneSipPort();
    {
        QD::MonitorLock guard(&address_lock_);
        local_address_ = GetPhoneIpAddress();
        local_text_ = DottedText(local_address_);
        local_port_ = sip_port;
        public_text_ = local_text_;
        public_port_ = sip_port;
    }

    // A STUN server that does not answer holds the start up; the binding is asked
    // again after a pause until it is obtained or the manager is shut down.
    if (UseStunForSip()) {
        while (IsActive() && !BindSipPortWithStun()) {
            for (int waited = 0; waited < kStunRetryPauseMs && IsActive(); waited += 50)
                sleep_ms(50);
        }
    }
    if (!IsActive()) {
        info("Start ends: the session manager was shut down");
        // Events left in the queue give their calls back while the program's
        // callbacks still release the calls' table keys.
        ReleaseQueuedEvents();
        FreeCallObjectTable();
        sdf_ivk_uaCloseToolkit(&err);
        RemoveToolkitFunctions();
        return false;
    }

    // The profiles first: profile 0 gives the SIP socket its port.
    SetSipNetworkHost(this);
    try {
        profile_manager_ = new QDProfileManager;
    } catch (TSipError* e) {
        error("Failed to build the SIP profiles: %s", e->GetMessage() ? e->GetMessage() : "");
        delete e;
        SetSipNetworkHost(nullptr);
        FreeCallObjectTable();
        sdf_ivk_uaCloseToolkit(&err);
        RemoveToolkitFunctions();
        return false;
    }
    network_manager_ = new QDSipNetworkManager(local_address_);

    QD::RTPManager::instance()->Start();
    controller_->Initialize();
    if (!decoder_)
        decoder_ = new QDSipMsgDecoder;
    network_thread_ =
        new QD::Thread_Adaptor<QDSipNetworkManager>(network_manager_, &QDSipNetworkManager::ReceiveLoop, "SIP_network");

    sdf_ivk_uaSetTimerFunctions(QDSipTimer::StartTimer, QDSipTimer::StopTimer);
    if (sdf_fn_uaCreateThread(&timer_thread_, QDSipTimer::ThreadEntry, this, &err))
        timer_thread_running_ = true;
    else
        warning("The phone is running in non-threaded mode");

    delayed_requests_ = new DelayedRequestProcessor;
    ESL_Singleton<TDnResolver>::instance()->Initialize();

    // The registration timers run on the due-time timer of "SIP_dispatch"; the
    // start-up starts them once the candidate addresses are known.
    registration_.primaryTimer.SetService(&timer_);
    registration_.backupTimer.SetService(&timer_);

    started_ = true;
    network_thread_->start();
    registration_.primaryProxies.Fill();
    registration_.backupProxies.Fill();
    return true;
}

bool QDSessionManager::PortInUse(uint16_t* port, const char** which) const
{
    uint16_t in_use = network_manager_ ? network_manager_->PortInUse() : 0;
    const char* kind = "SIP";
    if (in_use == 0) {
        in_use = QD::RTPManager::instance()->PortInUse();
        kind = "RTP";
    }
    if (in_use == 0)
        return false;
    if (port)
        *port = in_use;
    if (which)
        *which = kind;
    return true;
}

void QDSessionManager::RemoveToolkitFunctions()
{
    RemoveSipPortingFunctions();
    if (own_callbacks_)
        sdf_ivk_uaSetCallbacks(nullptr);
    own_callbacks_ = false;
}

void QDSessionManager::StopSipNetwork()
{
    // The receive loop ends once it is woken and finds the manager inactive.
    if (network_thread_) {
        if (network_manager_)
            network_manager_->Wake();
        network_thread_->stop();
        delete network_thread_;
        network_thread_ = nullptr;
    }
}

void QDSessionManager::ReleaseQueuedEvents()
{
    std::vector<QDEvent*> left;
    {
        QD::MonitorLock guard(&queue_lock_);
        left.assign(queue_.begin(), queue_.end());
        queue_.clear();
        queued_datagrams_ = 0;
    }
    for (QDEvent* event : left) {
        // What a SIP event's handler would have given back: a REFER's target, the
        // reference of a new call's INVITE or of a NOTIFY in a dialog, and the one
        // an invalidation took.
        if (auto* sip = dynamic_cast<SipEvent*>(event)) {
            const int type = sip->GetType();
            if (type == QD_Sip_Refer) {
                delete sip->GetReferTarget();
                sip->SetReferTarget(nullptr);
            }
            if (SdfCallObject* call = sip->GetCallObject()) {
                if (type == QD_Sip_Invite || type == QD_Sip_Notify_On_Refer)
                    sdf_ivk_uaFreeCallObject(call);
                if (sip->IsInvalidated())
                    sdf_ivk_uaFreeCallObject(call);
            }
        }
        event->release();
    }
}

// Sends the unregistrations and waits, within a bound, for their answers: a
// registrar that challenges them answers twice, and both answers must find the
// SIP network still open, or the bindings stay until they expire.
void QDSessionManager::UnregisterAndWait()
{
    constexpr int kUnregisterWaitMs = 1500;
    int asked = 0;
    {
        QD::MonitorLock guard(&registration_.lock);
        asked = (registration_.primaryRegistrationCall != nullptr) + (registration_.backupRegistrationCall != nullptr);
    }
    const int before = registration_results_.load();
    // Sent on "SIP_dispatch", which handles the registration calls' answers.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    if (!RunOnDispatchAndWait([this, sent] { *sent = SendUnregistrations(); }, kHandOverBoundMs))
        error("Unregistration not sent: SIP_dispatch did not take the request within %lu ms", kHandOverBoundMs);
    if (!sent->load() || asked == 0)
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnregisterWaitMs);
    while (registration_results_.load() - before < asked && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool QDSessionManager::RunOnDispatchAndWait(std::function<void()> work, unsigned long bound_ms)
{
    EnsureDispatchThread();
    // Without a dispatcher in this process nothing else works the calls; once
    // the manager is shut down the work finds nothing to do.
    if (!CanWaitForDispatch()) {
        work();
        return true;
    }
    auto state = std::make_shared<HandOverState>();
    PostEvent(new HandOverEvent(std::move(work), state), true);
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->finished_changed.wait_for(guard, std::chrono::milliseconds(bound_ms),
                                          [&] { return state->finished || state->started; })) {
        // Not taken in time: it never runs.
        state->cancelled = true;
        return false;
    }
    // Taken: what it did is known once it has ended.
    state->finished_changed.wait(guard, [&] { return state->finished; });
    return state->ran;
}

namespace {
// Set once no request that took the token of an end of the calls is left (the
// BYEs that waited for a call's next message went out or were given up).
struct ByesSettled {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
};
} // namespace

bool QDSessionManager::EndCalls()
{
    // Other threads call it (a reboot from the web site, the shut-down): the
    // calls are ended on "SIP_dispatch", between the far end's messages. The
    // shut-down leaves the started state under the lock, so the controller and
    // the SIP side stay until a drop in progress has ended, and none starts after.
    auto settled = std::make_shared<ByesSettled>();
    std::shared_ptr<void> token(new char(0), [settled](void* p) {
        delete static_cast<char*>(p);
        std::lock_guard<std::mutex> guard(settled->lock);
        settled->done = true;
        settled->changed.notify_all();
    });
    const void* id = token.get();
    auto waiting = std::make_shared<std::atomic<size_t>>(0);
    const bool ended = RunOnDispatchAndWait(
        [this, token, waiting] {
            std::lock_guard<std::mutex> guard(end_calls_lock_);
            if (state_.load() != 2 || !controller_)
                return;
            controller_->DropAllCalls(true);
            // The BYEs that wait for their call's next message: an answered
            // call's ACK.
            if (delayed_requests_)
                *waiting = delayed_requests_->WatchWaiting(SipDelayedReq::CALL_RELEASE, token);
        },
        kHandOverBoundMs);
    token.reset();
    if (!ended) {
        error("Calls not ended: SIP_dispatch did not take the request within %lu ms (it is cancelled)",
              kHandOverBoundMs);
        return false;
    }
    if (waiting->load() == 0)
        return true;
    // The program ends after this: those BYEs get the bound to go out with
    // their call's next message, and then they go out as they are (better
    // than none: the far end would stay in the call).
    bool done = false;
    if (CanWaitForDispatch()) {
        std::unique_lock<std::mutex> guard(settled->lock);
        done = settled->changed.wait_for(guard, std::chrono::milliseconds(kByeWaitBoundMs),
                                         [&] { return settled->done; });
    }
    if (!done && !RunOnDispatchAndWait([this, id] { SendWaitingByes(id); }, kHandOverBoundMs))
        error("BYEs not sent: SIP_dispatch did not take the request within %lu ms (it is cancelled)",
              kHandOverBoundMs);
    return true;
}

bool QDSessionManager::CanWaitForDispatch()
{
    return dispatch_thread_id_.load() != std::this_thread::get_id() && dispatch_pid_.load() == ::getpid() &&
           state_.load() != 0;
}

void QDSessionManager::SendWaitingByes(const void* token)
{
    if (!delayed_requests_)
        return;
    for (SipDelayedReq* request : delayed_requests_->TakeWaiting(SipDelayedReq::CALL_RELEASE, token)) {
        SdfCallObject* call = request->GetCallObject();
        warning("A call ending without its next message (no ACK yet for our 2xx): "
                "its BYE goes out now, as the program ends");
        if (!call || !SendBye(call))
            error("BYE of an ending call not sent");
        delete request;
    }
}

void QDSessionManager::Shutdown()
{
    if (shut_down_.exchange(true))
        return;
    const bool was_started = state_.load() == 2;
    bool calls_ended = true;
    if (was_started) {
        calls_ended = EndCalls();
        // Registered once: the mark differs from the service's time of none.
        if (g_time_service->since_registered(false) != g_time_service->to_service_time(0))
            UnregisterAndWait();
    }
    registration_.primaryTimer.Stop();
    registration_.backupTimer.Stop();
    registration_.primaryTimer.SetService(nullptr);
    registration_.backupTimer.SetService(nullptr);
    {
        std::lock_guard<std::mutex> guard(end_calls_lock_);
        state_ = 0;
    }
    {
        QD::MonitorLock guard(&queue_lock_);
        guard.notifyAll();
    }
    if (started_) {
        diag("QDSessionManager::Shutdown() - waiting threads to exit");
        StopSipNetwork();
    }
    if (dispatch_thread_) {
        if (dispatch_pid_.load() == ::getpid()) {
            dispatch_thread_->stop();
            delete dispatch_thread_;
        }
        // Otherwise the thread object came from the parent of a fork: its thread
        // does not exist in this process and cannot be joined.
        dispatch_thread_ = nullptr;
    }
    if (!calls_ended && controller_) {
        // "SIP_dispatch" did not take the end of the calls in time and has
        // stopped now: the calls are ended here, with no far end's message to
        // wait for.
        warning("The calls are ended now that SIP_dispatch has stopped");
        controller_->DropAllCalls(true);
        SendWaitingByes(nullptr);
    }
    if (started_) {
        SipError err;
        if (timer_thread_running_) {
            // The timer thread takes cancellation only between its scans.
            sdf_fn_uaCancelThread(timer_thread_, &err);
            sdf_fn_uaJoinThread(timer_thread_, &err);
            timer_thread_running_ = false;
        }
        // Retransmissions still running end with the SIP layer.
        QDSipTimer::Instance().Clear();
        // What "SIP_dispatch" left in the queue gives its calls back now, while the
        // program's callbacks still release a call's table key with the call (its
        // application data): the threads that post calls' events have ended. A new
        // call's INVITE that arrived as the calls were ended holds its call until
        // here; given back after the callbacks went, its key and parties stayed.
        ReleaseQueuedEvents();
        delete delayed_requests_;
        delayed_requests_ = nullptr;
        delete network_manager_;
        network_manager_ = nullptr;
        delete profile_manager_;
        profile_manager_ = nullptr;
        if (GetSipNetworkHost() == this)
            SetSipNetworkHost(nullptr);
        QD::RTPManager::instance()->Shutdown();
        ESL_Singleton<TDnResolver>::instance()->Shutdown();
        sdf_ivk_uaSetTimerFunctions(nullptr, nullptr);
        // The registration calls go while the program's callbacks still release
        // their table keys.
        ClearPrimaryRegistrationCall();
        ClearBackupRegistrationCall();
        // So do the PBX subscription's call and its queued NOTIFYs (the dispatch
        // thread, which owns them otherwise, has ended).
        pending_.Clear();
        SdfCallObject* subscription = subscription_call_;
        subscription_call_ = nullptr;
        sdf_ivk_uaFreeCallObject(subscription);
        FreeCallObjectTable();
        sdf_ivk_uaCloseToolkit(&err);
        RemoveToolkitFunctions();
        started_ = false;
    }
    // What was posted since (a key or the hook from the UI) holds no call.
    ReleaseQueuedEvents();
    delete controller_;
    controller_ = nullptr;
    diag("QDSessionManager::Shutdown() - complete");
}

QD::String QDSessionManager::GetLocalIpText()
{
    QD::MonitorLock guard(&address_lock_);
    return local_text_;
}

uint16_t QDSessionManager::GetLocalSipPort()
{
    {
        QD::MonitorLock guard(&address_lock_);
        if (local_port_ != 0)
            return local_port_;
    }
    return UsablePhoneSipPort();
}

bool QDSessionManager::UseStunForSip()
{
    return QD::Firewall::instance()->stun()->IsActive();
}

bool QDSessionManager::UseStunForRtp()
{
    return QD::Firewall::instance()->stun()->IsActive();
}

QD::String QDSessionManager::GetPublicIpText()
{
    QD::MonitorLock guard(&address_lock_);
    return public_text_;
}

uint16_t QDSessionManager::GetPublicSipPort()
{
    {
        QD::MonitorLock guard(&address_lock_);
        if (public_port_ != 0)
            return public_port_;
    }
    return UsablePhoneSipPort();
}

bool QDSessionManager::IsIdle() const
{
    if (!IsActive())
        return true;
    QDSessionController* controller = controller_;
    if (controller &&
        (!controller->AreAllLinesIdle() || !controller->IsIdle() || controller->GetState() != SM_State_Idle))
        return false;
    CallActivityQuery query = call_query_.load();
    return query == nullptr || !query();
}

QDSessionManager::CallActivityQuery QDSessionManager::SetCallActivityQuery(CallActivityQuery query)
{
    return call_query_.exchange(query);
}

void QDSessionManager::BringSipUp()
{
    // The controller logs the change and ignores a second bring-up.
    if (controller_)
        controller_->BringSip(1);
}

void QDSessionManager::SetMsgDecoder(QDSipMsgDecoder* decoder)
{
    QDSipMsgDecoder* old = decoder_;
    decoder_ = decoder;
    if (old != decoder)
        delete old;
}

void QDSessionManager::PostEvent(QDEvent* event, bool front)
{
    if (!event)
        return;
    EnsureDispatchThread();
    const bool datagram = dynamic_cast<NetworkEvent*>(event) != nullptr;
    {
        QD::MonitorLock guard(&queue_lock_);
        if (datagram && queued_datagrams_ >= MAX_QUEUED_DATAGRAMS) {
            // A flood of datagrams must not grow the queue without limit.
            ++dropped_datagrams_;
            if (!dropping_datagrams_) {
                dropping_datagrams_ = true;
                warning("Event queue holds %u datagrams: dropping received datagrams",
                        static_cast<unsigned>(queued_datagrams_));
            }
        } else {
            if (datagram) {
                ++queued_datagrams_;
                if (dropping_datagrams_) {
                    dropping_datagrams_ = false;
                    info("Datagrams are queued again (%llu dropped so far)",
                         static_cast<unsigned long long>(dropped_datagrams_.load()));
                }
            }
            if (front)
                queue_.push_front(event);
            else
                queue_.push_back(event);
            diag("Event posted %s", event->dump().c_str());
            guard.notifyAll();
            return;
        }
    }
    event->release();
}

QDEvent* QDSessionManager::TakeEvent(unsigned long wait_ms)
{
    dispatch_thread_id_ = std::this_thread::get_id();
    QD::MonitorLock guard(&queue_lock_);
    if (queue_.empty() && wait_ms)
        guard.wait(wait_ms);
    if (queue_.empty())
        return nullptr;
    QDEvent* event = queue_.front();
    queue_.pop_front();
    if (queued_datagrams_ > 0 && dynamic_cast<NetworkEvent*>(event))
        --queued_datagrams_;
    return event;
}

size_t QDSessionManager::QueuedEvents()
{
    QD::MonitorLock guard(&queue_lock_);
    return queue_.size();
}

void QDSessionManager::DispatchButtonEvent(ButtonEvent* event)
{
    controller_->DispatchHWEvent(event);
}

void QDSessionManager::DispatchHookEvent(HookEvent* event)
{
    controller_->DispatchHWEvent(event);
}

void QDSessionManager::HandleEvent(QDEvent* event)
{
    if (auto* button = dynamic_cast<ButtonEvent*>(event)) {
        DispatchButtonEvent(button);
    } else if (auto* hook = dynamic_cast<HookEvent*>(event)) {
        DispatchHookEvent(hook);
    } else if (auto* sip = dynamic_cast<SipEvent*>(event)) {
        if (sip->IsInvalidated())
            controller_->ProcessInvalidatedTransaction(sip);
        else
            controller_->QDDispatchSipEvent(sip);
    } else if (auto* datagram = dynamic_cast<NetworkEvent*>(event)) {
        if (decoder_)
            decoder_->DecodeSipMessage(datagram);
        else
            debug("No decoder yet: datagram dropped");
    } else if (auto* session = dynamic_cast<SessionEvent*>(event)) {
        controller_->ProcessTimerEvent(session);
    } else if (auto* timeout = dynamic_cast<SipTransactionTimeoutEvent*>(event)) {
        timeout->Handle();
    } else if (auto* work = dynamic_cast<HandOverEvent*>(event)) {
        work->Run();
    }
}

void QDSessionManager::CheckIdleMute()
{
    if (!controller_->AreAllLinesIdle())
        return;
    bool muted = false;
    {
        sip_config_RA sip;
        muted = sip->mute_status;
    }
    if (!muted)
        return;
    controller_->NotifySessionsMute(false);
    UpdatePhoneStatus(true);
}

long QDSessionManager::DispatchTimer::add(QD::TimerEvent* e)
{
    const long id = QD::TOVTimer::add(e);
    owner_->WakeDispatcherForTimer();
    return id;
}

bool QDSessionManager::DispatchTimer::NextDueMs(long& ms)
{
    QD::MonitorLock lock(this);
    const QD::TimerEvent* top = queue_.top();
    if (top)
        ms = ms_until(top);
    return top != nullptr;
}

void QDSessionManager::WakeDispatcherForTimer()
{
    QD::MonitorLock guard(&queue_lock_);
    timer_changed_ = true;
    guard.notifyAll();
}

void QDSessionManager::DispatchEvent()
{
    dispatch_thread_id_ = std::this_thread::get_id();
    for (;;) {
        if (state_.load() == 0) {
            diag("QDSessionManager::DispatchEvent() - stopped");
            return;
        }
        lock();
        timer_.run();
        unlock();
        long due_ms = 0;
        const bool timed = timer_.NextDueMs(due_ms);

        QDEvent* event = nullptr;
        {
            QD::MonitorLock guard(&queue_lock_);
            if (queue_.empty()) {
                // Sleeps until an event is posted, a timer entry is added, the
                // earliest entry falls due or the manager shuts down.
                if (!timer_changed_ && state_.load() != 0) {
                    constexpr long kDueWindowMs = 10; // the timer runs what is due within it
                    const unsigned long ms =
                        timed ? QD::TimerClock::current()->wait_ms(
                                    static_cast<unsigned long>(due_ms > kDueWindowMs ? due_ms : kDueWindowMs))
                              : 0;
                    guard.wait(ms);
                }
                timer_changed_ = false;
                continue;
            }
            event = queue_.front();
            queue_.pop_front();
            if (queued_datagrams_ > 0 && dynamic_cast<NetworkEvent*>(event))
                --queued_datagrams_;
        }
        diag("Retrieved event from queue %s", event->dump().c_str());

        lock();
        // Handlers catch the errors of what they call; whatever still leaves one
        // is logged here so that call control goes on with the next event.
        try {
            HandleEvent(event);
        } catch (TSipError* e) {
            error("QDSessionManager::DispatchEvent() - exception %s", e->GetMessage() ? e->GetMessage() : "");
            delete e;
        } catch (const ESL_Exception& x) {
            error("QDSessionManager::DispatchEvent() - exception %s", x.message());
        } catch (const std::exception& x) {
            error("QDSessionManager::DispatchEvent() - exception %s", x.what());
        } catch (...) {
            error("QDSessionManager::DispatchEvent() - exception %s", "unknown");
        }
        event->release();
        try {
            CheckIdleMute();
        } catch (...) {
            error("QDSessionManager::DispatchEvent() - exception %s", "in the idle check");
        }
        unlock();
    }
}

