// test-labels: unit
// The date-and-time line of the call screens: the date from the first column,
// the time ending in the last, the time winning where the two overlap; the
// texts are the UI manager's for the time asked about.
#include "config/config_fixture.h"
#include "ui/ui_manager.h"
#include "ui/ui_window.h"

#include <gtest/gtest.h>

namespace {

class DisplayTextTest : public configtest::ConfigTest {};

TEST_F(DisplayTextTest, TheDateFromTheLeftAndTheTimeRightAligned) {
    const struct {
        const char* date;
        const char* time;
        const char* line;
    } rows[] = {
        {"15.12.26", "09:41", "15.12.26 09:41"},
        {"Tue 15 Dec 2026!", "09:41", "Tue 15 De09:41"}, // cut to 14, the time over it
        {"12/15/26", " 9:41a", "12/15/26 9:41a"},
        {"", "09:41:07", "      09:41:07"},
        {"15.12.26", "", "15.12.26      "},
        {"", "", "              "},
        {"x", "a time of more than 14", "a time of more"},
    };
    for (const auto& r : rows) {
        const QD::String line = QD::UIWindow::LayoutDisplayText(r.date, r.time);
        EXPECT_EQ(14u, line.length()) << r.date << "|" << r.time;
        EXPECT_STREQ(r.line, line.c_str()) << r.date << "|" << r.time;
    }
}

TEST_F(DisplayTextTest, TheTextsOfTheTimeInTheSettingsFormats) {
    {
        general_info_WA general;
        general->set_date_fmt("%d-%m-%y");
        general->set_time_fmt("%H:%M");
    }
    QD::String date, time;
    QD::UIManagerImpl::current()->GetDateTimeText(date, time, 1000000);
    EXPECT_STREQ("12-01-70", date.c_str());
    EXPECT_STREQ(QD::UIWindow::LayoutDisplayText(date, time).c_str(), QD::UIWindow::formatDisplayText(1000000).c_str());
    EXPECT_STREQ("12-01-70 13:46", QD::UIWindow::formatDisplayText(1000000).c_str());
}

} // namespace
