#include "platform/devices/switch_emulator.h"

#include "platform/sim/sim_path.h"

#include <cstdio>
#include <cstring>

namespace qd {
namespace devices {

SwitchEmulator& SwitchEmulator::instance() {
    static SwitchEmulator sw;
    return sw;
}

uint16_t SwitchEmulator::read_switch(int32_t reg) {
    if (reg < 0 || reg >= REGISTERS)
        return 0;
    std::lock_guard<std::mutex> g(lock_);
    return switch_[reg];
}

void SwitchEmulator::write_switch(int32_t reg, uint16_t value) {
    if (reg < 0 || reg >= REGISTERS)
        return;
    std::lock_guard<std::mutex> g(lock_);
    switch_[reg] = value;
}

uint16_t SwitchEmulator::read_phy(int32_t port, int32_t reg) {
    if (port < 0 || port >= PORTS || reg < 0 || reg >= REGISTERS)
        return 0;
    std::lock_guard<std::mutex> g(lock_);
    return phy_[port][reg];
}

void SwitchEmulator::write_phy(int32_t port, int32_t reg, uint16_t value) {
    if (port < 0 || port >= PORTS || reg < 0 || reg >= REGISTERS)
        return;
    std::lock_guard<std::mutex> g(lock_);
    phy_[port][reg] = value;
}

bool SwitchEmulator::lan_link_up() {
    const std::string path = qd::sim::map_path("/proc/sys/dev/kv/lan_link");
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return true;
    char buf[16] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return !(n > 0 && buf[0] == '0');
}

void SwitchEmulator::reset() {
    std::lock_guard<std::mutex> g(lock_);
    std::memset(switch_, 0, sizeof switch_);
    std::memset(phy_, 0, sizeof phy_);
}

} // namespace devices
} // namespace qd
