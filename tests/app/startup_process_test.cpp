// test-labels: netns pty
// The program's start-up end to end: qd7 started over a simulated desk set with
// settings as scripts/run seeds them (static address, no provisioning server, no
// proxy) walks to the idle phone and says "System ready"; a quit while it still
// waits for DHCP ends the start-up first and the program with 0.
#include "app/qd7_process_fixture.h"

namespace {

using qdtest::read_text_file;

class StartupProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set();
    }
};

TEST_F(StartupProcess, StaticSettingsWithoutProxyReachTheIdlePhone) {
    seed_settings("TOVB1");
    for (bool no_tftp : {true, false}) {
        std::vector<const char*> args{"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1"};
        if (no_tftp)
            args.push_back("-notftp");
        start(args);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
        std::string text = read_text_file(work("stderr"));
        std::vector<std::string> order = {"Startup begin", "Enter state QD7_START_SWITCH",
                                          "Enter state QD7_START_NETCFG", "Enter state QD7_START_TFTP",
                                          "Enter state QD7_START_SYSTEM_TIME", "Enter state QD7_CUST_TONES_DOWNLOAD",
                                          "Enter state QD7_START_SIP_REGISTR",
                                          "Post event: SystemEvent: reason=System ready", "Enter state QD7_IDLE",
                                          "Startup complete."};
        size_t at = 0;
        for (const std::string& line : order) {
            size_t found = text.find(line, at);
            ASSERT_NE(std::string::npos, found) << line << "\n" << text;
            at = found;
        }
        EXPECT_EQ(text.find("reason=System ready"), text.rfind("reason=System ready")) << text;
        EXPECT_EQ(std::string::npos, text.find("TFTP_lookup")) << text;
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(0, wait_exit());
        text = read_text_file(work("stderr"));
        EXPECT_EQ(std::string::npos, text.find("Terminating QD7 Startup")) << text;
        EXPECT_NE(std::string::npos, text.find("Terminating phone...")) << text;
    }
}

TEST_F(StartupProcess, QuitDuringTheDhcpWaitStopsTheStartUpFirst) {
    // No DHCP server is reachable (the namespace has no eth0).
    seed_settings("TOVB1");
    write_file("/work/TOVB1.cfg", "[NET_CONFIG]\nUSE_DHCP=Yes\n\n" + board_validity_section());
    start({"-e", "-eb", "-nfs", "-noredir"});
    ASSERT_TRUE(wait_for(work("stderr"), "Getting DHCP config...")) << read_text_file(work("stderr"));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit());
    std::string text = read_text_file(work("stderr"));
    // The quit ends the start-up's wait at once; whether the main thread still
    // finds it running ("Terminating QD7 Startup ...", "Terminated.") depends on
    // which thread comes first, but it has ended before the shut-down begins.
    const char* const order[] = {"Startup complete.", "Shutdown audio...", "Terminating phone..."};
    size_t at = 0;
    for (const char* line : order) {
        size_t found = text.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << text;
        at = found;
    }
    EXPECT_EQ(std::string::npos, text.find("Enter state QD7_START_TFTP")) << text;
    const size_t terminated = text.find("Terminated.");
    if (terminated != std::string::npos) {
        EXPECT_LT(terminated, text.find("Shutdown audio...")) << text;
    }
}

} // namespace
