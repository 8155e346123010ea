// The debug manager: the debug ini file, pending configurations, the "dg"
// operations, reload and save.
#include "esl/esl_debug_manager.h"

#include "debug_test_support.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_string_list.h"

#include "support/child.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace esltest;
using qdtest::run_in_child;

namespace {

class DebugManagerTest : public DebugLibraryTest {
protected:
    ESL_Debug_Group_Config config_of(const char* name) {
        ESL_Debug_Group_Config c = make_config(false, -99, 0xdead);
        EXPECT_TRUE(manager()->get_group_config(name, &c)) << name;
        return c;
    }
    std::vector<std::string> names() {
        ESL_Pointer_Vector<ESL_String> list;
        manager()->get_group_names(list);
        std::vector<std::string> out;
        for (unsigned i = 0; i < list.size(); ++i)
            out.push_back(list[i].c_str());
        esl_clear_strings(list);
        return out;
    }
};

#define EXPECT_CONFIG(name, en, level, fmt)                                                                  \
    do {                                                                                                     \
        ESL_Debug_Group_Config got_ = config_of(name);                                                       \
        EXPECT_TRUE(same_config(got_, make_config(en, level, fmt)))                                          \
            << name << ": " << got_.enabled << " " << got_.max_level << " " << got_.format;                  \
    } while (0)

const char kDeviceDefaults[] = "[Debug_Manager]\nenabled = 1\nlog_device = os_debug\nglobal_time = 0\n\n";

} // namespace

TEST_F(DebugManagerTest, ASectionOfAGroupReplacesItsDefaultsWhenItRegisters) {
    start("[sock]\nenabled = 1\nmax_level = 3\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"sock"}));
    EXPECT_EQ(saved(), std::string(kDeviceDefaults) +
                           "[sock]\nenabled = 1\nmax_level = 3\nprint_tid = 0\nprint_tname = 0\nprint_gname = 0\n"
                           "print_ms_time = 0\nprint_time = 0\nprint_level = 0\n\n");
    {
        ESL_Debug_Group sock("sock", true, 1, ESL_Debug_Group::DEFAULT_FORMAT);
        EXPECT_TRUE(same_config(sock.config(), make_config(true, 3, 0)));
        EXPECT_TRUE(sock.is_enabled(3));
        // Registration consumed the pending configuration: the name is listed once.
        EXPECT_EQ(names(), (std::vector<std::string>{"sock"}));
    }
    EXPECT_TRUE(manager()->is_enabled());
    EXPECT_FALSE(manager()->global_time());
}

TEST_F(DebugManagerTest, StartMessagesForMissingEmptyAndReadFiles) {
    struct Case {
        const char* ini; // null: no file
        std::string message;
    } cases[] = {
        {nullptr, "ESL_Debug_Manager, '" + ini_path() + "' is not found\n"},
        {"", "ESL_Debug_Manager, '" + ini_path() + "' is empty\n"},
        {"enabled = 1\nno headers here\n", "ESL_Debug_Manager, '" + ini_path() + "' is empty\n"},
        {"[a]\nenabled = 1\n[b]\n[Debug_Manager]\n[c]\nmax_level = 2\n",
         "ESL_Debug_Manager, '" + ini_path() + "', 2 section(s) read\n"},
    };
    for (const Case& k : cases) {
        ::unlink(ini_path().c_str());
        auto r = run_in_child([&] {
            start(k.ini);
            // Without a usable "Debug_Manager" section: "os_debug", enabled.
            EXPECT_TRUE(manager()->is_enabled());
            EXPECT_EQ(saved().substr(0, sizeof kDeviceDefaults - 1), kDeviceDefaults);
            stop();
            qdtest::exit_with_test_status();
        });
        EXPECT_TRUE(r.ok()) << r.err;
        EXPECT_NE(r.err.find(k.message + "ESL_File_Debug_Device created for standard device\n"), std::string::npos)
            << r.err;
    }
}

TEST_F(DebugManagerTest, TheFirstDebugManagerSectionWins) {
    start("[Debug_Manager]\nenabled = 1\nlog_device = record\nglobal_time = 1\n"
          "[Debug_Manager]\nenabled = 0\nlog_device = stderr\nglobal_time = 0\n");
    EXPECT_EQ(devices_made(), 1);
    EXPECT_TRUE(manager()->is_enabled());
    EXPECT_TRUE(manager()->global_time());
    EXPECT_EQ(saved(), "[Debug_Manager]\nenabled = 1\nlog_device = record\nglobal_time = 1\n\n");
}

TEST_F(DebugManagerTest, ADeviceWithoutEnabledKeyIsDisabledUntilSwitchedOn) {
    start("[Debug_Manager]\nlog_device = stderr\n");
    EXPECT_FALSE(manager()->is_enabled());
    manager()->enable(true);
    EXPECT_TRUE(manager()->is_enabled());
}

TEST_F(DebugManagerTest, OnlyTheValueOneSetsAFlag) {
    start("[g1]\nenabled=1\nmax_level=2\n"
          "[g2]\nenabled = 1   \nmax_level = 4  \n"
          "[g3]\nenabled = true\nmax_level = 1\n"
          "[g4]\nenabled = 2\n"
          "[g5]\nenabled = yes\nprint_tid = 1\nprint_level=1\n"
          "[g6]\nENABLED = 1\nMax_Level = 7x\n"
          "[g7]\nmax_level = -1\nprint_ms_time = 1\nprint_gname = 1\nprint_tname = 1\nprint_time = 1\n"
          "[g8]\nfoo = 1\nprint_cpu = 1\n"
          "[g9]\nenabled = 1\nenabled = 0\nmax_level = abc\n"
          "[g10]\n"
          "[g11]\nenabled = 01\nprint_tid = 1 1\n");
    EXPECT_CONFIG("g1", true, 2, 0);
    EXPECT_CONFIG("g2", true, 4, 0);
    EXPECT_CONFIG("g3", false, 1, 0);
    EXPECT_CONFIG("g4", false, 0, 0);
    EXPECT_CONFIG("g5", false, 0, ESL_Debug_Group::TID | ESL_Debug_Group::LEVEL);
    EXPECT_CONFIG("g6", true, 7, 0);
    EXPECT_CONFIG("g7", false, -1,
                  ESL_Debug_Group::MS_TIME | ESL_Debug_Group::GNAME | ESL_Debug_Group::TNAME | ESL_Debug_Group::TIME);
    EXPECT_CONFIG("g8", false, 0, 0); // no usable key: disabled, level 0, format 0
    EXPECT_CONFIG("g9", true, 0, 0);  // the first line of a key wins
    EXPECT_CONFIG("g11", false, 0, 0);
    // A section without entries is skipped.
    ESL_Debug_Group_Config untouched = make_config(true, 42, 42);
    EXPECT_FALSE(manager()->get_group_config("g10", &untouched));
    EXPECT_TRUE(same_config(untouched, make_config(true, 42, 42)));
}

TEST_F(DebugManagerTest, PendingConfigurationsAreListedSavedAndChangeable) {
    start("[never]\nenabled = 1\nmax_level = 4\n[p2]\nenabled = 1\n");
    ESL_Debug_Group r1("r1", true, 1, 35), r2("r2", false, 2, 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"never", "p2", "r1", "r2"}));

    EXPECT_TRUE(manager()->set_group_config("never", make_config(false, 2, ESL_Debug_Group::TIME), false));
    EXPECT_CONFIG("never", false, 2, ESL_Debug_Group::TIME);
    EXPECT_NE(saved().find("[never]\nenabled = 0\nmax_level = 2\nprint_tid = 0\nprint_tname = 0\nprint_gname = 0\n"
                           "print_ms_time = 0\nprint_time = 1\nprint_level = 0\n\n"),
              std::string::npos);

    // Unknown names change only with create, and then become pending.
    EXPECT_FALSE(manager()->set_group_config("new", make_config(true, 1, 0), false));
    EXPECT_TRUE(manager()->set_group_config("new", make_config(true, 3, 1), true));
    EXPECT_CONFIG("new", true, 3, 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"never", "p2", "new", "r1", "r2"}));

    // A group registering later takes the pending configuration over.
    ESL_Debug_Group late("new", false, 0, 0);
    EXPECT_TRUE(same_config(late.config(), make_config(true, 3, 1)));
    EXPECT_EQ(names(), (std::vector<std::string>{"never", "p2", "r1", "r2", "new"}));
}

TEST_F(DebugManagerTest, ChangesReachALiveGroupAtOnce) {
    start(nullptr);
    ESL_Debug_Group g("g", true, 1, 35);
    EXPECT_FALSE(g.is_enabled(4));
    EXPECT_TRUE(manager()->set_group_config("g", make_config(true, 4, 0), false));
    EXPECT_TRUE(g.is_enabled(4));
    EXPECT_TRUE(manager()->set_group_config("g", make_config(false, 4, 0), false));
    EXPECT_FALSE(g.is_enabled(0));
}

TEST_F(DebugManagerTest, ReloadAppliesTheFileAndKeepsWhatItDoesNotMention) {
    start("[Debug_Manager]\nenabled = 1\nlog_device = record\nglobal_time = 1\n"
          "[a]\nenabled = 1\nmax_level = 2\n");
    ESL_Debug_Group a("a", false, 0, 0), b("b", true, 1, 35);
    EXPECT_CONFIG("a", true, 2, 0);
    manager()->set_group_config("b", make_config(true, 5, 0x41), false); // as "dg" would

    write_ini("[a]\nenabled = 1\nmax_level = 4\nprint_gname = 1\n[c]\nenabled = 1\n");
    manager()->reload();
    EXPECT_CONFIG("a", true, 4, ESL_Debug_Group::GNAME);
    EXPECT_CONFIG("b", true, 5, 0x41);
    EXPECT_CONFIG("c", true, 0, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));
    // Without a "Debug_Manager" section: global time stays, the device is "os_debug".
    EXPECT_TRUE(manager()->global_time());
    EXPECT_EQ(live_device(), nullptr);
    EXPECT_EQ(saved().substr(0, 50), "[Debug_Manager]\nenabled = 1\nlog_device = os_debug\n");
}

TEST_F(DebugManagerTest, ReloadKeepsTheDeviceInUseWhenTheFileNamesItAgain) {
    start("[Debug_Manager]\nenabled = 1\nlog_device = record\n");
    Recording_Device* device = live_device();
    manager()->enable(false);
    manager()->reload();
    EXPECT_EQ(devices_made(), 1);
    EXPECT_EQ(live_device(), device);
    EXPECT_TRUE(manager()->is_enabled()); // "enabled" applied again

    // Another name replaces it.
    write_ini("[Debug_Manager]\nenabled = 1\nlog_device = stdout\n");
    manager()->reload();
    EXPECT_EQ(live_device(), nullptr);
    EXPECT_EQ(saved().substr(0, 48), "[Debug_Manager]\nenabled = 1\nlog_device = stdout\n");
}

// A device that traces while it is made and deleted, as devices with threads and
// sockets do, and notes both in the record.
ESL_Debug_Group* g_noisy_group = nullptr;

class Noisy_Device : public Recording_Device {
public:
    Noisy_Device() {
        recorded().push_back("made noisy");
        g_noisy_group->print(0, "noisy device made\n");
    }
    ~Noisy_Device() override {
        g_noisy_group->print(0, "noisy device going\n");
        recorded().push_back("noisy gone");
    }
};

ESL_Debug_Device* noisy_factory(const char* name) {
    if (std::string(name) == "noisy")
        return new Noisy_Device();
    return recording_factory(name);
}

TEST_F(DebugManagerTest, ReloadMakesTheNewDeviceBeforeTheOldGoes) {
    ESL_Debug_Manager::set_device_factory(noisy_factory);
    start("[Debug_Manager]\nenabled = 1\nlog_device = record\n");
    ESL_Debug_Group group("noisy_group", true, 1, 0);
    g_noisy_group = &group;
    recorded().clear();

    // The new device traces before it is in place: that line goes to standard error.
    write_ini("[Debug_Manager]\nenabled = 1\nlog_device = noisy\n");
    testing::internal::CaptureStderr();
    manager()->reload();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("noisy device made\n"), std::string::npos) << err;
    EXPECT_EQ(recorded(), (std::vector<std::string>{"made noisy"}));

    // The old device traces as it goes: the new one, already in place, gets it.
    recorded().clear();
    write_ini("[Debug_Manager]\nenabled = 1\nlog_device = record\n");
    manager()->reload();
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"lock 0", "", "noisy device going\n", "unlock", "noisy gone"}));
    g_noisy_group = nullptr;
}

TEST_F(DebugManagerTest, ReloadKeepsTheDefaultDeviceAndSwitchesItBackOn) {
    start(nullptr);
    manager()->enable(false);
    manager()->reload();
    EXPECT_TRUE(manager()->is_enabled());
}

TEST_F(DebugManagerTest, AReloadedTraceFileIsNotTruncated) {
    std::string trace = root() + "/trace.log";
    start(("[Debug_Manager]\nenabled = 1\nlog_device = " + trace + "\n[g]\nenabled = 1\nmax_level = 1\n").c_str());
    ESL_Debug_Group g("g", true, 1, 0);
    g.print(0, "one\n");
    manager()->reload();
    g.print(0, "two\n");
    // Switching away and back opens the file again, appending.
    write_ini("[Debug_Manager]\nenabled = 1\nlog_device = record\n");
    manager()->reload();
    write_ini("[Debug_Manager]\nenabled = 1\nlog_device = " + trace + "\n");
    manager()->reload();
    g.print(0, "three\n");
    EXPECT_EQ(qdtest::read_text_file(trace), "one\ntwo\nthree\n");
}

TEST_F(DebugManagerTest, SwitchingTheDeviceOffStopsOutputWithoutClosingTheFile) {
    std::string trace = root() + "/trace.log";
    start(("[Debug_Manager]\nenabled = 1\nlog_device = " + trace + "\n").c_str());
    ESL_Debug_Group g("g", true, 1, 0);
    g.print(0, "one\n");
    manager()->enable(false);
    g.print(0, "two\n");
    g.dump(0, "xy", 2, "dump\n");
    manager()->enable(true);
    g.print(0, "three\n");
    EXPECT_EQ(qdtest::read_text_file(trace), "one\nthree\n");
}

TEST_F(DebugManagerTest, AFileInAMissingFolderGivesADeviceThatStaysOff) {
    start(("[Debug_Manager]\nenabled = 1\nlog_device = " + root() + "/missing/trace.log\n").c_str());
    EXPECT_FALSE(manager()->is_enabled());
    manager()->enable(true);
    EXPECT_FALSE(manager()->is_enabled());
    ESL_Debug_Group g("g", true, 1, 35);
    g.print(0, "nowhere\n");
}

TEST_F(DebugManagerTest, NoLogDeviceKeyGivesAFileDeviceThatNeverWrites) {
    start("[Debug_Manager]\nenabled = 1\n");
    EXPECT_FALSE(manager()->is_enabled());
    EXPECT_EQ(saved().substr(0, 42), "[Debug_Manager]\nenabled = 0\nlog_device = \n");
}

TEST_F(DebugManagerTest, SaveThenReloadReproducesEveryConfigurationButCpu) {
    start("[Debug_Manager]\nenabled = 1\nlog_device = record\nglobal_time = 1\n"
          "[pend]\nenabled = 1\nmax_level = 5\nprint_time = 1\nprint_level = 1\n");
    ESL_Debug_Group a("a", true, -1, 0x7f), b("b", false, 9, ESL_Debug_Group::CPU | ESL_Debug_Group::TNAME),
        c("c", true, 0, 0);
    manager()->set_group_config("made", make_config(false, 2, ESL_Debug_Group::GNAME), true);
    std::string file = root() + "/saved.ini";
    std::string first = saved();

    for (const char* n : {"pend", "a", "b", "c", "made"})
        manager()->set_group_config(n, make_config(true, 77, 0x04), false);
    manager()->set_global_time(false);
    manager()->enable(false);
    manager()->reload(file.c_str());

    EXPECT_CONFIG("pend", true, 5, ESL_Debug_Group::TIME | ESL_Debug_Group::LEVEL);
    EXPECT_CONFIG("a", true, -1, 0x7f & ~0x04u);
    EXPECT_CONFIG("b", false, 9, ESL_Debug_Group::TNAME);
    EXPECT_CONFIG("c", true, 0, 0);
    EXPECT_CONFIG("made", false, 2, ESL_Debug_Group::GNAME);
    EXPECT_TRUE(manager()->global_time());
    EXPECT_TRUE(manager()->is_enabled());
    EXPECT_EQ(devices_made(), 1);
    EXPECT_EQ(saved(), first);
}

TEST_F(DebugManagerTest, TheDeviceIsShutDownBeforeTheSingletonsGo) {
    start("[Debug_Manager]\nenabled = 1\nlog_device = record\n");
    recorded().clear();
    ESL_Object_Manager::instance()->at_exit([] { recorded().push_back("exit function"); });
    stop();
    EXPECT_EQ(recorded(), (std::vector<std::string>{"shutdown", "exit function"}));
}

TEST_F(DebugManagerTest, GroupsLeftAtStopAreReported) {
    auto r = run_in_child([&] {
        start(nullptr);
        new ESL_Debug_Group("left", true, 1, 35); // never destroyed
        stop();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.err.find("ESL_Debug_Manager, groups_ is not empty, 1\nESL_Debug_Manager has been shut down\n"),
              std::string::npos)
        << r.err;
}

TEST_F(DebugManagerTest, MisuseIsFatal) {
    auto r = run_in_child([] { ESL_Debug_Manager::instance(); });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'instance_'"), std::string::npos) << r.err;

    r = run_in_child([] { ESL_Debug_Group g("g", true, 1, 35); });
    EXPECT_TRUE(r.aborted());

    r = run_in_child([&] {
        start(nullptr);
        ESL_Debug_Manager::create();
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: '!instance_'"), std::string::npos) << r.err;
}
