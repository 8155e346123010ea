// test-labels: unit
// The LED manager: the pattern store and save mode on the real LED driver, the
// event rules as tables of event sequences against the driver calls they make,
// and the boot reset through the UI manager's thread.
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "drivers/led.h"
#include "esl/esl_debug_manager.h"
#include "session/session_fixture.h"
#include "support/fake_hardware.h"
#include "support/rtp_sender.h" // wait_until
#include "ui/led_manager.h"
#include "ui/ui_manager.h"
#include "ui/window_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sessiontest::TestSession;

// The LED driver, recording every pattern handed to it as "led:pattern".
class RecordingLed : public TLed {
public:
    bool SetLed(int led, const char* pattern) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(std::to_string(led) + ":" + pattern);
        }
        return TLed::SetLed(led, pattern);
    }
    std::string since(size_t from) {
        std::lock_guard<std::mutex> guard(lock);
        std::string text;
        for (size_t i = from; i < calls.size(); ++i)
            text += (text.empty() ? "" : " ") + calls[i];
        return text.empty() ? "-" : text;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size();
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

// Call control's services with the conference questions the rules ask.
class ConferenceServices : public sessiontest::FakeServices {
public:
    QDSession* FindLinkedSession() override { return linked; }
    int GetInConfLinesCount() override { return conf_lines; }
    QDSession* linked = nullptr;
    int conf_lines = 0;
};

class LEDManagerTest : public sessiontest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        QDSessionServices::install(&conference);
        ESL_Debug_Manager::instance()->set_group_config("leds", {true, 5, 35}, true);
        ui.reset(new QD::UIManagerImpl);
        leds.reset(new QD::LEDManager(ui.get(), &driver));
        line1.reset(new TestSession(1));
        line2.reset(new TestSession(2));
        page.reset(new TestSession(1));
        page->SetHookLineStatusValue(QDSession::HOOK_LINE_PAGE);
    }
    void TearDown() override {
        leds.reset();
        ui.reset();
        line1.reset();
        line2.reset();
        page.reset();
        QDSessionServices::install(&services);
        SessionTest::TearDown();
    }

    QDSessionBase* session(int which) {
        switch (which) {
        case 1:
            return line1.get();
        case 2:
            return line2.get();
        case 3:
            return page.get();
        default:
            return nullptr;
        }
    }
    // Hands one event to the manager as the UI thread does, and releases it.
    void notify(QDEvent* event) {
        leds->notifyEvent(event);
        event->release();
    }
    void tel(int type, int which, int code = 0) { notify(new TelephonyEvent(type, session(which), code)); }
    std::string led(int index) { return leds->GetLed(index).c_str(); }

    qdtest::FakeHardware hardware;
    RecordingLed driver;
    ConferenceServices conference;
    std::unique_ptr<QD::UIManagerImpl> ui;
    std::unique_ptr<QD::LEDManager> leds;
    std::unique_ptr<TestSession> line1, line2, page;
};

TEST_F(LEDManagerTest, StoreSetsKnownLedsAndReadsTheDriver) {
    EXPECT_TRUE(traced("LEDManager created"));
    EXPECT_EQ("-", driver.since(0)); // construction touches no LED

    notify(new SystemEvent(0));
    EXPECT_EQ("0:OOOO 1:OOOO 2:OOOO 3:OOOO", driver.since(0));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(traced("LED set: " + std::to_string(i) + ", color: OOOO notify: 1")) << i;
    notify(new SystemEvent(1)); // other reasons: nothing
    EXPECT_EQ(4u, driver.count());

    leds->SetLed(7, "RRRR");
    EXPECT_TRUE(traced("TODO: unimplemented led: 7"));
    EXPECT_EQ(4u, driver.count());

    // GetLed reads what the driver holds, also when set around the manager.
    driver.TLed::SetLed(3, "GRGR");
    EXPECT_EQ("GRGR", led(3));
    // The driver refuses unknown letters: the LED keeps its pattern.
    leds->SetLed(3, "RXRX");
    EXPECT_EQ("GRGR", led(3));
    // Green and red reach the lamps as one phase pattern.
    EXPECT_EQ(TLed::PhasePattern("GRGR"), hardware.led(3));
}

TEST_F(LEDManagerTest, SystemWindowRunsTheLightAndRestoresWhatWasStored) {
    notify(new SystemEvent(0));
    tel(QD_Tel_Connected_Ev_Type, 2);
    const size_t before = driver.count();
    notify(new QD::SysWindowEvent(true));
    EXPECT_EQ("0:YOOO 1:OYOO 2:OOYO 3:OOOY", driver.since(before));
    EXPECT_TRUE(leds->IsSaving());

    leds->SetLed(1, "GGGG");
    EXPECT_TRUE(traced("LED saved: 1, color: GGGG notify: 1"));
    EXPECT_EQ("OYOO", led(1));
    // LEDs 4 and 5 are never held back.
    const size_t held = driver.count();
    leds->SetLed(4, "RRRR");
    EXPECT_EQ("4:RRRR", driver.since(held));
    // A call rings meanwhile: the light stays, the ringing is stored.
    tel(QD_Tel_Ringing_Ev_Type, 1);
    EXPECT_EQ("YOOO", led(0));
    // A second system window keeps what was stored.
    notify(new QD::SysWindowEvent(true));

    const size_t closing = driver.count();
    notify(new QD::SysWindowEvent(false));
    EXPECT_EQ("0:RORO 1:GGGG 2:OOOO 3:OOOO", driver.since(closing));
    EXPECT_FALSE(leds->IsSaving());
    notify(new QD::SysWindowEvent(false)); // no window: nothing to restore
    EXPECT_EQ("0:RORO 1:GGGG 2:OOOO 3:OOOO", driver.since(closing));
}

// One event of a sequence: kind 'T' telephony (a = type, b = session: 0 none,
// 1 line 1, 2 line 2, 3 a paging call on line 1; c = failure code), 'S' the
// speaker's button state (a = state), 'W' a window change, 'D' the first dial
// character on line a, 'C' conference set-up (a = line in conference or 0,
// b = linked session as above, c = lines in conference; d = the linked session's
// peer), 'F' the linked session's conference-leg flag (a).
struct Step {
    Step(char kind, int a = 0, int b = 0, int c = 0, int d = 0) : kind(kind), a(a), b(b), c(c), d(d) {}
    char kind;
    int a;
    int b;
    int c;
    int d;
};

struct RuleCase {
    const char* name;
    std::vector<Step> steps;
    const char* last;  // driver calls of the last step ("-": none)
    const char* after; // "led=pattern ..." after the sequence ("" no check)
};

constexpr int kConnected = QD_Tel_Connected_Ev_Type;
constexpr int kActivated = QD_Tel_Line_Activated_Ev_Type;
constexpr int kProceeding = QD_Tel_Proceeding_Ev_Type;
constexpr int kHold = QD_Tel_OnHold_Ev_Type;
constexpr int kOffHold = QD_Tel_OffHold_Ev_Type;

TEST_F(LEDManagerTest, EventRules) {
    const std::vector<RuleCase> cases = {
        {"ringing on line 2 while line 1 is active",
         {{'T', kConnected, 1}, {'T', QD_Tel_Ringing_Ev_Type, 2}}, "1:RORO 5:OOOO", "0=GGGG 1=RORO"},
        {"activated then connected", {{'T', kActivated, 1}}, "0:GOOO 2:OOOO 5:OOOO", ""},
        {"connected after activated", {{'T', kActivated, 1}, {'T', kConnected, 1}}, "0:GGGG 2:OOOO 5:OOOO", ""},
        {"connected with the speaker on",
         {{'S', 1}, {'T', kActivated, 1}, {'T', kConnected, 1}}, "0:GGGG 0:GGGR 2:OOOO 5:OOOO", "0=GGGR 4=RRRR"},
        {"speaker off on a held line",
         {{'S', 1}, {'T', kConnected, 1}, {'T', kHold, 1}, {'S', 0}}, "4:OOOO 0:OOGG", "0=OOGG 4=OOOO"},
        {"proceeding 0", {{'T', kActivated, 1}, {'T', kProceeding, 1, 0}}, "0:GGGO 2:OOOO 5:OOOO", ""},
        {"proceeding 1", {{'T', kActivated, 1}, {'T', kProceeding, 1, 1}}, "0:GGGR 2:OOOO 5:OOOO", ""},
        {"proceeding 2", {{'T', kActivated, 1}, {'T', kProceeding, 1, 2}}, "", "0=GRGR"},
        {"proceeding 3", {{'T', kActivated, 1}, {'T', kProceeding, 1, 3}}, "", "0=GRGR"},
        {"proceeding 5", {{'T', kActivated, 1}, {'T', kProceeding, 1, 5}}, "", "0=GRGR"},
        {"proceeding 13", {{'T', kActivated, 1}, {'T', kProceeding, 1, 13}}, "", "0=GRGR"},
        {"proceeding 4", {{'T', kActivated, 1}, {'T', kProceeding, 1, 4}}, "2:OOOO 5:OOOO", "0=GOOO"},
        {"proceeding 20", {{'T', kActivated, 1}, {'T', kProceeding, 1, 20}}, "2:OOOO 5:OOOO", "0=GOOO"},
        {"hold outside a conference", {{'T', kConnected, 1}, {'T', kHold, 1}}, "0:OOGG 2:OOOO", ""},
        {"hold in a conference", {{'C', 1}, {'T', kConnected, 1}, {'T', kHold, 1}}, "", "0=OOYY"},
        {"off hold in a conference", {{'C', 1}, {'T', kConnected, 1}, {'T', kOffHold, 1}}, "", "0=YYYY"},
        {"hold in a conference linked to this call",
         {{'C', 1, 2, 2, 1}, {'T', kConnected, 1}, {'T', kHold, 1}}, "", "0=OOGG"},
        {"hold linked, three lines in conference",
         {{'C', 1, 2, 3, 1}, {'T', kConnected, 1}, {'T', kHold, 1}}, "", "0=OOYY"},
        {"hold linked, a conference leg",
         {{'C', 1, 2, 2, 1}, {'F', 1}, {'T', kConnected, 1}, {'T', kHold, 1}}, "", "0=OOYY"},
        {"conference started", {{'T', kConnected, 1}, {'T', QD_Tel_Conf_Started_Ev_Type, 1}},
         "0:YYYY 2:OOOO 5:OOOO", ""},
        {"conference started by the linked session itself",
         {{'C', 0, 1}, {'T', kConnected, 1}, {'T', QD_Tel_Conf_Started_Ev_Type, 1}}, "-", "0=GGGG"},
        {"disconnected", {{'T', kConnected, 1}, {'T', QD_Tel_Disconnected_Ev_Type, 1}}, "0:OOOO 5:OOOO", ""},
        {"far end disconnect", {{'T', kConnected, 1}, {'T', QD_Tel_FarEndDisconnect_Ev_Type, 1}},
         "0:RRRR 5:OOOO", ""},
        {"voicemail", {{'T', QD_Tel_Msg_On_Ev_Type}}, "2:RROO", ""},
        {"voicemail and a message", {{'T', QD_Tel_Msg_On_Ev_Type}, {'T', QD_Tel_IM_On_Ev_Type}}, "2:RRYY", ""},
        {"message left after voicemail",
         {{'T', QD_Tel_Msg_On_Ev_Type}, {'T', QD_Tel_IM_On_Ev_Type}, {'T', QD_Tel_Msg_Off_Ev_Type}}, "2:OOYY",
         ""},
        {"encrypted active call", {{'T', kConnected, 1}, {'T', QD_Tel_Encrypt_On_Ev_Type, 1}}, "2:GGGG 2:GGGG",
         "2=GGGG"},
        {"encrypted call on hold",
         {{'T', kConnected, 1}, {'T', QD_Tel_Encrypt_On_Ev_Type, 1}, {'T', kHold, 1}}, "0:OOGG 2:OOGG", ""},
        {"voicemail during an encrypted call",
         {{'T', kConnected, 1}, {'T', QD_Tel_Encrypt_On_Ev_Type, 1}, {'T', QD_Tel_Msg_On_Ev_Type}}, "-",
         "2=GGGG"},
        {"encryption ends: the message pattern returns",
         {{'T', kConnected, 1},
          {'T', QD_Tel_Encrypt_On_Ev_Type, 1},
          {'T', QD_Tel_Msg_On_Ev_Type},
          {'T', QD_Tel_Encrypt_Off_Ev_Type, 1}},
         "2:RROO", ""},
        {"encryption ends on the other line",
         {{'T', kConnected, 1}, {'T', QD_Tel_Encrypt_On_Ev_Type, 1}, {'T', QD_Tel_Encrypt_Off_Ev_Type, 2}}, "-",
         "2=GGGG"},
        {"encryption rejected", {{'T', kConnected, 1}, {'T', QD_Tel_Encrypt_Rejected_Ev_Type, 1}}, "2:OOOO", ""},
        {"rejected mark turns green at the next line event",
         {{'T', kConnected, 1}, {'T', QD_Tel_Encrypt_Rejected_Ev_Type, 1}, {'T', kHold, 1}}, "0:OOGG 2:OOGG", ""},
        {"do not disturb", {{'T', QD_Tel_BusyOn_Ev_Type}}, "3:RRRR", ""},
        {"forwarding under do not disturb", {{'T', QD_Tel_BusyOn_Ev_Type}, {'T', QD_Tel_FrwdOn_Ev_Type}}, "-",
         "3=RRRR"},
        {"do not disturb off while forwarding",
         {{'T', QD_Tel_BusyOn_Ev_Type}, {'T', QD_Tel_FrwdOn_Ev_Type}, {'T', QD_Tel_BusyOff_Ev_Type}}, "3:GGGG", ""},
        {"forwarding off under do not disturb",
         {{'T', QD_Tel_BusyOn_Ev_Type}, {'T', QD_Tel_FrwdOn_Ev_Type}, {'T', QD_Tel_FrwdOff_Ev_Type}}, "-",
         "3=RRRR"},
        {"muted", {{'T', QD_Tel_Muted_Ev_Type}}, "5:RROO", ""},
        {"muted during a paging call", {{'T', QD_Tel_Muted_Ev_Type}, {'T', kConnected, 3}}, "", "5=RORO"},
        {"unmuted during a paging call",
         {{'T', QD_Tel_Muted_Ev_Type}, {'T', kConnected, 3}, {'T', QD_Tel_UnMuted_Ev_Type}}, "5:RRRR", ""},
        {"paging call ends", {{'T', kConnected, 3}, {'T', QD_Tel_Idle_Ev_Type, 0}}, "2:OOOO 5:OOOO", ""},
        {"first dial character", {{'D', 1}}, "0:OGOG", ""},
        {"window change with the speaker on", {{'S', 1}, {'W'}}, "4:RRRR", ""},
        {"presence", {{'T', QD_Tel_Presence, 1}}, "-", ""},
        {"location", {{'T', QD_Tel_SetLocation, 1}}, "-", ""},
        {"missed call", {{'T', QD_Tel_CallMissed_Ev_Type, 1}}, "-", ""},
        {"ringing without a session", {{'T', QD_Tel_Ringing_Ev_Type, 0}}, "-", ""},
        {"encryption on without a session", {{'T', QD_Tel_Encrypt_On_Ev_Type, 0}}, "-", ""},
        {"dial character on no line", {{'D', 0}}, "-", ""},
    };

    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager and driver per sequence.
        leds.reset();
        for (int i = 0; i < TLed::MAX_LED_INDEX; ++i)
            driver.TLed::SetLed(i, "OOOO");
        {
            std::lock_guard<std::mutex> guard(conference.mutex);
            conference.conference.clear();
        }
        conference.linked = nullptr;
        conference.conf_lines = 0;
        line1->SetPeerSession(nullptr);
        line2->SetPeerSession(nullptr);
        line1->SetConfLegFlag(false);
        line2->SetConfLegFlag(false);
        leds.reset(new QD::LEDManager(ui.get(), &driver));

        size_t before = 0;
        for (const Step& s : c.steps) {
            before = driver.count();
            switch (s.kind) {
            case 'T':
                tel(s.a, s.b, s.c);
                break;
            case 'S':
                notify(new ButtonStateEvent(BN_SPEAKER, s.a));
                break;
            case 'W':
                notify(new QD::WindowChangedEvent(nullptr, nullptr));
                break;
            case 'D':
                notify(new QD::DialingEvent(s.a));
                break;
            case 'C': {
                std::lock_guard<std::mutex> guard(conference.mutex);
                if (s.a)
                    conference.conference.insert(s.a);
                conference.linked = static_cast<QDSession*>(static_cast<QDbaseSession*>(session(s.b)));
                conference.conf_lines = s.c;
                if (conference.linked && s.d) {
                    auto* peer = static_cast<QDSession*>(static_cast<QDbaseSession*>(session(s.d)));
                    conference.linked->SetPeerSession(peer);
                }
                break;
            }
            case 'F':
                if (conference.linked)
                    conference.linked->SetConfLegFlag(s.a != 0);
                break;
            }
        }
        if (*c.last) {
            EXPECT_EQ(c.last, driver.since(before));
        }
        std::istringstream expected(c.after);
        std::string item;
        while (expected >> item)
            EXPECT_EQ(item.substr(2), led(item[0] - '0')) << "LED " << item[0];
    }
    EXPECT_TRUE(traced("event: TelephonyEvent: type=QD_Tel_Presence"));
    EXPECT_TRUE(traced("event without line 1 or 2 ignored"));
    EXPECT_TRUE(traced("** button event: ButtonStateEvent(BN_SPEAKER"));
}

// Through the UI manager: Initialize makes the manager, whose boot reset the
// UI thread delivers.
TEST_F(LEDManagerTest, TheUIManagerMakesItAndItResetsTheLedsAtBoot) {
    leds.reset();
    for (int i = 0; i < 4; ++i)
        TLed::instance()->SetLed(i, "RRRR");
    QD::UIManagerImpl manager;
    manager.Initialize(nullptr);
    ASSERT_NE(nullptr, manager.GetLEDManager());
    EXPECT_TRUE(qdtest::wait_until([] { return std::string(TLed::instance()->GetLed(3)) == "OOOO"; }));
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ("OOOO", TLed::instance()->GetLed(i));
    manager.Shutdown();
}

} // namespace
