// test-labels: unit
// The phone's glue to call control: installing it gives the phone a way to drop
// every call through the session controller (the DHCP client uses it when the
// address goes away); taking it back removes that way again.
#include "app/qd7phone.h"
#include "app/registration_glue.h"
#include "control/session_manager_fixture.h"

#include <gtest/gtest.h>

namespace {

class RegistrationGlueTest : public controltest::SessionManagerFixture {};

TEST_F(RegistrationGlueTest, PhoneDropsCallsThroughTheController) {
    make(false);
    InstallRegistrationGlue(&mgr());
    QD7phone::CallDropper drop = QD7phone::SetCallDropper(nullptr);
    ASSERT_NE(nullptr, drop);
    QD7phone::SetCallDropper(drop);
    drop(true);
    drop(false);
    EXPECT_EQ((std::vector<std::string>{"DROP true", "DROP false"}), record_.seen());

    RemoveRegistrationGlue(&mgr());
    EXPECT_EQ(nullptr, QD7phone::SetCallDropper(nullptr));
}

} // namespace
