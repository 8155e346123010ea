// test-labels: unit netns
// The phone's start-up walked on its own thread over a simulation root, each run
// in a network namespace of its own (the phone's eth0 with 10.77.0.2, its SIP and
// web ports private): the power-up keys, the Ethernet link, the static network,
// provisioning skipped, the registration decisions, and a stop while the
// start-up waits.
#include "app/qd7phone.h"
#include "sim/sim_path.h"

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "control/session_manager.h"
#include "devices/keypad_led_emulator.h"
#include "drivers/kbd.h"
#include "drivers/keypad_led_devices.h"
#include "phone_test_support.h"
#include "support/netns.h"
#include "web/web_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using phonetest::eventually;

QD7phone* phone() { return QD7phone::instance(); }

class PhoneStartupTest : public phonetest::PhoneTest {
protected:
    bool ui_thread() const override { return false; } // every case runs in a namespace
    void before_library_start() override {
        PhoneTest::before_library_start();
        qd::sim::set_exe_path(path("/bin/qd7").c_str());
    }
    void SetUp() override {
        PhoneTest::SetUp();
        make_dirs("/bin");
        make_dirs("/var/run");
        // The handset on its hook, the link up, no key held.
        write_file("/proc/sys/dev/kv/hook", "0\n");
        write_file("/proc/sys/dev/kv/lan_link", "1\n");
        webServerSetPort(0);
        static_settings();
    }
    void TearDown() override {
        PhoneTest::TearDown();
        qd::sim::set_exe_path(nullptr);
    }

    // The phone's address of the namespace, no provisioning server, no proxy.
    static void static_settings() {
        {
            net_config_WA net;
            net->SetUseDhcp(false);
            net->ip_addr = "10.77.0.2";
            net->subnet_mask = "255.255.255.0";
            net->default_gateway = "10.77.0.1";
            net->SetTftpAddrFixed(true);
            net->tftp_server_addr = "";
            net->stun_server = "";
        }
        {
            sip_config_WA sip;
            sip->proxy_addr = "";
            sip->backup_proxy_addr = "";
        }
        {
            general_info_WA general;
            general->display_events = 100;
        }
    }

    // Starts the start-up (the settings written by the test count as loaded: their
    // reboot marks are cleared as loading clears them).
    static void start_phone(bool no_tftp = false) {
        ESL_Singleton<QDConfigManager>::instance()->CheckReboot();
        phone()->Start(no_tftp);
    }
    // Starts the start-up and waits (bounded) until its thread has ended.
    static bool run_to_end(bool no_tftp = false, int ms = 20000) {
        start_phone(no_tftp);
        return eventually([] { return !phone()->IsStartupRunning(); }, ms);
    }

    // The states entered, in order.
    std::vector<std::string> states() const {
        std::vector<std::string> seen;
        const std::string all = trace_text();
        const std::string mark = "Enter state ";
        for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
            size_t from = at + mark.size();
            seen.push_back(all.substr(from, all.find_first_of("\r\n", from) - from));
        }
        return seen;
    }
    int posted(const std::string& reason) const {
        return traced_count("Post event: SystemEvent: reason=" + reason + "\n");
    }

    static void stop_everything() {
        phone()->StopStartup();
        QDSessionManager::instance()->Shutdown();
        phone()->StopWebServer();
        phone()->StopTimeService();
    }
};

const std::vector<std::string> kAllStates = {
    "QD7_START_SWITCH",        "QD7_START_NETCFG",      "QD7_START_TFTP", "QD7_START_SYSTEM_TIME",
    "QD7_CUST_TONES_DOWNLOAD", "QD7_START_SIP_REGISTR", "QD7_IDLE",
};

TEST_F(PhoneStartupTest, WithoutProxiesThePhoneGoesIdleAndSaysSystemReadyOnce) {
    QD_RUN_IN_NETNS([&] {
        ASSERT_TRUE(run_to_end());
        EXPECT_EQ(kAllStates, states());
        EXPECT_EQ(QD7phone::QD7_IDLE, phone()->GetState());
        EXPECT_EQ(1, posted("System ready")) << trace_text();
        EXPECT_EQ(0, posted("SIP_registration"));
        EXPECT_EQ(0, posted("TFTP_lookup"));
        EXPECT_TRUE(traced("Startup begin"));
        EXPECT_TRUE(traced("Startup complete."));
        EXPECT_EQ(QD7phone::NOT_ATTEMPTED, phone()->GetProvisioningResult());
        EXPECT_TRUE(phone()->IsNetworkUp());
        EXPECT_TRUE(QDSessionManager::instance()->IsStarted());
        stop_everything();
    });
}

struct KeyCase {
    const char* key;
    const char* hook;
    int reboots;        // system reboots asked for
    const char* reason; // system event shown, or null
    bool idle;          // the start-up reached the idle phone
    bool test_network;  // the manufacturing start-up ran instead
};

class PowerUpKeyTest : public PhoneStartupTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PowerUpKeyTest, KeyHeldAtPowerUp) {
    const KeyCase& c = GetParam();
    write_file("/proc/sys/dev/kv/hook", std::string(c.hook) + "\n");
    {
        // A provisioning server that key 18 takes away again.
        net_config_WA net;
        net->tftp_server_addr = "10.77.0.1";
    }
    QD_RUN_IN_NETNS([&] {
        // The key is held on the keypad before the keypad thread starts (in the
        // namespace's process, so that no thread of it is forked).
        std::shared_ptr<qd::devices::KeypadEmulator> keypad = qd::devices::install_keypad_emulator();
        ASSERT_TRUE(keypad);
        Incaip_kbd::instance()->open();
        keypad->press(static_cast<int8_t>(std::stoi(c.key) - 1));
        // The keypad thread queues the held key at its first pass: the start-up then
        // finds it as the first key, however loaded the machine.
        TKBD* kbd = TKBD::instance();
        for (int i = 0; i < 500 && !kbd->HasKey(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(kbd->HasKey());
        struct KeypadClose {
            ~KeypadClose() { Incaip_kbd::instance()->close(); }
        } keypad_close;
        phonetest::RecordingReboot reboot;
        ASSERT_TRUE(run_to_end());
        EXPECT_EQ(c.reboots, reboot.count.load());
        if (c.reason) {
            EXPECT_EQ(1, posted(c.reason)) << trace_text();
        }
        EXPECT_EQ(c.idle, phone()->GetState() == QD7phone::QD7_IDLE) << trace_text();
        EXPECT_EQ(c.test_network, !traced("Startup begin"));
        EXPECT_TRUE(traced("Startup complete."));
        if (c.reboots) {
            EXPECT_TRUE(ESL_Singleton<QDConfigManager>::instance()->IsFactoryReset());
        }
        if (std::string(c.key) == "18" && std::string(c.hook) == "1") {
            {
                net_config_RA net;
                EXPECT_FALSE(net->GetUseDhcp());
                EXPECT_EQ("192.168.1.100", std::string(net->ip_addr.c_str()));
                EXPECT_EQ("255.255.255.0", std::string(net->subnet_mask.c_str()));
                EXPECT_EQ("192.168.1.1", std::string(net->default_gateway.c_str()));
                EXPECT_TRUE(net->GetTftpAddrFixed());
                EXPECT_TRUE(net->tftp_server_addr.empty());
            }
            vlan_config_RA vlan;
            EXPECT_EQ(0, vlan->mode);
            // Provisioning is skipped: the fixed server is empty now.
            EXPECT_EQ(0, posted("TFTP_lookup"));
        }
        stop_everything();
    });
}

INSTANTIATE_TEST_SUITE_P(Keys, PowerUpKeyTest,
                         ::testing::Values(KeyCase{"22", "1", 1, "reset to factory defaults", true, false},
                                           KeyCase{"22", "0", 0, nullptr, true, false},
                                           KeyCase{"18", "1", 0, "reset to static IP", true, false},
                                           KeyCase{"18", "0", 0, nullptr, true, false},
                                           KeyCase{"24", "0", 0, "manu_test", false, true},
                                           KeyCase{"15", "1", 0, "manu_test", false, true},
                                           KeyCase{"7", "1", 0, nullptr, true, false}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             return std::string("Key") + info.param.key + (info.param.hook[0] == '1' ? "OnHook" : "");
                         });

TEST_F(PhoneStartupTest, LinkDownAtStartShowsNotConnectedAndNothingElse) {
    write_file("/proc/sys/dev/kv/lan_link", "0\n");
    QD_RUN_IN_NETNS([&] {
        ASSERT_TRUE(run_to_end());
        EXPECT_EQ(std::vector<std::string>{"QD7_START_SWITCH"}, states());
        EXPECT_EQ(1, posted("not_connected"));
        EXPECT_TRUE(traced("Startup complete."));
        EXPECT_FALSE(phone()->PostSystemEvent(32, false));
        stop_everything();
    });
}

TEST_F(PhoneStartupTest, NoTftpSkipsProvisioning) {
    {
        net_config_WA net;
        net->tftp_server_addr = "10.77.0.1";
    }
    QD_RUN_IN_NETNS([&] {
        ASSERT_TRUE(run_to_end(true));
        EXPECT_EQ(0, posted("TFTP_lookup"));
        EXPECT_EQ(QD7phone::NOT_ATTEMPTED, phone()->GetProvisioningResult());
        EXPECT_STREQ("not specified", phone()->GetTftpServerText());
        EXPECT_EQ(QD7phone::QD7_IDLE, phone()->GetState());
        stop_everything();
    });
}

TEST_F(PhoneStartupTest, UnregisteredPrimaryProxyKeepsTheStartUpWaitingUntilStopped) {
    {
        sip_config_WA sip;
        sip->proxy_addr = "10.77.0.1";
        sip->register_w_proxy = true;
    }
    QD_RUN_IN_NETNS([&] {
        start_phone();
        ASSERT_TRUE(eventually([] { return phone()->GetState() == QD7phone::QD7_START_SIP_REGISTR; }, 20000));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(QD7phone::QD7_START_SIP_REGISTR, phone()->GetState());
        EXPECT_EQ(1, posted("SIP_registration"));
        EXPECT_TRUE(traced("start SIP registration"));
        EXPECT_EQ(0, posted("System ready"));
        phone()->StopStartup();
        EXPECT_TRUE(traced("Startup complete."));
        EXPECT_EQ(QD7phone::QD7_START_SIP_REGISTR, phone()->GetState());
        stop_everything();
    });
}

TEST_F(PhoneStartupTest, StopDuringTheDhcpWaitEndsTheStartUpAtOnce) {
    {
        net_config_WA net;
        net->SetUseDhcp(true);
    }
    {
        misc_config_WA misc;
        misc->sim_dhcp_fail = true;
    }
    QD_RUN_IN_NETNS([&] {
        start_phone();
        ASSERT_TRUE(eventually([this] { return traced("Getting DHCP config..."); }, 20000)) << trace_text();
        EXPECT_EQ(1, posted("DHCP_lookup"));
        phone()->StopStartup();
        EXPECT_FALSE(phone()->IsStartupRunning());
        EXPECT_TRUE(traced("Startup complete."));
        EXPECT_EQ(QD7phone::QD7_START_NETCFG, phone()->GetState());
        stop_everything();
    });
}

} // namespace
