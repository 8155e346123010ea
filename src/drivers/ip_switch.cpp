#include "drivers/ip_switch.h"

#include "drivers/hw_log.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "platform/devices/switch_emulator.h"

namespace {

qd::devices::SwitchEmulator& hw() { return qd::devices::SwitchEmulator::instance(); }

uint16_t enable_bits(int32_t port) { return uint16_t(3u << (2 * port)); }

bool valid_port(int32_t port) { return port >= 0 && port < TIpSwitch::PORTS; }

} // namespace

TIpSwitch* TIpSwitch::instance() { return ESL_Singleton<TIpSwitch>::instance(); }

TIpSwitch::TIpSwitch() : callback_(nullptr), link_(hw().lan_link_up()) {}

void TIpSwitch::update_config() {
    IpSwitchVlanSettings s = ReadIpSwitchVlanSettings();
    QD::MonitorLock lock(this);
    applied_ = s;
    HW_LOG(INFO, "switch: vlan %s, cos %d\n", s.on ? "on" : "off", int(s.cos));
}

IpSwitchVlanSettings TIpSwitch::applied() {
    QD::MonitorLock lock(this);
    return applied_;
}

bool TIpSwitch::IsPortEnabled(int32_t port) {
    if (!valid_port(port))
        return false;
    const uint16_t bits = enable_bits(port);
    return (hw().read_switch(PORT_ENABLE_REGISTER) & bits) == bits;
}

void TIpSwitch::EnablePort(int32_t port) {
    if (!valid_port(port)) {
        HW_LOG(ERROR, "EnablePort: port %d out of range\n", int(port));
        return;
    }
    QD::MonitorLock lock(this);
    hw().write_switch(PORT_ENABLE_REGISTER, uint16_t(hw().read_switch(PORT_ENABLE_REGISTER) | enable_bits(port)));
}

void TIpSwitch::ResetPort(int32_t port, int32_t ms) {
    if (!valid_port(port)) {
        HW_LOG(ERROR, "ResetPort: port %d out of range\n", int(port));
        return;
    }
    if (ms < 0)
        ms = 0;
    if (ms > MAX_RESET_MS)
        ms = MAX_RESET_MS;
    {
        QD::MonitorLock lock(this);
        hw().write_phy(port, PHY_CONTROL_REGISTER, uint16_t(hw().read_phy(port, PHY_CONTROL_REGISTER) | PHY_RESET));
    }
    sleep_ms(uint32_t(ms));
    QD::MonitorLock lock(this);
    hw().write_phy(port, PHY_CONTROL_REGISTER, uint16_t(hw().read_phy(port, PHY_CONTROL_REGISTER) & ~PHY_RESET));
}

bool TIpSwitch::IsLinkUp() { return hw().lan_link_up(); }

void TIpSwitch::SetLinkCallback(LinkCallback callback) {
    QD::MonitorLock lock(this);
    callback_ = callback;
}

bool TIpSwitch::PollLink() {
    const bool up = hw().lan_link_up();
    LinkCallback cb;
    {
        QD::MonitorLock lock(this);
        if (up == link_)
            return false;
        link_ = up;
        cb = callback_;
    }
    if (cb)
        cb(up);
    return true;
}
