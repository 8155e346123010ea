// Telephone model detection from the simulated /proc/cpuinfo, and the power manager.
#include "core/hardware_info.h"
#include "core/qd_power_mgr.h"
#include "esl/esl_debug_device.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"

#include "support/sim_root.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kHead[] = "system type\t\t: INCA-IP\nprocessor\t\t: 0\ncpu model\t\t: MIPS 4KEc V6.8\n"
                     "BogoMIPS\t\t: 147.45\n";

using HardwareInfoTest = qdtest::TracedSimRootTest;

struct Model_Case {
    const char* what;
    std::string cpuinfo;
    int32_t family, model, lines;
    const char* model_name;
    const char* display_name;
    bool is_phone;
    int32_t circuit_end;
};

TEST_F(HardwareInfoTest, ClassifiesTheBoardFromAssemblyNumberAndMachineName) {
    const std::string h = kHead;
    const Model_Case cases[] = {
        {"assembly only", h + "assembly\t\t: 01446\n", 1, 4, 2, "TOVB2", "TOVB2", true, 3},
        {"assembly wins over machine", h + "assembly : 01448\nmachine : TOVC6\n", 1, 6, 1, "TOVE4", "TOVE4", true, 3},
        {"TRB5 overrides the assembly", h + "assembly: 01440\nmachine\t: TRB5\n", 4, 0, 0, "TRB5", "TRB5", false, 0},
        {"TRB5 ends the scan", h + "machine : TRB5\nassembly : 01446\n", 4, 0, 0, "TRB5", "TRB5", false, 0},
        {"machine name when assembly unknown", h + "assembly : 09999\nmachine : TOVC4\n", 3, 11, 4, "TOVC3",
         "TOV C4", true, 5},
        {"machine name alone", h + "machine : TOVD2\n", 3, 14, 4, "TOVD2", "TOV D2", true, 5},
        {"nothing known", h + "assembly : 09999\n", 0, 0, 0, "unknown", "unknown", false, 0},
        {"empty file", "", 0, 0, 0, "unknown", "unknown", false, 0},
        {"letter case of machine matters", h + "machine : tovc6\n", 0, 0, 0, "unknown", "unknown", false, 0},
        {"last assembly line counts", h + "assembly : 01446\nassembly : 01449\n", 1, 7, 1, "TOVE3", "TOVE3", true, 3},
        {"first assembly row", h + "assembly : 01440\n", 1, 3, 2, "TOVB1", "TOVB1", true, 3},
        {"one-line set", h + "assembly : 01447\n", 1, 5, 1, "TOVA1", "TOVA1", true, 3},
        {"keyword must start the line", h + " assembly : 01446\nxmachine : TOVC6\n", 0, 0, 0, "unknown", "unknown",
         false, 0},
        {"overlong word is not a model", h + "assembly : 01446" + std::string(40, '7') + "\n", 0, 0, 0, "unknown",
         "unknown", false, 0},
    };
    for (const Model_Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("/proc/cpuinfo", c.cpuinfo);
        HardwareInfo info;
        EXPECT_EQ(c.family, info.family());
        EXPECT_EQ(c.model, info.model_index());
        EXPECT_EQ(c.lines, info.line_count());
        EXPECT_STREQ(c.model_name, info.model_name().c_str());
        EXPECT_STREQ(c.display_name, info.display_name().c_str());
        EXPECT_EQ(c.is_phone, info.is_phone());
        EXPECT_EQ(c.circuit_end, info.circuit_end());
    }
}

TEST_F(HardwareInfoTest, EveryMachineRowGivesItsFourLineModel) {
    const struct {
        const char* machine;
        int32_t model;
        const char* file_name;
        const char* display_name;
    } rows[] = {{"TOVC6", 8, "TOVC6", "TOV C6"}, {"TOVC5", 9, "TOVC5", "TOV C5"}, {"TOVC2", 10, "TOVC2", "TOV C2"},
                {"TOVC4", 11, "TOVC3", "TOV C4"}, {"TOVD6", 12, "TOVD6", "TOV D6"}, {"TOVD5", 13, "TOVD5", "TOV D5"},
                {"TOVD2", 14, "TOVD2", "TOV D2"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.machine);
        write_file("/proc/cpuinfo", std::string(kHead) + "machine\t\t: " + r.machine + "\n");
        HardwareInfo info;
        EXPECT_EQ(3, info.family());
        EXPECT_EQ(r.model, info.model_index());
        EXPECT_EQ(4, info.line_count());
        EXPECT_STREQ(r.file_name, info.model_name().c_str());
        EXPECT_STREQ(r.display_name, info.display_name().c_str());
    }
}

TEST_F(HardwareInfoTest, MissingCpuinfoThrowsAndTheNextRequestTriesAgain) {
    try {
        ESL_Singleton<HardwareInfo>::instance();
        FAIL() << "no exception";
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ("Cannot open /proc/cpuinfo \n", e.message());
    }
    write_file("/proc/cpuinfo", std::string(kHead) + "assembly : 01446\n");
    HardwareInfo* info = ESL_Singleton<HardwareInfo>::instance();
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("TOVB2", info->model_name().c_str());
    EXPECT_EQ(info, ESL_Singleton<HardwareInfo>::instance());
}

TEST_F(HardwareInfoTest, DetectionIsTracedOnGroupHwdAtLevelOne) {
    write_file("/proc/cpuinfo", std::string(kHead) + "machine : TOVC4\n");
    ESL_Debug_Manager::instance()->enable(true);
    ESL_Singleton<HardwareInfo>::instance();
    std::string trace = read_file("/trace.log");
    EXPECT_NE(std::string::npos, trace.find("[hwd] Hardware detected: TOVC3\n")) << trace;

    // With the group below level 1 nothing is written.
    ESL_Debug_Group_Config quiet = {true, 0, ESL_Debug_Group::DEFAULT_FORMAT};
    ASSERT_TRUE(ESL_Debug_Manager::instance()->set_group_config("hwd", quiet, false));
    HardwareInfo again;
    EXPECT_EQ(trace, read_file("/trace.log"));
    EXPECT_EQ(&HwdLog::instance(), &HwdLog::instance());
}

TEST_F(HardwareInfoTest, PowerManagerIsTheDoNothingDefault) {
    QD::PowerMgr* pm = QD::PowerMgr::instance();
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(pm, QD::PowerMgr::instance());
    EXPECT_NE(nullptr, dynamic_cast<QD::DefPowerMgr*>(pm));
    EXPECT_EQ(0, pm->start());
    EXPECT_TRUE(pm->is_state_1());
    EXPECT_FALSE(pm->is_state_2());
    EXPECT_FALSE(pm->is_state_3());
    EXPECT_FALSE(pm->is_state_4());
    EXPECT_EQ(4, pm->level());
    EXPECT_EQ(3, pm->fixed_value_a());
    EXPECT_EQ(1, pm->fixed_value_b());
    pm->notify_network_use();
    pm->NotifyNetworkActivity();
    pm->notify_incoming_call();
    pm->stop();
}

TEST_F(HardwareInfoTest, InstalledPowerManagerHearsOfNetworkActivity) {
    struct Counting : QD::DefPowerMgr {
        int network = 0;
        void notify_network_use() override { ++network; }
    } counting;
    EXPECT_EQ(nullptr, QD::PowerMgr::install(&counting));
    EXPECT_EQ(&counting, QD::PowerMgr::instance());
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    EXPECT_EQ(2, counting.network);
    EXPECT_EQ(&counting, QD::PowerMgr::install(nullptr));
    EXPECT_NE(nullptr, dynamic_cast<QD::DefPowerMgr*>(QD::PowerMgr::instance()));
    EXPECT_NE(&counting, QD::PowerMgr::instance());
}

} // namespace
