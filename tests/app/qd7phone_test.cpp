// test-labels: unit
// The phone object: state names, posting of system events (waiting for an idle
// phone, suppression), the provisioning texts, and the restart and reboot paths
// with the settings written first, the factory reset and the shut-down invoker.
#include "diag/test_commands.h"
#include "sim/sim_path.h"
#include "app/qd7phone.h"

#include "app/system_reboot.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/quit_request.h"
#include "core/shell.h"
#include "phone_test_support.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/processes.h"
#include "ui/remote_terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using phonetest::call_in_progress;
using phonetest::eventually;
using phonetest::show_user_screen;

QDConfigManager* config() { return ESL_Singleton<QDConfigManager>::instance(); }

using phonetest::RecordingReboot;

class QD7phoneTest : public phonetest::PhoneTest {
protected:
    void before_library_start() override {
        PhoneTest::before_library_start();
        qd::sim::set_exe_path(path("/bin/qd7").c_str());
    }
    void TearDown() override {
        PhoneTest::TearDown();
        qd::sim::set_exe_path(nullptr);
    }

    // Changes one setting of each save area, so that both are marked modified.
    static void modify_both_areas() {
        {
            hw_config_WA hw;
            hw->ring_volume = 3;
        }
        {
            misc_config_WA misc;
            misc->ping_address = "10.0.0.9";
        }
        ASSERT_TRUE(config()->IsModified(0));
        ASSERT_TRUE(config()->IsModified(1));
    }

    size_t at(const std::string& text) const { return trace_text().find(text); }
};

TEST_F(QD7phoneTest, SetStateLogsTheStateName) {
    QD7phone* phone = QD7phone::instance();
    EXPECT_EQ(QD7phone::QD7_ZERO_STATE, phone->GetState());
    const struct {
        int32_t state;
        const char* name;
    } cases[] = {
        {0, "QD7_ZERO_STATE"},  {1, "QD7_START_SWITCH"},      {2, "QD7_START_NETCFG"},
        {3, "QD7_START_SNTP"},  {4, "QD7_START_TFTP"},        {5, "QD7_START_LOCATION"},
        {6, "QD7_START_SYSTEM_TIME"}, {7, "QD7_CUST_TONES_DOWNLOAD"}, {8, "QD7_START_SIP_REGISTR"},
        {9, "QD7_IDLE"},        {10, "UNKNOWN"},              {-1, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        phone->SetState(static_cast<QD7phone::State>(c.state));
        EXPECT_EQ(c.state, phone->GetState());
        EXPECT_EQ(1, traced_count(std::string("[INFO] Enter state ") + c.name + "\n") - (c.state == -1 ? 1 : 0))
            << c.state;
    }
}

TEST_F(QD7phoneTest, WaitingSystemEventIsShownOnlyOnceTheCallHasEnded) {
    QD7phone* phone = QD7phone::instance();
    call_in_progress() = true;
    auto waiting = std::async(std::launch::async, [phone] { return phone->PostSystemEvent(13, true); });
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(500)));
    EXPECT_EQ(std::vector<int>{}, recorder.drain());
    call_in_progress() = false;
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(std::vector<int>{13}, recorder.drain());

    // A menu holds it back as well; without waiting it goes to the notifier,
    // which keeps it until the menu closes.
    show_user_screen(true);
    EXPECT_FALSE(phone->CanShowSystemEvent());
    show_user_screen(false);
    EXPECT_TRUE(phone->CanShowSystemEvent());
}

TEST_F(QD7phoneTest, StopOrSuppressionDropsTheEvent) {
    QD7phone* phone = QD7phone::instance();
    call_in_progress() = true;
    auto waiting = std::async(std::launch::async, [phone] { return phone->PostSystemEvent(14, true); });
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(300)));
    // The quit request sets the phone's stop flag.
    OnQuitSignal(0);
    EXPECT_TRUE(phone->IsStopRequested());
    EXPECT_FALSE(waiting.get());
    call_in_progress() = false;

    phone->SuppressSystemEvents();
    EXPECT_FALSE(phone->PostSystemEvent(16, false));
    EXPECT_EQ(std::vector<int>{}, recorder.drain());
}

TEST_F(QD7phoneTest, ProvisioningTextsFollowTheResultAndServer) {
    QD7phone* phone = QD7phone::instance();
    EXPECT_STREQ("not specified", phone->GetTftpServerText());
    EXPECT_STREQ("not found", phone->GetProvisioningText());
    phone->SetProvisioningResult(QD7phone::SERVER_NOT_FOUND);
    EXPECT_STREQ("not found", phone->GetTftpServerText());
    {
        net_config_WA net;
        net->tftp_server_addr = "";
        net->dhcp_tftp_server = "dhcp-tftp";
    }
    phone->SetProvisioningResult(QD7phone::NO_CONFIG_FILE);
    EXPECT_STREQ("dhcp-tftp", phone->GetTftpServerText());
    EXPECT_STREQ("not found", phone->GetProvisioningText());
    {
        net_config_WA net;
        net->tftp_server_addr = "10.0.0.5";
    }
    phone->SetProvisioningResult(QD7phone::PROVISIONED);
    EXPECT_STREQ("10.0.0.5", phone->GetTftpServerText());
    EXPECT_STREQ("OK", phone->GetProvisioningText());
}

TEST_F(QD7phoneTest, RebootWritesTheSettingsBeforeTheSystemReboot) {
    RecordingReboot backend;
    QD7phone* phone = QD7phone::instance();
    QDSessionManager::instance()->PrimaryRegistrationStatus().Set(SIP_REGISTRATION_OK, "10.0.0.1");
    ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
    modify_both_areas();

    phone->Reboot();
    EXPECT_EQ(1, backend.count.load());
    EXPECT_FALSE(backend.modified_at_reboot.load());
    size_t unregister = at("Unregister from primary proxy 10.0.0.1");
    size_t waiting = at("[WARN] Waiting for config saved to flash...");
    size_t calling = at("[WARN] Calling system reboot...");
    ASSERT_NE(std::string::npos, unregister) << trace_text();
    ASSERT_NE(std::string::npos, waiting);
    ASSERT_NE(std::string::npos, calling);
    EXPECT_LT(unregister, waiting);
    EXPECT_LT(waiting, calling);
    // The backend returned: the reboot failed.
    EXPECT_TRUE(traced("System reboot failed"));
}

TEST_F(QD7phoneTest, SysrebootCommandRebootsTheSystem) {
    RecordingReboot backend;
    QD7phone::instance();
    const Shell_Cmnd* command = nullptr;
    for (const Shell_Cmnd* c = tterm_cmd_table; c->name; ++c) {
        if (std::string(c->name) == "sysreboot")
            command = c;
    }
    ASSERT_NE(nullptr, command);
    EXPECT_STREQ("Reboots Linux.", command->help);
    char name[] = "sysreboot";
    char* argv[] = {name, nullptr};
    command->handler(1, argv, nullptr);
    EXPECT_EQ(1, backend.count.load());
}

TEST_F(QD7phoneTest, RestartRequestEndsTheProgramOrRebootsTheSystem) {
    RecordingReboot backend;
    QD7phone* phone = QD7phone::instance();

    // Without the system-reboot flag: the settings are written and the program
    // asked to restart (in a child: the quit flags never go back).
    qdtest::ChildResult r = qdtest::run_in_child([phone] {
        modify_both_areas();
        phone->RequestReboot(false);
        EXPECT_TRUE(g_restart_requested);
        EXPECT_TRUE(QuitRequested());
        EXPECT_FALSE(config()->IsModified(0) || config()->IsModified(1));
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(0, backend.count.load());

    // With it (a new provisioning server): the system reboots.
    phone->SetSystemRebootFlag(true);
    phone->SetSystemRebootFlag(false);
    EXPECT_TRUE(phone->GetSystemRebootFlag());
    phone->RequestReboot(false);
    EXPECT_EQ(1, backend.count.load());
    EXPECT_FALSE(g_restart_requested);

    // A request that waits for the end of a call is dropped by a stop.
    call_in_progress() = true;
    auto waiting = std::async(std::launch::async, [phone] { phone->RequestReboot(true); });
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(300)));
    phone->RequestStop();
    waiting.get();
    EXPECT_EQ(1, backend.count.load());
}

// A debug-shell command that runs meanwhile ends with the process (the shell's
// thread would wait for it; the process ends without that wait), and so does
// what an ended one left running in the background. The phone reboots in a
// process that started with no threads, the test run again up to that point: a
// fork of this process would log, lock and allocate with the locks of threads it
// does not have.
TEST_F(QD7phoneTest, SimulatedSystemRebootEndsTheProcessWithTheRestartCode) {
    // The commands' own lengths, the same in the process run again (whose
    // process id is another): from the root's inode number.
    struct stat root_status;
    ASSERT_EQ(0, ::stat(root().c_str(), &root_status));
    const std::string seconds = "30." + std::to_string(root_status.st_ino);
    const std::string background = "sleep " + seconds + "1 > /dev/null 2>&1 &";
    const qdtest::ChildResult r = qdtest::run_in_fresh_process([&seconds, &background] {
        // A command whose shell has ended, which left a program in the background.
        QD::RTerminal::run_command(background.c_str());
        // The command's process as the "sh" command starts and records it. It
        // writes nowhere the test reads, so that one left running holds none of
        // the child's pipes open.
        const pid_t command = ::fork();
        if (command == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        QD::ShellChildGuard::instance()->Begin(command);
        QD7phone::instance()->Reboot();
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(75, r.exit_code) << r.err;
    EXPECT_EQ("reboot\n", read_file(kSimulatedRebootRecord));
    for (const std::string& program : {seconds, seconds + "1"}) {
        EXPECT_TRUE(eventually([&] { return qdtest::processes_with_command({"sleep", program}).empty(); }))
            << "sleep " << program << ": the command outlived the program";
        qdtest::kill_processes_with_command({"sleep", program}); // what a fault left
    }
}

TEST_F(QD7phoneTest, FactoryResetErasesTheStoredSettingsAndIniFiles) {
    write_file("/bin/qd7.ini", "[Debug_Manager]\n");
    write_file("/bin/qd7.syslog.ini", "[Syslog]\n");
    modify_both_areas();
    QD7phone* phone = QD7phone::instance();
    phone->RestoreFactoryDefaults();
    EXPECT_FALSE(config()->IsModified(0));
    EXPECT_FALSE(config()->IsModified(1));
    EXPECT_TRUE(config()->IsFactoryReset());
    struct stat st;
    EXPECT_NE(0, ::stat(path("/bin/qd7.ini").c_str(), &st));
    EXPECT_NE(0, ::stat(path("/bin/qd7.syslog.ini").c_str(), &st));
    // Later changes are not written: the defaults apply at the next start.
    {
        hw_config_WA hw;
        hw->ring_volume = 4;
    }
    config()->FlushSaves();
    EXPECT_TRUE(config()->IsModified(0));
    // Missing files are no error.
    phone->RestoreFactoryDefaults();
    EXPECT_FALSE(traced("Cannot delete"));
}

TEST_F(QD7phoneTest, ShutdownInvokerRebootsOnceTheCallHasEnded) {
    RecordingReboot backend;
    QD7phone* phone = QD7phone::instance();
    call_in_progress() = true;
    EXPECT_TRUE(phone->InvokeShutdown());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(0, backend.count.load());
    call_in_progress() = false;
    ASSERT_TRUE(eventually([&] { return backend.count.load() == 1; }));
    // The invoker deletes itself once the failed reboot returned.
    ASSERT_TRUE(eventually([&] { return traced("System reboot failed"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(QD7phoneTest, LanguageEventOnlyOfItsType) {
    QD7phone* phone = QD7phone::instance();
    qdtest::ChildResult r = qdtest::run_in_child([phone] {
        SystemEvent wrong(1);
        phone->notifyEvent(&wrong);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(std::string::npos, r.err.find("CAST(e, I18nEvent)"));
}

} // namespace
