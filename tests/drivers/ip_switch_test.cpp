// test-labels: unit
// The Ethernet switch driver against the switch emulator, reached through the
// hardware interface's controls: link watch and its callback, the VLAN table and
// default VLAN ids from the settings, port enable bits and status, PHY reset
// holds on a stepped clock, port counters and the loopback test's registers.
#include "drivers/ip_switch.h"

#include "../config/config_fixture.h"
#include "config/config_guards.h"
#include "core/manual_timer_clock.h"
#include "core/qd_timer_clock.h"
#include "platform/devices/switch_emulator.h"
#include "support/rtp_sender.h" // wait_until

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::wait_until;

std::mutex changes_lock;
std::vector<bool> changes;

void on_link(bool up) {
    std::lock_guard<std::mutex> guard(changes_lock);
    changes.push_back(up);
}
std::vector<bool> seen_changes() {
    std::lock_guard<std::mutex> guard(changes_lock);
    return changes;
}

// A clock that moves one second every time it is read.
class SteppingClock : public QD::TimerClock {
public:
    void wall_time(timeval& t) override {
        t.tv_sec = time_t(now_us_ / 1000000);
        t.tv_usec = 0;
    }
    int64_t monotonic_us() override { return now_us_ += 1000000; }
    unsigned long wait_ms(unsigned long) override { return 0; }
    int64_t now_us() const { return now_us_; }

private:
    std::atomic<int64_t> now_us_{int64_t(1000) * 1000000};
};

class IpSwitchTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        regs().reset();
        regs().install_controls();
        write_file("/proc/sys/dev/kv/lan_link", "1\n");
        ESL_Debug_Manager::instance()->set_group_config("sw", {true, 5, 35}, true);
    }
    void TearDown() override {
        ConfigTest::TearDown(); // the switch's thread ends with the library
        regs().remove_controls();
    }
    static qd::devices::SwitchEmulator& regs() { return qd::devices::SwitchEmulator::instance(); }
    static void set_vlans(int32_t mode, std::vector<std::pair<int32_t, const char*>> slots, int32_t cos = 0) {
        vlan_config_WA vlan;
        vlan->mode = mode;
        vlan->cos_setting = cos;
        for (size_t i = 0; i < 8; ++i) {
            vlan->vlan_id[i] = i < slots.size() ? slots[i].first : -1;
            vlan->circuits[i] = i < slots.size() ? slots[i].second : "EEE";
        }
    }
};

TEST_F(IpSwitchTest, LinkChangesReachTheCallbackUnlessALoopbackTestIsSetUp) {
    TIpSwitch* sw = TIpSwitch::instance();
    EXPECT_TRUE(sw->IsLinkUp());
    sw->set_link_callback(on_link);
    write_file("/proc/sys/dev/kv/lan_link", "0\n");
    ASSERT_TRUE(wait_until([] { return seen_changes().size() == 1; }));
    EXPECT_TRUE(traced("IpSwitch: Status changed 1->0"));
    EXPECT_FALSE(sw->IsLinkUp());
    EXPECT_FALSE(sw->wait_for_link(0));
    {
        // A time-out on the timer clock, which the test moves.
        qdtest::ScopedManualClock clock;
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = sw->wait_for_link(5000) ? 1 : 0; });
        for (int i = 0; i < 1000 && result < 0; ++i) {
            clock->advance_ms(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        waiter.join();
        EXPECT_EQ(0, result.load());
    }

    write_file("/proc/sys/dev/kv/lan_link", "1 10 half\n");
    EXPECT_TRUE(sw->wait_for_link(TIpSwitch::WAIT_FOREVER));
    ASSERT_TRUE(wait_until([] { return seen_changes().size() == 2; }));
    EXPECT_TRUE(traced("IpSwitch: Status changed 0->1"));
    EXPECT_EQ((std::vector<bool>{false, true}), seen_changes());
    PortStatus slow = sw->get_port_status(TIpSwitch::PORT_LAN);
    EXPECT_TRUE(slow.link);
    EXPECT_FALSE(slow.speed100);
    EXPECT_FALSE(slow.full_duplex);
    write_file("/proc/sys/dev/kv/lan_link", "1 100 full\n");
    PortStatus fast = sw->get_port_status(TIpSwitch::PORT_LAN);
    EXPECT_TRUE(fast.link && fast.speed100 && fast.full_duplex);
    EXPECT_TRUE(traced("sw port 0: bmsr=0x4 scsr=0x18"));

    // A PHY that does not answer: logged, the link kept, watched on afterwards.
    regs().set_phy_present(TIpSwitch::PORT_LAN, false);
    write_file("/proc/sys/dev/kv/lan_link", "0\n");
    ASSERT_TRUE(wait_until([this] { return traced("LAN port status unreadable"); }));
    EXPECT_TRUE(sw->IsLinkUp());
    regs().set_phy_present(TIpSwitch::PORT_LAN, true);
    ASSERT_TRUE(wait_until([] { return seen_changes().size() == 3; }));

    // While a loopback test is set up the link is not reported.
    sw->save_loopback_regs();
    ASSERT_EQ(0, sw->setup_loopback_test(TIpSwitch::PORT_LAN));
    write_file("/proc/sys/dev/kv/lan_link", "1\n");
    const int polls = traced_count("sw port 0: bmsr=0x4");
    ASSERT_TRUE(wait_until([&] { return traced_count("sw port 0: bmsr=0x4") >= polls + 2; }));
    EXPECT_EQ(3u, seen_changes().size());
    sw->restore_loopback_test();
    ASSERT_TRUE(wait_until([] { return seen_changes().size() == 4; }));
    EXPECT_EQ((std::vector<bool>{false, true, false, true}), seen_changes());
}

TEST_F(IpSwitchTest, VlanTableAndDefaultIdsFollowTheSettings) {
    struct Case {
        const char* name;
        int32_t mode;
        std::vector<std::pair<int32_t, const char*>> slots;
        int32_t cos;
        uint32_t entries[8];
        uint32_t reg4;
        uint32_t pvid[3]; // registers 8, 12, 16
        const char* line;
    };
    const uint32_t C = TIpSwitch::VLAN_ENTRY_CLEARED;
    const uint32_t untouched = 0xABC;
    const Case cases[] = {
        {"one tagged and untagged", 1, {{100, "UTE"}}, 5, {0x4D064, C, C, C, C, C, C, C}, 0x71, {1, 1, 0x5064},
         "vid=1 not defined by user"},
        {"sorted by the low 11 bits", 1, {{1000, "EUE"}, {3000, "EEU"}}, 0,
         {3000 | 0x2000 | 0x40000, 1000 | 0x1000 | 0x40000, C, C, C, C, C, C}, 0x71, {1000, 3000, 1},
         "write vlan entry=0 vid=3000 0x42bb8"},
        {"any mode but 0 is on", 2, {{1, "U"}}, 0, {1 | 0x4000 | 0x40000, C, C, C, C, C, C, C}, 0x71, {1, 1, 1},
         "set vid=1 membership to UEE"},
        {"ids above 4095 by their low bits", 1, {{5000, "ETT"}}, 0,
         {904 | 0x3000 | 0x18000 | 0x40000, C, C, C, C, C, C, C}, 0x71, {1, 1, 1}, "set vid=5000 membership to ETT"},
        {"off", 0, {{100, "UTE"}}, 3, {C, C, C, C, C, C, C, C}, 0, {untouched, untouched, untouched},
         "turn off VLAN and 802.1p prioritization"},
    };
    TIpSwitch* sw = TIpSwitch::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs().reset();
        for (int32_t reg : {8, 12, 16})
            regs().write_switch(reg, untouched);
        regs().write_switch(4, 0x55);
        set_vlans(c.mode, c.slots, c.cos);
        sw->update_config();
        for (int32_t i = 0; i < 8; ++i)
            EXPECT_EQ(c.entries[i], regs().vlan_entry(i)) << "entry " << i;
        EXPECT_EQ(c.reg4, regs().read_switch(4));
        EXPECT_EQ(c.pvid[0], regs().read_switch(8));
        EXPECT_EQ(c.pvid[1], regs().read_switch(12));
        EXPECT_EQ(c.pvid[2], regs().read_switch(16));
        EXPECT_TRUE(traced(c.line)) << trace_text();
    }
    EXPECT_TRUE(traced("set vid=100 membership to UTE"));
    EXPECT_TRUE(traced("write vlan entry=0 vid=100 0x4d064"));
    EXPECT_TRUE(traced("read vlan entry=0 vid=100 0x4d064"));
    EXPECT_TRUE(traced("update_config() done"));

    // A table that stays busy: the access fails and the rest goes on.
    regs().set_vlan_busy_reads(60);
    EXPECT_EQ(-1, sw->vlan_write(0, 5));
    EXPECT_EQ(-1, sw->vlan_read(0));
    const int reads = traced_count("read vlan entry=");
    sw->update_config();
    EXPECT_EQ(reads + 8, traced_count("read vlan entry=")); // VLANs off: the eight entries cleared
    regs().set_vlan_busy_reads(0);

    // The mode alone, and the setters that only log.
    const struct {
        int32_t mode;
        uint32_t reg4;
    } modes[] = {{0, 0}, {1, 0x71}, {2, 0x71}, {5, 0x71}};
    for (const auto& m : modes) {
        sw->set_vlan_mode(m.mode);
        EXPECT_EQ(m.reg4, regs().read_switch(4)) << m.mode;
    }
    sw->set_port_speed(TIpSwitch::PORT_LAN, TIpSwitch::SPEED_100F);
    sw->set_8021p_base_priority(6);
    EXPECT_TRUE(traced("set port speed val"));
    EXPECT_TRUE(traced("set 802.1p base prority to: 6"));
    EXPECT_EQ(0x71u, regs().read_switch(4));
}

TEST_F(IpSwitchTest, PortsEnableBitsStatusResetHoldsAndCounters) {
    TIpSwitch* sw = TIpSwitch::instance();
    const struct {
        int32_t port;
        uint32_t bits;
    } ports[] = {{0, 0x0C}, {1, 0x03}, {2, 0x30}};
    for (const auto& p : ports) {
        regs().write_switch(24, 0);
        EXPECT_FALSE(sw->is_port_enabled(p.port));
        sw->enable_port(p.port);
        EXPECT_EQ(p.bits, regs().read_switch(24)) << p.port;
        EXPECT_TRUE(sw->is_port_enabled(p.port));
    }
    EXPECT_FALSE(sw->is_port_enabled(3));
    sw->enable_port(3);
    EXPECT_EQ(0x30u, regs().read_switch(24));
    EXPECT_TRUE(traced("PC port enabled"));

    regs().write_phy(1, 1, 0x0004);
    regs().write_phy(1, 31, 0x0018);
    PortStatus pc = sw->get_port_status(TIpSwitch::PORT_PC);
    EXPECT_TRUE(pc.link && pc.speed100 && pc.full_duplex);
    EXPECT_TRUE(traced("sw port 1: bmsr=0x4 scsr=0x18"));
    PortStatus none = sw->get_port_status(2);
    EXPECT_FALSE(none.link || none.speed100 || none.full_duplex);

    {
        // Held for 20 s of the clock, not the 30 asked, the PHY reset on each round.
        SteppingClock clock;
        QD::TimerClock* previous = QD::TimerClock::install(&clock);
        const int64_t start = clock.now_us();
        regs().write_phy(0, 0, 0x1140);
        sw->hold_port_in_reset(TIpSwitch::PORT_LAN, 30000);
        const int64_t held_s = (clock.now_us() - start) / 1000000;
        EXPECT_GE(held_s, 20);
        EXPECT_LE(held_s, 22);
        EXPECT_GE(regs().phy_control_writes(), 19);
        EXPECT_EQ(0x1140, regs().read_phy(0, 0)); // released, the other bits kept
        EXPECT_TRUE(traced("eth port 'incaip_lan' held in reset..."));
        EXPECT_TRUE(traced("eth port 'incaip_lan' released"));
        // A reset bit that sticks ends the hold at its deadline.
        regs().set_reset_sticks(true);
        sw->hold_port_in_reset(TIpSwitch::PORT_PC, 5000);
        EXPECT_TRUE(traced("eth port 'incaip_pc' released"));
        regs().set_reset_sticks(false);
        sw->hold_port_in_reset(5, 1000);
        EXPECT_TRUE(traced("eth port 'empty-value' released"));
        QD::TimerClock::install(previous);
    }

    regs().write_switch(117, 0x05);
    regs().write_switch(118, 0x11);
    regs().write_switch(119, 0x22);
    regs().write_switch(120, 0x33);
    regs().set_counter_ready_after(3);
    uint32_t value = 0;
    EXPECT_TRUE(sw->read_port_counter(2, 4, &value));
    EXPECT_EQ(0x05112233u, value);
    EXPECT_EQ(0x1Cu, regs().read_switch(110));
    EXPECT_EQ(2u * 32 + 4, regs().read_switch(111));
    regs().set_counter_ready_after(-1);
    EXPECT_FALSE(sw->read_port_counter(1, 2, &value));
    EXPECT_TRUE(traced("counter read busy error: port=1 cnt=2"));
    EXPECT_FALSE(sw->read_port_counter(3, 0, &value));
    EXPECT_TRUE(traced("Switch port 3 out of rage"));
}

TEST_F(IpSwitchTest, LoopbackSetUpAndRestoreOfTheRegisters) {
    TIpSwitch* sw = TIpSwitch::instance();
    set_vlans(1, {{100, "UTE"}});
    regs().write_switch(44, 0x0007);
    regs().write_switch(0, 0x0FFF);
    sw->save_loopback_regs();
    ASSERT_EQ(0, sw->setup_loopback_test(TIpSwitch::PORT_LAN));
    EXPECT_EQ(0x1000u, regs().read_switch(44));
    EXPECT_EQ(0x013Fu, regs().read_switch(0));
    EXPECT_TRUE(traced("setup_loopback_test: port=0"));
    const int applied = traced_count("update_config() done");
    sw->restore_loopback_test();
    EXPECT_EQ(0x0007u, regs().read_switch(44));
    EXPECT_EQ(0x0FFFu, regs().read_switch(0));
    EXPECT_EQ(applied + 1, traced_count("update_config() done"));
    EXPECT_EQ(0x4D064u, regs().vlan_entry(0));

    ASSERT_EQ(0, sw->setup_loopback_test(TIpSwitch::PORT_PC));
    EXPECT_EQ(0x0800u, regs().read_switch(44));
    sw->restore_loopback_test();
    EXPECT_EQ(-1, sw->setup_loopback_test(2));
    EXPECT_TRUE(traced("Error: Switch port  2 out of range"));
    EXPECT_EQ(0x0007u, regs().read_switch(44));
    EXPECT_EQ(0x0FFFu, regs().read_switch(0));
    EXPECT_EQ(applied + 3, traced_count("update_config() done"));
    // In a plain simulation no frame leaves through the host's interface.
    EXPECT_EQ(ETIMEDOUT, sw->run_loopback_test());
}

} // namespace
