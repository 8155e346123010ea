#include "system/os_stat.h"

#include "device_test_env.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(JiffyCounter, ReadingsBelowTheLastOneCountAsWraps) {
    struct Case {
        std::vector<uint32_t> readings;
        uint64_t value;
    } cases[] = {
        {{}, 0},
        {{7}, 7},
        {{7, 7, 9}, 9},
        {{4294967290u, 5}, (uint64_t(1) << 32) + 5},
        {{4294967295u, 0, 4294967295u, 3}, (uint64_t(2) << 32) + 3},
    };
    for (const Case& c : cases) {
        JiffyCounter j;
        for (uint32_t r : c.readings)
            j.set(r);
        EXPECT_EQ(j.value(), c.value);
        EXPECT_EQ(j.last(), static_cast<uint32_t>(c.value));
    }
}

// A stat line of a thread with the given command, user and kernel jiffies.
std::string stat_line(int tid, const std::string& command, uint32_t user, uint32_t kernel) {
    return std::to_string(tid) + " " + command + " S 1 1 1 0 -1 4194560 120 0 0 0 " + std::to_string(user) + " " +
           std::to_string(kernel) + " 0 0 20 0 1 0 100 1000 10\n";
}

std::string cpu_line(uint32_t user, uint32_t nice, uint32_t system, uint32_t idle) {
    return "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " + std::to_string(system) + " " +
           std::to_string(idle) + " 7 0 3 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 0\n";
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

class OsStatTest : public systest::DeviceTest {
protected:
    std::string debug_groups() const override { return "[os_stat]\nenabled=1\nmax_level=3\nprint_gname=1\n"; }

    void SetUp() override {
        DeviceTest::SetUp();
        own_stat_ = "/proc/" + std::to_string(::getpid()) + "/stat";
        write_file(own_stat_, stat_line(::getpid(), "(qd7)", 0, 0));
        write_file("/proc/stat", cpu_line(1000, 0, 500, 8500));
        make_dirs("/proc/self/task");
    }

    void cpu(uint32_t user, uint32_t nice, uint32_t system, uint32_t idle) {
        write_file("/proc/stat", cpu_line(user, nice, system, idle));
    }
    void task(int tid, const std::string& command, uint32_t user, uint32_t kernel) {
        write_file("/proc/self/task/" + std::to_string(tid) + "/stat", stat_line(tid, command, user, kernel));
    }
    void task_in(const std::string& folder, uint32_t user, uint32_t kernel) {
        write_file("/proc/self/task/" + folder + "/stat", stat_line(77, "(qd7)", user, kernel));
    }
    void remove_task(const std::string& folder) { qdtest::remove_tree(path("/proc/self/task/" + folder)); }

    std::string own_stat_;
};

TEST_F(OsStatTest, MachineLoadsBetweenSamples) {
    struct Step {
        uint32_t user, nice, system, idle;
        uint32_t user_load, nice_load, system_load, idle_load;
    } steps[] = {
        // Nothing elapsed: no division, all loads stay 0.
        {1000, 0, 500, 8500, 0, 0, 0, 0},
        // 200 jiffies: 50 user, 30 system.
        {1050, 0, 530, 8620, 250, 0, 150, 600},
        // Equal totals again keep the last loads.
        {1050, 0, 530, 8620, 250, 0, 150, 600},
        // 1000 jiffies: 100 user, 100 nice, 300 system.
        {1150, 100, 830, 9120, 100, 100, 300, 500},
        // Counters near the top of 32 bits: the sum wraps, so does the total.
        {4294967000u, 100, 830, 9120, 0, 0, 0, 0},
        {4294967050u, 100, 860, 9240, 250, 0, 150, 600},
        // The user counter wraps on its own: 290 user, 30 system, 180 idle.
        {44, 100, 890, 9420, 580, 0, 60, 360},
    };
    write_file("/proc/stat", cpu_line(steps[0].user, steps[0].nice, steps[0].system, steps[0].idle));
    OS_Stat stat;
    for (const Step& s : steps) {
        cpu(s.user, s.nice, s.system, s.idle);
        stat.update();
        if (s.user == 4294967000u)
            continue; // a jump set up for the next steps
        EXPECT_EQ(stat.user_load(), s.user_load) << s.user;
        EXPECT_EQ(stat.nice_load(), s.nice_load) << s.user;
        EXPECT_EQ(stat.system_load(), s.system_load) << s.user;
        EXPECT_EQ(stat.idle_load(), s.idle_load) << s.user;
    }
}

TEST_F(OsStatTest, UnreadableProcFilesKeepThePreviousLoads) {
    OS_Stat stat;
    cpu(1050, 0, 530, 8620);
    stat.update();
    ASSERT_EQ(stat.user_load(), 250u);

    const char* bad[] = {"", "cpu 1 2 3\n", "cpux 1 2 3 4\n", "intr 5\ncpu 1100 0 600 9000\n", "cpu a b c d\n"};
    for (const char* text : bad) {
        write_file("/proc/stat", text);
        stat.update();
        EXPECT_EQ(stat.user_load(), 250u) << text;
        EXPECT_EQ(stat.system_load(), 150u) << text;
        EXPECT_EQ(stat.idle_load(), 600u) << text;
    }
    // A missing file (a dangling link cannot be opened).
    ASSERT_EQ(::unlink(path("/proc/stat").c_str()), 0);
    ASSERT_EQ(::symlink(path("/nowhere").c_str(), path("/proc/stat").c_str()), 0);
    stat.update();
    EXPECT_EQ(stat.user_load(), 250u);
    // One level-2 line for each unreadable sample, nothing else.
    EXPECT_EQ(trace(), "[os_stat] The process name (qd7)\n" + repeat("[os_stat] Can't read file /proc/stat\n", 6));
}

TEST_F(OsStatTest, ProgramThreadsShareOfTheMachine) {
    task(100, "(qd7)", 10, 5);
    task(101, "(qd7)", 4294967290u, 10);
    task(102, "(other)", 500, 500); // another program's command
    task(103, "(qd7x)", 500, 500);  // a longer command is another program too
    task_in("self", 500, 500);
    task_in("12a", 500, 500);
    OS_Stat stat;
    EXPECT_EQ(stat.process_load(), 0u);

    struct Round {
        uint32_t total_idle; // the machine total moves by the idle counter
        uint32_t t100_user, t100_kernel, t101_user, t104_user;
        bool t100_alive, t104_alive;
        uint32_t load;
    } rounds[] = {
        // +2000 jiffies; thread 100 used 120, 101 wrapped by 11 (nothing in kernel),
        // 104 is new and counts from the next round.
        {10500, 110, 25, 5, 50, true, true, (131u * 1000000u / 2000u) / 1000u},
        // +1000; 100 has ended, 101 used 40, 104 used 100.
        {11500, 110, 25, 45, 150, false, true, 140},
        // +1000; only 101 used 10; the ended thread is gone for good.
        {12500, 110, 25, 55, 150, false, true, 10},
        // Equal totals: nothing can be divided, the load reads 0.
        {12500, 110, 25, 65, 150, false, true, 0},
    };
    int n = 0;
    for (const Round& r : rounds) {
        cpu(1000, 0, 500, r.total_idle);
        if (r.t100_alive)
            task(100, "(qd7)", r.t100_user, r.t100_kernel);
        else
            remove_task("100");
        task(101, "(qd7)", r.t101_user, 10);
        if (r.t104_alive)
            task(104, "(qd7)", r.t104_user, 0);
        // The others spend a lot, which would show if they were counted.
        task(102, "(other)", 900 + 100 * n, 900);
        task(103, "(qd7x)", 900 + 100 * n, 900);
        task_in("self", 900 + 100 * n, 900);
        task_in("12a", 900 + 100 * n, 900);
        stat.update_process();
        EXPECT_EQ(stat.process_load(), r.load) << "round " << n;
        ++n;
    }

    std::string t = trace();
    EXPECT_NE(t.find("The process name (qd7)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Found file /proc/self/task/100/stat for app QD7\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("task/102/"), std::string::npos) << t;
    EXPECT_EQ(t.find("task/self/"), std::string::npos) << t;
    EXPECT_EQ(t.find("task/12a/"), std::string::npos) << t;
    EXPECT_NE(t.find("pid = 100; Jiffies: Old: user=10, system=5, total=10000; New: user=110, system=25, total=12000\n"),
              std::string::npos)
        << t;
}

TEST_F(OsStatTest, NameFallsBackToTheDeviceNameAndUnreadableThreadsAreSkipped) {
    // The own stat file cannot be read: the name stays "(QD7)".
    ASSERT_EQ(::unlink(path(own_stat_).c_str()), 0);
    ASSERT_EQ(::symlink(path("/nowhere").c_str(), path(own_stat_).c_str()), 0);
    task(100, "(QD7)", 10, 0);
    task(101, "(QD7)", 10, 0);
    make_dirs("/proc/self/task/102");
    ASSERT_EQ(::symlink(path("/nowhere").c_str(), path("/proc/self/task/102/stat").c_str()), 0);
    make_dirs("/proc/self/task/103/stat"); // opens, but reads nothing
    task_in("104", 0, 0);
    write_file("/proc/self/task/104/stat", "104 (QD7) S 1 2\n"); // too short
    OS_Stat stat;

    cpu(1000, 0, 500, 9500);
    task(100, "(QD7)", 60, 0);
    task(101, "(QD7)", 10, 50);
    stat.update_process();
    EXPECT_EQ(stat.process_load(), 100u);

    std::string t = trace();
    EXPECT_NE(t.find("Can't read file " + own_stat_ + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("The process name (QD7)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Can not open file /proc/self/task/102/stat\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Can't read file /proc/self/task/103/stat\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Can't read file /proc/self/task/104/stat\n"), std::string::npos) << t;
}

class OsStatDefaultsTest : public systest::DeviceTest {};

TEST_F(OsStatDefaultsTest, RealKernelFiguresAndQuietDefaults) {
    // No simulated /proc: the host kernel's own figures. The busy thread exists
    // before the first scan, so both scans see it.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop)
            ;
    });
    OS_Stat stat;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stat.update();
    stat.update_process();
    stop = true;
    busy.join();

    EXPECT_LE(stat.user_load() + stat.nice_load() + stat.system_load(), 1000u);
    EXPECT_EQ(stat.idle_load(), 1000u - stat.user_load() - stat.nice_load() - stat.system_load());
    EXPECT_GT(stat.user_load() + stat.nice_load() + stat.system_load(), 0u);
    EXPECT_GT(stat.process_load(), 0u);
    EXPECT_LE(stat.process_load(), 1000u);
    // At the default level 1 none of the group's messages print.
    EXPECT_EQ(trace().find("os_stat"), std::string::npos) << trace();
}

} // namespace
