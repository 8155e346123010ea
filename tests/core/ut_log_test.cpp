// test-labels: unit
// Unit-test log lines from the lower layers go to the installed sink only while
// it says the link is connected.
#include "core/ut_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingSink : public QD::UnitTestLogSink {
public:
    bool IsConnected() override { return connected; }
    void Send(unsigned channel, const char* text) override { lines.push_back(std::to_string(channel) + ":" + text); }
    bool connected = true;
    std::vector<std::string> lines;
};

TEST(UtLog, WritesThroughTheSinkWhileConnected) {
    EXPECT_FALSE(QD::UtIsConnected());
    QD::UtLog(19, "MUTE:%d", 1); // no sink: nothing, no crash

    RecordingSink sink;
    QD::UnitTestLogSink* before = QD::SetUnitTestLogSink(&sink);
    EXPECT_TRUE(QD::UtIsConnected());
    QD::UtLog(44, "LINE:%d,%s,%s", 2, "S_State_Idle", "no");
    sink.connected = false;
    EXPECT_FALSE(QD::UtIsConnected());
    QD::UtLog(7, "%d", 1);
    sink.connected = true;
    QD::UtLog(26, "%s", std::string(2000, 'x').c_str()); // kept to 1023 characters
    EXPECT_EQ(&sink, QD::SetUnitTestLogSink(before));

    ASSERT_EQ(2u, sink.lines.size());
    EXPECT_EQ("44:LINE:2,S_State_Idle,no", sink.lines[0]);
    EXPECT_EQ(3u + 1023u, sink.lines[1].size());
}

} // namespace
