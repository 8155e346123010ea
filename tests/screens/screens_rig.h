// Fixture of the telephony screen tests: the UI thread on the phone's own
// terminal (the display behind the embedded "qd7" terminal), the hardware
// recorded by a fake, the UI's timers on a manual clock, and a plain window at
// the bottom of the stack that records the keys and events it is given (or,
// with the phone's screens, the idle window the UI manager builds).
#pragma once

#include "audio/audio_manager.h"
#include "core/manual_timer_clock.h"
#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "rtp/rtp_manager.h"
#include "screens/phone_screens.h"
#include "session/session.h"
#include "support/fake_hardware.h"
#include "support/rtp_sender.h" // wait_until
#include "ui/screen.h"
#include "ui/ui_manager.h"
#include "ui/ui_window.h"
#include "../ui/quiet_call_ops.h"
#include "../ui/ui_rig.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace screenstest {

using qdtest::wait_until;

// A call session as the call windows read it.
class FakeSession : public QDbaseSession {
public:
    FakeSession(int line, const char* number) : QDbaseSession(static_cast<signed char>(line), 0) {
        party.SetNumber(number);
    }
    int GetLineStatusCode() override { return code; }
    int GetSubState() override { return sub_state; }
    int32_t GetCallTimerMs() override { return talk_ms; }
    int32_t GetCallDurationMs() override { return duration_ms; }
    number_entry GetLocalParty() override { return party; }
    std::atomic<int> code{9};
    std::atomic<int> sub_state{0};
    std::atomic<int32_t> talk_ms{0};
    std::atomic<int32_t> duration_ms{0};
    number_entry party;
};

// A window that takes every key it is given and records its function, and
// records the types of the telephony events it is given (taking none).
class KeyRecorder : public QD::UIWindow {
public:
    explicit KeyRecorder(QD::Screen* screen) : QD::UIWindow(screen, 0, 0, 14, 2) {}
    bool handleEvent(QDEvent* event) override {
        if (auto* key = dynamic_cast<QD::KeyEvent*>(event)) {
            keys.push_back(key->GetFunction());
            return true;
        }
        if (auto* call = dynamic_cast<TelephonyEvent*>(event))
            telephony.push_back(call->GetType());
        return false;
    }
    std::vector<int> keys;
    std::vector<int> telephony;
};

// What the windows hand to call control: its hook events as
// "<key name> <text or -> <state>".
class RecordingOps : public uitest::QuietCallOps {
public:
    void PostToCallControl(QDEvent* event) override {
        if (auto* hook = dynamic_cast<HookEvent*>(event)) {
            std::lock_guard<std::mutex> guard(lock);
            hooks.push_back(std::string(ButtonName(hook->GetType())) + " " + (hook->GetDnis() ? hook->GetDnis() : "-") +
                            " " + std::to_string(hook->GetState()));
        }
        event->release();
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(hooks);
        return out;
    }
    std::mutex lock;
    std::vector<std::string> hooks;
};

// The telephony events the UI thread dispatches, in order: "type line".
class Dispatched : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        auto* telephony = dynamic_cast<TelephonyEvent*>(event);
        if (!telephony)
            return;
        auto* session = dynamic_cast<QDbaseSession*>(telephony->GetSession());
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(std::to_string(telephony->GetType()) + " " + std::to_string(session ? session->GetLine() : -1));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

// A call window whose lines hold the test's sessions (line number to session).
template <class W>
class OnLines : public W {
public:
    template <class... Args>
    OnLines(std::map<int, QDbaseSession*>* lines, Args&&... args) : W(std::forward<Args>(args)...), lines_(lines) {}
    QDbaseSession* sessionOfLine(int line) override {
        auto it = lines_->find(line);
        return it == lines_->end() ? nullptr : it->second;
    }

private:
    std::map<int, QDbaseSession*>* lines_;
};

class ScreensTest : public uitest::UIRigTest {
protected:
    void SetUp() override {
        UIRigTest::SetUp();
        // The audio manager's RTP side takes its ports from a free range.
        uint16_t port = qdtest::free_port_quad();
        ASSERT_NE(0, port);
        {
            sip_config_WA sip;
            sip->rtp_start_port = port;
        }
        AudioManager::instance()->Initialize();
        use_manual_clock();
        if (phone_screens)
            previous_factory = QD::SetScreenFactory(&phone_factory);
        ui.reset(new QD::UIManagerImpl());
        ui->Initialize(term.get());
        screen = ui->GetScreen();
        if (phone_screens) {
            // The UI thread shows its idle window at the start.
            ASSERT_TRUE(wait_until([this] { return ui->GetIdleWindow() && ui->GetActiveWindow() == ui->GetIdleWindow(); }));
            ASSERT_TRUE(settle()); // its activation done
            return;
        }
        ASSERT_TRUE(on_ui(*ui, [this] {
            below = new KeyRecorder(screen);
            below->show();
        }));
    }
    void TearDown() override {
        stop_ui();
        if (phone_screens)
            QD::SetScreenFactory(previous_factory);
        if (clock)
            clock->uninstall(); // the system clock again before the terminal goes
        QD::RTPManager::instance()->Shutdown();
        UIRigTest::TearDown();
    }
    // Stops the UI; once. The windows still up (the shown one, those waiting
    // on the stack) are told that they go (onDestroy) and left where they
    // are: the UI thread's end releases the window events still queued, some
    // of which hold them (a WindowChangedEvent of the last show), and only
    // then deletes them, before the screen ends. (Deleted here, a window was
    // released by such an event after its delete.)
    void stop_ui() {
        if (!ui)
            return;
        on_ui(*ui, [this] {
            for (QD::Window* window : uitest::windows_up(*ui))
                window->onDestroy();
        });
        ui->Shutdown();
        ui.reset();
    }

    // Posts a key of that function, as the key thread does after translation.
    void press(int function) { ui->Post(new QD::KeyEvent(0, function)); }
    bool settle() { return UIRigTest::settle(*ui); }
    bool run(std::function<void()> work) { return on_ui(*ui, std::move(work)); }
    // A window's answer to an event, on the UI thread.
    bool handle(QD::Window* window, QDEvent* event) {
        bool consumed = false;
        EXPECT_TRUE(run([&] { consumed = window->handleEvent(event); }));
        return consumed;
    }
    bool handle(QD::Window* window, int type, QDbaseSession* session, int code = 0) {
        TelephonyEvent event(type, session, code);
        return handle(window, &event);
    }
    // Posts a telephony event as call control does.
    void post(int type, QDbaseSession* session, int code = 0) { ui->Post(new TelephonyEvent(type, session, code)); }
    bool shown(QD::Window* window) { return ui->GetActiveWindow() == window; }
    // Builds a window of the arguments on the UI thread and shows it over the
    // window shown.
    template <class W, class... Args>
    W* show_alt(Args&&... args) {
        W* window = nullptr;
        EXPECT_TRUE(run([&] {
            window = new W(std::forward<Args>(args)...);
            window->showAlt();
        }));
        return window;
    }
    // DISPLAY_EVENTS of the general settings.
    static void set_display_events(int ms) {
        general_info_WA general;
        general->display_events = ms;
    }

    // The display's row as text (bytes as they are).
    std::string row(int y) {
        char text[QD::Display::SCREEN_COL + 1] = {};
        display->RowText(y, text, sizeof text);
        return std::string(text);
    }
    // Waits until the display's row reads the text.
    bool shows(int y, const std::string& text) {
        return wait_until([&] { return row(y) == text; });
    }

    // The phone's own screens, without the system window of the start: set by
    // a fixture's constructor, the UI manager builds and shows the idle window.
    class PhoneScreens : public QD::PhoneScreenFactory {
    public:
        QD::Window* CreateSystemWindow(QD::Screen*, int) override { return nullptr; }
        void ShowMainMenu(QD::Screen*) override {}
    };
    bool phone_screens = false;
    PhoneScreens phone_factory;
    QD::ScreenFactory* previous_factory = nullptr;

    qdtest::FakeHardware hardware;
    std::unique_ptr<QD::UIManagerImpl> ui;
    QD::Screen* screen = nullptr;
    KeyRecorder* below = nullptr;
};

} // namespace screenstest
