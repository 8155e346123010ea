// test-labels: netns root peer
// The switch's loopback test on a veth pair of the test's network namespace: a
// reflector on "peer0" sends each frame back while the switch emulator's
// register 44 holds the LAN port's loop bit, as the switch would; without it the
// frame is lost. A changed byte or another sender's frame fails the test. The
// frame itself is read off "peer0" by tshark.
#include "drivers/ip_switch.h"

#include "../config/config_fixture.h"
#include "platform/devices/switch_emulator.h"
#include "support/command.h"
#include "support/netns.h"
#include "support/packet_link.h"
#include "support/peer_child.h"
#include "support/rtp_sender.h" // wait_until

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kTshark = "/usr/bin/tshark";

using qdtest::command_output;

// Sends back every frame to UDP port 5000 that arrives on peer0 while the LAN
// port loops, after `change` had its way with it (which may add frames before it).
class Reflector {
public:
    using Change = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>&)>;
    explicit Reflector(Change change) : change_(std::move(change)), thread_([this] { serve(); }) {}
    ~Reflector() {
        stop_ = true;
        thread_.join();
    }
    bool wait_ready() { return qdtest::wait_until([this] { return ready_.load(); }); }

private:
    void serve() {
        qdtest::PacketLink link("peer0");
        ready_ = link.ok();
        while (link.ok() && !stop_) {
            std::vector<uint8_t> frame;
            if (!link.receive(&frame, 50) || frame.size() < 28 || frame[9] != 17 || frame[22] != 5000 >> 8 ||
                frame[23] != (5000 & 0xFF))
                continue;
            if (!(qd::devices::SwitchEmulator::instance().read_switch(44) & 0x1000))
                continue;
            for (const std::vector<uint8_t>& out : change_(frame))
                link.send(out);
        }
    }

    Change change_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

class IpSwitchLoopbackTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        qd::devices::SwitchEmulator::instance().reset();
        qd::devices::SwitchEmulator::instance().install_controls();
        ESL_Debug_Manager::instance()->set_group_config("sw", {true, 5, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("QD7", {true, 5, 35}, true); // the frame's dump
    }
    void TearDown() override {
        ConfigTest::TearDown();
        qd::devices::SwitchEmulator::instance().remove_controls();
    }
    void run(const std::function<void()>& body) {
        qdtest::NetnsOptions options;
        options.eth0_cidr = "";
        options.peer_cidr = "";
        qdtest::ChildResult result;
        std::string why;
        const bool ran = qdtest::run_in_netns(
            [&] {
                body();
                qdtest::exit_with_test_status();
            },
            &result, &why, options);
        if (!ran)
            GTEST_SKIP() << why;
        EXPECT_TRUE(result.ok()) << result.out << result.err << trace_text();
    }
    // One whole test as the self-test screen runs it: save, set-up, run, restore.
    static int loop_once(int32_t port) {
        TIpSwitch* sw = TIpSwitch::instance();
        sw->save_loopback_regs();
        const int setup = sw->setup_loopback_test(port);
        const int result = setup == 0 ? sw->run_loopback_test() : setup;
        if (setup == 0)
            sw->restore_loopback_test();
        return result;
    }
};

TEST_F(IpSwitchLoopbackTest, FrameComesBackOnlyThroughTheLoopedPortAndUnchanged) {
    run([&] {
        std::atomic<int> mode{0}; // 0 as it came, 1 one data byte changed, 2 another frame first
        Reflector reflector([&](const std::vector<uint8_t>& frame) {
            std::vector<std::vector<uint8_t>> out;
            if (mode == 2) {
                std::vector<uint8_t> other = frame;
                other.resize(100);
                other[2] = 0;
                other[3] = 100;
                out.push_back(other);
            }
            out.push_back(frame);
            if (mode == 1)
                out.back()[300] ^= 0x01;
            return out;
        });
        ASSERT_TRUE(reflector.wait_ready());
        EXPECT_EQ(0, loop_once(TIpSwitch::PORT_LAN));
        // The PC port's loop bit does not send the frame back here.
        EXPECT_EQ(ETIMEDOUT, loop_once(TIpSwitch::PORT_PC));
        EXPECT_EQ(0u, qd::devices::SwitchEmulator::instance().read_switch(44)); // restored
        mode = 1;
        EXPECT_EQ(EBADMSG, loop_once(TIpSwitch::PORT_LAN));
        EXPECT_TRUE(traced("len=528 (expected 528)"));
        EXPECT_TRUE(traced("packet body"));
        mode = 2;
        EXPECT_EQ(EBADMSG, loop_once(TIpSwitch::PORT_LAN));
        EXPECT_TRUE(traced("len=100 (expected 528)"));
        EXPECT_EQ(-1, loop_once(2));
    });
}

TEST_F(IpSwitchLoopbackTest, TheFrameAsTsharkReadsIt) {
    if (::access(kTshark, X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/debian-packages.txt)";
    const std::string capture = path("/loop.pcapng");
    const std::string log = path("/tshark.log");
    run([&] {
        pid_t tshark = qdtest::spawn_peer({kTshark, "-i", "peer0", "-l", "-P", "-w", capture, "-f", "udp"}, log);
        // The capture is ready once it shows a frame; the test's frames go out until then.
        ASSERT_TRUE(qdtest::wait_peer_ready(tshark, 60000, [&] {
            TIpSwitch::instance()->run_loopback_test();
            return qdtest::read_text_file(log).find("5000") != std::string::npos;
        })) << qdtest::read_text_file(log);
        qdtest::stop_peer(tshark);
        const std::string fields = command_output(
            std::string(kTshark) + " -r " + capture +
            " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -c 1 -T fields -e frame.len -e ip.len -e ip.src"
            " -e ip.dst -e ip.ttl -e udp.srcport -e udp.dstport -e udp.length -e ip.checksum.status"
            " -e udp.checksum.status -e data.data 2>/dev/null");
        const std::string data(1000, 'a');
        EXPECT_EQ("542\t528\t0.0.0.0\t255.255.255.255\t64\t4000\t5000\t508\t1\t1\t" + data + "\n", fields)
            << qdtest::read_text_file(log);
    });
}

} // namespace
