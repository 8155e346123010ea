// The Ethernet switch between the LAN port, the PC port and the phone's own
// interface: a status thread that watches the LAN link every 200 ms and reports
// changes to a callback, the VLAN table and default VLAN ids programmed from the
// VLAN settings, port enable bits, PHY reset holds, port counters, and the
// loopback self test that sends a frame through a port and checks it comes back.
//
// Every register goes through the hardware interface: the PHY registers of
// "incaip_lan" (port 0) and "incaip_pc" (port 1) with mii_read_reg and
// mii_write_reg, the switch's own registers with sw_read_reg and sw_write_reg.
// Waits that bound register polls run on the timer clock (QD::TimerClock).
// Traces go to the group "sw".
#pragma once

#include "core/qd_log.h"
#include "drivers/ip_switch_settings.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <cstdint>

struct PortStatus {
    bool link;
    bool speed100; // else 10 Mbit/s
    bool full_duplex;
};

class TIpSwitch : public ESL_Thread, public QD::KLog {
public:
    enum { PORT_LAN = 0, PORT_PC = 1, PORT_CPU = 2, PORTS = 3 };
    // PHY registers.
    enum { PHY_CONTROL = 0, PHY_STATUS = 1, PHY_VENDOR_STATUS = 31 };
    static constexpr uint16_t PHY_RESET = 0x8000;
    // Switch registers.
    enum : uint32_t {
        REG_UN_DEST = 0,
        REG_VLAN_MODE = 4,
        REG_PVID_0 = 8,
        REG_PVID_1 = 12,
        REG_PVID_2 = 16,
        REG_PORT_ENABLE = 24,
        REG_VLAN_COMMAND = 32,
        REG_VLAN_DATA = 40,
        REG_CPU_PCTL = 44,
        REG_COUNTER_CONTROL = 110,
        REG_COUNTER_SELECT = 111,
        REG_COUNTER_RESULT = 117,
    };
    static constexpr uint32_t VLAN_ENTRY_CLEARED = 0x7FFFF;
    static constexpr uint32_t VLAN_MODE_ON = 0x71;
    static constexpr uint32_t MAX_RESET_MS = 20000;
    static constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
    enum { SPEED_AUTO, SPEED_10F, SPEED_100F, SPEED_10H, SPEED_100H };

    using LinkCallback = void (*)(bool up);

    // The process-wide switch (ESL_Singleton), its thread started on first use.
    static TIpSwitch* instance();
    TIpSwitch();
    ~TIpSwitch() override;

    bool IsLinkUp();
    // Installs the function called on the status thread, with the switch's lock
    // held, on every LAN link change (null: none).
    void set_link_callback(LinkCallback callback);
    // Link, speed and duplex of port 0 or 1 (other ports: all false).
    PortStatus get_port_status(int32_t port);
    // Both enable bits of the port (0..2) set.
    bool is_port_enabled(int32_t port);
    // Sets both enable bits of the port (0..2).
    void enable_port(int32_t port);
    // Resets the port's PHY over and over for ms milliseconds (at most 20000),
    // which keeps its link down; blocks the caller.
    void hold_port_in_reset(int32_t port, uint32_t ms);
    // True as soon as the link is up; false at once for a time-out of 0, after
    // the time-out, or when the status thread stops. WAIT_FOREVER: no limit.
    bool wait_for_link(uint32_t timeout_ms);

    // Programs VLAN mode, VLAN table and default VLAN ids from the settings.
    void update_config();
    // 0 off, 1 and 2 on; other values change nothing.
    void set_vlan_mode(int32_t mode);
    // One VLAN table entry; -1 when the table stays busy.
    int vlan_write(int32_t index, uint32_t value);
    int vlan_read(int32_t index);
    // A port counter (port 0..2); false when the port is out of range or the
    // counter never gets ready.
    bool read_port_counter(int32_t port, int32_t counter, uint32_t* result);
    void set_port_speed(int32_t port, int32_t speed);
    void set_8021p_base_priority(int32_t priority);

    // The loopback test, called in this order: save, set-up of port 0 or 1
    // (link reports are off meanwhile), run (0 passed, else an errno value),
    // restore (registers back, reports on, VLAN settings applied again).
    void save_loopback_regs();
    int setup_loopback_test(int32_t port);
    int run_loopback_test();
    void restore_loopback_test();

    void wakeup() override;

protected:
    void execute() override;

private:
    void poll_link();
    uint16_t phy_read(int32_t port, uint16_t reg);
    // Sleeps ms on the timer clock's terms; false when the thread was stopped.
    bool vlan_wait_idle();

    ESL_Mutex lock_;
    LinkCallback link_callback_ = nullptr;
    uint8_t link_ = 0;
    bool monitor_enabled_ = true;
    uint32_t saved_cpu_pctl_ = 0;
    uint32_t saved_un_dest_ = 0;
    int wake_fd_ = -1;
};
