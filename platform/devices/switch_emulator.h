// Simulated Ethernet switch: the switch's global registers and the PHY registers of
// its three ports, held in memory, and the LAN link state read from the simulation
// root's file "/proc/sys/dev/kv/lan_link" ("1" up, "0" down, optionally followed
// by "10" or "100" and "half" or "full"; up at 100 Mbit/s full duplex when the
// file is missing, so that a simulation without it starts normally).
//
// The network driver's private socket controls reach it through the device-file
// layer (install_controls): on "incaip_lan" and "incaip_pc" the PHY address
// (0x89F0, the port's number), PHY register read and write (0x89F1, 0x89F2) and
// switch register read and write (0x89F3, 0x89F4), with host-order fields at the
// offsets of the interface request. Through them the registers behave as the
// switch's: PHY register 0 bit 15 (reset) clears itself on the next read unless
// it is made to stick; the LAN port's register 1 bit 2 and register 31 bits 3-4
// follow the link; a VLAN table access (register 32 with bit 31) stays busy for
// a set number of reads of register 32, then moves the entry between the table
// and register 40; the counter result (register 117) has its ready bit 6 from a
// set read on. read_switch, write_switch, read_phy and write_phy are the raw
// register store, for tests.
#pragma once

#include <cstdint>
#include <mutex>

namespace qd {
namespace devices {

class SwitchEmulator {
public:
    static constexpr int32_t PORTS = 3;
    static constexpr int32_t REGISTERS = 32;         // PHY registers per port
    static constexpr int32_t SWITCH_REGISTERS = 121; // switch registers 0..120
    static constexpr int32_t VLAN_ENTRIES = 8;

    // The one switch of the process.
    static SwitchEmulator& instance();

    // Out-of-range numbers read 0 and ignore writes.
    uint32_t read_switch(int32_t reg);
    void write_switch(int32_t reg, uint32_t value);
    uint16_t read_phy(int32_t port, int32_t reg);
    void write_phy(int32_t port, int32_t reg, uint16_t value);
    // A VLAN table entry (0 for an index out of range).
    uint32_t vlan_entry(int32_t index);

    bool lan_link_up();

    // Every register and table entry back to 0, every PHY present, no busy
    // reads, counters ready at once, the reset bit clearing itself (tests).
    void reset();
    // Whether a port answers for a PHY (the PC port's may be missing).
    void set_phy_present(int32_t port, bool present);
    // PHY register 0 bit 15 stays set once written (a PHY that never comes out
    // of reset).
    void set_reset_sticks(bool sticks);
    // Reads of register 32 that still show an access as busy.
    void set_vlan_busy_reads(int32_t reads);
    // The read of register 117 from which on its ready bit is set, counted from
    // this call (1: the next one; negative: never).
    void set_counter_ready_after(int32_t reads);
    // Driver accesses of PHY register 0 so far (writes), for tests.
    int32_t phy_control_writes();

    // Serves the socket controls of "incaip_lan" (port 0) and "incaip_pc" (port 1).
    void install_controls();
    void remove_controls();
    int control(int32_t port, unsigned long request, void* ifreq);

private:
    uint16_t phy_register(int32_t port, int32_t reg); // with the switch's behaviour; lock held
    uint32_t switch_register(int32_t reg);            // the same
    void write_switch_register(int32_t reg, uint32_t value);

    std::mutex lock_;
    uint32_t switch_[SWITCH_REGISTERS] = {};
    uint16_t phy_[PORTS][REGISTERS] = {};
    uint32_t vlan_[VLAN_ENTRIES] = {};
    bool phy_present_[PORTS] = {true, true, true};
    bool reset_sticks_ = false;
    int32_t vlan_busy_reads_ = 0;
    int32_t vlan_busy_left_ = 0;
    int32_t counter_ready_after_ = 1;
    int32_t counter_reads_ = 0;
    int32_t phy_control_writes_ = 0;
};

} // namespace devices
} // namespace qd
