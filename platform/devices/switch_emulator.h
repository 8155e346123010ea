// Simulated Ethernet switch: the switch's global registers and the PHY registers of
// its three ports, held in memory, and the LAN link state read from the simulation
// root's file "/proc/sys/dev/kv/lan_link" ("1" up, "0" down; up when the file is
// missing, so that a simulation without it starts normally).
//
// The network driver's private socket controls reach it through the device-file
// layer (install_controls): on "incaip_lan" and "incaip_pc" the PHY address
// (0x89F0, the port's number), PHY register read and write (0x89F1, 0x89F2) and
// switch register read and write (0x89F3, 0x89F4), with host-order fields at the
// offsets of the interface request.
#pragma once

#include <cstdint>
#include <mutex>

namespace qd {
namespace devices {

class SwitchEmulator {
public:
    static constexpr int32_t PORTS = 3;
    static constexpr int32_t REGISTERS = 32;        // PHY registers per port
    static constexpr int32_t SWITCH_REGISTERS = 121; // switch registers 0..120

    // The one switch of the process.
    static SwitchEmulator& instance();

    // Out-of-range numbers read 0 and ignore writes.
    uint32_t read_switch(int32_t reg);
    void write_switch(int32_t reg, uint32_t value);
    uint16_t read_phy(int32_t port, int32_t reg);
    void write_phy(int32_t port, int32_t reg, uint16_t value);

    bool lan_link_up();

    // Every register back to 0 and every PHY present (tests).
    void reset();
    // Whether a port answers for a PHY (the PC port's may be missing).
    void set_phy_present(int32_t port, bool present);

    // Serves the socket controls of "incaip_lan" (port 0) and "incaip_pc" (port 1).
    void install_controls();
    void remove_controls();
    int control(int32_t port, unsigned long request, void* ifreq);

private:
    std::mutex lock_;
    uint32_t switch_[SWITCH_REGISTERS] = {};
    uint16_t phy_[PORTS][REGISTERS] = {};
    bool phy_present_[PORTS] = {true, true, true};
};

} // namespace devices
} // namespace qd
