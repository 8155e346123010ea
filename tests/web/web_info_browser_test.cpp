// test-labels: browser
// The information pages in a real browser (headless Chromium through
// tests/support/browser.py): the times, communication and manufacturing pages
// show their values, the logs show the current records and the history, whose
// "Clear" button empties it, and "Information" then returns to the history.
#include "platform/devices/switch_emulator.h"
#include "rtp/rtp_info.h"
#include "web/web_info.h"
#include "web/web_info_logs.h"
#include "held_time.h"
#include "web_site_fixture.h"

#include <arpa/inet.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

using namespace webtest;

class ProvisionedPhone : public RecordingPhone {
public:
    QD::String GetTftpServerText() override { return QD::String("tftp.example.test"); }
    QD::String GetProvisioningText() override { return QD::String("OK"); }
};

class InfoBrowserTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        QD::SetWebPhoneProvider(&provisioned_);
        switches().reset();
        switches().install_controls();
        with_site_lock([] {
            lastInfoPage = 0;
            lastLogsPage = 0;
        });
        QD::RTP_Monitor::instance()->ClearHistory();
    }
    void TearDown() override {
        QD::RTP_Monitor::instance()->ClearHistory();
        SiteTest::TearDown();
        switches().remove_controls();
    }
    static qd::devices::SwitchEmulator& switches() { return qd::devices::SwitchEmulator::instance(); }


    ScopedHeldTime time_;
    ProvisionedPhone provisioned_;
};

TEST_F(InfoBrowserTest, InformationPagesAndTheHistoryCleared) {
    time_->power_on = time_->now - 65 * 60;
    time_->talk = 75;
    write_file("/proc/sys/dev/kv/lan_link", "1 10 half\n");
    switches().write_phy(1, 1, 0x0004);
    switches().write_phy(1, 31, 0x0018);
    write_file("/sys/class/net/eth0/address", "00:0a:95:9d:68:1f\n");
    for (uint16_t line : {1, 2}) {
        RtpInfo record;
        record.line_ = line;
        record.sent_ = 100u * line;
        QD::RTP_Monitor::instance()->AddRecord(record);
    }

    std::string output;
    int code = run_browser("information", output);
    if (code == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ(0, code) << output;
    for (const char* step :
         {"page Times: timezone=GMT", "power_on=0 d 01 h 05 m ago talk_time=0 d 00 h 01 m 15 s",
          "sel_location=[None]", "page Communications: PL= 10H P1=100F tftp_addr=tftp.example.test config_file=OK",
          "page Manufacture: mac_address=00-0A-95-9D-68-1F", "page Current RTP status", "page RTP history",
          "history records: 2", "history cleared: 0 records", "information again: RTP history"})
        EXPECT_NE(std::string::npos, output.find(step)) << step << "\n" << output;
    EXPECT_TRUE(QD::RTP_Monitor::instance()->GetHistory().empty());
}

} // namespace
