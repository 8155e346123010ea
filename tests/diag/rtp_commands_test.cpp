// The test terminal's RTP statistics commands: a record's lines exactly as
// printed, the history printed between separator lines, cleared and printed again, and the current
// records of the installed line source.
// test-labels: unit
#include "diag/rtp_commands.h"
#include "diag/test_commands.h"

#include "core/program_options.h"
#include "esl/esl_time_zone.h"
#include "rtp/rtp_info.h"

#include "config/config_fixture.h"
#include "support/shell_terminal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

RtpInfo sample(uint16_t line) {
    RtpInfo r;
    r.line_ = line;
    r.ssrc_ = 3000000000u;
    r.seq_ = 65535;
    r.jitter_ = 17;
    r.max_jitter_ = 40;
    r.lost_ = -2;
    r.received_ = 50;
    r.sent_ = 30;
    r.overflow_ = 1;
    r.underflow_ = 3;
    r.tv_start.tv_sec = 10;
    r.tv_ts.tv_sec = 86400 + 3661;
    r.remote_addr_.sin_family = AF_INET;
    r.remote_addr_.sin_port = htons(40002);
    r.remote_addr_.sin_addr.s_addr = htonl(0x0A000005);
    r.remote_ssrc_ = 0x51C0FFEE;
    r.remote_seq_ = 55;
    r.remote_jitter_ = 1110;
    r.remote_lost_ = 16777215;
    r.local_port_ = 33000;
    return r;
}

// Two lines answered for the current records.
class TwoLines : public QD::RtpLineStatistics {
public:
    bool AppendLineRecord(uint16_t line, std::vector<RtpInfo>& records) override {
        records.push_back(sample(line));
        return true;
    }
};

class RtpCommandsTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        home_address_overrides().ip_address = "127.0.0.1";
        // The times are shown in the phone's zone (the environment is not
        // touched while the library's threads run).
        ASSERT_TRUE(qd::tz::set_local_zone("UTC0"));
        QD::RTP_Monitor::instance()->ClearHistory();
    }
    void TearDown() override {
        QD::RTP_Monitor::instance()->ClearHistory();
        home_address_overrides().ip_address = "";
        configtest::ConfigTest::TearDown();
    }
    static void run(const std::vector<std::string>& words) { qdtest::run_shell_command(words, tterm_cmd_table); }
};

const char* const kSeparator = "---------------------------\n";

const char* const kRecordOfLine2 =
    "start:     Thu Jan  1 00:00:10 1970\n"
    "timestamp: Fri Jan  2 01:01:01 1970\n"
    "line:      2                        \n"
    "ip:        127.0.0.1                remote ip:     10.0.0.5                 \n"
    "port:      33000                    remote port:   40002                    \n"
    "ssrc:      3000000000               remote ssrc:   1371602926               \n"
    "jitter:    17                       remote jitter: 1110                     \n"
    "jitter max:40                       \n"
    "lost:      -2                       remote lost:   16777215                 \n"
    "overflow:  1                        \n"
    "underflow: 3                        \n"
    "sent:      30                       \n"
    "received:  50                       \n"
    "seq:       65535                    remote seq:    55                       \n";

TEST_F(RtpCommandsTest, ARecordPrintsItsLinesExactly) {
    EXPECT_EQ(kRecordOfLine2, format_rtp_record(sample(2), 0x7F000001));
}

TEST_F(RtpCommandsTest, HistoryPrintedClearedAndPrintedAgain) {
    qdtest::TerminalOutput terminal;
    run({"rtp_history"});
    EXPECT_EQ(kSeparator, terminal.take()) << "no calls yet: the closing separator alone";

    QD::RTP_Monitor::instance()->AddRecord(sample(1));
    QD::RTP_Monitor::instance()->AddRecord(sample(2));
    std::string record1 = kRecordOfLine2;
    record1.replace(record1.find("line:      2"), 12, "line:      1");
    for (const char* other : {"", "all", "Clear"}) {
        SCOPED_TRACE(other);
        if (*other)
            run({"rtp_history", other});
        else
            run({"rtp_history"});
        EXPECT_EQ(kSeparator + record1 + kSeparator + kRecordOfLine2 + kSeparator, terminal.take());
    }
    run({"rtp_history", "clear"});
    EXPECT_EQ("done\n", terminal.take());
    EXPECT_TRUE(QD::RTP_Monitor::instance()->GetHistory().empty());
    run({"rtp_history"});
    EXPECT_EQ(kSeparator, terminal.take());
}

TEST_F(RtpCommandsTest, CurrentRecordsOfTheInstalledLineSource) {
    qdtest::TerminalOutput terminal;
    QD::RtpLineStatistics* before = QD::SetRtpLineStatistics(nullptr);
    run({"rtp_current"});
    EXPECT_EQ(kSeparator, terminal.take()) << "no call control: no records, the closing separator alone";
    TwoLines lines;
    QD::SetRtpLineStatistics(&lines);
    run({"rtp_current"});
    const std::string printed = terminal.take();
    EXPECT_EQ(2u * std::strlen(kRecordOfLine2) + 3u * std::strlen(kSeparator), printed.size());
    EXPECT_EQ(0u, printed.find(kSeparator));
    EXPECT_EQ(std::strlen(kSeparator) + std::strlen(kRecordOfLine2), printed.find(kSeparator, 1));
    EXPECT_EQ(printed.size() - std::strlen(kSeparator), printed.rfind(kSeparator));
    EXPECT_NE(std::string::npos, printed.find("line:      1 "));
    EXPECT_LT(printed.find("line:      1 "), printed.find("line:      2 "));
    QD::SetRtpLineStatistics(before);
}

TEST_F(RtpCommandsTest, HelpTexts) {
    const struct {
        const char* name;
        const char* help;
    } cases[] = {{"rtp_current", "Print active RTP sessions"},
                 {"rtp_history", "Print recent RTP sessions. Use option 'clear' to clear history."}};
    for (const auto& c : cases) {
        const Shell_Cmnd* found = nullptr;
        for (const Shell_Cmnd* cmd = tterm_cmd_table; cmd->name; ++cmd)
            if (std::strcmp(cmd->name, c.name) == 0)
                found = cmd;
        ASSERT_NE(nullptr, found) << c.name;
        EXPECT_STREQ(c.help, found->help);
    }
}

} // namespace
