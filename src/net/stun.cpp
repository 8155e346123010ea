#include "net/stun.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "net/net_setup.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace QD {

namespace {

constexpr uint32_t kNoServer = 0xFFFFFFFF;

int state_of(NatType type) {
    switch (type) {
    case StunTypeUnknown: return StunImpl::FAILED;
    case StunTypeOpen: return StunImpl::OPEN;
    case StunTypeConeNat:
    case StunTypeRestrictedNat:
    case StunTypePortRestrictedNat: return StunImpl::NATTED;
    default: return StunImpl::UNUSABLE;
    }
}

} // namespace

Stun::~Stun() = default;

void BindingTimer::refresh() { service_->refresh_bindings(); }

void ReconnectTimer::reconnect() { service_->Initialize(); }

StunImpl::StunImpl()
    : KLog(ESL_Singleton<StunDebugGroup>::instance()), state_(NOT_INITIALIZED), client_(new StunClient),
      binding_timer_(new BindingTimer(this)), reconnect_timer_(new ReconnectTimer(this)),
      nat_test_port_(NAT_TEST_PORT), refresh_id_(0), reconnect_id_(0) {
    debug("StunImpl calling constructor.");
}

StunImpl::~StunImpl() {
    debug("StunImpl calling destructor.");
    if (state_ != NOT_INITIALIZED)
        Shutdown();
    // Events still queued would call back into the deleted timer owners.
    Timer* timer = ESL_Singleton<Timer>::instance();
    for (long id : {refresh_id_.load(), reconnect_id_.load()})
        if (id > 0)
            timer->cancel(id);
}

bool StunImpl::server(uint32_t* address, uint16_t* port) {
    *address = kNoServer;
    *port = UsableStunServerPort();
    net_config_RA net;
    struct in_addr in;
    if (!net->stun_server.empty() && ::inet_pton(AF_INET, net->stun_server.c_str(), &in) == 1)
        *address = ntohl(in.s_addr);
    return *address != kNoServer;
}

bool StunImpl::IsActive() {
    uint32_t address;
    uint16_t port;
    return server(&address, &port);
}

bool StunImpl::IsUp() {
    const int state = state_.load();
    return state == OPEN || state == NATTED;
}

bool StunImpl::IsNatSupported() { return state_.load() != UNUSABLE; }

bool StunImpl::connect() {
    uint32_t address;
    uint16_t port;
    if (!server(&address, &port)) {
        error("Connection failure. Invalid stun server address.");
        return false;
    }
    MonitorLock guard(this);
    const NatType type = client_->get_nat_type(Firewall::instance()->local_address(), nat_test_port_.load(),
                                               address, port);
    state_ = state_of(type);
    return state_ != FAILED && state_ != UNUSABLE;
}

bool StunImpl::Initialize() {
    debug("Initializing stun");
    return connect();
}

void StunImpl::Shutdown() {
    debug("Shutting down stun");
    MonitorLock guard(this);
    state_ = NOT_INITIALIZED;
    bindings_.clear();
}

bool StunImpl::AddBinding(uint16_t& port, uint32_t& address) { return AddBinding(port, address, 0, false); }

bool StunImpl::AddBinding(uint16_t& port, uint32_t& address, int socket, bool keep) {
    MonitorLock guard(this);
    if (state_ == NOT_INITIALIZED) {
        error("Stun is not initialized");
        return false;
    }
    uint32_t server_address;
    uint16_t server_port;
    if (!server(&server_address, &server_port)) {
        warning("Stun is not active. Ignoring add binding.");
        return false;
    }
    if (state_ == OPEN) {
        info("We have open configuration: not adding port for binding list.");
        return true;
    }
    Entry entry = {0, address ? address : Firewall::instance()->local_address(), 0, port, socket > 0 ? socket : 0};
    debug("Added binding entry %s(%d)", ip_to_string(entry.local_address), int(entry.local_port));
    std::unique_ptr<StunMapping> mapping;
    for (int round = 0; round < BINDING_ROUNDS; ++round) {
        mapping = entry.socket ? client_->get_mapping_on(entry.socket, server_address, server_port)
                               : client_->get_mapping(entry.local_address, entry.local_port, server_address,
                                                      server_port);
        if (mapping)
            break;
        error("Binding failed. Apparently stun server is down.");
        if (!connect() || !server(&server_address, &server_port))
            return false;
    }
    if (!mapping)
        return false;
    entry.public_address = mapping->address;
    entry.public_port = mapping->port;
    if (keep) {
        bindings_.push_back(entry);
        if (bindings_.size() == 1)
            queue_refresh();
    }
    port = entry.public_port;
    address = entry.public_address;
    return true;
}

void StunImpl::RemoveBinding(uint16_t port, uint32_t address) {
    if (address == 0)
        address = Firewall::instance()->local_address();
    MonitorLock guard(this);
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
        if (it->local_address == address && it->local_port == port) {
            bindings_.erase(it);
            return;
        }
}

bool StunImpl::GetBinding(uint16_t& port, uint32_t& address) {
    if (state_ == OPEN) {
        info("We have open configuration: no binding is necessary.");
        return true;
    }
    if (!IsActive()) {
        warning("Stun is not active. Ignoring get binding.");
        return true;
    }
    const uint32_t local = address ? address : Firewall::instance()->local_address();
    if (state_ != NATTED) {
        warning("Stun server is down, can not get binding for %s(%d)", ip_to_string(local), int(port));
        return false;
    }
    MonitorLock guard(this);
    for (const Entry& entry : bindings_)
        if (entry.local_address == local && entry.local_port == port) {
            port = entry.public_port;
            address = entry.public_address;
            return true;
        }
    return false;
}

void StunImpl::ServerChanged(const String& server) {
    diag("New server config notified: %s", server.c_str());
    if (server.empty()) {
        if (state_ != NOT_INITIALIZED)
            Shutdown();
    } else if (state_ == NOT_INITIALIZED) {
        reconnect_id_ = ESL_Singleton<Timer>::instance()->add(
            new TimerEventT<ReconnectTimer>(RECONNECT_MS, reconnect_timer_.get(), &ReconnectTimer::reconnect));
    }
}

size_t StunImpl::binding_count() {
    MonitorLock guard(this);
    return bindings_.size();
}

void StunImpl::queue_refresh() {
    refresh_id_ = ESL_Singleton<Timer>::instance()->add(
        new TimerEventT<BindingTimer>(REFRESH_MS, binding_timer_.get(), &BindingTimer::refresh));
}

void StunImpl::refresh_bindings() {
    if (binding_count() == 0) {
        debug("Skip bindings refresh. List is empty.");
        return;
    }
    uint32_t server_address;
    uint16_t server_port;
    if (!server(&server_address, &server_port)) {
        warning("Stun is not active. Ignoring refresh binding.");
        return;
    }
    debug("Refreshing bindings...");
    if (state_ != NATTED) {
        warning("Stun server is down, can not refresh bindings");
        if (!connect()) {
            queue_refresh();
            return;
        }
    }
    {
        MonitorLock guard(this);
        for (const Entry& entry : bindings_) {
            if (entry.socket)
                client_->send_keepalive_on(entry.socket, server_address, server_port);
            else
                client_->send_keepalive(entry.local_address, entry.local_port, server_address, server_port);
        }
    }
    queue_refresh();
}

Firewall::Firewall() {
    // The timer service outlives the service, whose destructor withdraws its events.
    ESL_Singleton<Timer>::instance();
    stun_.reset(new StunImpl);
}

Firewall::~Firewall() = default;

Firewall* Firewall::instance() { return ESL_Singleton<Firewall>::instance(); }

uint32_t Firewall::local_address() { return GetHomeIpAddress(); }

void Firewall::shutdown() { stun_->Shutdown(); }

} // namespace QD
