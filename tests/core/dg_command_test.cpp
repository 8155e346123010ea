// test-labels: unit pty
// The shell's "dg" command typed on the debug terminal: the overview and the list,
// switching groups and the debug device, levels, prefix formats, the time base,
// saving and re-reading the debug ini file.
#include "shell_fixture.h"
#include "sim/sim_path.h"

#include "core/dg_command.h"
#include "support/child.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace shelltest;

namespace {

const char kHelpFirst[] = "dg [enable|disable|level|format|save] [level_idx] [[group_name][group_name]...]\n";
const char kHelpLast[] = "\t  dg reload          - re-read INI file\n";

ESL_Debug_Group_Config config_of(const char* name) {
    ESL_Debug_Group_Config c = {false, -100, 0xFFFF};
    EXPECT_TRUE(ESL_Debug_Manager::instance()->get_group_config(name, &c)) << name;
    return c;
}

std::string row(const char* name, bool enabled, int level, const char* flags) {
    char buf[200];
    std::snprintf(buf, sizeof buf, " %-20s%8s%8d   %s\n", name, enabled ? "true" : "false", level, flags);
    return buf;
}

std::vector<std::string> changed;
void record_change(const char* name) { changed.push_back(name); }

class DgTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        changed.clear();
        open_terminal();
    }
    void TearDown() override {
        dg_set_change_hook(nullptr);
        ShellTest::TearDown();
    }
    // The command's output, which must end with the long help.
    static bool ends_with_help(const std::string& out) {
        const std::string last = kHelpLast;
        return out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0;
    }
    static std::string without_help(const std::string& out) {
        size_t p = out.find(kHelpFirst);
        return p == std::string::npos ? out : out.substr(0, p);
    }
};

TEST_F(DgTest, OverviewShowsTheManagerAndEveryGroupSorted) {
    ASSERT_TRUE(dg_enable_group("Zeta", 3));
    ASSERT_TRUE(dg_enable_group("shel", 0));
    std::string expected = " Debug Manager: enable\n Time: local\n";
    char header[200];
    std::snprintf(header, sizeof header, " %-20s%8s%8s   %s\n", "group", "enabled", "level", "flags");
    expected += header;
    std::snprintf(header, sizeof header, " %-20s%8s%8s   %s\n", "-----", "-------", "-----", "-----");
    expected += header;
    expected += row("Zeta", true, 3, "TID | MS_TIME | GNAME");
    expected += row("shel", true, 0, "TID | MS_TIME | GNAME");
    expected += row("shell", true, 1, "TID | MS_TIME | GNAME");
    expected += row("sock", true, 1, "TID | MS_TIME | GNAME");
    expected += "\n";
    EXPECT_EQ(command("dg"), expected);

    EXPECT_EQ(command("dg format +LEVEL +CPU +TNAME -MS_TIME sock"), "");
    std::string all = command("dg");
    EXPECT_NE(all.find(row("sock", true, 1, "TID | CPU | LEVEL | TNAME | GNAME")), std::string::npos) << all;
}

TEST_F(DgTest, ListPutsThreeNamesInARow) {
    for (const char* name : {"g1", "g2", "g3", "g4"})
        ASSERT_TRUE(dg_enable_group(name, 1));
    char rows[300];
    std::snprintf(rows, sizeof rows, " %-20s%-20s%-20s\n %-20s%-20s%-20s\n\n", "g1", "g2", "g3", "g4", "shell",
                  "sock");
    EXPECT_EQ(command("dg list"), rows);
    ASSERT_TRUE(dg_enable_group("g5", 1));
    std::snprintf(rows, sizeof rows, " %-20s%-20s%-20s\n %-20s%-20s%-20s\n %-20s\n", "g1", "g2", "g3", "g4", "g5",
                  "shell", "sock");
    EXPECT_EQ(command("dg LIST"), rows);
}

TEST_F(DgTest, EnableAndDisable) {
    dg_set_change_hook(record_change);
    EXPECT_EQ(command("dg disable sock"), "");
    EXPECT_FALSE(config_of("sock").enabled);
    EXPECT_TRUE(ESL_Debug_Manager::instance()->is_enabled()) << "disabling a group keeps the device on";
    EXPECT_EQ(command("dg ENABLE sock"), "");
    EXPECT_TRUE(config_of("sock").enabled);
    EXPECT_EQ(changed, (std::vector<std::string>{"sock", "sock"}));

    EXPECT_EQ(command("dg disable"), "");
    EXPECT_FALSE(config_of("sock").enabled);
    EXPECT_FALSE(config_of("shell").enabled);
    EXPECT_FALSE(ESL_Debug_Manager::instance()->is_enabled());

    EXPECT_EQ(command("dg enable sock"), "");
    EXPECT_TRUE(ESL_Debug_Manager::instance()->is_enabled());
    EXPECT_TRUE(config_of("sock").enabled);
    EXPECT_FALSE(config_of("shell").enabled);

    EXPECT_EQ(command("dg enable"), "");
    EXPECT_TRUE(config_of("shell").enabled);
}

TEST_F(DgTest, UnknownGroupNamesAreRefusedOneByOneThenTheHelp) {
    EXPECT_EQ(command("dg disable shell"), "");
    std::string out = command("dg enable SOCK shell Nope");
    EXPECT_EQ(without_help(out), "Unknown debug group name : SOCK\nUnknown debug group name : Nope\n");
    EXPECT_TRUE(ends_with_help(out)) << out;
    EXPECT_TRUE(config_of("shell").enabled) << "the known name is still changed";
    ESL_Debug_Group_Config none;
    EXPECT_FALSE(ESL_Debug_Manager::instance()->get_group_config("SOCK", &none)) << "nothing is created";
}

TEST_F(DgTest, Levels) {
    struct Case {
        const char* line;
        const char* printed; // before the help; null: no help
        int sock, shell;
    } cases[] = {
        {"dg level verbose2 sock", nullptr, 4, 1},
        {"dg level 2,sock", nullptr, 2, 1},
        {"dg level DUMP", nullptr, 5, 5},
        {"dg level 9", nullptr, 9, 9},
        {"dg level 0 shell", nullptr, 9, 0},
        {"dg level x", "Invalid level index : -1\n", 9, 0},
        {"dg level", "Level number required\n", 9, 0},
        {"dg level 3 nosuch", "Unknown debug group name : nosuch\n", 9, 0},
        {"dg level 99999999999 sock", nullptr, 2147483647, 0},
    };
    for (const Case& c : cases) {
        std::string out = command(c.line);
        if (c.printed) {
            EXPECT_EQ(without_help(out), c.printed) << c.line;
            EXPECT_TRUE(ends_with_help(out)) << c.line;
        } else {
            EXPECT_EQ(out, "") << c.line;
        }
        EXPECT_EQ(config_of("sock").max_level, c.sock) << c.line;
        EXPECT_EQ(config_of("shell").max_level, c.shell) << c.line;
    }
}

TEST_F(DgTest, Formats) {
    struct Case {
        const char* line;
        const char* printed; // before any help
        bool help;
        uint32_t sock, shell; // formats afterwards, each starting from 35
    } cases[] = {
        {"dg format +TIME sock", "", false, 0x61, 35},
        {"dg format +time -gname sock", "", false, 0x41, 35},
        {"dg format +TID sock -GNAME", "Unknown debug group name : -GNAME\n", true, 35, 35},
        {"dg format +MS_TIME +TIME",
         "Tags MS_TIME and TIME can't be used together. TIME is ignored.\n"
         "Tags MS_TIME and TIME can't be used together. TIME is ignored.\n",
         false, 35, 35},
        {"dg format +TID -TID sock", "", false, 34, 35},
        {"dg format +BOGUS +TIME -Nope sock", "Unknown flag 'BOGUS'\nUnknown flag 'Nope'\n", true, 35, 35},
        {"dg format", "", false, 35, 35},
        {"dg format -TID -MS_TIME -GNAME", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command("dg format +TID +MS_TIME +GNAME -LEVEL -CPU -TNAME -TIME"), "");
        std::string out = command(c.line);
        EXPECT_EQ(without_help(out), c.printed) << c.line;
        EXPECT_EQ(ends_with_help(out), c.help) << c.line;
        EXPECT_EQ(config_of("sock").format, c.sock) << c.line;
        EXPECT_EQ(config_of("shell").format, c.shell) << c.line;
    }
    // TIME set and MS_TIME added: TIME goes.
    EXPECT_EQ(command("dg format +TID +GNAME +TIME sock"), "");
    EXPECT_EQ(config_of("sock").format, 0x61u);
    EXPECT_EQ(command("dg format +MS_TIME sock"), "");
    EXPECT_EQ(config_of("sock").format, 35u);
}

TEST_F(DgTest, TimeBase) {
    std::string out = command("dg time");
    EXPECT_EQ(without_help(out), "Time specifier [global | local] required\n");
    EXPECT_TRUE(ends_with_help(out));
    EXPECT_EQ(command("dg time GLOBAL"), "");
    EXPECT_TRUE(ESL_Debug_Manager::instance()->global_time());
    EXPECT_EQ(command("dg").find(" Debug Manager: enable\n Time: global\n"), 0u);
    out = command("dg time never");
    EXPECT_EQ(without_help(out), "Unknown time specifier 'never'\n");
    EXPECT_TRUE(ESL_Debug_Manager::instance()->global_time());
    EXPECT_EQ(command("dg time local"), "");
    EXPECT_FALSE(ESL_Debug_Manager::instance()->global_time());
}

TEST_F(DgTest, UnknownSubCommandPrintsTheHelp) {
    std::string out = command("dg bogus");
    EXPECT_EQ(out.find(kHelpFirst), 0u) << out;
    EXPECT_TRUE(ends_with_help(out));
    EXPECT_EQ(command("help dg"), out);
}

TEST_F(DgTest, SaveAndReload) {
    EXPECT_EQ(command("dg level 4 sock"), "");
    EXPECT_EQ(command("dg time global"), "");
    EXPECT_EQ(command("dg save extra words"), "");
    std::string file = qdtest::read_text_file(ini_path());
    EXPECT_EQ(file, saved());
    EXPECT_NE(file.find("global_time = 1"), std::string::npos) << file;

    // Reload gives back what the file says.
    EXPECT_EQ(command("dg level 0 sock"), "");
    EXPECT_EQ(command("dg reload"), "");
    EXPECT_EQ(config_of("sock").max_level, 4);

    EXPECT_TRUE(dg_remove_ini());
    EXPECT_FALSE(dg_remove_ini());
}

TEST_F(DgTest, SaveToAFileThatCannotBeOpened) {
    qd::sim::set_exe_path((root() + "/missing/prog").c_str());
    EXPECT_EQ(command("dg save"),
              "Exception: unable to open file " + root() + "/missing/prog.ini (No such file or directory)\n");
    if (::geteuid() != 0)
        return;
    // Another user may not write beside a program of root's.
    qd::sim::set_exe_path((root() + "/prog").c_str());
    auto r = qdtest::run_in_child([&] {
        ASSERT_EQ(::seteuid(65534), 0);
        shell()->execute("dg save");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(drain(), "Exception: unable to open file " + root() + "/prog.ini (Permission denied)\n");
}

TEST_F(DgTest, EnableGroupCreatesAPendingConfiguration) {
    dg_set_change_hook(record_change);
    EXPECT_EQ(dg_set_change_hook(record_change), record_change);
    ASSERT_TRUE(dg_enable_group("later", 2));
    ESL_Debug_Group_Config c = config_of("later");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.max_level, 2);
    EXPECT_EQ(c.format, 35u);
    EXPECT_EQ(command("dg disable shell"), "");
    ASSERT_TRUE(dg_enable_group("shell", 3));
    EXPECT_TRUE(config_of("shell").enabled);
    EXPECT_EQ(config_of("shell").max_level, 3);
    EXPECT_EQ(changed, (std::vector<std::string>{"later", "shell", "shell"}));
}

} // namespace
