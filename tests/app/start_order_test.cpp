// test-labels: netns pty
// The start and shut-down order of the program as a process over a simulated
// two-line desk set: every shut-down step logged in its order, the end of a quit
// and of a restart, the LCD version options stored in the settings, and the
// start-up stopped while it still runs.
#include "app/qd7_process_fixture.h"

namespace {

using qdtest::read_text_file;

// The shut-down steps, in the order they must run.
const char* const kShutdownLines[] = {
    "Shutdown audio...",      "Shutdown UI...",         "Shutdown hardware...",
    "Shutdown GTimer...",     "Shutdown embeded terminal...", "Shutdown tterm...",
    "Shutdown SIP...",        "Shutdown lcd_driver...", "Shutdown WEB Server...",
    "Shutdown NTP time service...", "Shutdown ConfigManager...",
};

class StartOrder : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        // A two-line desk set with the link up and the handset on its hook.
        write_file("/proc/cpuinfo", "system type : INCA-IP\nassembly : 01446\n");
        write_file("/proc/sys/dev/kv/hook", "1\n"); // 0 would be off hook
        write_file("/proc/sys/dev/kv/lan_link", "1\n");
        seed_settings("TOVB2");
        // The information lines of the phone object and the settings in the log.
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[CfgMgr]\nenabled = 1\nmax_level = 2\n"
                                        "[UI]\nenabled = 1\nmax_level = 2\n[RTERM]\nenabled = 1\nmax_level = 2\n");
    }

    // Where each line first appears after the previous one; npos when missing or
    // out of order (the text is reported).
    static void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            size_t found = text.find(line, at);
            ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << text;
            at = found + line.size();
        }
    }

    static std::vector<std::string> shutdown_order(const char* end_line) {
        std::vector<std::string> lines;
        for (const char* line : kShutdownLines) {
            lines.push_back(line);
            // The end line is written between the SIP layer and the display.
            if (std::string(line) == "Shutdown SIP...")
                lines.push_back(end_line);
        }
        lines.push_back("============ Stop =");
        return lines;
    }
};

TEST_F(StartOrder, QuitSignalsShutDownEveryStepInOrderAndEndWithZero) {
    struct Case {
        int signal;
        std::vector<const char*> extra;
    };
    // The home-address overrides are the program's texts that live longest.
    const Case cases[] = {{SIGTERM, {}}, {SIGINT, {"-hip", "127.0.0.1", "-hif", "lo", "-tftp", "10.0.0.1"}}};
    for (const Case& c : cases) {
        const int signal = c.signal;
        std::vector<const char*> args{"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        start(args);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
        ::kill(pid_, signal);
        EXPECT_EQ(0, wait_exit()) << signal;
        std::string text = read_text_file(work("stderr"));
        std::vector<std::string> lines{"Starting phone (instance 0(0)) ..."};
        for (const std::string& line : shutdown_order("Terminating phone...\n"))
            lines.push_back(line);
        expect_in_order(text, lines);
        // Each step once; the start-up had ended by itself at the idle phone.
        for (const char* line : kShutdownLines)
            EXPECT_EQ(text.find(line), text.rfind(line)) << line;
        EXPECT_EQ(std::string::npos, text.find("Terminating QD7 Startup")) << text;
        EXPECT_EQ(std::string::npos, text.find("Restarting phone")) << text;
    }
}

TEST_F(StartOrder, RestartRequestShutsDownInOrderAndEndsWith75) {
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    ASSERT_TRUE(start_at_prompt(pty));
    pty.type("reboot\n");
    EXPECT_EQ(75, wait_exit());
    std::string text = read_text_file(work("qd7.log"));
    expect_in_order(text, shutdown_order("Restarting phone...\n"));
    EXPECT_EQ(std::string::npos, text.find("Terminating phone")) << text;
}

TEST_F(StartOrder, LcdOptionsStoreTheLcdVersion) {
    // Each run changes the stored version (1 by default), so each one saves it.
    struct Case {
        std::vector<const char*> options;
        const char* stored;
    };
    const Case cases[] = {
        {{"-oldlcd"}, "LCD_VERSION=0\n"},           {{"-newlcd"}, "LCD_VERSION=1\n"},
        {{"-oldlcd"}, "LCD_VERSION=0\n"},           {{"-oldlcd", "-newlcd"}, "LCD_VERSION=1\n"},
        {{"-oldlcd"}, "LCD_VERSION=0\n"},           {{"-newlcd", "-oldlcd"}, "LCD_VERSION=1\n"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> args{"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        start(args);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete."));
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(0, wait_exit());
        std::string stored = read_text_file(work("TOVB2.cfg"));
        EXPECT_NE(std::string::npos, stored.find(c.stored)) << c.options[0] << "\n" << stored;
    }
}

TEST_F(StartOrder, NfsKeepsTheSettingsInFilesOfTheProgramsFolder) {
    start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-oldlcd"});
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete."));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit());
    EXPECT_NE(std::string::npos, read_text_file(work("TOVB2.cfg")).find("[HW_CONFIG]"));
    // Without "-nfs" the settings go to the simulated flash partitions.
    ::unlink(work("TOVB2.cfg").c_str());
    // The flash holds no settings: the phone waits for DHCP meanwhile.
    start({"-e", "-eb", "-noredir", "-hip", "127.0.0.1", "-oldlcd"});
    ASSERT_TRUE(wait_for(work("stderr"), "Startup begin"));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit());
    EXPECT_NE(0, ::access(work("TOVB2.cfg").c_str(), F_OK)) << read_text_file(work("stderr"));
    EXPECT_NE(std::string::npos, read_text_file(work("stderr")).find("SaveConfig[0]: ")) << read_text_file(work("stderr"));
}

TEST_F(StartOrder, RemoteTerminalListensOnlyEmbeddedWithRtAndDebugSockets) {
    struct Case {
        std::vector<const char*> options;
        bool debug_sockets;
        bool shell;     // the remote terminal with the debug shell exists
        bool listening; // its TCP port is open
    };
    const Case cases[] = {
        {{"-e", "-rt", "9000"}, false, true, false},
        {{"-e", "-rt", "9000"}, true, true, true},
        {{"-e"}, true, true, false},
        {{"-rt", "9000"}, true, false, false},
    };
    for (const Case& c : cases) {
        seed_settings("TOVB2", c.debug_sockets ? "[GENERAL_INFO]\nDEBUG_SOCKETS=Yes\n\n" : "");
        std::vector<const char*> args{"-eb", "-nfs", "-noredir", "-hip", "127.0.0.1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        start(args);
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(0, wait_exit());
        std::string text = read_text_file(work("stderr"));
        EXPECT_EQ(c.shell, text.find("Init: remote terminal server started on 0.0.0.0:") != std::string::npos)
            << c.options[0] << text;
        EXPECT_EQ(c.listening, text.find("Remote terminal: listening on 0.0.0.0:9000") != std::string::npos)
            << c.options[0] << text;
        // The test terminal's step is logged with or without a test terminal.
        EXPECT_NE(std::string::npos, text.find("Shutdown tterm...")) << c.options[0] << text;
    }
}

} // namespace
