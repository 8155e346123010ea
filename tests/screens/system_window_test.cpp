// test-labels: unit pty
// The system window as the UI manager's default handler opens it for system
// events posted to the real UI thread: the text of every reason, the progress
// windows of the lookups and the registration, the hold of a TFTP error text,
// "System ready", the function key, the manufacturing tests by the key held at
// power-up, and what its life does to the key translator, call blocking, the
// LED manager's event and call control's hook state.
#include "core/call_blocking.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "screens/phone_screens.h"
#include "screens/system_window.h"
#include "screens/test_window_provider.h"
#include "screens_rig.h"
#include "ui/key_translator.h"
#include "ui/window_events.h"
#include "ui/window_finders.h"

#include <curses.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using screenstest::KeyRecorder;
using screenstest::ScreensTest;
using screenstest::wait_until;

// Everything it hears, in order, as short texts.
class Heard {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock_);
        heard_.push_back(what);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        out.swap(heard_);
        return out;
    }

private:
    std::mutex lock_;
    std::vector<std::string> heard_;
};

// The phone's factory, the function menu stood in for by a window that takes
// every key.
class Factory : public QD::PhoneScreenFactory {
public:
    explicit Factory(Heard* heard) : heard_(heard) {}
    void ShowMainMenu(QD::Screen* screen) override {
        heard_->add("menu");
        menu = new KeyRecorder(screen);
        menu->showAlt();
    }
    QD::Window* menu = nullptr;

private:
    Heard* heard_;
};

class Ops : public QD::UICallOps {
public:
    explicit Ops(Heard* heard) : heard_(heard) {}
    int AudioMode() override { return 0; }
    void StopLineTone(int) override {}
    void PlayLocalDtmf(char) override {}
    void PostButton(int) override {}
    void PlayClick() override {}
    void PostToCallControl(QDEvent* event) override {
        if (auto* hook = dynamic_cast<HookEvent*>(event))
            heard_->add(std::string("hook ") + ButtonName(hook->GetType()) + " " + (hook->GetDnis() ? "text" : "-") +
                        " " + std::to_string(hook->GetState()));
        event->release();
    }

private:
    Heard* heard_;
};

class Blocker : public QD::CallBlocker {
public:
    explicit Blocker(Heard* heard) : heard_(heard) {}
    void BlockCalls() override { heard_->add("block"); }
    void UnblockCalls() override { heard_->add("unblock"); }

private:
    Heard* heard_;
};

class SysWindowEvents : public QD::EventListener {
public:
    explicit SysWindowEvents(Heard* heard) : heard_(heard) {}
    void notifyEvent(QDEvent* event) override {
        if (auto* sys = dynamic_cast<QD::SysWindowEvent*>(event))
            heard_->add(sys->dump().c_str());
    }

private:
    Heard* heard_;
};

class TestWindows : public QD::TestWindowProvider {
public:
    explicit TestWindows(Heard* heard) : heard_(heard) {}
    QD::UIWindow* createManuTest(QD::UIWindow* parent) override { return made("manu", parent); }
    QD::UIWindow* createLcdPlantTest(QD::UIWindow* parent) override { return made("lcd", parent); }

private:
    QD::UIWindow* made(const char* what, QD::UIWindow* parent) {
        heard_->add(std::string(what) + (dynamic_cast<QD::SystemWindow*>(parent) ? " over the system window" : ""));
        return new KeyRecorder(parent->getScreen());
    }
    Heard* heard_;
};

std::atomic<int> power_up_key{BN_NONE};
int held_at_power_up() { return power_up_key.load(); }

const std::string kBlank(14, ' ');

std::string padded(const std::string& text) { return text + std::string(14 - text.size(), ' '); }

class SystemWindowTest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        {
            general_info_WA general;
            general->display_events = 2000;
        }
        previous_factory = QD::SetScreenFactory(&factory);
        previous_ops = ui->SetCallOps(&ops);
        previous_blocker = QD::SetCallBlocker(&blocker);
        previous_key = QD::SystemWindow::SetPowerUpKeyFunction(held_at_power_up);
        ui->AddListener(&sys_events, typeid(QD::SysWindowEvent));
    }
    void TearDown() override {
        ui->RemoveListener(&sys_events);
        stop_ui();
        QD::InstallTestWindowProvider(nullptr);
        QD::SystemWindow::SetPowerUpKeyFunction(previous_key);
        QD::SetCallBlocker(previous_blocker);
        QD::SetScreenFactory(previous_factory);
        ScreensTest::TearDown();
    }

    void post(int reason) { ui->Post(new SystemEvent(reason)); }
    QD::Window* shown() { return ui->GetActiveWindow(); }
    template <class W>
    W* shown_as() {
        W* window = nullptr;
        EXPECT_TRUE(run([&] { window = dynamic_cast<W*>(ui->GetActiveWindow()); }));
        return window;
    }
    // The system window, shown or waiting below another window.
    QD::SystemWindow* system_window() {
        QD::SystemWindow* window = nullptr;
        EXPECT_TRUE(run([&] {
            QD::system_comp waiting;
            window = dynamic_cast<QD::SystemWindow*>(ui->GetActiveWindow());
            if (!window)
                window = dynamic_cast<QD::SystemWindow*>(ui->FindWindow(waiting));
        }));
        return window;
    }
    bool showing(const std::string& row0, const std::string& row1) {
        return shows(0, padded(row0)) && shows(1, padded(row1));
    }
    // Opens the system window with the banner and forgets what that was heard.
    QD::SystemWindow* boot() {
        post(0);
        EXPECT_TRUE(wait_until([&] { return shown_as<QD::SystemWindow>() != nullptr; }));
        EXPECT_TRUE(showing("StArting", ""));
        EXPECT_TRUE(settle());
        heard.take();
        return shown_as<QD::SystemWindow>();
    }
    // The window below is shown again and what the closing posted has been
    // handled (the first settle may be queued before the closing's own posts).
    bool closed_to_below() { return wait_until([&] { return shown() == below; }) && settle() && settle(); }

    Heard heard;
    Factory factory{&heard};
    Ops ops{&heard};
    Blocker blocker{&heard};
    SysWindowEvents sys_events{&heard};
    QD::ScreenFactory* previous_factory = nullptr;
    QD::UICallOps* previous_ops = nullptr;
    QD::CallBlocker* previous_blocker = nullptr;
    QD::SystemWindow::PowerUpKeyFunction previous_key = nullptr;
};

TEST_F(SystemWindowTest, EveryReasonShowsItsTextAndUnknownOnesAreErrors) {
    QD::SystemWindow* window = boot();
    ASSERT_NE(nullptr, window);
    const struct {
        int reason;
        const char* row0; // null: the text before stays
        const char* row1;
    } reasons[] = {
        {1, "dEF CFG", ""},
        {2, "StAt IP", ""},
        {3, "Err dHCP", "Init FAIL"},
        {4, "not connctd", ""},
        {5, "Err SIP", "Addr not Found"},
        {11, nullptr, nullptr},
        {6, "Err SIP", "Init FAIL"},
        {16, nullptr, nullptr},
        {7, "Err nEt", "Init FAIL"},
        {25, nullptr, nullptr},
        {8, "Err nEt", "Init FAIL"},
        {9, "", ""},
        {26, "Stun Err", ""},
        {13, "Err tFtP", "FILE not Found"},
        {0, "StArting", ""},
    };
    std::string row0 = "StArting", row1;
    for (const auto& r : reasons) {
        if (r.row0) {
            row0 = r.row0;
            row1 = r.row1;
        }
        post(r.reason);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(showing(row0, row1)) << r.reason << " [" << row(0) << "][" << row(1) << "]";
        EXPECT_EQ(window, shown()) << r.reason;
        EXPECT_EQ(r.reason, window->reason());
    }
    for (int reason : {17, 20, 23, 27, 29, 30, 31, 33, 1000, -5}) {
        post(reason);
        const std::string text = "Err " + std::to_string(reason);
        EXPECT_TRUE(showing(text, "")) << reason;
        EXPECT_TRUE(traced("Unknown System event reason: " + std::to_string(reason))) << reason;
        EXPECT_EQ(window, shown()) << reason;
    }
    EXPECT_TRUE(traced("SystemWindow: SystemEvent: reason=Unknown"));
    EXPECT_EQ(1, ui->GetUIState());
    EXPECT_TRUE(heard.take().empty()); // no second window, nothing for call control
}

TEST_F(SystemWindowTest, LookupsShowProgressWindowsThatTheNextReasonCloses) {
    QD::SystemWindow* window = boot();
    const struct {
        int reason;
        const char* label;
    } lookups[] = {{14, "tFtP"}, {15, "dHCP"}, {24, "Stun"}, {10, "SIP"}};
    for (const auto& l : lookups) {
        post(l.reason);
        EXPECT_TRUE(wait_until([&] { return shown_as<QD::SysProgress>() != nullptr; })) << l.label;
        EXPECT_TRUE(shows(0, padded(std::string(l.label) + std::string(8 - std::strlen(l.label), ' ') + "00:00").substr(0, 14)))
            << l.label << " [" << row(0) << "]";
        EXPECT_EQ(l.reason == 10, shown_as<QD::RegistrationProgress>() != nullptr);
        // The counter runs.
        (*clock)->advance_ms(1000);
        EXPECT_TRUE(wait_until([&] { return row(0).find("00:0") != std::string::npos && row(0) != padded(std::string(l.label) + std::string(8 - std::strlen(l.label), ' ') + "00:00"); }))
            << l.label;
        // The next reason closes it and is the system window's.
        post(16);
        EXPECT_TRUE(wait_until([&] { return shown() == window; })) << l.label;
        ASSERT_TRUE(settle());
        EXPECT_EQ(16, window->reason());
        EXPECT_EQ(1, ui->GetUIState());
    }
    // Registration: "SIP" under its progress window.
    EXPECT_TRUE(showing("SIP", ""));
}

TEST_F(SystemWindowTest, ItsLifeBlocksCallsAndHooksAndReportsTheHookStateAtTheEnd) {
    QD::KeyTranslator* before = ui->GetKeyTranslator();
    ASSERT_NE(nullptr, before);
    ASSERT_TRUE(run([&] {
        QD::SystemWindow unshown(screen, 4);
        EXPECT_EQ(12, ui->GetUIState()); // built: 12
    }));
    post(0);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::SystemWindow>() != nullptr; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<std::string>{"block", "SysWindowEvent: active=Y"}), heard.take());
    EXPECT_EQ(1, ui->GetUIState());
    EXPECT_TRUE(ui->IsActive() == false); // a system window counts as none

    // Hook and call keys give no key; the hook flag still follows the hook.
    const struct {
        int tkey;
        int function;
    } keys[] = {{KEY_HOME, BN_NONE}, {KEY_F(5), BN_NONE}, {'5', BN_FIVE}};
    ASSERT_TRUE(run([&] {
        QD::KeyTranslator* translator = ui->GetKeyTranslator();
        EXPECT_NE(before, translator);
        for (const auto& k : keys) {
            QD::KeyEvent key(k.tkey, BN_NONE);
            translator->TranslateKey(key);
            EXPECT_EQ(k.function, key.GetFunction()) << k.tkey;
        }
        EXPECT_FALSE(before->getHookState()); // lifted
    }));
    EXPECT_TRUE(traced("ignore button: BN_HOOK"));

    post(32);
    ASSERT_TRUE(closed_to_below());
    ASSERT_TRUE(settle());
    EXPECT_EQ(before, ui->GetKeyTranslator());
    EXPECT_EQ((std::vector<std::string>{"unblock", "hook BN_HOOK - 0", "SysWindowEvent: active=N"}), heard.take());

    // On hook at the end: state 1.
    post(0);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::SystemWindow>() != nullptr; }));
    post(32);
    ASSERT_TRUE(closed_to_below());
    ASSERT_TRUE(run([&] {
        QD::KeyEvent key(KEY_HOME, BN_NONE);
        before->TranslateKey(key); // put down again
    }));
    ASSERT_TRUE(settle());
    heard.take();
    post(0);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::SystemWindow>() != nullptr; }));
    post(32);
    ASSERT_TRUE(closed_to_below());
    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<std::string>{"block", "SysWindowEvent: active=Y", "unblock", "hook BN_HOOK - 1", "SysWindowEvent: active=N"}), heard.take());
}

TEST_F(SystemWindowTest, ATftpErrorTextIsHeldBeforeSystemReadyClosesTheWindow) {
    boot();
    post(12);
    post(32);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(showing("Err tFtP", "Addr not Found"));
    (*clock)->advance_ms(1900); // the timer service takes events 10 ms early
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown_as<QD::SystemWindow>() != nullptr);
    (*clock)->advance_ms(100);
    EXPECT_TRUE(closed_to_below());

    // Without a held text "System ready" under a progress window closes both.
    boot();
    post(14);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::SysProgress>() != nullptr; }));
    post(32);
    EXPECT_TRUE(closed_to_below());
    ASSERT_TRUE(settle());
    EXPECT_EQ(nullptr, system_window());
}

TEST_F(SystemWindowTest, ReasonsWhileTheMenuCoversTheWindowsWaitForItToClose) {
    QD::SystemWindow* window = boot();
    post(10);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::RegistrationProgress>() != nullptr; }));
    auto* progress = shown_as<QD::RegistrationProgress>();
    press(BN_FUNC);
    ASSERT_TRUE(wait_until([&] { return factory.menu && shown() == factory.menu; }));
    EXPECT_EQ(std::vector<std::string>{"menu"}, heard.take());

    // A failed registration changes the covered label; the counter goes on.
    post(6);
    ASSERT_TRUE(settle());
    std::string label;
    ASSERT_TRUE(run([&] { label = progress->label().c_str(); }));
    EXPECT_EQ("SIP Err", label);
    EXPECT_FALSE(progress->isStopped());
    EXPECT_EQ(10, window->reason());

    // The next reason is not shown; the progress window goes once uncovered.
    post(5);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(progress->isStopped());
    EXPECT_EQ(factory.menu, shown());
    EXPECT_EQ(10, window->reason());
    QD::Window* menu = factory.menu;
    ASSERT_TRUE(run([&] { menu->close(); }));
    ASSERT_TRUE(wait_until([&] { return shown() == window; }));
    EXPECT_TRUE(showing("SIP", ""));
    EXPECT_EQ(10, window->reason());

    // "System ready" while covered: closes when uncovered.
    press(BN_FUNC);
    ASSERT_TRUE(wait_until([&] { return factory.menu != menu && shown() == factory.menu; }));
    post(32);
    ASSERT_TRUE(settle());
    EXPECT_EQ(factory.menu, shown());
    menu = factory.menu;
    ASSERT_TRUE(run([&] { menu->close(); }));
    EXPECT_TRUE(closed_to_below());
}

TEST_F(SystemWindowTest, OnlyAWaitingSystemWindowKeepsANewOneFromBeingBuilt) {
    QD::SystemWindow* window = boot();
    post(15);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::SysProgress>() != nullptr; }));
    QD::Window* progress = shown();
    press(BN_FUNC);
    ASSERT_TRUE(wait_until([&] { return factory.menu && shown() == factory.menu; }));
    heard.take();

    // What the finder takes of the windows waiting below the menu.
    ASSERT_TRUE(run([&] {
        QD::system_comp system;
        EXPECT_TRUE(system(window));
        EXPECT_FALSE(system(progress));
        EXPECT_FALSE(system(factory.menu));
        EXPECT_FALSE(system(nullptr));
        EXPECT_EQ(window, ui->FindWindow(system));
        // Both still count as system windows for IsActive.
        EXPECT_TRUE(factory.HasSystemWindowTag(window));
        EXPECT_TRUE(factory.HasSystemWindowTag(progress));
        EXPECT_FALSE(factory.HasSystemWindowTag(factory.menu));
    }));

    // With the system window gone and only its progress window waiting, a system
    // event builds a new system window.
    ASSERT_TRUE(run([&] {
        ui->PopWindow(window);
        window->onDestroy(); // gives back what it took, as its close would
        window->destroy();
        QD::system_comp system;
        EXPECT_EQ(nullptr, ui->FindWindow(system));
    }));
    post(2);
    ASSERT_TRUE(wait_until([&] { return shown_as<QD::SystemWindow>() != nullptr; }));
    EXPECT_NE(factory.menu, shown());
    EXPECT_TRUE(showing("StAt IP", ""));
}

TEST_F(SystemWindowTest, TheFunctionKeyOpensTheMenuExceptInTheTftpLookup) {
    boot();
    const struct {
        int reason; // -1: the system window itself
        bool opens;
    } cases[] = {{-1, true}, {15, true}, {24, true}, {10, true}, {14, false}};
    for (const auto& c : cases) {
        if (c.reason >= 0) {
            post(c.reason);
            ASSERT_TRUE(wait_until([&] { return shown_as<QD::SysProgress>() != nullptr; })) << c.reason;
        }
        QD::Window* before = shown();
        press(BN_FUNC);
        ASSERT_TRUE(settle());
        EXPECT_EQ(c.opens ? std::vector<std::string>{"menu"} : std::vector<std::string>{}, heard.take()) << c.reason;
        if (c.opens) {
            QD::Window* menu = factory.menu;
            ASSERT_TRUE(run([&] { menu->close(); }));
            ASSERT_TRUE(wait_until([&] { return shown() == before; })) << c.reason;
        } else {
            EXPECT_EQ(before, shown());
        }
        if (c.reason >= 0) {
            post(16);
            ASSERT_TRUE(wait_until([&] { return shown_as<QD::SystemWindow>() != nullptr; })) << c.reason;
        }
    }
}

TEST_F(SystemWindowTest, AManufacturingStartOpensTheTestOfTheKeyHeldAtPowerUp) {
    QD::SystemWindow* window = boot();
    // No provider yet: logged, nothing opened.
    power_up_key = BN_UP;
    post(28);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(traced("manu_test: no test window"));
    EXPECT_EQ(window, shown());

    TestWindows provider(&heard);
    QD::InstallTestWindowProvider(&provider);
    const struct {
        int key;
        const char* opened; // null: none
    } keys[] = {{BN_SPEAKER, "lcd over the system window"}, {BN_UP, "manu over the system window"}, {BN_FIVE, nullptr}, {BN_NONE, nullptr}};
    for (const auto& k : keys) {
        power_up_key = k.key;
        post(1);
        ASSERT_TRUE(showing("dEF CFG", ""));
        post(28);
        ASSERT_TRUE(settle());
        if (k.opened) {
            EXPECT_EQ(std::vector<std::string>{k.opened}, heard.take()) << k.key;
            QD::Window* test = shown();
            EXPECT_NE(window, test);
            ASSERT_TRUE(run([&] { test->close(); }));
            ASSERT_TRUE(wait_until([&] { return shown() == window; }));
        } else {
            EXPECT_TRUE(heard.take().empty()) << k.key;
            EXPECT_EQ(window, shown());
            EXPECT_TRUE(showing("dEF CFG", "")); // nothing changed on screen
        }
    }
}

} // namespace
