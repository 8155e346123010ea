// The reboot check and the menu editing bracket: which reboot flags count, the
// order of their lines, the waits for both save areas, the system-reboot flag
// for a new provisioning server and the restart request.
// test-labels: unit
#include "config/config_guards.h"

#include "config_fixture.h"
#include "fake_phone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using configtest::FakePhone;
using configtest::FakeSaver;

class ConfigRebootTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        trace_everything();
        clear_flags();
    }

    // Positions of the texts in the trace, in the order given; npos when missing.
    std::vector<size_t> positions(const std::vector<std::string>& texts) const {
        std::string trace = trace_text();
        std::vector<size_t> at;
        for (const std::string& t : texts)
            at.push_back(trace.find(t));
        return at;
    }
};

TEST_F(ConfigRebootTest, CountedFlagsAreLoggedInSectionOrderAndClearedOnce) {
    FakePhone phone;
    QDConfigManager* m = manager();
    // Raised in another order than the check reports them.
    m->audio_info.set_reboot_flag();
    m->general_info.set_reboot_flag();
    m->sip_config.set_reboot_flag();
    m->net_config.set_reboot_flag();
    m->hw_config.set_reboot_flag();

    EXPECT_TRUE(m->CheckReboot());
    std::vector<size_t> at = positions({"[INFO] CheckReboot: hw_config ***", "[INFO] CheckReboot: net_config ***",
                                        "[INFO] CheckReboot: sip_config ***", "[INFO] CheckReboot: general_info ***",
                                        "[INFO] CheckReboot: audio_info ***"});
    for (size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(std::string::npos, at[i]) << i << "\n" << trace_text();
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << i;
        }
    }
    EXPECT_EQ("", raised_reboot_flags());
    EXPECT_FALSE(m->CheckReboot());
    EXPECT_EQ(1, traced_count("CheckReboot: hw_config ***"));
}

struct Sip_Case {
    const char* what;
    bool with_phone;
    int32_t state;
    bool counted;
};

TEST_F(ConfigRebootTest, SipChangesCountOnlyOnceRegistrationHasStarted) {
    const Sip_Case cases[] = {
        {"idle", true, 9, true},
        {"registration", true, 8, true},
        {"provisioning", true, 4, false},
        {"custom tones", true, 7, false},
        {"no phone object", false, 0, false},
    };
    for (const Sip_Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakePhone> phone(c.with_phone ? new FakePhone : nullptr);
        if (phone)
            phone->state = c.state;
        int lines = traced_count("CheckReboot: sip_config ***");
        {
            sip_config_WA sip;
            sip->proxy_addr = (std::string("pbx-") + c.what).c_str();
        }
        ASSERT_EQ("sip_config", raised_reboot_flags());
        EXPECT_EQ(c.counted, manager()->CheckReboot());
        EXPECT_EQ(lines + (c.counted ? 1 : 0), traced_count("CheckReboot: sip_config ***"));
        // Cleared either way.
        EXPECT_EQ("", raised_reboot_flags());
    }
}

TEST_F(ConfigRebootTest, ChangesWithoutRestartNeedRaiseNothing) {
    FakePhone phone;
    {
        general_info_WA gen;
        gen->utm = true;
    }
    {
        hw_config_WA hw;
        hw->ring_volume = 5;
    }
    EXPECT_FALSE(manager()->CheckReboot());
    EXPECT_FALSE(traced("CheckReboot:"));
}

TEST_F(ConfigRebootTest, EditingPeriodHoldsSavesBackAndWaitsForBothAreas) {
    FakePhone phone;
    FakeSaver area0(0), area1(1);
    QDConfigManager* m = manager();

    m->MenuEnter();
    EXPECT_TRUE(traced("[DIAG] MenuEnter() called"));
    {
        hw_config_WA hw;
        hw->ring_volume = 2;
    }
    // The guard ended, but the period still holds the area's save back.
    EXPECT_EQ(1, m->GetSaveThread(0)->pending());
    EXPECT_EQ(1, m->GetSaveThread(1)->pending());
    EXPECT_EQ(0, area0.passes());
    EXPECT_TRUE(m->IsModified(0));

    m->MenuExit();
    // Returned after a pass of each area: area 0 written, area 1 had nothing.
    EXPECT_EQ(1, area0.writes());
    EXPECT_GE(area1.passes(), 1);
    EXPECT_EQ(0, area1.writes());
    EXPECT_FALSE(m->IsModified(0));
    EXPECT_EQ(0, m->GetSaveThread(0)->pending());
    EXPECT_EQ(0, m->GetSaveThread(1)->pending());
    EXPECT_EQ(0, phone.reboot_requests.load());
    EXPECT_FALSE(phone.system_reboot.load());
    std::vector<size_t> at = positions({"[DIAG] MenuExit(): started", "[DIAG] MenuExit(): waiting for save complete",
                                        "[DIAG] MenuExit(): returned"});
    ASSERT_NE(std::string::npos, at[0]);
    EXPECT_LT(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
    EXPECT_FALSE(traced("Rebooting phone"));
}

TEST_F(ConfigRebootTest, NewProvisioningServerInAPeriodRebootsTheSystemAfterTheSaves) {
    FakePhone phone;
    FakeSaver area0(0), area1(1);
    QDConfigManager* m = manager();
    int writes_at_request = -1;
    phone.on_reboot = [&] { writes_at_request = area0.writes(); };

    m->MenuEnter();
    {
        net_config_WA net;
        net->tftp_server_addr = "10.1.2.3";
    }
    m->MenuExit();
    EXPECT_TRUE(phone.system_reboot.load());
    ASSERT_EQ(1, phone.reboot_requests.load());
    EXPECT_FALSE(phone.last_wait.load());
    EXPECT_EQ(1, writes_at_request);
    EXPECT_LT(trace_text().find("MenuExit(): waiting for save complete"), trace_text().find("[INFO] Rebooting phone"));

    // A later period without a change neither raises the flag nor restarts.
    phone.system_reboot = false;
    m->MenuEnter();
    m->MenuExit();
    EXPECT_FALSE(phone.system_reboot.load());
    EXPECT_EQ(1, phone.reboot_requests.load());
}

TEST_F(ConfigRebootTest, StoppingPhoneIsNotRestartedByThePeriod) {
    FakePhone phone;
    phone.stop = true;
    FakeSaver area0(0), area1(1);
    manager()->MenuEnter();
    {
        sip_config_WA sip;
        sip->proxy_addr = "other-pbx";
    }
    manager()->MenuExit();
    EXPECT_EQ(0, phone.reboot_requests.load());
    EXPECT_EQ(1, area0.writes());
}

TEST_F(ConfigRebootTest, PeriodEndAfterFactoryResetWritesNothing) {
    FakePhone phone;
    QDConfigManager* m = manager();
    m->MenuEnter();
    {
        hw_config_WA hw;
        hw->ring_volume = 6;
    }
    m->SetFactoryReset(true);
    // No saver runs: a wait would never return.
    m->MenuExit();
    EXPECT_TRUE(traced("[INFO] MenuExit() ignored: reset to factory defaults is required."));
    EXPECT_FALSE(traced("MenuExit(): started"));
    // The period's announcements stay.
    EXPECT_EQ(1, m->GetSaveThread(0)->pending());
    EXPECT_EQ(1, m->GetSaveThread(1)->pending());
    m->EndWrite(0);
    m->EndWrite(1);
    m->SetFactoryReset(false);
}

TEST_F(ConfigRebootTest, FlushWritesModifiedAreasAfterAPassInProgress) {
    QDConfigManager* m = manager();
    {
        misc_config_WA misc;
        misc->ping_address = "10.9.9.9";
    }
    ASSERT_TRUE(m->IsModified(1));
    m->FlushSaves();
    EXPECT_FALSE(m->IsModified(0));
    EXPECT_FALSE(m->IsModified(1));
    EXPECT_TRUE(traced("Saving area 1 before the restart"));
    EXPECT_FALSE(traced("Saving area 0 before the restart"));

    // After a reset to factory defaults nothing is written any more.
    {
        hw_config_WA hw;
        hw->ring_volume = 1;
    }
    m->SetFactoryReset(true);
    m->FlushSaves();
    EXPECT_TRUE(m->IsModified(0));
    EXPECT_FALSE(traced("Saving area 0 before the restart"));
    m->SetFactoryReset(false);
}

} // namespace
