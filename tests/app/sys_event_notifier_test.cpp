// test-labels: unit
// The system-event notifier: busy mask, "System ready" held back while busy,
// re-shown activities, the start-up window, and events held back while a user
// screen is on display.
#include "app/sys_event_notifier.h"

#include "phone_test_support.h"
#include "ui/window_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using phonetest::show_user_screen;

using NotifierTest = phonetest::PhoneTest;

struct Notifier_Case {
    const char* what;
    std::vector<int> before;   // raised first; what they post is not checked
    std::vector<int> events;   // raised under test
    std::vector<int> posted;   // reasons that reach the UI, in order
    uint32_t mask;             // busy mask afterwards
    const char* log;           // a line the events log, or null
};

TEST_F(NotifierTest, BusyMaskDecidesWhatIsPostedAndReShown) {
    const Notifier_Case cases[] = {
        {"ready while registering", {10}, {32}, {}, 1, "[INFO] Ignoring ready event: system is busy."},
        {"busy text", {10}, {32}, {}, 1,
         "[DIAG] Registering: Yes; Dhcp lookup: No; PPPoE lookup: No; Stun lookup: No; \n"},
        {"DHCP lookup twice", {15}, {15}, {}, 2, "[DIAG] Ignored event 15. System has this state already."},
        {"registration completes", {10}, {11}, {11, 32}, 0, nullptr},
        {"DHCP found while registering", {10, 15}, {16}, {16, 10}, 1, nullptr},
        {"DHCP lookup while registering", {10}, {15}, {15, 10}, 3, nullptr},
        {"STUN re-shown after PPPoE", {24}, {17}, {17, 24}, 20, nullptr},
        {"DHCP re-shown over STUN", {15}, {24}, {24, 15}, 18, nullptr},
        {"wrong NAT replaces lookup", {}, {24, 26}, {24, 26}, 32, nullptr},
        {"STUN up clears both", {24, 26}, {25}, {25, 32}, 0, nullptr},
        {"STUN up with nothing to clear", {}, {25}, {}, 0, "[DIAG] Ignored event 25. System has this state already."},
        {"bit 8 re-shown after registering", {19, 10}, {11}, {11, 19}, 8, nullptr},
        {"no busy meaning", {10}, {13, 31}, {13, 31}, 1, nullptr},
        {"ready when idle", {}, {32}, {32}, 0, nullptr},
    };
    for (const Notifier_Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDSysEventNotifier notifier;
        for (int r : c.before)
            notifier.OnEvent(r);
        recorder.drain();
        size_t log_from = trace_text().size();
        for (int r : c.events)
            notifier.OnEvent(r);
        EXPECT_EQ(c.posted, recorder.drain());
        EXPECT_EQ(c.mask, notifier.GetBusyMask());
        if (c.log) {
            EXPECT_NE(std::string::npos, trace_text().find(c.log, log_from)) << trace_text().substr(log_from);
        }
    }
}

TEST_F(NotifierTest, StartUpWindowLeavesReadyToItsEnd) {
    {
        QDSysEventNotifier notifier;
        EXPECT_TRUE(notifier.BeginStartUp());
        notifier.OnEvent(10);
        notifier.OnEvent(11);
        EXPECT_EQ((std::vector<int>{10, 11}), recorder.drain());
        notifier.EndStartUp();
        EXPECT_EQ(std::vector<int>{32}, recorder.drain());
        EXPECT_TRUE(traced("[DEBG] event notifier: begin start up"));
        EXPECT_TRUE(traced("[DEBG] event notifier: end start up(0)"));
    }
    {
        // Still looking up STUN at the end: ready comes with "STUN up".
        QDSysEventNotifier notifier;
        notifier.BeginStartUp();
        notifier.OnEvent(24);
        notifier.EndStartUp();
        EXPECT_EQ(std::vector<int>{24}, recorder.drain());
        notifier.OnEvent(25);
        EXPECT_EQ((std::vector<int>{25, 32}), recorder.drain());
    }
    {
        // Nothing to register with: ready was said in the window already and is
        // not said again at its end; something shown after it is followed by it.
        QDSysEventNotifier notifier;
        notifier.BeginStartUp();
        notifier.OnEvent(32);
        notifier.EndStartUp();
        EXPECT_EQ(std::vector<int>{32}, recorder.drain());
        QDSysEventNotifier other;
        other.BeginStartUp();
        other.OnEvent(32);
        other.OnEvent(13);
        other.EndStartUp();
        EXPECT_EQ((std::vector<int>{32, 13, 32}), recorder.drain());
    }
}

TEST_F(NotifierTest, EventsWaitWhileAUserScreenIsShownAndAreReplayedInOrder) {
    QDSysEventNotifier notifier;
    show_user_screen(true);
    notifier.OnEvent(15);
    notifier.OnEvent(16);
    notifier.OnEvent(32);
    EXPECT_EQ(std::vector<int>{}, recorder.drain());
    EXPECT_EQ(0u, notifier.GetBusyMask());

    // Another user screen: still held back.
    QD::UIManager::instance()->Post(new QD::WindowChangedEvent(nullptr, nullptr));
    recorder.drain();
    EXPECT_EQ(std::vector<int>{}, recorder.drain());

    // The idle screen returns: each queued event is posted, then its busy update
    // and re-show rule run (16 clears the lookup: ready; the queued ready too).
    show_user_screen(false);
    QD::UIManager::instance()->Post(new QD::WindowChangedEvent(nullptr, nullptr));
    std::vector<int> posted = recorder.drain();
    std::vector<int> rest = recorder.drain();
    posted.insert(posted.end(), rest.begin(), rest.end());
    EXPECT_EQ((std::vector<int>{15, 16, 32, 32}), posted);
    EXPECT_EQ(0u, notifier.GetBusyMask());
}

} // namespace
