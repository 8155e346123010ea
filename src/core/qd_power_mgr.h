// The power-management interface: components report the events that a
// power-saving hardware variant would react to. The one implementation,
// QD::DefPowerMgr, does nothing. Components call notify_network_use before they
// send on the network; the call logic calls notify_incoming_call for a new
// incoming call. Safe from any thread.
#pragma once

#include <cstdint>

namespace QD {

class PowerMgr {
public:
    PowerMgr() : state_(1), level_(4) {}
    virtual ~PowerMgr();

    virtual int32_t start() = 0;
    virtual void stop() = 0;

    virtual bool is_state_1() const { return state_ == 1; }
    virtual bool is_state_3() const { return state_ == 3; }
    virtual bool is_state_2() const { return state_ == 2; }
    virtual bool is_state_4() const { return state_ == 4; }
    virtual int32_t level() const { return level_; }
    virtual int32_t fixed_value_a() const { return 3; }
    virtual int32_t fixed_value_b() const { return 1; }

    virtual void notify_a() = 0;
    // About to send on the network.
    virtual void notify_network_use() = 0;
    // The name the network senders and receivers call it by (SIP, DHCP, TFTP, HTTP).
    void NotifyNetworkActivity() { notify_network_use(); }
    virtual void notify_c() = 0;
    virtual void notify_d() = 0;
    virtual void notify_e() = 0;
    virtual void notify_f() = 0;
    // A new incoming call arrived.
    virtual void notify_incoming_call() = 0;
    // The name the call sessions call it by when a call starts ringing.
    void NotifyIncomingCall() { notify_incoming_call(); }
    virtual void notify_h() {}
    virtual void notify_i() {}

    // The process-wide power manager: the installed one, else a QD::DefPowerMgr
    // created on first use.
    static PowerMgr* instance();
    // Installs a power manager for a hardware variant that saves power (not
    // owned; it must outlive its use; null goes back to the default). Returns the
    // one installed before, or null.
    static PowerMgr* install(PowerMgr* manager);

    PowerMgr(const PowerMgr&) = delete;
    PowerMgr& operator=(const PowerMgr&) = delete;

protected:
    int32_t state_;
    int32_t level_;
};

class DefPowerMgr : public PowerMgr {
public:
    ~DefPowerMgr() override;

    int32_t start() override { return 0; }
    void stop() override {}
    void notify_a() override {}
    void notify_network_use() override {}
    void notify_c() override {}
    void notify_d() override {}
    void notify_e() override {}
    void notify_f() override {}
    void notify_incoming_call() override {}
};

} // namespace QD
