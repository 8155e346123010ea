// test-labels: unit
// The RTP log pages over the real server: the records of the lines' calls and
// of the history with every value, the block shown without records, the form
// that clears the history and the log page remembered by "Info_Logs"; the
// moments of a record before and after the clock is set, records with values
// out of the ordinary, a full history, and no record outside the block.
#include "core/program_options.h"
#include "rtp/rtp_info.h"
#include "web/web_info_logs.h"
#include "held_time.h"
#include "web_site_fixture.h"

#include <arpa/inet.h>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace webtest;

RtpInfo sample(uint16_t line, uint32_t sent) {
    RtpInfo r;
    r.line_ = line;
    r.sent_ = sent;
    r.received_ = 50;
    r.jitter_ = 17;
    r.remote_jitter_ = 1110;
    r.max_jitter_ = 40;
    r.lost_ = -2;
    r.remote_lost_ = 16777215;
    r.overflow_ = 1;
    r.underflow_ = 3;
    r.local_port_ = 33000;
    r.remote_addr_.sin_family = AF_INET;
    r.remote_addr_.sin_port = htons(40002);
    r.remote_addr_.sin_addr.s_addr = htonl(0x0A000005);
    r.tv_start.tv_sec = 1000;
    r.tv_ts.tv_sec = 2000;
    return r;
}

// Line 2 alone has a call.
class LineTwo : public QD::RtpLineStatistics {
public:
    bool AppendLineRecord(uint16_t line, std::vector<RtpInfo>& records) override {
        if (line != 2)
            return false;
        records.push_back(sample(2, 77));
        return true;
    }
};

class InfoLogsTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        home_address_overrides().ip_address = "127.0.0.1";
        previous_ = QD::SetRtpLineStatistics(nullptr);
        QD::RTP_Monitor::instance()->ClearHistory();
    }
    void TearDown() override {
        QD::RTP_Monitor::instance()->ClearHistory();
        QD::SetRtpLineStatistics(previous_);
        home_address_overrides().ip_address = "";
        SiteTest::TearDown();
    }
    // The text of the element with that id ("" when none), the first from `from`.
    static std::string value(const std::string& body, const std::string& id, size_t from = 0) {
        const std::string open = "id=\"" + id + "\">";
        size_t at = body.find(open, from);
        if (at == std::string::npos)
            return "";
        at += open.size();
        return body.substr(at, body.find('<', at) - at);
    }
    static int count(const std::string& body, const std::string& text) {
        int n = 0;
        for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1))
            ++n;
        return n;
    }
    QD::RtpLineStatistics* previous_ = nullptr;
};

TEST_F(InfoLogsTest, RecordsOfTheCurrentCallsAndOfTheHistory) {
    const std::string cookie = login();
    ASSERT_FALSE(cookie.empty());

    Answer none = get("action=Info_Logs_RTPcurr", cookie);
    EXPECT_EQ(1, count(none.body, "id=\"noRTPinfo\"")) << none.body;
    EXPECT_EQ(0, count(none.body, "class=\"rtpinfo\""));

    LineTwo lines;
    QD::SetRtpLineStatistics(&lines);
    QD::RTP_Monitor::instance()->AddRecord(sample(1, 30));
    QD::RTP_Monitor::instance()->AddRecord(sample(2, 31));

    const struct {
        const char* action;
        std::vector<std::string> lines, sent;
        const char* title;
    } pages[] = {{"Info_Logs_RTPcurr", {"2"}, {"77"}, "Current RTP status"},
                 {"Info_Logs_RTPhist", {"1", "2"}, {"30", "31"}, "RTP history"}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.action);
        Answer page = get(std::string("action=") + p.action, cookie);
        ASSERT_EQ(200, page.status);
        EXPECT_NE(std::string::npos, page.body.find(p.title));
        EXPECT_EQ(0, count(page.body, "id=\"noRTPinfo\""));
        ASSERT_EQ(int(p.lines.size()), count(page.body, "class=\"rtpinfo\""));
        size_t at = 0;
        for (size_t i = 0; i < p.lines.size(); ++i) {
            at = page.body.find("class=\"rtpinfo\"", at) + 1;
            EXPECT_EQ(p.lines[i], value(page.body, "line_", at));
            EXPECT_EQ(p.sent[i], value(page.body, "sent_", at));
            const struct {
                const char* id;
                const char* text;
            } fields[] = {{"loc_addr", "127.0.0.1:"}, {"local_port_", "33000"}, {"sin_addr", "10.0.0.5:"},
                          {"sin_port", "40002"},      {"received_", "50"},     {"jitter_", "17"},
                          {"remote_jitter_", "1110"}, {"max_jitter_", "40"},   {"lost_", "-2"},
                          {"remote_lost_", "16777215"}, {"overflow_", "1"},    {"underflow_", "3"}};
            for (const auto& f : fields)
                EXPECT_EQ(f.text, value(page.body, f.id, at)) << f.id;
            EXPECT_FALSE(value(page.body, "tv_start", at).empty());
            EXPECT_FALSE(value(page.body, "tv_ts", at).empty());
        }
    }

    // "Info_Logs" shows the log page shown last.
    EXPECT_NE(std::string::npos, get("action=Info_Logs", cookie).body.find("RTP history"));
    get("action=Info_Logs_RTPcurr", cookie);
    EXPECT_NE(std::string::npos, get("action=Info_Logs", cookie).body.find("Current RTP status"));

    // The history's form clears it, then shows the history page again.
    Answer history = get("action=Info_Logs_RTPhist", cookie);
    const std::string marker = "name='csrf' value='";
    const size_t token_at = history.body.find(marker);
    ASSERT_NE(std::string::npos, token_at);
    const std::string token = history.body.substr(token_at + marker.size(), 32);
    Answer other = get("", cookie, "127.0.0.1", "form=Info_Logs_RTPhist&nextAction=Info_Logs_RTPhist&csrf=" + token);
    EXPECT_EQ(2u, QD::RTP_Monitor::instance()->GetHistory().size()) << "no Clear, nothing cleared";
    EXPECT_TRUE(redirects_to(other, "Info_Logs_RTPhist")) << other.body;
    Answer cleared =
        get("", cookie, "127.0.0.1", "form=Info_Logs_RTPhist&nextAction=Info_Logs_RTPhist&Clear=Clear&csrf=" + token);
    EXPECT_TRUE(redirects_to(cleared, "Info_Logs_RTPhist")) << cleared.body;
    EXPECT_TRUE(QD::RTP_Monitor::instance()->GetHistory().empty());
    EXPECT_EQ(1, count(get("action=Info_Logs_RTPhist", cookie).body, "id=\"noRTPinfo\""));
}

// The record's start and time stamp: how long ago before the clock is set, the
// local time in ctime's form once it is.
TEST_F(InfoLogsTest, MomentsOfARecord) {
    ScopedHeldTime time;
    const std::string cookie = login();
    ASSERT_FALSE(cookie.empty());
    RtpInfo record = sample(1, 5);
    record.tv_start.tv_sec = uint32_t(time->now - 192);
    record.tv_ts.tv_sec = uint32_t(time->now - 2 * 86400 - 1);
    QD::RTP_Monitor::instance()->AddRecord(record);

    Answer page = get("action=Info_Logs_RTPhist", cookie);
    EXPECT_EQ("0 d 00 h 03 m 12 s ago", value(page.body, "tv_start"));
    EXPECT_EQ("2 d 00 h 00 m 01 s ago", value(page.body, "tv_ts"));

    time->set = true;
    page = get("action=Info_Logs_RTPhist", cookie);
    for (const auto& moment : {std::make_pair("tv_start", record.tv_start.tv_sec),
                               std::make_pair("tv_ts", record.tv_ts.tv_sec)}) {
        const time_t t = time_t(moment.second);
        char text[64];
        ASSERT_NE(nullptr, ::ctime_r(&t, text));
        EXPECT_EQ(25u, std::string(text).size()) << text;
        EXPECT_EQ(text, value(page.body, moment.first)) << moment.first;
    }
}

// A record of zeros and extremes prints as it is; a full history shows every record.
TEST_F(InfoLogsTest, OddRecordsAndAFullHistory) {
    const std::string cookie = login();
    ASSERT_FALSE(cookie.empty());
    RtpInfo odd;
    odd.line_ = 65535;
    odd.lost_ = -2147483647 - 1;
    odd.sent_ = 4294967295u;
    odd.tv_start.tv_sec = 4294967295u; // later than now
    QD::RTP_Monitor::instance()->AddRecord(odd);
    Answer page = get("action=Info_Logs_RTPhist", cookie);
    ASSERT_EQ(200, page.status);
    const struct {
        const char* id;
        const char* text;
    } fields[] = {{"line_", "65535"},        {"lost_", "-2147483648"}, {"sent_", "4294967295"},
                  {"sin_addr", "0.0.0.0:"},  {"sin_port", "0"},        {"local_port_", "0"}};
    for (const auto& f : fields)
        EXPECT_EQ(f.text, value(page.body, f.id)) << f.id;
    EXPECT_EQ("0 d 00 h 00 m 00 s ago", value(page.body, "tv_start"));

    for (uint32_t i = 0; i < 120; ++i)
        QD::RTP_Monitor::instance()->AddRecord(sample(1, 1000 + i));
    page = get("action=Info_Logs_RTPhist", cookie);
    ASSERT_EQ(101, count(page.body, "class=\"rtpinfo\""));
    // The oldest were dropped: the first shown is the 20th added.
    EXPECT_EQ("1019", value(page.body, "sent_"));
    EXPECT_EQ(0, count(page.body, "id=\"noRTPinfo\""));
}

// The record variables have no value outside a pass of "RTPinfo".
TEST_F(InfoLogsTest, NoRecordOutsideTheBlock) {
    const std::vector<RtpInfo> records = {sample(1, 7), sample(2, 8)};
    LogsRTPData data(records, false);
    EXPECT_EQ("", std::string(data.getValue("sent_").c_str())) << "before the first pass";
    EXPECT_FALSE(data.repeat("noRTPinfo"));
    EXPECT_FALSE(data.repeat("other"));
    ASSERT_TRUE(data.repeat("RTPinfo"));
    EXPECT_EQ("7", std::string(data.getValue("sent_").c_str()));
    ASSERT_TRUE(data.repeat("RTPinfo"));
    EXPECT_EQ("8", std::string(data.getValue("sent_").c_str()));
    EXPECT_FALSE(data.repeat("RTPinfo"));
    EXPECT_EQ("", std::string(data.getValue("line_").c_str())) << "after the last pass";
    EXPECT_EQ("?nope&lt;", std::string(data.getValue("nope<").c_str()));

    const std::vector<RtpInfo> none;
    LogsRTPData empty(none, true);
    EXPECT_FALSE(empty.repeat("RTPinfo"));
    EXPECT_TRUE(empty.repeat("noRTPinfo"));
    EXPECT_FALSE(empty.repeat("noRTPinfo"));
    EXPECT_EQ("", std::string(empty.getValue("tv_start").c_str()));
}

} // namespace
