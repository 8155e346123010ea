// NAT traversal: QD::Firewall, the process's front object, owns the STUN
// service. The service classifies the NAT once through the STUN client, keeps a
// list of bindings (local UDP ports whose public address and port the server
// reported), refreshes them every 10 s on the global timer service and answers
// the start-up, the SIP transport, the session manager and the RTP socket pool.
//
// Settings: NET_CONFIG "STUN_SERVER" (a dotted address; empty or invalid is no
// server) and "STUN_SERVER_PORT". The NAT tests run from the phone's own address
// and local port 3478.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "net/stun_client.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

namespace QD {

class Stun {
public:
    // Runs the NAT tests; true when the phone is behind no NAT or a usable one.
    virtual bool Initialize() = 0;
    // State 0 and no bindings; queued timer events stay queued.
    virtual void Shutdown() = 0;
    // The public port and address of a local one (address 0: the phone's own),
    // through a socket of the service's own; the binding is not kept.
    virtual bool AddBinding(uint16_t& port, uint32_t& address) = 0;
    // The same through the caller's socket (none: -1); with keep the binding
    // joins the list and is refreshed every 10 s.
    virtual bool AddBinding(uint16_t& port, uint32_t& address, int socket, bool keep) = 0;
    virtual void RemoveBinding(uint16_t port, uint32_t address) = 0;
    // The public side of a kept binding.
    virtual bool GetBinding(uint16_t& port, uint32_t& address) = 0;
    // A server is configured.
    virtual bool IsActive() = 0;
    // No NAT, or a NAT with usable bindings.
    virtual bool IsUp() = 0;
    // Anything but a symmetric NAT or firewall.
    virtual bool IsNatSupported() = 0;
    // The settings name a new server (empty: none).
    virtual void ServerChanged(const String& server) = 0;
    virtual ~Stun();
};

class StunImpl;

// The owners of the service's two timer events.
class BindingTimer {
public:
    explicit BindingTimer(StunImpl* service) : service_(service) {}
    void refresh();

private:
    StunImpl* service_;
};

class ReconnectTimer {
public:
    explicit ReconnectTimer(StunImpl* service) : service_(service) {}
    void reconnect();

private:
    StunImpl* service_;
};

class StunImpl : public Stun, public KLog, public Monitor {
public:
    // 0 not initialised, 1 failed, 2 unusable NAT, 3 open, 4 NAT with bindings.
    enum State { NOT_INITIALIZED = 0, FAILED = 1, UNUSABLE = 2, OPEN = 3, NATTED = 4 };
    static constexpr uint16_t NAT_TEST_PORT = 3478;
    static constexpr unsigned long REFRESH_MS = 10000;
    static constexpr unsigned long RECONNECT_MS = 1000;
    // Rounds of mapping and reconnection before a binding gives up.
    static constexpr int BINDING_ROUNDS = 3;

    StunImpl();
    ~StunImpl() override;

    bool Initialize() override;
    void Shutdown() override;
    bool AddBinding(uint16_t& port, uint32_t& address) override;
    bool AddBinding(uint16_t& port, uint32_t& address, int socket, bool keep) override;
    void RemoveBinding(uint16_t port, uint32_t address) override;
    bool GetBinding(uint16_t& port, uint32_t& address) override;
    bool IsActive() override;
    bool IsUp() override;
    bool IsNatSupported() override;
    void ServerChanged(const String& server) override;

    int state() const { return state_.load(); }
    // The local port of the NAT tests (0: any free one, for tests running side by side).
    void set_nat_test_port(uint16_t port) { nat_test_port_ = port; }
    // Number of kept bindings.
    size_t binding_count();

    // Timer actions.
    void refresh_bindings();

private:
    struct Entry {
        uint32_t public_address;
        uint32_t local_address;
        uint16_t public_port;
        uint16_t local_port;
        int socket; // 0: none
    };

    // The configured server; false when there is none.
    bool server(uint32_t* address, uint16_t* port);
    bool connect();
    void queue_refresh();

    std::atomic<int> state_;
    std::unique_ptr<StunClient> client_;
    std::list<Entry> bindings_;
    std::unique_ptr<BindingTimer> binding_timer_;
    std::unique_ptr<ReconnectTimer> reconnect_timer_;
    std::atomic<uint16_t> nat_test_port_;
    // Ids of the events last queued, withdrawn when the service goes.
    std::atomic<long> refresh_id_;
    std::atomic<long> reconnect_id_;
};

class Firewall {
public:
    Firewall();
    virtual ~Firewall();

    static Firewall* instance();
    Stun* stun() { return stun_.get(); }
    // The phone's own address (host order).
    uint32_t local_address();
    const char* interface_name() { return "eth0"; }
    void shutdown();

private:
    std::unique_ptr<StunImpl> stun_;
};

} // namespace QD
