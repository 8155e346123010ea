// Logging by category through debug groups, and the global log.
#include "core/qd_log.h"
#include "esl/esl_debug_device.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"

#include "core/log_lines.h"
#include "support/sim_root.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

class KLogTest : public qdtest::TracedSimRootTest {
protected:
    // What was traced since the last call.
    std::string traced() {
        const std::string all = trace_text();
        const std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    size_t seen_ = 0;
};

void log_every_level(QD::KLog& log) {
    log.error("e%d", 0);
    log.warning("w%d", 1);
    log.info("i%d", 2);
    log.diag("d%d", 3);
    log.debug("g%d", 4);
}

TEST_F(KLogTest, EachLevelWritesItsTagWhenTheGroupLetsItThrough) {
    static const char* const names[] = {"klog0", "klog1", "klog2", "klog3", "klog4", "klogn"};
    const char* const lines[] = {"[ERR] e0\n", "[WARN] w1\n", "[INFO] i2\n", "[DIAG] d3\n", "[DEBG] g4\n"};
    for (int max_level = -1; max_level <= 4; ++max_level) {
        ESL_Debug_Group group(names[max_level < 0 ? 5 : max_level], true, max_level, 0);
        QD::KLog log(&group);
        log_every_level(log);
        std::string want;
        for (int level = 0; level <= max_level; ++level)
            want += lines[level];
        EXPECT_EQ(traced(), want) << "max_level " << max_level;
    }
    ESL_Debug_Group disabled("klogoff", false, 5, 0);
    QD::KLog off(&disabled);
    log_every_level(off);
    EXPECT_EQ(traced(), "");
}

TEST_F(KLogTest, ALogWithoutAGroupWritesNothing) {
    QD::KLog log(nullptr);
    log_every_level(log);
    const unsigned char data[4] = {1, 2, 3, 4};
    log.dump(data, sizeof data, "title");
    EXPECT_EQ(traced(), "");
}

TEST_F(KLogTest, DumpIsWrittenAtLevelFive) {
    const unsigned char data[3] = {'A', 'B', 'C'};
    {
        ESL_Debug_Group group("dump4", true, 4, 0);
        QD::KLog log(&group);
        log.dump(data, sizeof data, "title %d", 7);
        EXPECT_EQ(traced(), "");
    }
    ESL_Debug_Group group("dump5", true, 5, 0);
    QD::KLog log(&group);
    log.dump(data, sizeof data, "title %d", 7);
    const std::string out = traced();
    EXPECT_EQ(out.rfind("[DUMP] title 7\n   0000: 41 42 43 ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "ABC\n") << out;
}

TEST_F(KLogTest, TextsReachTheDeviceUnchanged) {
    ESL_Debug_Group group("text", true, 4, 0);
    QD::KLog log(&group);
    log.info("%s", "100% %d %s");
    EXPECT_EQ(traced(), "[INFO] 100% %d %s\n");
    log.warning("50%% of %d", 8);
    EXPECT_EQ(traced(), "[WARN] 50% of 8\n");
    const std::string big(6000, 'x');
    log.error("<%s>", big.c_str());
    EXPECT_EQ(traced(), "[ERR] <" + big + ">\n");
}

TEST_F(KLogTest, LinesOfSeveralThreadsStayWhole) {
    ESL_Debug_Group group("threads", true, 4, 0);
    QD::KLog log(&group);
    coretest::run_on_threads(4, [&log](int t) {
        for (int i = 0; i < 100; ++i)
            log.info("thread %d line %d %s", t, i, std::string(200, char('a' + t)).c_str());
    });
    const std::regex line("\\[INFO\\] thread ([0-3]) line [0-9]+ (a{200}|b{200}|c{200}|d{200})");
    EXPECT_TRUE(coretest::whole_lines(traced(), line, 400));
}

TEST_F(KLogTest, GlobalLogWritesToTheQD7GroupUpToInfo) {
    QD::GlobalLog* log = ESL_Singleton<QD::GlobalLog>::instance();
    log->info("started %s", "ok");
    log->diag("not written");
    const std::string out = traced();
    EXPECT_TRUE(std::regex_match(out, std::regex("\\{0x[0-9a-f]+\\} \\[[0-9]+\\.[0-9]{3}\\] \\[QD7\\] \\[INFO\\] started ok\n")))
        << out;
    global_log_error("50% of %s");
    const std::string err = traced();
    EXPECT_EQ(err.substr(err.find("[ERR]")), "[ERR] 50% of %s\n") << err;
}

} // namespace
