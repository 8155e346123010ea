// The jitter buffer parameter table and its two handlers: what they print and
// answer, which IDs they take, and how a change reaches the next engine only.
// test-labels: unit
#include "rtp/jb_parameters.h"

#include "jitter_harness.h"

#include <string>
#include <vector>

namespace {

using JbParametersTest = jbtest::EngineTest;

struct Printed {
    int result;
    std::string out;
};

Printed run(int (*handler)(int, char**), std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int r = handler(int(args.size()), argv.data());
    std::fflush(stdout);
    return {r, testing::internal::GetCapturedStdout()};
}

const char kList[] =
    "\tList of parameters:\n"
    "\t  1 -  Initial delay at the session start (in samples)\n"
    "\t  4 -  Base delay adptation time constant\n"
    "\t  8 -  Rdly big adjustment value (in samples)\n"
    "\t  9 -  Rdly small adjustment value (in samples)\n"
    "\t 10 -  Rdly gap for small adjustment (in samples)\n"
    "\t 11 -  Rdly adaptation time constant\n"
    "\t 12 -  New session detection thr in timestamps\n"
    "\t 13 -  New session detection thr in sequence numbers\n"
    "\t 14 -  Minimal gap between actual and recommended delays to start reduction\n"
    "\t 15 -  Disable Delay reduction\n";

TEST_F(JbParametersTest, HandlersPrintAndAnswerTheirCharacterCounts) {
    const std::vector<int32_t> defaults = {800, 320, 0, 2400, 240, 2400, 2400, 768, 160, 8, 320, 240, 3200, 20, 320, 0};
    EXPECT_EQ(defaults, std::vector<int32_t>(JB_Parameters::instance()->Values(),
                                             JB_Parameters::instance()->Values() + 16));
    const std::string get_usage = "jbget <parameter ID> \n", set_usage = "jbset <parameter ID> <parameter value> \n";
    struct Case {
        bool set;
        std::vector<std::string> args;
        std::string out;
        int result; // -2: the length of the list
    } cases[] = {
        {false, {"jbget", "4"}, "Parameter #4: value 240\n", 24},
        {true, {"jbset", "15", "1"}, "Parameter #15: new value 1, old value 0\n", 40},
        {false, {"jbget", "15"}, "Parameter #15: value 1\n", 23},
        {false, {"jbget", "2"}, "Wrong parameter ID 2\n", -1},
        {false, {"jbget", "16"}, "Wrong parameter ID 16\n", -1},
        {false, {"jbget", "abc"}, "Wrong parameter ID 0\n", -1},
        {true, {"jbset", "0", "5"}, "Wrong parameter ID 0\n", -1},
        {true, {"jbset", "-1", "5"}, "Wrong parameter ID -1\n", -1},
        {false, {"jbget"}, get_usage + kList, -2},
        {false, {"jbget", "4", "5"}, get_usage + kList, -2},
        {true, {"jbset", "4"}, set_usage + kList, -2},
        {true, {"jbset"}, set_usage + kList, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        Printed r = run(c.set ? jbset : jbget, c.args);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.result == -2 ? int(std::string(kList).size()) : c.result, r.result);
    }
    std::vector<int32_t> want = defaults;
    want[15] = 1;
    EXPECT_EQ(want, std::vector<int32_t>(JB_Parameters::instance()->Values(),
                                         JB_Parameters::instance()->Values() + 16));
}

TEST_F(JbParametersTest, AChangeReachesOnlyEnginesMadeAfterIt) {
    cJB_Instance* before = make();
    EXPECT_EQ(0, cJB_SetAllParameters(before, JB_Parameters::instance()->Values()));
    run(jbset, {"jbset", "9", "12"});
    run(jbset, {"jbset", "4", "5"}); // stored as given, refused by the engine
    EXPECT_EQ(5, JB_Parameters::instance()->Get(4));

    cJB_Instance* after = make();
    EXPECT_EQ(cJB_ERR_PARAM_VALUE, cJB_SetAllParameters(after, JB_Parameters::instance()->Values()));
    int32_t values[16];
    cJB_GetAllParameters(after, values);
    EXPECT_EQ(240, values[4]); // 4 to 15 keep the engine's defaults
    EXPECT_EQ(8, values[9]);
    cJB_GetAllParameters(before, values);
    EXPECT_EQ(8, values[9]);
    EXPECT_EQ(240, values[4]);

    run(jbset, {"jbset", "4", "240"});
    cJB_Instance* fixed = make();
    EXPECT_EQ(0, cJB_SetAllParameters(fixed, JB_Parameters::instance()->Values()));
    EXPECT_EQ(12, cJB_GetParameter(fixed, 9));
}

} // namespace
