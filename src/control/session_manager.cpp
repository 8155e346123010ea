#include "control/session_manager.h"

#include "config/config_guards.h"
#include "core/qd_sip_event.h"
#include "esl/esl_singleton.h"
#include "sip/call_object_keys.h"
#include "sip/call_object_table.h"
#include "net/stun.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_error.h"
#include "sip/sip_profiles.h"
#include "sip/sip_timer.h"
#include "sip/sip_transport.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <vector>

QDSessionManager::QDSessionManager()
    : QD::KLog(SipDebugGroup::instance()), state_(1), started_(false), timer_thread_running_(false),
      timer_thread_(), local_address_(0), profile_manager_(nullptr), network_manager_(nullptr),
      network_thread_(nullptr), calls_blocked_(false), message_waiting_(false), subscription_state_(SUB_STATE_INACTIVE),
      registration_(this)
{
    SetSipSessionOperations(this);
}

QDSessionManager::~QDSessionManager()
{
    Shutdown();
    if (GetSipSessionOperations() == this)
        SetSipSessionOperations(nullptr);
}

QDSessionManager* QDSessionManager::instance()
{
    return ESL_Singleton<QDSessionManager>::instance();
}

uint32_t QDSessionManager::InviteRetransFor(int32_t setting)
{
    return setting >= 1 && setting <= 6 ? static_cast<uint32_t>(setting - 1) : 5;
}

uint32_t QDSessionManager::NonInviteRetransFor(int32_t setting)
{
    return setting >= 1 && setting <= 10 ? static_cast<uint32_t>(setting - 1) : 9;
}

bool QDSessionManager::Start()
{
    if (started_)
        return true;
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

    // The profiles first: profile 0 gives the SIP socket its port.
    local_address_ = GetPhoneIpAddress();
    SetSipNetworkHost(this);
    try {
        profile_manager_ = new QDProfileManager;
    } catch (TSipError* e) {
        error("Failed to build the SIP profiles: %s", e->GetMessage() ? e->GetMessage() : "");
        delete e;
        SetSipNetworkHost(nullptr);
        FreeCallObjectTable();
        sdf_ivk_uaCloseToolkit(&err);
        return false;
    }
    network_manager_ = new QDSipNetworkManager(local_address_);
    network_thread_ =
        new QD::Thread_Adaptor<QDSipNetworkManager>(network_manager_, &QDSipNetworkManager::ReceiveLoop, "SIP_network");

    sdf_ivk_uaSetTimerFunctions(QDSipTimer::StartTimer, QDSipTimer::StopTimer);
    if (sdf_fn_uaCreateThread(&timer_thread_, QDSipTimer::ThreadEntry, this, &err))
        timer_thread_running_ = true;
    else
        warning("The phone is running in non-threaded mode");

    started_ = true;
    network_thread_->start();
    return true;
}

void QDSessionManager::StopSipNetwork()
{
    // The receive loop ends within one pass once the manager is inactive.
    if (network_thread_) {
        network_thread_->stop();
        delete network_thread_;
        network_thread_ = nullptr;
    }
    delete network_manager_;
    network_manager_ = nullptr;
    delete profile_manager_;
    profile_manager_ = nullptr;
    if (GetSipNetworkHost() == this)
        SetSipNetworkHost(nullptr);
}

void QDSessionManager::Shutdown()
{
    if (state_.exchange(0) == 0)
        return;
    StopSipNetwork();
    SipError err;
    if (timer_thread_running_) {
        sdf_fn_uaCancelThread(timer_thread_, &err);
        sdf_fn_uaJoinThread(timer_thread_, &err);
        timer_thread_running_ = false;
    }
    std::vector<QDEvent*> left;
    {
        QD::MonitorLock guard(&queue_lock_);
        left.assign(queue_.begin(), queue_.end());
        queue_.clear();
    }
    for (QDEvent* event : left)
        event->release();
    if (started_) {
        sdf_ivk_uaSetTimerFunctions(nullptr, nullptr);
        FreeCallObjectTable();
        sdf_ivk_uaCloseToolkit(&err);
        started_ = false;
    }
}

QD::String QDSessionManager::GetLocalIpText()
{
    in_addr in;
    in.s_addr = htonl(local_address_);
    char text[INET_ADDRSTRLEN];
    return QD::String(inet_ntop(AF_INET, &in, text, sizeof text) ? text : "0.0.0.0");
}

bool QDSessionManager::UseStunFor(int32_t mode)
{
    QD::Stun* stun = QD::Firewall::instance()->stun();
    if (!stun->IsActive())
        return false;
    return mode == 1 || (stun->IsInitialized() && !stun->IsOpen());
}

bool QDSessionManager::UseStunForSip()
{
    int32_t mode = 0;
    {
        net_config_RA net;
        mode = net->sip_stun_mode;
    }
    return UseStunFor(mode);
}

bool QDSessionManager::UseStunForRtp()
{
    int32_t mode = 0;
    {
        net_config_RA net;
        mode = net->rtp_stun_mode;
    }
    return UseStunFor(mode);
}

bool QDSessionManager::SipPortBinding(uint32_t* address, uint16_t* port)
{
    uint16_t sip_port = 0;
    {
        sip_config_RA sip;
        sip_port = sip->phone_sip_port;
    }
    *port = sip_port;
    for (const QD::Stun::Binding& binding : QD::Firewall::instance()->stun()->Bindings()) {
        if (binding.port == sip_port) {
            *address = binding.mapped_address;
            *port = binding.mapped_port;
            return true;
        }
    }
    return false;
}

QD::String QDSessionManager::GetPublicIpText()
{
    uint32_t address = 0;
    uint16_t port = 0;
    if (!UseStunForSip() ||
        (!SipPortBinding(&address, &port) && !QD::Firewall::instance()->stun()->GetMapping(&address, &port)))
        return GetLocalIpText();
    in_addr in;
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    return QD::String(inet_ntop(AF_INET, &in, text, sizeof text) ? text : "0.0.0.0");
}

uint16_t QDSessionManager::GetPublicSipPort()
{
    uint32_t address = 0;
    uint16_t port = 0;
    // Without a binding of the SIP port the NAT keeps the port (as far as known).
    if (!UseStunForSip() || !SipPortBinding(&address, &port)) {
        sip_config_RA sip;
        return sip->phone_sip_port;
    }
    return port;
}

bool QDSessionManager::IsIdle() const
{
    // The line sessions come with the session controller; until it installs its
    // query no call can be in progress.
    if (!IsActive())
        return true;
    CallActivityQuery query = call_query_.load();
    return query == nullptr || !query();
}

QDSessionManager::CallActivityQuery QDSessionManager::SetCallActivityQuery(CallActivityQuery query)
{
    return call_query_.exchange(query);
}

void QDSessionManager::PostEvent(QDEvent* event, bool front)
{
    if (!event)
        return;
    QD::MonitorLock guard(&queue_lock_);
    if (front)
        queue_.push_front(event);
    else
        queue_.push_back(event);
    diag("Event posted %s", event->dump().c_str());
    guard.notifyAll();
}

QDEvent* QDSessionManager::TakeEvent(unsigned long wait_ms)
{
    QD::MonitorLock guard(&queue_lock_);
    if (queue_.empty() && wait_ms)
        guard.wait(wait_ms);
    if (queue_.empty())
        return nullptr;
    QDEvent* event = queue_.front();
    queue_.pop_front();
    return event;
}

size_t QDSessionManager::QueuedEvents()
{
    QD::MonitorLock guard(&queue_lock_);
    return queue_.size();
}

void QDSessionManager::SetMessageWaiting(bool waiting)
{
    message_waiting_ = waiting;
}

bool QDSessionManager::AddCallToHash(SdfCallObject* call)
{
    SdfHashTable* table = GetCallObjectTable();
    CallObjectTableGuard guard;
    if (!call || !table->impl || sdf_ivk_uaHashCount(table) >= CALL_OBJECT_TABLE_MAX_CALLS) {
        error("Hash table is full. Can not add new call object.");
        return false;
    }
    SipError err;
    SdfAppData* app_data = nullptr;
    if (!sdf_ivk_uaGetAppDataFromCallObject(call, &app_data, &err) || !app_data) {
        error("Error accessing the appData from the call object.");
        return false;
    }
    SdfCallObjectKey* data_key = nullptr;
    SdfCallObjectKey* table_key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &data_key, &err) ||
        !sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &table_key, &err)) {
        sdf_ivk_uaFreeCallObjectKey(data_key);
        sdf_ivk_uaFreeAppData(app_data);
        error("Failed to get call object key from call object.");
        return false;
    }

    // The application data carries the call's key for the callbacks and events.
    CallObjectHashKey* data_record = NewCallObjectHashKey(data_key, nullptr, &err);
    CallObjectHashKey* table_record = NewCallObjectHashKey(table_key, nullptr, &err);
    if (!data_record || !table_record) {
        if (data_record)
            CallObjectHashKeyFree(data_record);
        else
            sdf_ivk_uaFreeCallObjectKey(data_key);
        if (table_record)
            CallObjectHashKeyFree(table_record);
        else
            sdf_ivk_uaFreeCallObjectKey(table_key);
        sdf_ivk_uaFreeAppData(app_data);
        error("Failed to get call object key from call object.");
        return false;
    }
    CallObjectHashKeyFree(app_data->data);
    app_data->data = data_record;
    sdf_ivk_uaFreeAppData(app_data);

    sdf_ivk_uaAddRefCallObject(call, &err);
    if (!sdf_ivk_uaHashAdd(table, call, table_record, &err)) {
        CallObjectHashKeyFree(table_record);
        sdf_ivk_uaFreeCallObject(call);
        error("Failed to add call to hash table. All call objects are in use.");
        return false;
    }
    debug("Call added to hash table.");
    return true;
}

void QDSessionManager::DeleteCallFromHash(SdfCallObject* call)
{
    if (!call)
        return;
    SipError err;
    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err)) {
        error("Failed to delete call from the hash table.");
        return;
    }
    {
        QD::MonitorLock guard(&queue_lock_);
        for (QDEvent* event : queue_) {
            auto* sip_event = dynamic_cast<SipEvent*>(event);
            if (!sip_event || !sip_event->GetCallObject())
                continue;
            SdfCallObject* queued = sip_event->GetCallObject();
            if (queued == call ||
                (queued->commonInfo && CallObjectKeysEqual(queued->commonInfo->key, key)))
                sip_event->Invalidate();
        }
    }
    CallObjectHashKey* lookup = NewCallObjectHashKey(key, nullptr, &err);
    if (!lookup) {
        sdf_ivk_uaFreeCallObjectKey(key);
        error("Failed to delete call from the hash table.");
        return;
    }
    {
        CallObjectTableGuard guard;
        SdfHashTable* table = GetCallObjectTable();
        if (!table->impl || !sdf_ivk_uaHashRemove(table, lookup, &err))
            error("Failed to delete call from the hash table.");
    }
    CallObjectHashKeyFree(lookup);
}

void QDSessionManager::BringSipUp()
{
    static std::atomic<bool> up{false};
    if (up.exchange(true))
        return;
    info("SessionController: Bringing SIP UP...");
}
