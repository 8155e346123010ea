// test-labels: netns pty
// A first start of qd7 in a network namespace without eth0, over a root seeded as
// the run script and the test support seed it: no line at error level, a log
// without the screen's control sequences, and settings that, written at the end
// of one run, are taken as they are at the next.
#include "app/qd7_process_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using qdtest::read_text_file;

class FirstStart : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set();
        seed_settings("TOVB1");
        // The settings store's information lines too.
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[CfgMgr]\nenabled = 1\nmax_level = 2\n");
    }

    // One run at the test terminal with the run script's options: waits for the
    // text (the idle phone), types the commands, then "quit"; the run's log.
    std::string run(const std::vector<std::string>& commands, const char* ready = "Startup complete.",
                    const std::function<void()>& while_running = {}) {
        ::unlink(work("qd7.log").c_str());
        qdtest::PtyPair pty;
        EXPECT_TRUE(pty.open());
        EXPECT_TRUE(start_at_prompt(pty, {"-e", "-nfs", "-hip", "127.0.0.1"}))
            << read_text_file(work("qd7.log"));
        EXPECT_TRUE(wait_for(work("qd7.log"), ready)) << read_text_file(work("qd7.log"));
        if (while_running)
            while_running();
        for (const std::string& command : commands)
            pty.type(command + "\n");
        pty.type("quit\n");
        EXPECT_EQ(0, wait_exit());
        return read_text_file(work("qd7.log"));
    }
};

TEST_F(FirstStart, NoErrorNoControlSequenceAndStoredSettingsComeBack) {
    // First start: the number lists were never stored.
    std::string log = run({"set_cfg hw_config lcd_contrast 4", "set_cfg test_config sim_reg_fail yes"});
    EXPECT_NE(std::string::npos, log.find("No stored number lists: the defaults are used")) << log;
    for (const char* absent : {"[ERR]", "corrupted", "\x1b"})
        EXPECT_EQ(std::string::npos, log.find(absent)) << absent << "\n" << log;
    // Both texts were written at the end, for this board.
    const std::string validity = std::string("SERIAL_NO=") + kSerialNo + "\n";
    EXPECT_NE(std::string::npos, read_file("/work/TOVB1.cfg").find("LCD_CONTRAST=4\n")) << read_file("/work/TOVB1.cfg");
    EXPECT_NE(std::string::npos, read_file("/work/TOVB1.cfg").find(validity));
    EXPECT_NE(std::string::npos, read_file("/work/TOVB1.cf2").find(validity)) << read_file("/work/TOVB1.cf2");

    // The next start takes them as they are: the display gets the stored contrast.
    write_file("/proc/sys/dev/kv/lcd_contrast", "0\n");
    log = run({});
    for (const char* absent : {"[ERR]", "corrupted", "No stored", "\x1b"})
        EXPECT_EQ(std::string::npos, log.find(absent)) << absent << "\n" << log;
    // (the display's controller takes the level of 20 steps scaled to 0..255)
    EXPECT_EQ(4 * 255 / 20, std::atoi(read_file("/proc/sys/dev/kv/lcd_contrast").c_str()));
}

// A root whose address file holds no address: one clear error line, and the
// board's serial number is all ones (settings stored for it are refused).
TEST_F(FirstStart, BrokenAddressFileIsReportedOnce) {
    write_file("/sys/class/net/eth0/address", "not an address\n");
    // Its settings refused, the phone asks for an address by DHCP.
    const std::string log = run({}, "Getting DHCP config...");
    const std::string line = "holds no Ethernet address";
    const size_t at = log.find(line);
    ASSERT_NE(std::string::npos, at) << log;
    EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << log;
    EXPECT_NE(std::string::npos, log.rfind("[ERR]", at)) << log;
    EXPECT_NE(std::string::npos, log.find("this phone is FFFFFFFFFFFF")) << log;
}

// Every thread of the running program carries its name in the kernel.
TEST_F(FirstStart, ThreadsCarryTheirNames) {
    std::string names;
    run({}, "Startup complete.", [&] {
        const std::string command = "ps -L -o comm= -p " + std::to_string(pid_);
        if (FILE* ps = ::popen(command.c_str(), "r")) {
            char line[64];
            while (std::fgets(line, sizeof line, ps))
                names += line;
            ::pclose(ps);
        }
    });
    for (const char* name : {"SIP_dispatch\n", "SIP_network\n", "SIP_timer\n", "SIP_Delay_Req\n",
                             "_tmr0\n", "UI\n", "Syslog\n", "SaveCfgThread\n"})
        EXPECT_NE(std::string::npos, names.find(name)) << name << "\n" << names;
    // Only the main thread is known by the program's name.
    size_t unnamed = 0;
    for (size_t at = names.find("qd7\n"); at != std::string::npos; at = names.find("qd7\n", at + 1))
        if (at == 0 || names[at - 1] == '\n')
            ++unnamed;
    EXPECT_EQ(1u, unnamed) << names;
}

} // namespace
