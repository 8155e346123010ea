// test-labels: unit pty
// The UI manager's default handler on the phone's terminal: the screen each
// call-state change, key and notice calls for, built through a recording
// screen factory, and what it hands to call control.
#include "config/config_guards.h"
#include "config/i18n_event.h"
#include "core/qd_locale.h"
#include "core/qd_telephony_event.h"
#include "session/session.h"
#include "support/rtp_sender.h" // wait_until
#include "ui/line_view.h"
#include "ui/screen_factory.h"
#include "ui/ui_window.h"
#include "ui/window_events.h"
#include "quiet_call_ops.h"
#include "ui/recording_screen_factory.h"
#include "ui_rig.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using qdtest::wait_until;

// A call session of a line.
class LineSession : public QDbaseSession {
public:
    LineSession(int line, const char* name) : QDbaseSession(static_cast<signed char>(line), 0) {
        party.name = name;
    }
    number_entry GetLocalParty() override { return party; }
    int GetLineStatusCode() override { return 3; }
    number_entry party;
};

// Call control as the handler sees it; what reaches it, recorded.
class RecordingOps : public uitest::QuietCallOps {
public:
    void PostToCallControl(QDEvent* event) override {
        std::string text;
        if (auto* hook = dynamic_cast<HookEvent*>(event))
            text = "hook " + std::string(ButtonName(hook->GetType())) + " " +
                   (hook->GetDnis() ? hook->GetDnis() : "-") + " state " + std::to_string(hook->GetState()) +
                   " id " + std::to_string(hook->GetHookId()) + " line " + std::to_string(hook->GetLine());
        else if (auto* button = dynamic_cast<ButtonEvent*>(event))
            text = "button " + std::string(ButtonName(button->GetButton())) + " " + std::to_string(button->GetLine());
        record(text);
        event->release();
    }
    int ActiveLine() override { return active_line; }
    int LineState(int line) override { return line == 2 ? line2_state.load() : 0; }
    int FirstIdleLine() override { return first_idle; }
    int HeldLinesCount() override { return held; }
    bool IsGoingOnHook(int) override { return going_on_hook; }
    bool LinkedSessionOnLine(int) override { return false; }
    void SetLocation(const char* location) override { record("location \"" + std::string(location) + "\""); }
    void UpdatePhoneStatus() override { record("status"); }
    void ReloadLocale() override { record("locale"); }

    void record(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(text);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
    std::atomic<int> active_line{0}, line2_state{0}, first_idle{1}, held{0};
    std::atomic<bool> going_on_hook{false};
    std::mutex lock;
    std::vector<std::string> seen;
};

// Keeps the notices posted for the outgoing-call window.
class Notices : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock);
        dumps.push_back(event->dump().c_str());
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(dumps);
        return out;
    }
    std::mutex lock;
    std::vector<std::string> dumps;
};

class DefaultHandlerTest : public uitest::UIRigTest {
protected:
    void SetUp() override {
        UIRigTest::SetUp();
        QD::SetScreenFactory(&factory);
        s1.reset(new LineSession(1, "Alice"));
        s2.reset(new LineSession(2, "Bob"));
        ui.reset(new QD::UIManagerImpl);
        ui->SetCallOps(&ops);
        ui->AddListener(&notices, typeid(QD::EncryptEvent));
        ui->Initialize(term.get());
        ASSERT_TRUE(on_ui(*ui, [this] {
            base = new QD::UIWindow(ui->GetScreen(), 0, 0, 14, 2);
            base->show();
        }));
        factory.take(); // the start's system window, replaced by the base
    }
    void TearDown() override {
        uitest::delete_windows(*ui);
        ui->Shutdown();
        ui->RemoveListener(&notices);
        ui.reset();
        s1.reset();
        s2.reset();
        QD::SetScreenFactory(nullptr);
        UIRigTest::TearDown();
    }
    // Posts the event and waits until it was handled.
    void handle(QDEvent* event) {
        ui->Post(event);
        ASSERT_TRUE(settle(*ui));
    }
    void telephony(int type, QDbaseSession* session) { handle(new TelephonyEvent(type, session, 0)); }
    // The window on top of the stack (the next to come back).
    QD::Window* top() {
        QD::Window* window = nullptr;
        EXPECT_TRUE(on_ui(*ui, [&] {
            window = ui->PopWindow(nullptr);
            ui->PushWindow(window, nullptr);
        }));
        return window;
    }

    uitest::RecordingScreenFactory factory;
    RecordingOps ops;
    Notices notices;
    std::unique_ptr<LineSession> s1, s2;
    std::unique_ptr<QD::UIManagerImpl> ui;
    QD::Window* base = nullptr;
};

TEST_F(DefaultHandlerTest, RingingConnectedHoldAndConferenceBringUpTheirScreens) {
    QD::KeyTranslator* def = ui->GetDefKeyTranslator();
    // A park result: its own window, never the telephony table.
    handle(new ParkEvent(s1.get(), "77", false, 0));
    EXPECT_EQ(std::vector<std::string>{"park"}, factory.take());
    QD::Window* park = ui->GetActiveWindow();

    // A line active, nothing waiting: a new ringing window only waits on top.
    ops.active_line = 1;
    telephony(QD_Tel_Ringing_Ev_Type, s1.get());
    EXPECT_EQ(std::vector<std::string>{"ringing line 1"}, factory.take());
    EXPECT_EQ(park, ui->GetActiveWindow());
    QD::Window* ringing1 = top();
    EXPECT_TRUE(factory.IsRingingWindow(ringing1));
    // No line active: the waiting one is shown, nothing is built.
    ops.active_line = 0;
    telephony(QD_Tel_Ringing_Ev_Type, s1.get());
    EXPECT_TRUE(factory.take().empty());
    EXPECT_EQ(ringing1, ui->GetActiveWindow());

    // A second ringing while one is shown (none waits, no line active): the
    // key-translator window, then a second ringing window over it.
    telephony(QD_Tel_Ringing_Ev_Type, s2.get());
    EXPECT_EQ(std::vector<std::string>{"ringing line 2"}, factory.take());
    QD::Window* ringing2 = ui->GetActiveWindow();
    EXPECT_NE(ringing1, ringing2);
    EXPECT_NE(nullptr, dynamic_cast<QD::DefKeyTranslatorWindow*>(top()));
    EXPECT_EQ(def, ui->GetKeyTranslator());

    // With a line active, the waiting ringing window goes back on top of the
    // stack; the display does not change.
    ops.active_line = 1;
    telephony(QD_Tel_Ringing_Ev_Type, s1.get());
    EXPECT_TRUE(factory.take().empty());
    EXPECT_EQ(ringing2, ui->GetActiveWindow());
    EXPECT_EQ(ringing1, top());

    // Connected: a new in-call window; connected again finds it waiting.
    telephony(QD_Tel_Connected_Ev_Type, s1.get());
    EXPECT_EQ(std::vector<std::string>{"in-call line 1"}, factory.take());
    QD::Window* call1 = ui->GetActiveWindow();
    EXPECT_TRUE(factory.IsInCallWindow(call1));
    telephony(QD_Tel_OnHold_Ev_Type, s1.get()); // ignored
    telephony(QD_Tel_Conf_Started_Ev_Type, s1.get());
    EXPECT_EQ(std::vector<std::string>{"conference line 1"}, factory.take());
    QD::Window* conference = ui->GetActiveWindow();
    telephony(QD_Tel_Conf_Started_Ev_Type, s1.get()); // shown already: nothing
    EXPECT_EQ(conference, ui->GetActiveWindow());
    EXPECT_TRUE(factory.take().empty());

    // Off hold: the waiting in-call window holding the session comes back.
    telephony(QD_Tel_OffHold_Ev_Type, s1.get());
    EXPECT_EQ(call1, ui->GetActiveWindow());
    telephony(QD_Tel_OffHold_Ev_Type, s2.get()); // nothing holds line 2
    EXPECT_EQ(call1, ui->GetActiveWindow());
    // Then the conference holding it, once no in-call window does.
    telephony(QD_Tel_Conf_Started_Ev_Type, s1.get()); // the waiting one comes back
    EXPECT_EQ(conference, ui->GetActiveWindow());
    EXPECT_TRUE(factory.take().empty());

    // The ringing window of the line-active case waits on the stack: no line
    // active now, it is shown.
    ops.active_line = 0;
    telephony(QD_Tel_Ringing_Ev_Type, s1.get());
    EXPECT_TRUE(factory.take().empty());
    EXPECT_TRUE(factory.IsRingingWindow(ui->GetActiveWindow()));

    // While digits are keyed (UI state 3) a new conference waits.
    ui->SetUIState(3);
    QD::Window* shown = ui->GetActiveWindow();
    telephony(QD_Tel_Conf_Started_Ev_Type, s2.get());
    EXPECT_EQ(shown, ui->GetActiveWindow());
    ui->SetUIState(2);

    // Types of no screen.
    for (int type : {0, 1, 2, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 23, 24, 25, 26, 27, 28, 29, 99})
        telephony(type, s1.get());
    EXPECT_EQ(shown, ui->GetActiveWindow());
    EXPECT_TRUE(factory.take().empty());
    EXPECT_TRUE(ops.take().empty());
}

TEST_F(DefaultHandlerTest, NoticesLocationSystemDialAndLanguage) {
    telephony(QD_Tel_Encrypt_Far_Off_Ev_Type, s1.get());
    telephony(QD_Tel_Encrypt_Rejected_Ev_Type, s1.get());
    telephony(QD_Tel_Encrypt_Rejected_Ev_Type, nullptr);
    ASSERT_TRUE(settle(*ui)); // the notices were posted behind
    EXPECT_EQ((std::vector<std::string>{"EncryptEvent: Warning:\nEncryption off\nby far end.",
                                        "EncryptEvent: 1. Can't encrypt\nAlice"}),
              notices.take());
    EXPECT_TRUE(traced("encryption refused without a session"));

    // A catalogue text whose conversions differ from its key's is not a format.
    struct Catalogue : QD::Locale {
        const char* lookup(const char* id) override {
            return std::string(id) == "%d. Can't encrypt\n%s" ? "%s%s%s%n" : nullptr;
        }
    };
    {
        Catalogue catalogue;
        telephony(QD_Tel_Encrypt_Rejected_Ev_Type, s2.get());
        ASSERT_TRUE(settle(*ui));
    }
    EXPECT_EQ(std::vector<std::string>{"EncryptEvent: 2. Can't encrypt\nBob"}, notices.take());

    struct Location {
        const char* selected;
        const char* fallback;
        const char* passed;
    };
    for (const Location& l : {Location{"Berlin", "Paris", "Berlin"}, Location{"", "Paris", "Paris"},
                              Location{"", "", ""}}) {
        {
            general_info_WA general;
            general->sel_location = l.selected;
        }
        {
            locations_WA locations;
            locations->default_location = l.fallback;
        }
        telephony(QD_Tel_SetLocation, nullptr);
        EXPECT_EQ((std::vector<std::string>{"location \"" + std::string(l.passed) + "\"", "status"}), ops.take());
    }

    // A system window: a new one unless one waits.
    handle(new SystemEvent(3));
    EXPECT_EQ(std::vector<std::string>{"system 3"}, factory.take());
    QD::Window* first = ui->GetActiveWindow();
    handle(new SystemEvent(4)); // one is shown, none waits: another
    EXPECT_EQ(std::vector<std::string>{"system 4"}, factory.take());
    ASSERT_TRUE(on_ui(*ui, [&] { base->showAlt(); })); // both system windows wait now
    handle(new SystemEvent(5));
    EXPECT_TRUE(factory.take().empty());
    (void)first;

    number_entry transferred, dialled;
    transferred.SetNumber("5551234");
    transferred.ctype = number_entry::TRANSFERRED;
    dialled.SetNumber("777");
    dialled.ctype = number_entry::DIALED;
    handle(new QD::DialLocationEvent(transferred, BN_SEND));
    handle(new QD::DialLocationEvent(dialled, BN_CALL2));
    handle(new I18nEvent);
    EXPECT_EQ((std::vector<std::string>{"hook BN_SEND 5551234 state -1 id 0 line -1",
                                        "hook BN_CALL2 777 state -1 id 3 line -1", "locale"}),
              ops.take());
}

TEST_F(DefaultHandlerTest, KeysNoWindowTookReachCallControlOrOpenTheirScreen) {
    struct Case {
        const char* name;
        int key;
        int ui_state;
        int dialling;    // line being dialled (0: none)
        int line2_state; // 0 idle
        int held;
        bool ringing_on_line2; // a ringing window of line 2's session is shown
        bool line_view_on_2;   // the shown window is a line view showing line 2
        std::vector<std::string> calls;
        std::vector<std::string> screens;
    };
    const std::vector<Case> cases = {
        {"Func while idle", BN_FUNC, 2, 0, 0, 0, false, false, {}, {"main menu"}},
        {"Func elsewhere", BN_FUNC, 4, 0, 0, 0, false, false, {}, {}},
        {"transfer", BN_TRANS, 2, 0, 0, 0, false, false, {"hook BN_TRANS - state -1 id 3 line -1"}, {}},
        {"hold on a line view of line 2", BN_HOLD, 2, 0, 0, 0, false, true, {"button BN_HOLD 2"}, {}},
        {"hold elsewhere", BN_HOLD, 2, 0, 0, 0, false, false, {"button BN_HOLD -1"}, {}},
        {"mute", BN_MUTE, 2, 0, 0, 0, false, false, {"button BN_MUTE -1"}, {}},
        {"menu key: nothing", BN_MENU, 2, 0, 0, 0, false, false, {}, {}},
        {"a ringing window answers on its line", BN_HOOK, 2, 0, 0, 0, true, false,
         {"hook BN_HOOK - state 1 id 3 line 2"}, {}},
        {"line 2 idle, not dialled", BN_CALL2, 2, 0, 0, 0, false, false, {}, {"collect BN_CALL2"}},
        {"line 2 busy", BN_CALL2, 2, 0, 3, 0, false, false, {"hook BN_CALL2 - state -1 id 3 line -1"}, {}},
        {"line 2 being dialled", BN_CALL2, 2, 2, 0, 0, false, false, {"hook BN_CALL2 - state -1 id 3 line -1"}, {}},
        {"soft hook, line 1 held", BN_SOFT_HOOK, 2, 0, 0, 1, false, false,
         {"hook BN_SOFT_HOOK - state -1 id 3 line -1"}, {}},
        {"soft hook while dialling", BN_SOFT_HOOK, 2, 1, 0, 1, false, false, {}, {"collect BN_SOFT_HOOK"}},
        {"speaker starts dialling", BN_SPEAKER, 2, 0, 0, 0, false, false, {}, {"collect BN_SPEAKER"}},
    };
    for (const Case& c : cases) {
        ui->SetUIState(c.ui_state);
        ops.line2_state = c.line2_state;
        ops.held = c.held;
        telephony(c.dialling ? QD_Tel_Line_Activated_Ev_Type : QD_Tel_Idle_Ev_Type,
                  c.dialling == 2 ? s2.get() : s1.get());
        QD::LineView* shown = nullptr;
        ASSERT_TRUE(on_ui(*ui, [&] {
            if (c.ringing_on_line2) {
                shown = static_cast<QD::LineView*>(factory.CreateRingingWindow(ui->GetScreen(), s2.get()));
            } else if (c.line_view_on_2) {
                shown = new QD::LineView(ui->GetScreen());
                shown->addSession(s2.get());
            }
            if (shown)
                shown->showAlt();
        }));
        factory.take();
        handle(new QD::KeyEvent(0, c.key));
        EXPECT_EQ(c.calls, ops.take()) << c.name;
        EXPECT_EQ(c.screens, factory.take()) << c.name;
        ASSERT_TRUE(on_ui(*ui, [&] { base->show(); })); // whatever came up goes
    }
    // No window shown: nothing.
    ASSERT_TRUE(on_ui(*ui, [&] { ui->SetActiveWindow(nullptr); }));
    handle(new QD::KeyEvent(0, BN_HOLD));
    EXPECT_TRUE(ops.take().empty());
    ASSERT_TRUE(on_ui(*ui, [&] { ui->SetActiveWindow(base); }));
}

} // namespace
