#include "drivers/ip_switch.h"

#include "core/qd_timer_clock.h"
#include "drivers/abstract_hardware.h"
#include "drivers/root_privilege_guard.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "host_changes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class SwDebugGroup : public ESL_Debug_Group {
public:
    SwDebugGroup() : ESL_Debug_Group("sw", true, 2, 35) {}
};

const char* phy_name(int32_t port) {
    switch (port) {
    case TIpSwitch::PORT_LAN: return "incaip_lan";
    case TIpSwitch::PORT_PC: return "incaip_pc";
    default: return "empty-value";
    }
}

// The two enable bits of a switch port in register 24.
uint32_t enable_bits(int32_t port) {
    static const uint32_t bits[TIpSwitch::PORTS] = {0x0C, 0x03, 0x30};
    return bits[port];
}

bool valid_port(int32_t port) { return port >= 0 && port < TIpSwitch::PORTS; }

TAbstractHardware* hw() { return TAbstractHardware::instance(); }

void pause_ms(unsigned long ms) { sleep_ms(uint32_t(QD::TimerClock::current()->wait_ms(ms))); }

uint16_t internet_checksum(const uint8_t* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i < length; i += 2)
        sum += uint32_t(data[i]) << 8 | (i + 1 < length ? data[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

constexpr size_t kLoopFrame = 528;
constexpr size_t kLoopData = 500;
constexpr uint8_t kLoopByte = 0xAA;
constexpr int kLoopWaitMs = 25;

// The loopback frame: IPv4 broadcast from 0.0.0.0, UDP 4000 to 5000, 500 bytes
// of 0xAA, both checksums set.
void build_loop_frame(uint8_t* p) {
    std::memset(p, 0, kLoopFrame);
    p[0] = 0x45;
    p[2] = uint8_t(kLoopFrame >> 8);
    p[3] = uint8_t(kLoopFrame);
    p[8] = 64;
    p[9] = 17;
    std::memset(p + 16, 0xFF, 4);
    p[20] = 4000 >> 8;
    p[21] = 4000 & 0xFF;
    p[22] = 5000 >> 8;
    p[23] = 5000 & 0xFF;
    const size_t udp_length = kLoopFrame - 20;
    p[24] = uint8_t(udp_length >> 8);
    p[25] = uint8_t(udp_length);
    std::memset(p + 28, kLoopByte, kLoopData);
    uint8_t pseudo[12] = {0};
    std::memcpy(pseudo, p + 12, 8);
    pseudo[9] = 17;
    pseudo[10] = uint8_t(udp_length >> 8);
    pseudo[11] = uint8_t(udp_length);
    uint16_t sum = internet_checksum(pseudo, sizeof pseudo);
    sum = internet_checksum(p + 20, udp_length, uint16_t(~sum));
    if (sum == 0)
        sum = 0xFFFF;
    p[26] = uint8_t(sum >> 8);
    p[27] = uint8_t(sum);
    const uint16_t header = internet_checksum(p, 20);
    p[10] = uint8_t(header >> 8);
    p[11] = uint8_t(header);
}

} // namespace

TIpSwitch* TIpSwitch::instance() { return ESL_Singleton<TIpSwitch>::instance(); }

TIpSwitch::TIpSwitch() : ESL_Thread("IpSwitch"), QD::KLog(ESL_Singleton<SwDebugGroup>::instance()) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        link_ = get_port_status(PORT_LAN).link ? 1 : 0;
    } catch (const ESL_Exception& e) {
        error("LAN port status unreadable, link taken as down: %s", e.message());
        link_ = 0;
    }
    start();
}

TIpSwitch::~TIpSwitch() {
    stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

void TIpSwitch::wakeup() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) {
        ssize_t r = ::write(wake_fd_, &one, sizeof one);
        (void)r;
    }
    ESL_Thread::wakeup();
}

void TIpSwitch::execute() {
    info("IpSwitch started");
    while (!stop_requested()) {
        poll_link();
        // 200 ms, or less when stopped. A signal (every change of the effective
        // user id interrupts all threads) does not shorten the pause.
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t due_ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 200;
        for (int64_t left = 200; left > 0 && !stop_requested();) {
            struct pollfd stop = {wake_fd_, POLLIN, 0};
            if (::poll(&stop, 1, int(left)) != -1 || errno != EINTR)
                break;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            left = due_ms - (int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        }
    }
}

void TIpSwitch::poll_link() {
    ESL_Guard<ESL_Mutex> guard(lock_);
    PortStatus status;
    try {
        status = get_port_status(PORT_LAN);
    } catch (const ESL_Exception& e) {
        // One failed read does not end the watch: the link state stays as it was.
        error("LAN port status unreadable: %s", e.message());
        return;
    }
    const uint8_t now = status.link ? 1 : 0;
    if (!monitor_enabled_ || now == link_)
        return;
    info("IpSwitch: Status changed %d->%d", int(link_), int(now));
    link_ = now;
    if (link_callback_)
        link_callback_(link_ > 0);
}

bool TIpSwitch::IsLinkUp() { return __atomic_load_n(&link_, __ATOMIC_RELAXED) > 0; }

void TIpSwitch::set_link_callback(LinkCallback callback) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    link_callback_ = callback;
}

PortStatus TIpSwitch::get_port_status(int32_t port) {
    uint16_t bmsr = 0, scsr = 0;
    if (port == PORT_LAN || port == PORT_PC) {
        bmsr = hw()->mii_read_reg(phy_name(port), PHY_STATUS);
        scsr = hw()->mii_read_reg(phy_name(port), PHY_VENDOR_STATUS);
    }
    debug("sw port %d: bmsr=0x%x scsr=0x%x", int(port), unsigned(bmsr), unsigned(scsr));
    return PortStatus{(bmsr & 0x04) != 0, (scsr & 0x08) != 0, (scsr & 0x10) != 0};
}

bool TIpSwitch::is_port_enabled(int32_t port) {
    if (!valid_port(port))
        return false;
    const uint32_t value = hw()->sw_read_reg(REG_PORT_ENABLE);
    debug("sw port %d: reg_st_pt=04x%x", int(port), unsigned(value));
    return (value & enable_bits(port)) == enable_bits(port);
}

void TIpSwitch::enable_port(int32_t port) {
    if (valid_port(port)) {
        const uint32_t value = hw()->sw_read_reg(REG_PORT_ENABLE);
        debug("sw port %d: reg_st_pt=04x%x", int(port), unsigned(value));
        hw()->sw_write_reg(REG_PORT_ENABLE, value | enable_bits(port));
    }
    warning("PC port enabled");
}

void TIpSwitch::hold_port_in_reset(int32_t port, uint32_t ms) {
    const char* name = phy_name(port);
    if (ms > MAX_RESET_MS)
        ms = MAX_RESET_MS;
    info("eth port '%s' held in reset...", name);
    QD::TimerClock* clock = QD::TimerClock::current();
    const int64_t deadline = clock->monotonic_us() + int64_t(ms) * 1000;
    try {
        uint16_t value = hw()->mii_read_reg(name, PHY_CONTROL);
        while (clock->monotonic_us() < deadline) {
            hw()->mii_write_reg(name, PHY_CONTROL, uint16_t(value | PHY_RESET));
            // The reset bit clears itself when the PHY is done; a bit that
            // sticks ends the hold at its deadline.
            for (;;) {
                value = hw()->mii_read_reg(name, PHY_CONTROL);
                if (!(value & PHY_RESET) || clock->monotonic_us() >= deadline)
                    break;
                pause_ms(1);
            }
            pause_ms(1); // the next reset after a breath, not in a tight loop
        }
    } catch (const ESL_Exception& e) {
        error("eth port '%s': %s", name, e.message());
    }
    info("eth port '%s' released", name);
}

bool TIpSwitch::wait_for_link(uint32_t timeout_ms) {
    QD::TimerClock* clock = QD::TimerClock::current();
    const int64_t start = clock->monotonic_us();
    for (;;) {
        if (stop_requested())
            return false;
        if (IsLinkUp())
            return true;
        if (timeout_ms == 0)
            return false;
        if (timeout_ms != WAIT_FOREVER && clock->monotonic_us() - start >= int64_t(timeout_ms) * 1000)
            return false;
        pause_ms(10);
    }
}

void TIpSwitch::set_vlan_mode(int32_t mode) {
    info("set VLAN mode to: %d", int(mode));
    if (mode == 0)
        hw()->sw_write_reg(REG_VLAN_MODE, 0);
    else if (mode == 1 || mode == 2)
        hw()->sw_write_reg(REG_VLAN_MODE, VLAN_MODE_ON);
}

bool TIpSwitch::vlan_wait_idle() {
    for (int poll = 0; poll < 50; ++poll) {
        if (!(hw()->sw_read_reg(REG_VLAN_COMMAND) & 0x80000000u))
            return true;
        pause_ms(1);
    }
    return false;
}

int TIpSwitch::vlan_write(int32_t index, uint32_t value) {
    hw()->sw_write_reg(REG_VLAN_DATA, value);
    hw()->sw_write_reg(REG_VLAN_COMMAND, uint32_t(index) | 0xC0000000u);
    return vlan_wait_idle() ? 0 : -1;
}

int TIpSwitch::vlan_read(int32_t index) {
    hw()->sw_write_reg(REG_VLAN_COMMAND, uint32_t(index) | 0x80000000u);
    if (!vlan_wait_idle())
        return -1;
    return int(hw()->sw_read_reg(REG_VLAN_DATA));
}

void TIpSwitch::update_config() {
    info("update_config() begin");
    const IpSwitchVlanSettings s = ReadIpSwitchVlanSettings();
    try {
        set_8021p_base_priority(s.cos);
        auto clear_table = [this] {
            for (int32_t i = 0; i < IpSwitchVlanSettings::ENTRIES; ++i) {
                const int value = vlan_read(i);
                info("read vlan entry=%d 0x%0x", int(i), unsigned(value));
                vlan_write(i, VLAN_ENTRY_CLEARED);
            }
        };
        if (!s.on) {
            info("turn off VLAN and 802.1p prioritization");
            set_vlan_mode(0);
            clear_table();
        } else {
            clear_table();
            hw()->sw_write_reg(REG_PVID_0, 1);
            hw()->sw_write_reg(REG_PVID_1, 1);
            hw()->sw_write_reg(REG_PVID_2, uint32_t((s.cos & 7) << 12) | 1);
            // Character 0 of a membership is the phone's own port (switch port
            // 2), character 1 switch port 0, character 2 switch port 1.
            static const int switch_port[IpSwitchVlanSettings::PORTS] = {2, 0, 1};
            static const uint32_t pvid_register[IpSwitchVlanSettings::PORTS] = {REG_PVID_2, REG_PVID_0, REG_PVID_1};
            std::vector<uint32_t> entries;
            bool vid1 = false;
            for (int i = 0; i < IpSwitchVlanSettings::ENTRIES; ++i) {
                const int32_t id = s.vlan_id[i];
                if (id < 0)
                    continue;
                vid1 = vid1 || id == 1;
                const char membership[4] = {s.ports[i][0], s.ports[i][1], s.ports[i][2], 0};
                info("set vid=%d membership to %s", int(id), membership);
                uint32_t entry = uint32_t(id) & 0xFFF;
                for (int c = 0; c < IpSwitchVlanSettings::PORTS; ++c) {
                    if (membership[c] != 'E')
                        entry |= 1u << (12 + switch_port[c]);
                    if (membership[c] == 'T')
                        entry |= 1u << (15 + switch_port[c]);
                    if (membership[c] == 'U') {
                        const uint32_t pvid = hw()->sw_read_reg(pvid_register[c]);
                        hw()->sw_write_reg(pvid_register[c], (pvid & ~0xFFFu) | (uint32_t(id) & 0xFFF));
                    }
                }
                entries.push_back(entry | 1u << 18);
            }
            if (!vid1)
                info("vid=1 not defined by user");
            std::stable_sort(entries.begin(), entries.end(),
                             [](uint32_t a, uint32_t b) { return (a & 0x7FF) < (b & 0x7FF); });
            for (size_t index = 0; index < entries.size(); ++index) {
                const uint32_t entry = entries[index];
                info("write vlan entry=%d vid=%d 0x%0x", int(index), int(entry & 0xFFF), unsigned(entry));
                vlan_write(int32_t(index), entry);
                const int back = vlan_read(int32_t(index));
                info("read vlan entry=%d vid=%d 0x%0x", int(index), int(unsigned(back) & 0xFFF), unsigned(back));
            }
            set_vlan_mode(1);
        }
    } catch (const ESL_Exception& e) {
        error("update_config(): %s", e.message());
    }
    info("update_config() done");
}

bool TIpSwitch::read_port_counter(int32_t port, int32_t counter, uint32_t* result) {
    if (!valid_port(port)) {
        error("Switch port %d out of rage", int(port));
        return false;
    }
    for (int attempt = 0; attempt < 7; ++attempt) {
        hw()->sw_write_reg(REG_COUNTER_CONTROL, 0x1C);
        hw()->sw_write_reg(REG_COUNTER_SELECT, uint32_t(port * 32 + counter));
        const uint32_t ready = hw()->sw_read_reg(REG_COUNTER_RESULT);
        if (ready & 0x40) {
            *result = (ready & 0x3F) << 24 | hw()->sw_read_reg(REG_COUNTER_RESULT + 1) << 16 |
                      hw()->sw_read_reg(REG_COUNTER_RESULT + 2) << 8 | hw()->sw_read_reg(REG_COUNTER_RESULT + 3);
            return true;
        }
    }
    error("counter read busy error: port=%d cnt=%d", int(port), int(counter));
    return false;
}

void TIpSwitch::set_port_speed(int32_t, int32_t) { info("set port speed val"); }

void TIpSwitch::set_8021p_base_priority(int32_t priority) { info("set 802.1p base prority to: %d", int(priority)); }

void TIpSwitch::save_loopback_regs() {
    saved_cpu_pctl_ = hw()->sw_read_reg(REG_CPU_PCTL);
    saved_un_dest_ = hw()->sw_read_reg(REG_UN_DEST);
}

int TIpSwitch::setup_loopback_test(int32_t port) {
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        monitor_enabled_ = false;
    }
    debug("cpu_pctl=%04x un_dest=%04x", unsigned(hw()->sw_read_reg(REG_CPU_PCTL)),
          unsigned(hw()->sw_read_reg(REG_UN_DEST)));
    debug("setup_loopback_test: port=%d", int(port));
    if (port == PORT_LAN) {
        hw()->sw_write_reg(REG_CPU_PCTL, 0x1000);
    } else if (port == PORT_PC) {
        hw()->sw_write_reg(REG_CPU_PCTL, 0x800);
    } else {
        error("Error: Switch port  %d out of range", int(port));
        restore_loopback_test();
        return -1;
    }
    hw()->sw_write_reg(REG_UN_DEST, hw()->sw_read_reg(REG_UN_DEST) & 0x13F);
    return 0;
}

void TIpSwitch::restore_loopback_test() {
    hw()->sw_write_reg(REG_CPU_PCTL, saved_cpu_pctl_);
    hw()->sw_write_reg(REG_UN_DEST, saved_un_dest_);
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        monitor_enabled_ = true;
    }
    update_config();
}

int TIpSwitch::run_loopback_test() {
    // Off the phone the frame would leave through the host's own interface.
    if (!qd::sim::host_change_allowed(qd::sim::HostChange::network, "switch loopback frame"))
        return ETIMEDOUT;
    int ifindex = -1;
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
        if (::ioctl(probe, SIOCGIFINDEX, &ifr) == 0)
            ifindex = ifr.ifr_ifindex;
        ::close(probe);
    }
    int fd;
    {
        RootPrivilegeGuard root;
        fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    }
    if (fd < 0)
        return errno;
    struct sockaddr_ll link;
    std::memset(&link, 0, sizeof link);
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = ifindex;
    int result = 0;
    uint8_t frame[kLoopFrame];
    build_loop_frame(frame);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&link), sizeof link) != 0) {
        result = errno;
    } else {
        link.sll_halen = 6;
        std::memset(link.sll_addr, 0xFF, 6);
        if (::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr*>(&link), sizeof link) < 0)
            result = errno;
    }
    QD::TimerClock* clock = QD::TimerClock::current();
    const int64_t deadline = clock->monotonic_us() + kLoopWaitMs * 1000;
    while (result == 0) {
        const int64_t left_ms = (deadline - clock->monotonic_us() + 999) / 1000;
        struct pollfd in = {fd, POLLIN, 0};
        const int ready = left_ms > 0 ? ::poll(&in, 1, int(left_ms)) : 0;
        if (ready < 0 && errno == EINTR)
            continue; // a signal, not the end of the wait
        if (ready < 0) {
            result = errno;
            break;
        }
        if (ready == 0) {
            result = ETIMEDOUT;
            break;
        }
        uint8_t back[2096];
        struct sockaddr_ll from;
        socklen_t size = sizeof from;
        const ssize_t got = ::recvfrom(fd, back, sizeof back, 0, reinterpret_cast<struct sockaddr*>(&from), &size);
        if (got < 0) {
            result = errno;
            break;
        }
        // The socket also sees the frame going out; only what comes back counts.
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        if (size_t(got) >= kLoopFrame && std::memcmp(back + 28, frame + 28, kLoopData) == 0)
            break;
        error("len=%d (expected %d)", int(got), int(kLoopFrame));
        ESL_Singleton<QD::GlobalLog>::instance()->dump(back, unsigned(got), "packet body");
        result = EBADMSG;
    }
    ::close(fd);
    return result;
}
