// System environment settings from "env.ini" beside the program, with the
// platform type's defaults.
#include "system/system_env.h"
#include "sim/sim_path.h"
#include "system_test_env.h"

#include "esl/esl_singleton.h"
#include "support/child.h"
#include "system/sys_utils.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

class SystemEnvTest : public systest::Sim_Object_Manager_Test {
protected:
    void SetUp() override {
        systest::Sim_Object_Manager_Test::SetUp();
        const char* old = std::getenv("QD_EXE_PATH");
        had_exe_ = old != nullptr;
        if (old)
            old_exe_ = old;
        qd::sim::set_exe_path(path("/opt/phone/qd7").c_str());
    }
    void TearDown() override {
        ESL_Singleton<System>::destroy_instance();
        systest::use_platform_type(8);
        if (had_exe_)
            qd::sim::set_exe_path(old_exe_.c_str());
        else
            qd::sim::set_exe_path(nullptr);
        systest::Sim_Object_Manager_Test::TearDown();
    }

    // The settings are read once per instance: each case starts a new one from
    // the given file text (null: no file).
    void load(const char* env_ini, int32_t platform_type) {
        ESL_Singleton<System>::destroy_instance();
        std::remove(path("/opt/phone/env.ini").c_str());
        if (env_ini)
            write_file("/opt/phone/env.ini", env_ini);
        systest::use_platform_type(platform_type);
    }

private:
    std::string old_exe_;
    bool had_exe_ = false;
};

TEST_F(SystemEnvTest, WithoutAFileThePlatformDecides) {
    load(nullptr, 8);
    EXPECT_EQ(0, System::pbx_model());
    EXPECT_STREQ("kve", System::model_name_lower());
    EXPECT_STREQ("KVE", System::model_name_upper());
    EXPECT_FALSE(System::is_poweroff());
    EXPECT_FALSE(System::is_simulator());
    EXPECT_FALSE(System::is_sfs());
    for (int32_t env = 0; env < System::ENV_TOTAL; ++env)
        EXPECT_TRUE(System::get(env).empty()) << env;
}

TEST_F(SystemEnvTest, SettingsAndPlatformDefaults) {
    struct Case {
        const char* name;
        const char* env_ini;
        int32_t platform;
        int32_t model;
        const char* lower;
        const char* upper;
        bool poweroff, simulator, sfs;
    } cases[] = {
        {"poweroff off on type 3", "[System]\nPoweroff=off\n", 3, 2, "kva", "KVA", false, false, false},
        {"poweroff empty on type 3", "[System]\nPoweroff=\n", 3, 2, "kva", "KVA", true, false, false},
        {"poweroff on, type 8", "[System]\nPoweroff = on \n", 8, 0, "kve", "KVE", true, false, false},
        {"poweroff unrecognised, type 2", "[System]\nPoweroff=yes\n", 2, 1, "kvd", "KVD", true, false, false},
        {"poweroff unrecognised, type 6", "[System]\nPoweroff=yes\n", 6, 5, "kva+", "KVA+", false, false, false},
        {"poweroff 0 on type 5", "[System]\nPoweroff=0\n", 5, 4, "rla", "RLA", false, false, false},
        {"poweroff true on type 7", "[System]\nPoweroff=true\n", 7, 6, "kvbp", "KVBP", true, false, false},
        {"kvc is model 7", "[System]\nSystem=kvc\n", 8, 7, "kv (unknown)", "KV (Unknown)", false, false, false},
        {"capitals not recognised", "[System]\nSystem=KVE\n", 4, 3, "kvb", "KVB", true, false, false},
        {"kvbP with its capital", "[System]\nSystem=kvbP\n", 8, 6, "kvbp", "KVBP", false, false, false},
        {"kvbp in small letters is not", "[System]\nSystem=kvbp\n", 1, 0, "kve", "KVE", false, false, false},
        {"value trimmed", "[System]\nSystem=kva+  \t\n", 8, 5, "kva+", "KVA+", false, false, false},
        {"type 10", nullptr, 10, 7, "kv (unknown)", "KV (Unknown)", false, false, false},
        {"type without a model", nullptr, 9, 0, "kve", "KVE", false, false, false},
        {"switches on", "[System]\nSimulator=1\nSfs=true\n", 8, 0, "kve", "KVE", false, true, true},
        {"switches not on", "[System]\nSimulator=yes\nSfs=TRUE\n", 8, 0, "kve", "KVE", false, false, false},
        {"section and keys ignore case", "[system]\nsimulator=on\nSYSTEM=kvd\n", 8, 1, "kvd", "KVD", false, true, false},
        {"other section ignored", "[Other]\nSystem=kvd\nSimulator=1\n", 8, 0, "kve", "KVE", false, false, false},
        {"first section wins", "[System]\nSystem=kvb\n[System]\nSystem=kvd\n", 8, 3, "kvb", "KVB", false, false, false},
    };
    for (const Case& c : cases) {
        load(c.env_ini, c.platform);
        EXPECT_EQ(c.model, System::pbx_model()) << c.name;
        EXPECT_STREQ(c.lower, System::model_name_lower()) << c.name;
        EXPECT_STREQ(c.upper, System::model_name_upper()) << c.name;
        EXPECT_EQ(c.poweroff, System::is_poweroff()) << c.name;
        EXPECT_EQ(c.simulator, System::is_simulator()) << c.name;
        EXPECT_EQ(c.sfs, System::is_sfs()) << c.name;
    }
}

TEST_F(SystemEnvTest, ValuesAreKeptTrimmed) {
    load("[System]\nWavRoot =  /tovb/wav  \nSystem=kva\nSfs=off\n", 8);
    EXPECT_STREQ("/tovb/wav", System::get(System::ENV_WAVROOT).c_str());
    EXPECT_STREQ("kva", System::get(System::ENV_SYSTEM).c_str());
    EXPECT_STREQ("off", System::get(System::ENV_SFS).c_str());
    EXPECT_STREQ("", System::get(System::ENV_SIMULATOR).c_str());
    // Read once: a changed file is not seen by the same instance.
    write_file("/opt/phone/env.ini", "[System]\nWavRoot=/other\n");
    EXPECT_STREQ("/tovb/wav", System::get(System::ENV_WAVROOT).c_str());
}

TEST_F(SystemEnvTest, KeysGroupsAndModelChecks) {
    const char* keys[] = {"System", "Simulator", "Poweroff", "WavRoot", "Sfs"};
    for (int32_t env = 0; env < System::ENV_TOTAL; ++env)
        EXPECT_STREQ(keys[env], System::key_name(env));

    struct Group {
        int32_t platform, group;
    } groups[] = {{1, 1}, {4, 1}, {7, 1}, {8, 1}, {2, 2}, {5, 2}, {3, 0}, {6, 0}, {10, 0}, {0, 0}, {-1, 0}};
    for (const Group& g : groups) {
        systest::use_platform_type(g.platform);
        EXPECT_EQ(g.group, System::platform_group()) << g.platform;
    }

    struct Check {
        int32_t code, result;
    } checks[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, -1}, {6, 6}, {7, -1}, {8, -1}, {-1, -1}, {INT32_MIN, -1}};
    for (const Check& c : checks)
        EXPECT_EQ(c.result, System::check_model(c.code)) << c.code;
}

TEST_F(SystemEnvTest, IndexOutsideTheSettingsIsAnAssertion) {
    load("[System]\nSystem=kva\n", 8);
    struct Case {
        const char* name;
        void (*call)();
    } cases[] = {
        {"get(5)", [] { System::get(5); }},
        {"get(-1)", [] { System::get(-1); }},
        {"key_name(5)", [] { System::key_name(5); }},
        {"key_name(-1)", [] { System::key_name(-1); }},
    };
    for (const Case& c : cases) {
        qdtest::ChildResult r = qdtest::run_in_child(c.call);
        EXPECT_TRUE(r.aborted()) << c.name;
        EXPECT_NE(std::string::npos, r.err.find("env >= 0 && env < ENV_TOTAL")) << c.name << "\n" << r.err;
    }
}

} // namespace
