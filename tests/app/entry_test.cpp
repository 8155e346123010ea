// test-labels: unit
// The entry's catch-all around the phone run: what each escaping exception logs,
// that it leaves the shut-down as it is, and that the run ends with exit code 1.
#include "app/entry.h"
#include "core/qd_exception.h"
#include "core/quit_request.h"
#include "support/child.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qdtest::run_in_child;

// The entry in a child process with "-noredir", the given run in place of the phone.
qdtest::ChildResult run_entry(Run_Phone_Function run) {
    return run_in_child([run] {
        char* argv[] = {const_cast<char*>("qd7"), const_cast<char*>("-noredir"), nullptr};
        ::_exit(EntryMain(2, argv, run));
    });
}

class EntryCatchAll : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        SimRootTest::SetUp();
        write_file("/proc/cpuinfo", "machine : TOVD5\n");
    }
};

TEST_F(EntryCatchAll, EachEscapingExceptionIsLoggedAndTheProgramStopsInOrder) {
    struct Case {
        Run_Phone_Function run;
        const char* line;
    };
    const Case cases[] = {
        {[](int, char**) -> int { throw QD::UIException("window %d", 7); }, "main, unhandled UIException : window 7"},
        {[](int, char**) -> int { throw QD::RTPException("rtp"); }, "main, unhandled RTPException : rtp"},
        {[](int, char**) -> int { throw QD::QDException("qd"); }, "main, unhandled QDException : qd"},
        {[](int, char**) -> int { throw ESL_Out_Of_Memory(); }, "main, ESL_Out_Of_Memory"},
        {[](int, char**) -> int { throw ESL_Exception("esl"); }, "main, ESL_Exception 'esl'"},
        {[](int, char**) -> int { throw 5; }, "main, unknown exception"},
    };
    for (const Case& c : cases) {
        qdtest::ChildResult r = run_entry(c.run);
        EXPECT_TRUE(r.exited) << c.line;
        EXPECT_EQ(1, r.exit_code) << c.line << "\n" << r.err;
        size_t at = r.err.find(std::string("[ERR] ") + c.line + "\n");
        EXPECT_NE(std::string::npos, at) << r.err;
        size_t stop = r.err.find("[INFO] ============ Stop =================");
        EXPECT_TRUE(stop != std::string::npos && stop > at) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("stderr redirected")) << r.err;
    }
}

TEST_F(EntryCatchAll, RestartRequestedBeforeAnExceptionStillEndsWith75) {
    qdtest::ChildResult r = run_entry([](int, char**) -> int {
        Reboot();
        throw QD::QDException("late");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(75, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find("[INFO] ***** REBOOTING *****")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("main, unhandled QDException : late")) << r.err;
}

TEST_F(EntryCatchAll, UnreadableBoardStillLogsTheBannerWithUnknownModel) {
    ::unlink(path("/proc/cpuinfo").c_str());
    qdtest::ChildResult r = run_entry([](int, char**) -> int { return 0; });
    EXPECT_TRUE(r.ok());
    EXPECT_NE(std::string::npos, r.err.find("[INFO] unknown v")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("[INFO] Build date: ")) << r.err;
}

} // namespace
