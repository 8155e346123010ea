#include "system/sys_utils.h"

#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "esl/esl_object_manager.h"
#include "support/child.h"
#include "support/pty.h"
#include "support/sim_root.h"
#include "esl/esl_time_zone.h"
#include "support/strings_environment.h"
#include "system/version_block.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

TEST(ErrorText, KnownNumbersGiveTheLibraryTextOthersUnknown) {
    struct Case {
        int32_t error;
        const char* text;
    } cases[] = {
        {-1, "unknown"},
        {100000, "unknown"},
        {INT32_MIN, "unknown"},
        {0, "Success"},
        {ENOENT, "No such file or directory"},
        {EINVAL, "Invalid argument"},
        {ENOTSOCK, "Socket operation on non-socket"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, error_text(c.error)) << c.error;
}

TEST(MillisecondClock, FollowsTheTimeOfDayCutTo32Bits) {
    timeval before, after;
    ::gettimeofday(&before, nullptr);
    uint32_t ms = get_time_ms();
    ::gettimeofday(&after, nullptr);
    auto as_ms = [](const timeval& tv) {
        return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
    };
    // Differences stay right across the 32-bit wrap.
    EXPECT_LE(static_cast<uint32_t>(ms - as_ms(before)), static_cast<uint32_t>(as_ms(after) - as_ms(before)));
}

TEST(SleepMs, SleepsAtLeastTheGivenTime) {
    for (uint32_t ms : {0u, 15u, 1020u}) {
        auto start = std::chrono::steady_clock::now();
        sleep_ms(ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(took.count(), static_cast<long>(ms)) << ms;
    }
}

namespace {

class SysUtils : public qdtest::SimRootTest {};

const bool strings_environment = qdtest::add_strings_environment();

} // namespace

TEST_F(SysUtils, ProcSysDevReadsNumbersOrTheDefault) {
    struct Case {
        const char* content;
        long expected;
    } cases[] = {
        {"0x10\n", 16}, {"abc", 0},  {"42", 42},  {"-3\n", -3}, {"017", 15},
        {"0x1", 1}, // not extended by what the buffer held before
        {"", 77},       {"99999999999999999999999", 77},
    };
    for (const Case& c : cases) {
        write_file("/proc/sys/dev/kv/hook", c.content);
        EXPECT_EQ(c.expected, proc_sys_dev_read("kv/hook", 77)) << '"' << c.content << '"';
    }
}

TEST_F(SysUtils, ProcSysDevReportsWhatCannotBeOpened) {
    auto r = qdtest::run_in_child([] {
        long hook = proc_sys_dev_read("kv/hook", 1);
        bool written = proc_sys_dev_write("kv/lcd_backlight", 3);
        std::printf("%ld %d\n", hook, written ? 1 : 0);
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ("1 0\n", r.out);
    EXPECT_EQ("Cannot open (r) '/proc/sys/dev/kv/hook', errno = 2 (No such file or directory)\n"
              "Cannot open (w) '/proc/sys/dev/kv/lcd_backlight', errno = 2 (No such file or directory)\n",
              r.err);
}

TEST_F(SysUtils, ProcSysDevWritesTheDecimalText) {
    write_file("/proc/sys/dev/kv/lcd_contrast", "100\n");
    EXPECT_TRUE(proc_sys_dev_write("kv/lcd_contrast", 25));
    EXPECT_EQ("25", read_file("/proc/sys/dev/kv/lcd_contrast"));
    EXPECT_EQ(25, proc_sys_dev_read("kv/lcd_contrast", -1));
    EXPECT_TRUE(proc_sys_dev_write("kv/lcd_contrast", -7));
    EXPECT_EQ("-7", read_file("/proc/sys/dev/kv/lcd_contrast"));
}

TEST(SafeSystem, ReturnsTheShellsWaitStatus) {
    EXPECT_EQ(1, safe_system(nullptr));

    int status = safe_system("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));

    status = safe_system("kill -9 $$");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    status = safe_system("exec /nonexistent/program 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(127, WEXITSTATUS(status));
}

TEST(SafeSystem, TheShellInheritsNoDescriptorsAndTheMaskIsRestored) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    sigset_t before, after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(fds[1]);
    int status = safe_system(cmd.c_str());
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ(sigismember(&before, SIGCHLD), sigismember(&after, SIGCHLD));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(MaxOpenFiles, IsTheSoftLimit) {
    auto r = qdtest::run_in_child([] {
        rlimit limit{200, 300};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(2);
        ::_exit(max_open_files() == 200 ? 0 : 1);
    });
    EXPECT_TRUE(r.ok());
}

TEST(LogPath, EnvironmentOrTmpAndAKeptCopy) {
    auto r = qdtest::run_in_child([] {
        ::unsetenv("KV_LOG_PATH");
        std::printf("%s|", get_log_path());
        ::setenv("KV_LOG_PATH", "/data/logs/", 1);
        std::printf("%s|%s|", get_log_path(), log_path());
        ::setenv("KV_LOG_PATH", "/other/", 1);
        std::printf("%s|%s", get_log_path(), log_path());
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ("/tmp/|/data/logs/|/data/logs/|/other/|/data/logs/", r.out);
}

TEST_F(SysUtils, PidFileKeepsAFirstInstancesFileAndHandsItBack) {
    auto r = qdtest::run_in_child([this] {
        ::setenv("LOGNAME", "tester", 1);
        ESL_String name;
        pid_file_path(name);
        EXPECT_STREQ("/var/tmp/qd7.tester.pid", name.c_str());
        ::unsetenv("LOGNAME");
        pid_file_path(name);
        EXPECT_STREQ("/var/tmp/qd7.unknown.pid", name.c_str());
        ::setenv("LOGNAME", "tester", 1);

        const std::string pid = "/var/tmp/qd7.tester.pid", bkp = pid + ".bkp";
        const std::string own = std::to_string(::getpid()) + "\n";
        create_pid_file(); // no /var/tmp yet
        make_dirs("/var/tmp");
        create_pid_file();
        EXPECT_EQ(own, read_file(pid));
        EXPECT_FALSE(::access(path(bkp).c_str(), F_OK) == 0);

        write_file(pid, "111\n"); // a first instance
        write_file(bkp, "old\n");
        create_pid_file();
        EXPECT_EQ(own, read_file(pid));
        EXPECT_EQ("111\n", read_file(bkp));
        remove_pid_file();
        EXPECT_EQ("111\n", read_file(pid));
        EXPECT_FALSE(::access(path(bkp).c_str(), F_OK) == 0);

        remove_pid_file();
        EXPECT_FALSE(::access(path(pid).c_str(), F_OK) == 0);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ("Cannot create '/var/tmp/qd7.tester.pid'\n", r.err);
}

TEST(StartBanner, PlainLinesWithoutATerminal) {
    auto r = qdtest::run_in_child([] { print_start_banner(); });
    ASSERT_TRUE(r.ok());
    std::string expected = std::string("\nKV QD7 v") + get_version() + " (build " + get_build_number() + ")\n" +
                           "SIP desk telephone software\n" + "Build date: " + get_build_date() +
                           ", build host: " + get_build_host() + "\n\n";
    EXPECT_EQ(expected, r.out);
}

TEST(StartBanner, ColouredOnATerminal) {
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    auto r = qdtest::run_in_child([&] {
        ::dup2(pty.slave, STDOUT_FILENO);
        print_start_banner();
    });
    ASSERT_TRUE(r.ok());
    std::string out = pty.read_until("\n\n");
    std::string expected = std::string("\n\033[01;32mKV QD7 vUnknown (build Unknown)\033[0m\n") +
                           "\033[01;32mSIP desk telephone software\033[0m\n" +
                           "Build date: \033[01;33mUnknown\033[0m, build host: \033[01;33mUnknown\033[0m\n\n";
    EXPECT_EQ(expected, out);
}

TEST(TimezoneOffset, ZonesWestAreNegative) {
    EXPECT_EQ(-18000, timezone_offset("EST5"));
    EXPECT_EQ(3600, timezone_offset("CET-1"));
    EXPECT_EQ(19800, timezone_offset("<+0530>-5:30"));
    EXPECT_EQ(12600, timezone_offset("USR-3:30"));
    EXPECT_EQ(-12600, timezone_offset("USR3:30"));
    EXPECT_EQ(0, timezone_offset(""));
    EXPECT_EQ(0, timezone_offset("NoSuchZone/Anywhere"));
    EXPECT_EQ(0, timezone_offset("../../etc/passwd"));
    const char* tz = std::getenv("TZ");
    EXPECT_EQ(tz, std::getenv("TZ")) << "the environment is left alone";
    reset_timezone("EST5");
}

// The offsets the C library gives with TZ set, compared in a child process (where
// setting TZ races with nothing) with ours at moments around the changes.
TEST(TimezoneOffset, AgreesWithTheCLibrary) {
    const char* zones[] = {
        "EST5",
        "EST5EDT",
        "EST5EDT,M3.2.0,M11.1.0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "NZST-12NZDT,M9.5.0,M4.1.0/3",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
        "XXX3YYY,J60/2,J300/2",
        "AAA3BBB2,59/0,300/23:30",
        "GMT0BST,M3.5.0/1,M10.5.0",
        "UTC0",
        "Europe/Berlin",
        ":America/New_York",
        "Australia/Sydney",
        "Asia/Kolkata",
        "ABC",
        "A5",
        "",
    };
    // 2019-01-01, 2024-02-29, and instants near the changes of 2021 to 2025.
    std::vector<time_t> moments = {1546300800, 1709164800};
    for (time_t t = 1609459200; t < 1767225600; t += 86400 * 7 + 3599)
        moments.push_back(t);
    for (time_t t : {1710054000L, 1710057600L, 1730613600L, 1730620800L, 1711846800L, 1729990800L})
        for (int d : {-3601, -1, 0, 1, 3599})
            moments.push_back(t + d);

    auto r = qdtest::run_in_child([&] {
        for (const char* zone : zones) {
            ::setenv("TZ", zone, 1);
            ::tzset();
            for (time_t t : moments) {
                struct tm local;
                ::localtime_r(&t, &local);
                std::printf("%ld\n", static_cast<long>(local.tm_gmtoff));
            }
        }
    });
    ASSERT_TRUE(r.ok());
    std::istringstream lines(r.out);
    for (const char* zone : zones)
        for (time_t t : moments) {
            long expected = 0;
            lines >> expected;
            EXPECT_EQ(expected, qd::tz::zone_offset(zone, t)) << '"' << zone << "\" at " << t;
        }
}

// The phone's own zone gives the local times the C library gives with TZ set to
// it (compared in a child process, where setting TZ races with nothing), and
// reads them back as mktime does; the environment stays as it was.
TEST(LocalTime, ThePhonesZoneGivesWhatTheCLibraryGivesWithTz) {
    const char* zones[] = {
        "USR-5:30", "USR+8:00", "USR-0:00", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
        "AEST-10AEDT,M10.1.0,M4.1.0/3", "<+0530>-5:30", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "Europe/Berlin",
    };
    // 2024-02-29, 2000-01-01, 1969-12-31 23:59:59, and instants around the changes of 2024.
    std::vector<time_t> moments = {1709164800, 946684800, -1, 0};
    for (time_t t : {1710054000L, 1730613600L, 1711846800L, 1729990800L, 1712419200L, 1727971200L})
        for (int d : {-3601, -1, 0, 1, 3599})
            moments.push_back(t + d);
    const auto text = [](const struct tm& f) {
        char line[160];
        std::snprintf(line, sizeof line, "%d-%d-%d %d:%d:%d wday %d yday %d dst %d off %ld %s", f.tm_year, f.tm_mon,
                      f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, f.tm_wday, f.tm_yday, f.tm_isdst, f.tm_gmtoff,
                      f.tm_zone ? f.tm_zone : "-");
        return std::string(line);
    };
    auto r = qdtest::run_in_child([&] {
        for (const char* zone : zones) {
            ::setenv("TZ", zone, 1);
            ::tzset();
            for (time_t t : moments) {
                struct tm local;
                ::localtime_r(&t, &local);
                std::printf("%s\n", text(local).c_str());
            }
        }
    });
    ASSERT_TRUE(r.ok());
    const char* tz = std::getenv("TZ");
    const std::string tz_before = tz ? tz : "(none)";
    std::istringstream lines(r.out);
    for (const char* zone : zones) {
        ASSERT_TRUE(qd::tz::set_local_zone(zone)) << zone;
        EXPECT_EQ(zone, qd::tz::local_zone());
        for (time_t t : moments) {
            std::string expected;
            std::getline(lines, expected);
            struct tm local;
            ASSERT_TRUE(qd::tz::local_time(t, &local));
            EXPECT_EQ(expected, text(local)) << '"' << zone << "\" at " << t;
            EXPECT_EQ(local.tm_gmtoff, qd::tz::local_offset(t)) << zone << " " << t;
            // Read back with the fields' summer-time flag, also out of their ranges
            // (the flag keeps its offset: 30 days later by the same rule).
            struct tm fields = local;
            EXPECT_EQ(t, qd::tz::make_local_time(&fields)) << zone << " " << t;
            fields = local;
            fields.tm_mday += 31, fields.tm_min -= 24 * 60;
            EXPECT_EQ(t + 30 * 86400, qd::tz::make_local_time(&fields)) << zone << " " << t;
        }
    }
    for (const char* refused : {"", "no such zone", "../../etc/passwd", "EST5EDT,M13.1.0,M11.1.0"}) {
        EXPECT_FALSE(qd::tz::set_local_zone(refused)) << refused;
        EXPECT_EQ("Europe/Berlin", qd::tz::local_zone());
    }
    const char* tz_after = std::getenv("TZ");
    EXPECT_EQ(tz_before, tz_after ? tz_after : "(none)") << "the environment is left alone";
}

// Moments beyond +-2^40 s are refused instead of overflowing the day arithmetic;
// the last moments inside still get their offset.
TEST(TimezoneOffset, MomentsFarOutsideTheCalendarAreRefused) {
    const int64_t limit = int64_t(1) << 40;
    struct Case {
        const char* zone;
        int64_t when;
        bool ok;
    } cases[] = {
        {"EST5EDT", INT64_MIN, false},
        {"EST5EDT", INT64_MAX, false},
        {"CET-1CEST,M3.5.0,M10.5.0/3", -limit - 1, false},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", limit + 1, false},
        {"EST5", INT64_MAX, false},
        {"EST5EDT", limit, true},
        {"CET-1CEST,M3.5.0,M10.5.0/3", -limit, true},
    };
    for (const Case& c : cases) {
        long east = 12345;
        EXPECT_EQ(c.ok, qd::tz::posix_offset(c.zone, static_cast<time_t>(c.when), &east)) << c.zone << " " << c.when;
        if (c.ok)
            EXPECT_TRUE(east == -18000 || east == -14400 || east == 3600 || east == 7200) << east;
        else
            EXPECT_EQ(12345, east);
        EXPECT_EQ(c.ok ? east : 0, qd::tz::zone_offset(c.zone, static_cast<time_t>(c.when)));
    }
}

TEST_F(SysUtils, ProcessRunningLooksAtTheCommandField) {
    write_file("/proc/123/stat", "123 (qd7) S 1 123 123 0 -1\n");
    write_file("/proc/77/stat", "77 (qd7x) S 1\n");
    write_file("/proc/self/stat", "1 (other) S 1\n");
    write_file("/proc/abc/stat", "5 (abc) S 1\n");
    write_file("/proc/88/stat", "88 (" + std::string(1100, 'y') + ") S 1\n");
    EXPECT_TRUE(process_running("qd7"));
    EXPECT_TRUE(process_running("qd7x"));
    EXPECT_FALSE(process_running("qd"));
    EXPECT_FALSE(process_running("abc"));
    EXPECT_FALSE(process_running("other"));
    EXPECT_FALSE(process_running(std::string(1021, 'y').c_str()));
    EXPECT_FALSE(process_running(nullptr));
}

TEST(ProcessRunning, FindsAProcessOfTheHost) {
    auto r = qdtest::run_in_child([] {
        ::prctl(PR_SET_NAME, "qd7probe");
        ::_exit(process_running("qd7probe") && !process_running("qd7probe-no") ? 0 : 1);
    });
    EXPECT_TRUE(r.ok());
}

TEST_F(SysUtils, RunLevelFromTheLoginRecords) {
    EXPECT_EQ(-1, get_runlevel());
    struct utmp records[3];
    std::memset(records, 0, sizeof records);
    records[0].ut_type = BOOT_TIME;
    records[1].ut_type = USER_PROCESS;
    records[1].ut_pid = '7';
    records[2].ut_type = RUN_LVL;
    records[2].ut_pid = ('N' << 8) | '3';
    write_file("/var/run/utmp", std::string(reinterpret_cast<const char*>(records), sizeof records));
    EXPECT_EQ(3, get_runlevel());
    write_file("/var/run/utmp", std::string(reinterpret_cast<const char*>(records), 2 * sizeof records[0]));
    EXPECT_EQ(-1, get_runlevel());
}

TEST_F(SysUtils, MemoryInfoFromEitherMeminfoFormat) {
    struct Case {
        const char* name;
        std::string content;
        bool read;
        unsigned long available, total;
    } cases[] = {
        {"2.4 table",
         "        total:    used:    free:  shared: buffers:  cached:\n"
         "Mem:  31174656 25870336  5304320        0  1474560 11046912\n"
         "Swap:        0        0        0\n"
         "MemTotal:        30444 kB\n",
         true, 5304320ul + 1474560ul + 11046912ul, 31174656ul},
        {"current kernel",
         "MemTotal:       16310000 kB\nMemFree:         8000000 kB\nMemAvailable:   12000000 kB\n"
         "Buffers:          100000 kB\nCached:          2000000 kB\nSwapCached:            0 kB\n",
         true, (8000000ul + 100000ul + 2000000ul) * 1024, 16310000ul * 1024},
        {"missing Cached", "MemTotal: 10 kB\nMemFree: 5 kB\nBuffers: 1 kB\n", false, 0, 0},
        {"garbage", "Mem: lots\n", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        write_file("/proc/meminfo", c.content);
        unsigned long available = 1, total = 2;
        get_memory_info(&available, &total);
        EXPECT_EQ(c.read ? c.available : 1, available) << c.name;
        EXPECT_EQ(c.read ? c.total : 2, total) << c.name;
        get_memory_info(nullptr, &total);
        get_memory_info(&available, nullptr);
    }
}

TEST(MemoryInfo, ReadsTheHostsFigures) {
    unsigned long available = 0, total = 0;
    get_memory_info(&available, &total);
    EXPECT_GT(total, 0ul);
    EXPECT_GT(available, 0ul);
    EXPECT_LE(available, total);
}

TEST_F(SysUtils, OpenDeviceCreatesAMissingNodeInTheSimulationRoot) {
    write_file("/dev/present", "x");
    int fd = open_device("/dev/present", O_RDONLY, 1, 3);
    ASSERT_GE(fd, 0);
    ::close(fd);

    errno = 0;
    fd = open_device("/dev/nodir/node", O_RDONLY, 1, 3);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(ENOENT, errno);

    make_dirs("/dev");
    fd = open_device("/dev/made", O_RDWR, 1, 3);
    if (::geteuid() == 0) {
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(0, ::stat(path("/dev/made").c_str(), &st));
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(0644u, st.st_mode & 0777);
        EXPECT_EQ(makedev(1, 3), st.st_rdev);
        ::close(fd);
    } else {
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(ENOENT, errno);
    }
}

TEST(ProcessNice, SetsThePriorityOfThisProcess) {
    auto r = qdtest::run_in_child([] {
        errno = 0;
        int before = ::getpriority(PRIO_PROCESS, 0);
        int target = before < 19 ? before + 1 : before;
        if (set_process_nice(target) != 0)
            ::_exit(1);
        ::_exit(::getpriority(PRIO_PROCESS, 0) == target ? 0 : 2);
    });
    EXPECT_TRUE(r.ok()) << r.exit_code;
}

TEST(ParseLong, AcceptsOnlyWholeNumbers) {
    struct Case {
        const char* text;
        bool ok;
        long value;
    } cases[] = {
        {"12", true, 12},       {"-0x1f", true, -31}, {"010", true, 8},   {"0", true, 0},
        {" 5", true, 5},        {"12x", false, 0},    {"", false, 0},     {"x", false, 0},
        {"5 ", false, 0},       {"99999999999999999999", false, 0},       {"-99999999999999999999", false, 0},
        {"9223372036854775807", true, 9223372036854775807L},
    };
    for (const Case& c : cases) {
        long value = 4242;
        errno = 1234;
        EXPECT_EQ(c.ok, parse_long(c.text, &value)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 4242, value) << c.text;
        EXPECT_EQ(1234, errno) << c.text;

        int64_t wide = 4242;
        errno = 1234;
        EXPECT_EQ(c.ok, parse_long_long(c.text, &wide)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 4242, wide) << c.text;
        EXPECT_EQ(1234, errno) << c.text;
    }
    long value = 1;
    EXPECT_FALSE(parse_long(nullptr, &value));
}

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f, 0x10, 0xff};
    char text[11];
    std::memset(text, '#', sizeof text);
    hex_encode(bytes, 2, text);
    EXPECT_STREQ("00ab", text);
    hex_encode(bytes, 5, text);
    EXPECT_STREQ("00ab7f10ff", text);
    hex_encode(bytes, 0, text);
    EXPECT_STREQ("", text);
}

TEST(Platform, TheSimulatorWithoutAPcNetworkPort) {
    auto r = qdtest::run_in_child([] {
        qdtest::Strings_Environment::stop_strings();
        ESL_Object_Manager::initialize();
        EXPECT_EQ(8, get_platform_type());
        EXPECT_STREQ("SIMULATOR", get_platform_type_name());
        EXPECT_FALSE(is_pc_network_platform());
        Platform_Info* info = ESL_Singleton<Platform_Info>::instance();
        EXPECT_EQ(0, info->second_number());
        EXPECT_EQ(6, info->third_number());
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("leak")) << r.err;
}

TEST(Platform, NamesOfTheTypes) {
    const char* names[] = {"Unknown", "KVE", "KVD", "KVA",       "KVB", "RLA",
                           "KVA+",    "KVBP", "SIMULATOR", "Unknown", "KVC", "Unknown"};
    for (int32_t type = 0; type < 12; ++type)
        EXPECT_STREQ(names[type], platform_type_name(type)) << type;
    EXPECT_STREQ("Unknown", platform_type_name(-1));
}

TEST(DebugTimeMs, CountsFromTheDebugManagersStartUnlessGlobalTime) {
    auto r = qdtest::run_in_child([] {
        qdtest::Strings_Environment::stop_strings();
        uint32_t before = get_time_ms();
        uint32_t raw = debug_time_ms(); // no debug manager yet: the raw clock
        EXPECT_LE(static_cast<uint32_t>(raw - before), static_cast<uint32_t>(get_time_ms() - before));

        ESL_Object_Manager::initialize();
        ESL_Debug_Manager* manager = ESL_Debug_Manager::instance();
        manager->set_global_time(false);
        sleep_ms(20);
        uint32_t low = get_time_ms() - manager->get_time_base();
        uint32_t t = debug_time_ms();
        uint32_t high = get_time_ms() - manager->get_time_base();
        EXPECT_GE(low, 20u);
        EXPECT_LE(low, t);
        EXPECT_LE(t, high);

        manager->set_global_time(true);
        low = get_time_ms();
        t = debug_time_ms();
        EXPECT_LE(static_cast<uint32_t>(t - low), static_cast<uint32_t>(get_time_ms() - low));
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
}
