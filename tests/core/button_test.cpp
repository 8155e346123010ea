// Button names and the hook-state provider the UI installs.
#include "core/qd_button.h"
#include "core/qd_hook_state.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ButtonTest, Names) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "BN_ONE"},      {9, "BN_ZERO"},     {11, "BN_POUND"},     {12, "BN_HOOK"},      {13, "BN_HOOK2"},
        {15, "BN_SPEAKER"}, {16, "BN_CALL1"},   {21, "BN_SOFT_HOOK"}, {25, "BN_HOLD"},      {36, "BN_PARK"},
        {42, "BN_M05"},     {47, "BN_ENCRYPT"}, {53, "BN_ALL_CLEAR"}, {55, "BN_RESULT"},    {56, "BN_NONE"},
        {-1, "UNKNOWN"},    {57, "UNKNOWN"},    {INT_MIN, "UNKNOWN"}, {INT_MAX, "UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.name, ButtonName(c.code)) << c.code;
    // The enumerators and the table agree.
    EXPECT_STREQ("BN_MUTE", ButtonName(BN_MUTE));
    EXPECT_STREQ("BN_FWD", ButtonName(BN_FWD));
    EXPECT_STREQ("BN_DIV", ButtonName(BN_DIV));
}

TEST(HookStateTest, Provider) {
    struct Fixed : QD::HookStateProvider {
        int currentHookState() override { return 1; }
    } off_hook;
    EXPECT_EQ(-1, QD::CurrentHookState()) << "nothing installed";
    EXPECT_EQ(nullptr, QD::SetHookStateProvider(&off_hook));
    EXPECT_EQ(1, QD::CurrentHookState());
    EXPECT_EQ(&off_hook, QD::SetHookStateProvider(nullptr));
    EXPECT_EQ(-1, QD::CurrentHookState());
}

} // namespace
