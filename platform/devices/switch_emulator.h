// Simulated Ethernet switch: the switch's global registers and the PHY registers of
// its three ports, held in memory, and the LAN link state read from the simulation
// root's file "/proc/sys/dev/kv/lan_link" ("1" up, "0" down; up when the file is
// missing, so that a simulation without it starts normally).
#pragma once

#include <cstdint>
#include <mutex>

namespace qd {
namespace devices {

class SwitchEmulator {
public:
    static constexpr int32_t PORTS = 3;
    static constexpr int32_t REGISTERS = 32;

    // The one switch of the process.
    static SwitchEmulator& instance();

    // Out-of-range numbers read 0 and ignore writes.
    uint16_t read_switch(int32_t reg);
    void write_switch(int32_t reg, uint16_t value);
    uint16_t read_phy(int32_t port, int32_t reg);
    void write_phy(int32_t port, int32_t reg, uint16_t value);

    bool lan_link_up();

    // Every register back to 0 (tests).
    void reset();

private:
    std::mutex lock_;
    uint16_t switch_[REGISTERS] = {};
    uint16_t phy_[PORTS][REGISTERS] = {};
};

} // namespace devices
} // namespace qd
