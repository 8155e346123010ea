#include "platform/devices/switch_emulator.h"

#include "platform/sim/device_file.h"
#include "platform/sim/sim_path.h"

#include <cerrno>

#include <cstdio>
#include <cstring>

namespace qd {
namespace devices {

SwitchEmulator& SwitchEmulator::instance() {
    static SwitchEmulator sw;
    return sw;
}

uint32_t SwitchEmulator::read_switch(int32_t reg) {
    if (reg < 0 || reg >= SWITCH_REGISTERS)
        return 0;
    std::lock_guard<std::mutex> g(lock_);
    return switch_[reg];
}

void SwitchEmulator::write_switch(int32_t reg, uint32_t value) {
    if (reg < 0 || reg >= SWITCH_REGISTERS)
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
    for (bool& p : phy_present_)
        p = true;
}

void SwitchEmulator::set_phy_present(int32_t port, bool present) {
    if (port < 0 || port >= PORTS)
        return;
    std::lock_guard<std::mutex> g(lock_);
    phy_present_[port] = present;
}

void SwitchEmulator::install_controls() {
    dev::register_socket_control("incaip_lan", [this](unsigned long r, void* q) { return control(0, r, q); });
    dev::register_socket_control("incaip_pc", [this](unsigned long r, void* q) { return control(1, r, q); });
}

void SwitchEmulator::remove_controls() {
    dev::unregister_socket_control("incaip_lan");
    dev::unregister_socket_control("incaip_pc");
}

int SwitchEmulator::control(int32_t port, unsigned long request, void* ifreq) {
    uint8_t* data = static_cast<uint8_t*>(ifreq) + 16;
    auto get16 = [data](int at) {
        uint16_t v;
        std::memcpy(&v, data + at, 2);
        return v;
    };
    auto get32 = [data](int at) {
        uint32_t v;
        std::memcpy(&v, data + at, 4);
        return v;
    };
    std::lock_guard<std::mutex> g(lock_);
    switch (request) {
    case 0x89F0: // PHY address
        if (!phy_present_[port]) {
            errno = ENODEV;
            return -1;
        }
        {
            const uint16_t address = static_cast<uint16_t>(port);
            std::memcpy(data, &address, 2);
        }
        return 0;
    case 0x89F1:   // PHY register read
    case 0x89F2: { // PHY register write
        const uint16_t phy = get16(0), reg = get16(2);
        if (phy >= PORTS || !phy_present_[phy] || reg >= REGISTERS) {
            errno = EINVAL;
            return -1;
        }
        if (request == 0x89F1)
            std::memcpy(data + 6, &phy_[phy][reg], 2);
        else
            phy_[phy][reg] = get16(4);
        return 0;
    }
    case 0x89F3:   // switch register read
    case 0x89F4: { // switch register write
        const uint32_t reg = get32(0);
        if (reg >= uint32_t(SWITCH_REGISTERS)) {
            errno = EINVAL;
            return -1;
        }
        if (request == 0x89F3)
            std::memcpy(data + 4, &switch_[reg], 4);
        else
            switch_[reg] = get32(4);
        return 0;
    }
    default:
        errno = EOPNOTSUPP;
        return -1;
    }
}

} // namespace devices
} // namespace qd
