// test-labels: unit
// The test terminal's commands on the program as a whole, through a real shell
// in a private simulation root: version, heap figures, processor shares, stack
// traces of every thread, the heap probe, the profiler, the power sources, and
// the answers they give a connected unit-test link.
#include "diag/system_commands.h"
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"

#include "core/program_options.h"
#include "core/signals.h"
#include "core/terminal.h"
#include "esl/esl_allocator.h"
#include "esl/esl_object_manager.h"
#include "system/version_block.h"

#include "config/config_fixture.h"
#include "diag/fake_ut_transport.h"
#include "support/child.h"
#include "support/shell_terminal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class SystemCommandsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        terminal.reset(new qdtest::TerminalOutput);
        TTerminal::active()->shell()->add_command_table(tterm_cmd_table);
    }
    void TearDown() override {
        set_heap_reader(nullptr);
        terminal.reset();
        configtest::ConfigTest::TearDown();
    }

    std::string run(const char* line) {
        TTerminal::active()->shell()->execute(line);
        return terminal->take();
    }

    // The unit-test link up on a recording transport, channels 44 and 47 on.
    void connect_link() {
        ut_set_transport(&transport);
        static char program[] = "qd7", test_option[] = "-t";
        static char* args[] = {program, test_option, nullptr};
        SetProgramArguments(2, args);
        UTInit();
        UTConnect();
        ASSERT_TRUE(ut_is_connected());
        ut_enable_channel(44, true);
        ut_enable_channel(47, true);
        transport.sent.clear();
    }
    void disconnect_link() {
        UTDisconnect();
        ut_set_transport(nullptr);
        set_unit_test_mode(false);
    }

    std::unique_ptr<qdtest::TerminalOutput> terminal;
    qdtest::FakeUtTransport transport;
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(MemFigure, GroupsOfThreeDigits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"},           {999, "999"},           {1000, "1.000"},         {1001, "1.001"},
        {999999, "999.999"}, {1000000, "1.000.000"}, {1234567, "1.234.567"}, {1002003, "1.002.003"},
        {3000000000ull, "3000.000.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, mem_figure(c.first)) << c.first;
}

// The allocator refuses blocks from this size on.
size_t refuse_from = 0;
void* refusing_malloc(size_t size) { return size >= refuse_from ? nullptr : std::malloc(size); }

// Gives every block; one from 1 MiB on is recorded and only one byte long.
std::vector<size_t> requested;
void* small_malloc(size_t size) {
    if (size < (1u << 20))
        return std::malloc(size);
    requested.push_back(size);
    return std::malloc(1);
}

HeapFigures heap_now;
HeapFigures fake_heap() { return heap_now; }

TEST_F(SystemCommandsTest, MemShowsChangesSinceThePreviousAndTheFirstCall) {
    set_heap_reader(fake_heap);
    struct Step {
        HeapFigures heap;
        const char* printed;
    };
    const Step steps[] = {
        {{1234567, 999}, "Memory:  Total: 1.234.567  Alloc: 999 \n"},
        {{1234567, 999}, "Memory:  Total: 1.234.567 (+0/+0) Alloc: 999 (+0/+0)\n"},
        {{1236567, 500}, "Memory:  Total: 1.236.567 (+2.000/+2.000) Alloc: 500 (-499/-499)\n"},
        {{1000, 1002003}, "Memory:  Total: 1.000 (-1.235.567/-1.233.567) Alloc: 1.002.003 (+1.001.503/+1.001.004)\n"},
    };
    for (const Step& s : steps) {
        heap_now = s.heap;
        EXPECT_EQ(s.printed, run("mem"));
    }
    // glibc's own figures: the heap is in use.
    set_heap_reader(nullptr);
    EXPECT_EQ(0u, run("mem any words").find("Memory:  Total: "));
}

TEST_F(SystemCommandsTest, VersionOnTheTerminalAndTheLink) {
    const std::string line =
        std::string("TOVB2:Version=") + get_version() + ";Build=" + get_build_number() + ";Date=" + get_build_date();
    EXPECT_EQ(line + "\n", run("version"));
    EXPECT_EQ("AC Adaptor: off; -48V: off\n", run("power"));

    connect_link();
    EXPECT_EQ(line + "\n", run("version x"));
    refuse_from = 0; // the probe ends at its first block
    ESL_Malloc_Allocator::set_allocation_function(refusing_malloc);
    EXPECT_EQ("Test command received\n", run("test"));
    ESL_Malloc_Allocator::set_allocation_function(nullptr);
    const auto sent = transport.take();
    disconnect_link();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(44u, sent[0].first);
    EXPECT_EQ(line, sent[0].second);
    EXPECT_EQ(47u, sent[1].first);
    EXPECT_EQ("test", sent[1].second);
}

TEST_F(SystemCommandsTest, TestDoublesTheBlockUntilTheHeapRefusesOrTwoGibibytes) {
    auto r = qdtest::run_in_child([this] {
        refuse_from = 8192;
        ESL_Malloc_Allocator::set_allocation_function(refusing_malloc);
        EXPECT_EQ("Test command received\n", run("test"));
        ESL_Malloc_Allocator::set_allocation_function(nullptr);
        EXPECT_TRUE(traced("Exception <> in command [test]"));
        EXPECT_EQ("alive \n", run("ut_print alive"));
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ("Allocating 1024\nAllocating 2048\nAllocating 4096\nAllocating 8192\n", r.out);

    // A heap that gives every block: 22 rounds up to 2 GiB, then the end. (The
    // big blocks are small ones, never touched; the running program's own heap gives
    // the real ones in the end-to-end run.)
    r = qdtest::run_in_child([this] {
        terminal->take(); // what the first child printed
        const int reports = traced_count("in command [test]");
        ESL_Malloc_Allocator::set_allocation_function(small_malloc);
        EXPECT_EQ("Test command received\n", run("test"));
        ESL_Malloc_Allocator::set_allocation_function(nullptr);
        EXPECT_EQ(reports, traced_count("in command [test]"));
        std::string sizes;
        for (size_t size : requested)
            sizes += std::to_string(size) + " ";
        std::printf("requested %s\n", sizes.c_str());
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    std::string expected, sizes;
    for (uint64_t size = 1024; size <= 2147483648u; size *= 2) {
        expected += "Allocating " + std::to_string(size) + "\n";
        if (size >= (1u << 20))
            sizes += std::to_string(size) + " ";
    }
    EXPECT_EQ(expected + "requested " + sizes + "\n", r.out);
}

TEST_F(SystemCommandsTest, TopSharesAddUpToTheWhole) {
    const std::string printed = run("top");
    unsigned whole[4], tenth[4];
    ASSERT_EQ(8, std::sscanf(printed.c_str(), "User: %u.%u%%, nice: %u.%u%%, sys: %u.%u%%, idle: %u.%u%%\n", &whole[0],
                             &tenth[0], &whole[1], &tenth[1], &whole[2], &tenth[2], &whole[3], &tenth[3]))
        << printed;
    unsigned per_mille = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_LT(tenth[i], 10u) << printed;
        per_mille += whole[i] * 10 + tenth[i];
    }
    EXPECT_NEAR(1000.0, double(per_mille), 3.0) << printed;
    EXPECT_EQ('\n', printed.back());
}

TEST_F(SystemCommandsTest, ProfilingRunHoldsTheCommandSetsPlace) {
    auto r = qdtest::run_in_child([this] {
        run("pit_start");
        run("ut_print between");
        run("pit_stop");
        run("pit_print");
        std::fflush(stdout);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("       TTermCmds,1140 ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2 points")) << r.out;
}

// Threads of the process, as the kernel lists them.
int thread_count() {
    int n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(tasks))
            n += e->d_name[0] != '.';
        ::closedir(tasks);
    }
    return n;
}

TEST(BtCommand, EveryThreadPrintsItsTraceAndRunsOn) {
    const std::string logs = ::testing::TempDir();
    auto r = qdtest::run_in_child([logs] {
        ::setenv("KV_LOG_PATH", logs.c_str(), 1);
        ESL_Object_Manager::initialize();
        install_default_signal_handlers();
        std::mutex lock;
        std::condition_variable changed;
        bool release = false;
        int finished = 0;
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i)
            workers.emplace_back([&] {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return release; });
                ++finished;
            });
        qdtest::TerminalOutput terminal;
        TTerminal::active()->shell()->add_command_table(tterm_cmd_table);
        std::fprintf(stderr, "<threads %d>\n", thread_count());
        TTerminal::active()->shell()->execute("bt");
        EXPECT_EQ("", terminal.take());
        {
            std::lock_guard<std::mutex> guard(lock);
            release = true;
        }
        changed.notify_all();
        for (std::thread& t : workers)
            t.join();
        EXPECT_EQ(3, finished);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    int threads = 0;
    ASSERT_EQ(1, std::sscanf(r.err.substr(r.err.find("<threads ")).c_str(), "<threads %d>", &threads)) << r.err;
    EXPECT_GE(threads, 4);
    EXPECT_EQ(size_t(threads), count_of(r.err, "Stack trace:\n")) << r.err;
}

} // namespace
