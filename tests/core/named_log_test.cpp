// Named logs: masks from the environment and lines to the installed log file.
#include "core/qd_named_log.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"

#include "core/log_lines.h"
#include "support/child.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Installs a new default factory, which reads the environment as it is now. The
// factories it replaces stay reachable: their logs live on, as in the program.
QD::DefLogFactory* install_fresh_factory() {
    static auto* retired = new std::vector<QD::LogFactory*>;
    auto* factory = new QD::DefLogFactory;
    if (QD::LogFactory* old = QD::LogFactory::setFactory(factory))
        retired->push_back(old);
    return factory;
}

class NamedLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"QD_Log_DefaultLevel", "QD_Log_DebugGroups", "QD_Log_SIP", "QD_Log_UI"})
            ::unsetenv(name);
        ESL_Object_Manager::initialize();
        install_fresh_factory();
    }
    void TearDown() override {
        if (FILE* f = QD::DefLog::releaseLogFile())
            std::fclose(f);
        ESL_Object_Manager::finalize();
    }
};

unsigned mask_of(QD::Log* log) {
    return (log->isErrorEnabled() ? 1u : 0u) | (log->isWarningEnabled() ? 2u : 0u) | (log->isInfoEnabled() ? 4u : 0u) |
           (log->isDiagEnabled() ? 8u : 0u) | (log->isDebugEnabled() ? 16u : 0u);
}

void set_or_unset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

struct EnvCase {
    const char* default_level;
    const char* debug_groups;
    const char* sip;
    unsigned want_sip, want_ui, want_blank_ui, want_other;
};

class EnvMaskTest : public NamedLogTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvMaskTest, MasksComeFromTheEnvironment) {
    const EnvCase& c = GetParam();
    set_or_unset("QD_Log_DefaultLevel", c.default_level);
    set_or_unset("QD_Log_DebugGroups", c.debug_groups);
    set_or_unset("QD_Log_SIP", c.sip);
    install_fresh_factory();
    EXPECT_EQ(mask_of(QD::LogFactory::lookup("SIP")), c.want_sip);
    EXPECT_EQ(mask_of(QD::LogFactory::lookup("UI")), c.want_ui);
    EXPECT_EQ(mask_of(QD::LogFactory::lookup(" UI")), c.want_blank_ui);
    EXPECT_EQ(mask_of(QD::LogFactory::lookup("Other")), c.want_other);
    EXPECT_EQ(QD::LogFactory::lookup("SIP"), QD::LogFactory::lookup("SIP"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvMaskTest,
                         ::testing::Values(EnvCase{nullptr, nullptr, nullptr, 7, 7, 7, 7},
                                           EnvCase{"warning", nullptr, nullptr, 3, 3, 3, 3},
                                           EnvCase{"WaRnInG", nullptr, nullptr, 3, 3, 3, 3},
                                           EnvCase{"31", nullptr, nullptr, 7, 7, 7, 7},
                                           EnvCase{"debug", nullptr, nullptr, 31, 31, 31, 31},
                                           EnvCase{"ERROR", nullptr, nullptr, 1, 1, 1, 1},
                                           EnvCase{nullptr, "SIP,UI", "error", 1, 31, 7, 7},
                                           EnvCase{nullptr, "SIP, UI", nullptr, 31, 7, 31, 7},
                                           EnvCase{"error", "SIP,all", "error", 31, 31, 31, 31},
                                           EnvCase{nullptr, "ALL", nullptr, 31, 31, 31, 31},
                                           EnvCase{"diag", "SIP", "Info", 7, 15, 15, 15},
                                           EnvCase{nullptr, "SIP", "15", 31, 7, 7, 7}));

// The first look-up of a process makes the default factory, which reads the
// environment then.
TEST(NamedLogLookupTest, TheFirstLookupMakesTheDefaultFactory) {
    const qdtest::ChildResult r = qdtest::run_in_child([] {
        ::setenv("QD_Log_DefaultLevel", "error", 1);
        ::unsetenv("QD_Log_DebugGroups");
        ESL_Object_Manager::initialize();
        QD::Log* log = QD::LogFactory::lookup("Any");
        EXPECT_EQ(mask_of(log), 1u);
        EXPECT_EQ(QD::LogFactory::lookup("Any"), log);
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
}

TEST_F(NamedLogTest, ConfigureReappliesTheEnvironmentToOldAndNewLogs) {
    QD::DefLogFactory* factory = install_fresh_factory();
    QD::Log* sip = QD::LogFactory::lookup("SIP");
    QD::Log* ui = QD::LogFactory::lookup("UI");
    EXPECT_EQ(mask_of(sip), 7u);
    ::setenv("QD_Log_DefaultLevel", "error", 1);
    ::setenv("QD_Log_DebugGroups", "UI", 1);
    factory->configure();
    EXPECT_EQ(mask_of(sip), 1u);
    EXPECT_EQ(mask_of(ui), 31u);
    EXPECT_EQ(mask_of(QD::LogFactory::lookup("Late")), 1u);
}

// A factory of its own: IDLog asks the log's test, then hands it the arguments.
class RecordingLog : public QD::Log {
public:
    void error(const char* fmt, va_list ap) override { record("E", fmt, ap); }
    void warning(const char* fmt, va_list ap) override { record("W", fmt, ap); }
    void info(const char* fmt, va_list ap) override { record("I", fmt, ap); }
    void diag(const char* fmt, va_list ap) override { record("D", fmt, ap); }
    void debug(const char* fmt, va_list ap) override { record("G", fmt, ap); }
    bool isErrorEnabled() override { return true; }
    bool isWarningEnabled() override { return false; }
    bool isInfoEnabled() override { return true; }
    bool isDiagEnabled() override { return false; }
    bool isDebugEnabled() override { return true; }

    std::string calls;

private:
    void record(const char* tag, const char* fmt, va_list ap) {
        char buf[64];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        calls += std::string(tag) + ":" + buf + ";";
    }
};

class RecordingFactory : public QD::LogFactory {
public:
    QD::Log* getLog(const char* name) override {
        names += name;
        return &log;
    }
    RecordingLog log;
    std::string names;
};

TEST_F(NamedLogTest, IdLogGoesThroughTheInstalledFactory) {
    RecordingFactory factory;
    QD::LogFactory* previous = QD::LogFactory::setFactory(&factory);
    EXPECT_NE(previous, nullptr);
    QD::IDLog log("Mine");
    EXPECT_EQ(factory.names, "Mine");
    log.error("e%d", 1);
    log.warning("w%d", 2);
    log.info("i%s", "3");
    log.diag("d%d", 4);
    log.debug("g%d", 5);
    EXPECT_EQ(factory.log.calls, "E:e1;I:i3;G:g5;");
    EXPECT_EQ(QD::LogFactory::setFactory(previous), &factory);
}

TEST_F(NamedLogTest, LineHead) {
    const struct {
        const char* tag;
        int mon, mday, hour, min, sec, ms;
        const char* name;
        const char* want;
    } cases[] = {
        {"WARN", 2, 7, 14, 5, 9, 42, "SIP", "WARN|03.07|14:05:09.042|SIP |"},
        {"ERR ", 11, 31, 23, 59, 59, 999, "IO", "ERR |12.31|23:59:59.999|IO  |"},
        {"DEBG", 0, 1, 0, 0, 0, 0, "Network", "DEBG|01.01|00:00:00.000|Network|"},
        {"INFO", 5, 15, 9, 8, 7, 6, "", "INFO|06.15|09:08:07.006|    |"},
    };
    for (const auto& c : cases) {
        struct tm t {};
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        EXPECT_STREQ(QD::DefLog::formatHead(c.tag, t, c.ms, c.name).c_str(), c.want);
    }
}

class LogFileTest : public NamedLogTest {
protected:
    void SetUp() override {
        NamedLogTest::SetUp();
        dir_ = qdtest::make_temp_dir("namedlog");
        path_ = dir_ + "/qd7.log";
        file_ = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        NamedLogTest::TearDown();  // closes the file when it is still installed
        qdtest::remove_tree(dir_);
    }
    std::string written() const { return qdtest::read_text_file(path_); }

    std::string dir_, path_;
    FILE* file_ = nullptr;
};

TEST_F(LogFileTest, InstallAndRelease) {
    FILE* other = std::fopen((dir_ + "/other.log").c_str(), "w");
    EXPECT_EQ(QD::DefLog::setLogFile(file_), file_);
    EXPECT_EQ(QD::DefLog::setLogFile(other), file_);
    EXPECT_EQ(QD::DefLog::releaseLogFile(), file_);
    EXPECT_EQ(QD::DefLog::releaseLogFile(), nullptr);
    EXPECT_EQ(QD::DefLog::setLogFile(other), other);
    EXPECT_EQ(QD::DefLog::releaseLogFile(), other);
    std::fclose(other);
    std::fclose(file_);
}

TEST_F(LogFileTest, LinesGoToTheLogFileWithTheirHead) {
    QD::DefLog::setLogFile(file_);
    QD::IDLog log("Network");
    log.warning("%s done %d%%", "50%", 7);
    log.debug("not at the default level");
    const std::string big(5000, 'z');
    log.error("%s", big.c_str());
    const std::string out = written();
    const std::regex want("WARN\\|[01][0-9]\\.[0-3][0-9]\\|[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}\\|Network\\|50% done 7%\n"
                          "ERR \\|[^|]+\\|[^|]+\\|Network\\|z{5000}\n");
    EXPECT_TRUE(std::regex_match(out, want)) << out.substr(0, 200);
}

std::atomic<int> g_formatted{0};

char* count_formatting(const void*, char* work, int* length) {
    ++g_formatted;
    work[0] = '#';
    *length = 1;
    return work;
}

TEST_F(LogFileTest, NothingIsFormattedWithoutALogFile) {
    esl_register_format_extension('Z', count_formatting);
    QD::IDLog log("SIP");
    log.error("x%pZ", static_cast<const void*>(&log));
    EXPECT_EQ(g_formatted, 0);
    QD::DefLog::setLogFile(file_);
    log.error("x%pZ", static_cast<const void*>(&log));
    EXPECT_EQ(g_formatted, 1);
    EXPECT_NE(written().find("|SIP |x#\n"), std::string::npos) << written();
}

TEST_F(LogFileTest, LinesOfSeveralLogsDoNotInterleave) {
    QD::DefLog::setLogFile(file_);
    coretest::run_on_threads(4, [](int t) {
        QD::IDLog log(t % 2 ? "A" : "B");
        for (int i = 0; i < 100; ++i)
            log.info("%d %s", t, std::string(300, char('a' + t)).c_str());
    });
    const std::regex line("INFO\\|[^|]+\\|[^|]+\\|[AB]   \\|[0-3] (a{300}|b{300}|c{300}|d{300})");
    EXPECT_TRUE(coretest::whole_lines(written(), line, 400));
}

} // namespace
