// The phone's log device: console copy, syslog lines, the syslog daemon thread on
// the simulated /dev/log with its history and its forwarding to a remote server.
#include "core/tov_log_fixture.h"

#include "core/shell.h"
#include "core/terminal.h"

namespace {

using namespace tovtest;

TEST_F(TovLogDeviceTest, WithoutServerTheDaemonRunsOnTheSimulatedSocketAndForwardsNothing) {
    qdtest::ChildResult res = run_device([&] {
        QD::Tov_Log_Device* device = QD::Tov_Log_Device::instance();
        ASSERT_NE(nullptr, device);
        EXPECT_FALSE(device->is_enabled()) << "silent until initialised";
        EXPECT_FALSE(QD::Tov_Log_Device::is_running());

        ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
        EXPECT_TRUE(device->is_enabled());
        EXPECT_TRUE(QD::Tov_Log_Device::is_running());
        struct stat st;
        ASSERT_EQ(0, ::lstat(log_socket().c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0666u, st.st_mode & 0777);

        group().print(2, "hello %s\n", "syslog");
        std::string history = history_with(1);
        EXPECT_TRUE(std::regex_match(history, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} tovc\\[" +
                                                         std::to_string(::getpid()) +
                                                         "\\]: \\{0x[0-9a-f]+\\} \\[[0-9]+\\.[0-9]{3}\\] "
                                                         "\\[tlog\\] hello syslog\n")))
            << history;
    });
    EXPECT_NE(std::string::npos, res.err.find("Tov_Log_Device::initialize_(): console=off  syslog=:514\n")) << res.err;
    EXPECT_EQ(std::string::npos, res.err.find("hello syslog")) << "console is off";
    struct stat st;
    EXPECT_NE(0, ::lstat(log_socket().c_str(), &st)) << "the daemon removes its socket when it ends";
}

TEST_F(TovLogDeviceTest, EachReceivedMessageIsForwardedToTheRemoteServerAsOneDatagram) {
    qdtest::UdpListener server;
    ASSERT_TRUE(server.ok());
    TestSettings settings("127.0.0.1", server.port());
    run_device([&] {
        QD::SetSyslogSettingsProvider(&settings);
        ASSERT_EQ(0, QD::Tov_Log_Device::initialize());

        // A line of the process itself.
        group().print(2, "forwarded\n");
        std::string datagram;
        ASSERT_TRUE(server.receive(&datagram));
        EXPECT_TRUE(std::regex_match(datagram, std::regex(header_pattern(13) + "\\{0x[0-9a-f]+\\} \\[[0-9.]+\\] "
                                                                                "\\[tlog\\] forwarded")))
            << datagram;

        // Datagrams of other senders, as received: the first line feed becomes a
        // blank, at most 1024 bytes are kept, an empty one is skipped.
        const std::string exact(1024, 'x');
        const struct {
            std::string sent, kept;
        } cases[] = {
            {"<14>Jan  1 00:00:00 other: a\nb\nc", "<14>Jan  1 00:00:00 other: a b\nc"},
            {"", ""},
            {exact, exact},
            {std::string(1100, 'y'), std::string(1024, 'y')},
            {"after the empty one", "after the empty one"},
        };
        // The daemon forwards a message before it keeps it: the history is
        // cleared once the line is in, or it would come after the clear.
        EXPECT_NE(std::string::npos, history_holding("[tlog] forwarded").find("[tlog] forwarded"));
        QD::Tov_Log_Device::clear_history();
        for (const auto& c : cases) {
            ASSERT_TRUE(send_local(log_socket(), c.sent));
            if (c.sent.empty())
                continue;
            ASSERT_TRUE(server.receive(&datagram)) << c.kept.substr(0, 40);
            EXPECT_EQ(c.kept, datagram);
        }
        std::vector<std::string> lines = split_lines(history_with(5));
        ASSERT_EQ(5u, lines.size());
        EXPECT_EQ("00:00:00 other: a b", lines[0]) << "shown from the time of day on";
        EXPECT_EQ("c", lines[1]);
        EXPECT_EQ(exact, lines[2]);
        EXPECT_EQ(std::string(1024, 'y'), lines[3]);
        EXPECT_EQ("after the empty one", lines[4]);
        EXPECT_TRUE(QD::Tov_Log_Device::is_running()) << "an empty datagram does not end the daemon";
        QD::SetSyslogSettingsProvider(nullptr);
    });
}

TEST_F(TovLogDeviceTest, ServerAddressThatIsNotDottedOrPortOutOfRangeForwardsNothing) {
    qdtest::UdpListener server;
    ASSERT_TRUE(server.ok());
    const struct {
        const char* address;
        int32_t port;
    } cases[] = {{"localhost", server.port()}, {"127.0.0", server.port()}, {"127.0.0.1x", server.port()},
                 {"127.0.0.1", server.port() + 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        TestSettings settings(c.address, c.port);
        qdtest::ChildResult res = run_device([&] {
            QD::SetSyslogSettingsProvider(&settings);
            ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
            group().print(0, "not forwarded\n");
            EXPECT_NE(std::string::npos, history_with(1).find("not forwarded"));
            QD::SetSyslogSettingsProvider(nullptr);
        });
        EXPECT_NE(std::string::npos, res.err.find(std::string("syslog=") + c.address + ":")) << res.err;
        std::string datagram;
        EXPECT_FALSE(server.receive(&datagram, 200)) << datagram;
    }
}

TEST_F(TovLogDeviceTest, ConsoleIsOnForASerialConsoleOrAnNfsRoot) {
    const struct {
        const char* file;
        const char* content;
        bool on;
    } cases[] = {
        {"/proc/cmdline", "root=/dev/mtdblock2 console=ttyS0,115200 init=/linuxrc\n", true},
        {"/proc/cmdline", "root=/dev/mtdblock2 console=tty0\n", false},
        {"/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/root / nfs rw,v2 0 0\nproc /proc proc rw 0 0\n", true},
        {"/proc/mounts", "/dev/root / jffs2 rw 0 0\n", false},
        {"/proc/boot_cmdline", "  console \r\n", true},
        {"/proc/boot_cmdline", "quiet console\n", true},
        {"/proc/boot_cmdline", "xconsole=1 consoles\n", false},
        {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no files");
        for (const char* f : {"/proc/cmdline", "/proc/mounts", "/proc/boot_cmdline"})
            ::unlink(path(f).c_str());
        if (c.file)
            write_file(c.file, c.content);
        qdtest::ChildResult res = run_device([&] {
            ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
            EXPECT_EQ(c.on, QD::Tov_Log_Device::instance()->console());
            group().print(1, "to the console\n");
        });
        EXPECT_NE(std::string::npos,
                  res.err.find(std::string(kReady) + (c.on ? "on" : "off") + "  syslog=:514\n"))
            << res.err;
        EXPECT_EQ(c.on, res.err.find("[tlog] to the console\n") != std::string::npos) << res.err;
    }
}

TEST_F(TovLogDeviceTest, LinesGoToSyslogWholeCutAndAtThePriorityOfTheirLevel) {
    // Before initialisation the device sends without a daemon; a receiver bound
    // on the phone's socket sees each syslog datagram as sent.
    qdtest::ChildResult res = run_device([&] {
        UnixReceiver receiver(log_socket());
        ASSERT_TRUE(receiver.ok());
        QD::Tov_Log_Device* device = QD::Tov_Log_Device::instance();
        ESL_Debug_Manager::instance()->enable(true);
        QD::OpenSyslog("tovc", LOG_PID, LOG_USER);

        const int priorities[] = {11, 12, 13, 14, 15, 15, 15};
        for (int level = 0; level <= 6; ++level) {
            SCOPED_TRACE(level);
            group().print(level, "level %d\n", level);
            std::string datagram;
            ASSERT_TRUE(receiver.receive(&datagram));
            EXPECT_TRUE(std::regex_match(datagram, std::regex(header_pattern(priorities[level]) +
                                                              "\\{0x[0-9a-f]+\\} \\[[0-9.]+\\] \\[tlog\\] level " +
                                                              std::to_string(level))))
                << datagram;
        }

        // Pieces without a line feed wait for the one that ends the line.
        ESL_Debug_Group_Config bare = {true, 7, 0};
        ESL_Debug_Manager::instance()->set_group_config("tlog", bare, false);
        group().print(2, "%s", "first ");
        group().print(2, "%s", "second ");
        group().print(2, "third\n");
        std::string datagram;
        ASSERT_TRUE(receiver.receive(&datagram));
        EXPECT_TRUE(std::regex_match(datagram, std::regex(header_pattern(13) + "first second third"))) << datagram;

        // A prefix and 1100 characters: syslog gets 1023 of them, the console all.
        device->set_console(true);
        ESL_Debug_Manager::instance()->set_group_config("tlog", ESL_Debug_Group_Config{true, 7, 0x20}, false);
        const std::string text(1100, 'z');
        group().print(3, "%s\n", text.c_str());
        ASSERT_TRUE(receiver.receive(&datagram));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(datagram, m, std::regex(header_pattern(14) + "(.*)"))) << datagram;
        const std::string line = m[1];
        EXPECT_EQ(1023u, line.size());
        EXPECT_EQ(("[tlog] " + text).substr(0, 1023), line);
        device->set_console(false);

        // An empty text sends nothing.
        group().print(2, "%s", "");
        EXPECT_FALSE(receiver.receive(&datagram, 100)) << datagram;
        QD::CloseSyslog();
    });
    EXPECT_NE(std::string::npos, res.err.find("[tlog] " + std::string(1100, 'z') + "\n"));
}

TEST_F(TovLogDeviceTest, HistoryKeepsTheLastThreeHundredMessagesStartingWithTheTimeOfDay) {
    run_device([&] {
        ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
        QD::Tov_Log_Device::clear_history();
        for (int i = 0; i < 2; ++i)
            QD::SendSyslog(LOG_INFO, ("message " + std::to_string(i)).c_str());
        std::vector<std::string> lines = split_lines(history_with(2, 5));
        ASSERT_EQ(2u, lines.size());
        const std::regex shown("[0-9]{2}:[0-9]{2}:[0-9]{2} tovc\\[[0-9]+\\]: message [0-9]+");
        for (const std::string& l : lines)
            EXPECT_TRUE(std::regex_match(l, shown)) << l;

        // In bursts the socket's queue holds (a full queue drops lines), each one
        // waited for until its last message arrived.
        for (int i = 2; i < 400; ++i) {
            QD::SendSyslog(LOG_INFO, ("message " + std::to_string(i)).c_str());
            const std::string last = "message " + std::to_string(i) + "\n";
            if (i % 5 == 4)
                for (int k = 0; k < 400 && history_with(1, 1).find(last) == std::string::npos; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lines = split_lines(history_with(300));
        ASSERT_EQ(300u, lines.size());
        EXPECT_TRUE(std::regex_match(lines.front(), std::regex(".*: message 100")));
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(".*: message 399")));
        for (const std::string& l : lines)
            EXPECT_TRUE(std::regex_match(l, shown)) << l;
        EXPECT_EQ(3u, split_lines(history_with(3, 3)).size());
        EXPECT_EQ(300u, split_lines(history_with(300, 1000)).size());

        EXPECT_TRUE(QD::Tov_Log_Device::clear_history());
        QD::String out;
        EXPECT_STREQ("", QD::Tov_Log_Device::get_history(out, 0).c_str());
    });
}

TEST_F(TovLogDeviceTest, AnotherProgramsMessagesAreKeptAndForwardedUnchanged) {
    qdtest::UdpListener server;
    ASSERT_TRUE(server.ok());
    TestSettings settings("127.0.0.1", server.port());
    run_device([&] {
        QD::SetSyslogSettingsProvider(&settings);
        ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
        const std::string command = "logger -u '" + log_socket() + "' -t dhcpd -p daemon.notice 'lease renewed'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        std::string datagram;
        ASSERT_TRUE(server.receive(&datagram));
        EXPECT_TRUE(std::regex_match(datagram, std::regex("<29>[A-Z][a-z]{2} [ 123][0-9] [0-9:]{8} dhcpd: "
                                                          "lease renewed")))
            << datagram;
        std::string history = history_with(1);
        EXPECT_TRUE(std::regex_match(history, std::regex("[0-9:]{8} dhcpd: lease renewed\n"))) << history;
        QD::SetSyslogSettingsProvider(nullptr);
    });
}

TEST_F(TovLogDeviceTest, DestructionEndsTheDaemonAndForgetsTheDevice) {
    run_device([&] {
        ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
        QD::Tov_Log_Device* device = QD::Tov_Log_Device::instance();

        // A reload of the same debug configuration keeps the device and its daemon.
        ESL_Debug_Manager::instance()->reload();
        EXPECT_EQ(device, QD::Tov_Log_Device::instance());
        EXPECT_TRUE(QD::Tov_Log_Device::is_running());

        // Later factory calls make the built-in devices, never a second log device.
        for (const char* name : {"os_debug", "stderr", "stdout"}) {
            ESL_Debug_Device* other = log_device_factory(name);
            EXPECT_EQ(nullptr, dynamic_cast<QD::Tov_Log_Device*>(other)) << name;
            EXPECT_NE(nullptr, dynamic_cast<ESL_File_Debug_Device*>(other)) << name;
            delete other;
        }
        EXPECT_EQ(device, QD::Tov_Log_Device::instance());

        // A reload that names another device destroys it.
        const std::string ini = path("/other.ini");
        qdtest::write_text_file(ini, "[Debug_Manager]\nenabled = 1\nlog_device = stderr\n");
        ESL_Debug_Manager::instance()->reload(ini.c_str());
        EXPECT_EQ(nullptr, QD::Tov_Log_Device::instance());
        EXPECT_EQ(-1, QD::Tov_Log_Device::initialize());
        EXPECT_FALSE(QD::Tov_Log_Device::is_running());
        EXPECT_FALSE(QD::Tov_Log_Device::clear_history());
        QD::String out("left over");
        EXPECT_STREQ("", QD::Tov_Log_Device::get_history(out, 0).c_str());
        struct stat st;
        EXPECT_NE(0, ::lstat(log_socket().c_str(), &st));
    });
}

// The shell command "tl" on a debug terminal whose output goes to a file.
// A receiver that reads nothing fills its queue: the sender then drops and counts
// lines instead of blocking its caller (a tracing thread).
TEST_F(TovLogDeviceTest, AFullSyslogQueueDropsAndCountsLinesInsteadOfBlocking) {
    UnixReceiver stalled(path("/dev/log"));
    ASSERT_TRUE(stalled.ok());
    qdtest::ChildOptions options;
    options.timeout_ms = 20000;
    auto r = qdtest::run_in_child(
        [] {
            const uint32_t kLines = 500;
            for (uint32_t i = 0; i < kLines; ++i)
                QD::SendSyslog(LOG_INFO, ("line " + std::to_string(i)).c_str());
            std::printf("%u\n", static_cast<unsigned>(QD::SyslogDroppedCount()));
        },
        options);
    ASSERT_FALSE(r.timed_out) << "the sender blocked on the full queue";
    ASSERT_TRUE(r.ok()) << r.err;
    uint32_t received = 0;
    std::string datagram;
    while (stalled.receive(&datagram, 0))
        ++received;
    const uint32_t dropped = static_cast<uint32_t>(std::stoul(r.out));
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(500u, received + dropped);
}

TEST_F(TovLogDeviceTest, TlCommandShowsAndChangesTheSettings) {
    qdtest::UdpListener old_server;
    ASSERT_TRUE(old_server.ok());
    TestSettings settings("127.0.0.1", old_server.port());
    const std::string out_path = path("/terminal.out");
    run_device([&] {
        QD::SetSyslogSettingsProvider(&settings);
        ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
        QD::Tov_Log_Device::clear_history();
        int input[2];
        ASSERT_EQ(0, ::pipe(input));
        FILE* in = ::fdopen(input[0], "r");
        FILE* out = std::fopen(out_path.c_str(), "w");
        TTerminal* term = new TTerminal(in, out);
        size_t seen = 0;
        auto run = [&](const char* line) {
            term->shell()->execute(line);
            const std::string all = qdtest::read_text_file(out_path);
            const std::string fresh = all.substr(seen);
            seen = all.size();
            return fresh;
        };

        const std::string port = std::to_string(old_server.port());
        QD::SendSyslog(LOG_INFO, "first");
        QD::SendSyslog(LOG_INFO, "second");
        history_with(2);
        const struct {
            const char* line;
            std::string printed;
        } cases[] = {
            {"tl syslog", "remote server: 127.0.0.1:" + port + "\n"},
            {"tl syslog 10.0.0.9 1514", "done: 10.0.0.9:1514\n"},
            {"tl syslog", "remote server: 10.0.0.9:1514\n"},
            {"tl syslog 10.0.0.9", "done: 10.0.0.9:0\n"},
            {"tl console", "console: off\n"},
            {"tl console y", "done\n"},
            {"tl console", "console: on\n"},
            {"tl console off", "done\n"},
            {"tl console no", "done\n"},
            {"tl console", "console: on\n"},
            {"tl console off", "done\n"},
            {"tl other", ""},
            {"tl",
             " tl                  Tov log commands:\n  tl syslog [<remote ip>] - remote syslog server IP addres\n"
             "  tl console [<on/off>]   - turn on/off console logging\n"
             "  tl show [N] - show N last messages from log buffer\n"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.printed, run(c.line)) << c.line;
        EXPECT_EQ(2, settings.writes_);
        EXPECT_EQ("10.0.0.9", settings.address_);
        EXPECT_EQ(0, settings.port_);

        const std::regex shown("[0-9]{2}:[0-9]{2}:[0-9]{2} tovc\\[[0-9]+\\]: (first|second)");
        for (const char* line : {"tl show 5", "tl show"}) {
            std::vector<std::string> lines = split_lines(run(line));
            ASSERT_EQ(2u, lines.size()) << line;
            for (const std::string& l : lines)
                EXPECT_TRUE(std::regex_match(l, shown)) << l;
        }
        EXPECT_EQ(1u, split_lines(run("tl show 1")).size());

        // The running device keeps forwarding to the server it started with.
        group().print(1, "still to the old server\n");
        std::string datagram;
        bool found = false;
        while (!found && old_server.receive(&datagram))
            found = datagram.find("still to the old server") != std::string::npos;
        EXPECT_TRUE(found);

        // Once the device is gone every form says so.
        const std::string ini = path("/other.ini");
        qdtest::write_text_file(ini, "[Debug_Manager]\nenabled = 1\nlog_device = stderr\n");
        ESL_Debug_Manager::instance()->reload(ini.c_str());
        for (const char* line : {"tl", "tl show", "tl console on"})
            EXPECT_EQ("Tov_Log_Device not initialized!\n", run(line)) << line;

        delete term;
        std::fclose(in);
        std::fclose(out);
        ::close(input[1]);
        QD::SetSyslogSettingsProvider(nullptr);
    });
}

} // namespace
