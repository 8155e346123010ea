// test-labels: unit
// The test terminal's command table through a real shell: its rows in the order
// "?" lists them (each once), help lines for counts a command does not take, the manager's
// command lines confined to the table, and "ut_print".
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"

#include "core/shell.h"
#include "core/terminal.h"
#include "esl/esl_object_manager.h"

#include "support/child.h"
#include "support/shell_terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Every command of the test terminal, in the order of its table.
const std::vector<std::string> kOrder = {
    "alog", "acal", "adcon", "adprint", "aec", "begin_set", "char_inp", "clear_sets", "cm_trs", "codec", "codvol",
    "cpos", "cset", "cfg", "dhcp_cb", "dig", "dns", "ds", "emode", "end_set", "estate", "flash_write", "get_cfg",
    "get_payload", "http_list", "http_tone", "key", "lcd", "lcdctrt", "led", "mem", "msend", "power", "quit",
    "pit_print", "pit_start", "pit_stop", "reboot", "rtp_current", "rtp_history", "s_check_idle", "s_force_idle",
    "s_hook_print", "s_sctrl_print", "s_sess_print", "scr_lock", "screen", "set_cfg", "start_rtp", "stop_rtp",
    "sysreboot", "tail", "test", "text", "tscreen", "top", "ut_off", "ut_rtpstat", "ut_tone", "stone", "ut_print",
    "version", "bt"};

template <class F>
void in_child(F body) {
    auto r = qdtest::run_in_child([body] {
        ESL_Object_Manager::initialize();
        body();
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(TestCommandTable, RowsStandInTheListedOrderAndAreListedSo) {
    std::vector<std::string> rows;
    for (const Shell_Cmnd* c = tterm_cmd_table; c->name; ++c) {
        rows.push_back(c->name);
        EXPECT_EQ(nullptr, c->help_handler) << c->name;
    }
    // Each row is a known command and stands after the one before it.
    size_t at = 0;
    for (const std::string& name : rows) {
        size_t found = at;
        while (found < kOrder.size() && kOrder[found] != name)
            ++found;
        ASSERT_LT(found, kOrder.size()) << name << " is unknown or out of order";
        at = found + 1;
    }

    in_child([rows] {
        qdtest::TerminalOutput terminal;
        Shell* shell = TTerminal::active()->shell();
        shell->add_command_table(tterm_cmd_table);
        shell->execute("?");
        const std::string listed = terminal.take();
        size_t from = 0;
        for (const Shell_Cmnd* c = tterm_cmd_table; c->name; ++c) {
            char line[256];
            std::snprintf(line, sizeof line, " %-20s%s\n", c->name, c->help);
            const size_t at = listed.find(line, from);
            ASSERT_NE(std::string::npos, at) << line;
            from = at + std::strlen(line);
            // Listed once: no other table of the program has a command of that name.
            char start[64];
            std::snprintf(start, sizeof start, "\n %-20s", c->name);
            const size_t first = ("\n" + listed).find(start);
            EXPECT_EQ(std::string::npos, ("\n" + listed).find(start, first + 1)) << c->name << " listed twice";
        }
    });
}

TEST(TestCommandTable, ManagerLinesRunOnlyTheTableAndCountsGetTheHelpLine) {
    in_child([] {
        qdtest::TerminalOutput terminal;
        Shell* shell = TTerminal::active()->shell();
        shell->add_command_table(tterm_cmd_table);
        struct Case {
            const char* line;
            const char* printed;
        };
        const Case cases[] = {
            {"ut_print a b", "a b \n"},
            {"ut_print", "\n"},
            {"ut_print x,y", "x y \n"},
            {"quit now", " quit                quit\n"},
            {"reboot now", " reboot              Rebooting the application\n"},
            // Answers only on the link, which is down: nothing at all.
            {"get_cfg sip_config device_id", ""},
            {"ut_rtpstat 1 2 3", ""},
            // Commands of other tables are not found for the manager.
            {"system echo x", "Command system can't be identified\n"},
            {"?", "Command ? can't be identified\n"},
        };
        for (const Case& c : cases) {
            ASSERT_TRUE(RunTerminalCommand(c.line));
            EXPECT_EQ(c.printed, terminal.take()) << c.line;
        }
        // The same line typed on the terminal reaches the shell's own commands.
        shell->execute("help ut_print");
        EXPECT_NE(std::string::npos, terminal.take().find("ut_print text")) << "help";
    });
    // Without a terminal a line is not run.
    in_child([] { EXPECT_FALSE(RunTerminalCommand("ut_print a")); });
}

// Each of the terminal's printf calls reaches its stream as one write, between
// which other threads' log lines may come: the printed line is one of them.
ssize_t record_write(void* cookie, const char* data, size_t size) {
    static_cast<std::vector<std::string>*>(cookie)->emplace_back(data, size);
    return ssize_t(size);
}

TEST(TestCommandTable, UtPrintWritesItsLineInOnePiece) {
    in_child([] {
        std::vector<std::string> writes;
        cookie_io_functions_t io = {nullptr, record_write, nullptr, nullptr};
        FILE* out = ::fopencookie(&writes, "w", io);
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        FILE* in = ::fdopen(fds[0], "r");
        {
            TTerminal terminal(in, out);
            qdtest::run_shell_command({"ut_print", "one", "two", "three"}, tterm_cmd_table);
            ::close(fds[1]); // the shell's input ends
        }
        EXPECT_NE(writes.end(), std::find(writes.begin(), writes.end(), "one two three \n"))
            << ::testing::PrintToString(writes);
        std::fclose(in);
        std::fclose(out);
    });
}

} // namespace
