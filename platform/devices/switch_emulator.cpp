#include "platform/devices/switch_emulator.h"

#include "platform/sim/device_file.h"
#include "platform/sim/sim_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qd {
namespace devices {

namespace {

struct LinkState {
    bool up = true;
    bool speed100 = true;
    bool full_duplex = true;
};

// "/proc/sys/dev/kv/lan_link": "1" or "0", then optionally "10"/"100" and
// "half"/"full".
LinkState read_link() {
    LinkState link;
    const std::string path = qd::sim::map_path("/proc/sys/dev/kv/lan_link");
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return link;
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    link.up = !(n > 0 && buf[0] == '0');
    char state[8] = {}, speed[8] = {}, duplex[8] = {};
    if (std::sscanf(buf, "%7s %7s %7s", state, speed, duplex) >= 2)
        link.speed100 = std::strcmp(speed, "10") != 0;
    if (duplex[0])
        link.full_duplex = std::strcmp(duplex, "half") != 0;
    return link;
}

} // namespace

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

uint32_t SwitchEmulator::vlan_entry(int32_t index) {
    if (index < 0 || index >= VLAN_ENTRIES)
        return 0;
    std::lock_guard<std::mutex> g(lock_);
    return vlan_[index];
}

bool SwitchEmulator::lan_link_up() { return read_link().up; }

void SwitchEmulator::reset() {
    std::lock_guard<std::mutex> g(lock_);
    std::memset(switch_, 0, sizeof switch_);
    std::memset(phy_, 0, sizeof phy_);
    std::memset(vlan_, 0, sizeof vlan_);
    for (bool& p : phy_present_)
        p = true;
    reset_sticks_ = false;
    vlan_busy_reads_ = vlan_busy_left_ = 0;
    counter_ready_after_ = 1;
    counter_reads_ = 0;
    phy_control_writes_ = 0;
}

void SwitchEmulator::set_phy_present(int32_t port, bool present) {
    if (port < 0 || port >= PORTS)
        return;
    std::lock_guard<std::mutex> g(lock_);
    phy_present_[port] = present;
}

void SwitchEmulator::set_reset_sticks(bool sticks) {
    std::lock_guard<std::mutex> g(lock_);
    reset_sticks_ = sticks;
}

void SwitchEmulator::set_vlan_busy_reads(int32_t reads) {
    std::lock_guard<std::mutex> g(lock_);
    vlan_busy_reads_ = reads < 0 ? 0 : reads;
}

void SwitchEmulator::set_counter_ready_after(int32_t reads) {
    std::lock_guard<std::mutex> g(lock_);
    counter_ready_after_ = reads;
    counter_reads_ = 0;
}

int32_t SwitchEmulator::phy_control_writes() {
    std::lock_guard<std::mutex> g(lock_);
    return phy_control_writes_;
}

uint16_t SwitchEmulator::phy_register(int32_t port, int32_t reg) {
    uint16_t& value = phy_[port][reg];
    if (port == 0 && (reg == 1 || reg == 31)) {
        const LinkState link = read_link();
        if (reg == 1)
            value = uint16_t((value & ~0x0004) | (link.up ? 0x0004 : 0));
        else
            value = uint16_t((value & ~0x0018) | (link.speed100 ? 0x0008 : 0) | (link.full_duplex ? 0x0010 : 0));
        return value;
    }
    if (reg == 0 && !reset_sticks_)
        value = uint16_t(value & ~0x8000); // the reset is over by the next read
    return value;
}

uint32_t SwitchEmulator::switch_register(int32_t reg) {
    uint32_t& value = switch_[reg];
    if (reg == 32 && (value & 0x80000000u)) {
        if (vlan_busy_left_ > 0) {
            --vlan_busy_left_;
            return value;
        }
        const int32_t index = int32_t(value & 0x7);
        if (value & 0x40000000u)
            vlan_[index] = switch_[40];
        else
            switch_[40] = vlan_[index];
        value &= ~0xC0000000u;
        return value;
    }
    if (reg == 117) {
        ++counter_reads_;
        const bool ready = counter_ready_after_ >= 0 && counter_reads_ >= counter_ready_after_;
        return ready ? (value | 0x40) : (value & ~0x40u);
    }
    return value;
}

void SwitchEmulator::write_switch_register(int32_t reg, uint32_t value) {
    switch_[reg] = value;
    if (reg == 32 && (value & 0x80000000u)) {
        vlan_busy_left_ = vlan_busy_reads_;
        if (vlan_busy_left_ == 0)
            switch_register(32); // done at once
    }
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
        if (request == 0x89F1) {
            const uint16_t value = phy_register(phy, reg);
            std::memcpy(data + 6, &value, 2);
        } else {
            phy_[phy][reg] = get16(4);
            if (reg == 0)
                ++phy_control_writes_;
        }
        return 0;
    }
    case 0x89F3:   // switch register read
    case 0x89F4: { // switch register write
        const uint32_t reg = get32(0);
        if (reg >= uint32_t(SWITCH_REGISTERS)) {
            errno = EINVAL;
            return -1;
        }
        if (request == 0x89F3) {
            const uint32_t value = switch_register(int32_t(reg));
            std::memcpy(data + 4, &value, 4);
        } else {
            write_switch_register(int32_t(reg), get32(4));
        }
        return 0;
    }
    default:
        errno = EOPNOTSUPP;
        return -1;
    }
}

} // namespace devices
} // namespace qd
