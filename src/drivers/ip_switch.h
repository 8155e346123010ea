// The Ethernet switch: VLAN and priority settings, the ports' enable bits and PHY
// reset, and the LAN link with a callback on every change.
#pragma once

#include "core/qd_monitor.h"
#include "drivers/ip_switch_settings.h"

#include <cstdint>

class TIpSwitch : public QD::Monitor {
public:
    enum { PORT_LAN = 0, PORT_PC = 1, PORT_CPU = 2, PORTS = 3 };
    // Switch register holding two enable bits per port (bits 2*port and 2*port+1).
    static constexpr int32_t PORT_ENABLE_REGISTER = 24;
    // PHY control register and its reset bit.
    static constexpr int32_t PHY_CONTROL_REGISTER = 0;
    static constexpr uint16_t PHY_RESET = 0x8000;
    static constexpr int32_t MAX_RESET_MS = 20000;

    using LinkCallback = void (*)(bool up);

    static TIpSwitch* instance();
    TIpSwitch();

    // Reads the VLAN section and loads its mode, entries and base priority into the switch.
    void update_config();
    // What update_config loaded last.
    IpSwitchVlanSettings applied();

    // Both enable bits of the port set; false for an unknown port.
    bool IsPortEnabled(int32_t port);
    // Sets both enable bits of the port; an unknown port is logged and ignored.
    void EnablePort(int32_t port);
    // Holds the port's PHY in reset for ms milliseconds (at most 20000), blocking the caller.
    void ResetPort(int32_t port, int32_t ms);

    bool IsLinkUp();
    // Installs the function called with the new state on every link change (null: none).
    void SetLinkCallback(LinkCallback callback);
    // One look at the link, as the switch thread does periodically: calls the callback
    // when the state differs from the last one seen. True when it changed.
    bool PollLink();

private:
    IpSwitchVlanSettings applied_;
    LinkCallback callback_;
    bool link_;
};
