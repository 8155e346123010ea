// Fixture of the dialling screen tests: the phone's screens on the phone's
// terminal with the idle window the UI manager builds, call control recorded
// ("BN_SEND 2001 -1": key, digits or "-", state), and the dialling events
// posted to the UI recorded by their dumps.
#pragma once

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "screens/collect_window.h"
#include "screens/idle_window.h"
#include "screens_rig.h"
#include "../ui/quiet_call_ops.h"
#include "ui/garbage_collector.h"
#include "ui/window_events.h"

#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

namespace dialtest {

using screenstest::FakeSession;
using screenstest::wait_until;
using Texts = std::vector<std::string>;

class RecordingOps : public uitest::QuietCallOps {
public:
    void PlayHoldTone() override {}
    int ActiveLine() override { return 0; }
    int LineState(int) override { return 0; }
    int FirstIdleLine() override { return 1; }
    int HeldLinesCount() override { return 0; }
    bool IsGoingOnHook(int) override { return true; }
    bool LinkedSessionOnLine(int) override { return false; }
    void PostToCallControl(QDEvent* event) override {
        if (auto* hook = dynamic_cast<HookEvent*>(event)) {
            std::lock_guard<std::mutex> guard(lock);
            hooks.push_back(std::string(ButtonName(hook->GetType())) + " " +
                            (hook->GetDnis() ? hook->GetDnis() : "-") + " " + std::to_string(hook->GetState()));
        }
        event->release();
    }
    Texts take() {
        std::lock_guard<std::mutex> guard(lock);
        Texts out;
        out.swap(hooks);
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return hooks.size();
    }
    std::mutex lock;
    Texts hooks;
};

// The memory-mode, location and dialling events, as the UI thread offers them.
class UIEvents : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(event->dump().c_str());
    }
    Texts take() {
        std::lock_guard<std::mutex> guard(lock);
        Texts out;
        out.swap(seen);
        return out;
    }
    std::mutex lock;
    Texts seen;
};

class DiallingTest : public screenstest::ScreensTest {
protected:
    DiallingTest() { phone_screens = true; }
    void SetUp() override {
        ScreensTest::SetUp();
        if (HasFatalFailure())
            return;
        idle = dynamic_cast<QD::IdleWindow*>(ui->GetIdleWindow());
        ASSERT_NE(nullptr, idle);
        previous_ops = ui->SetCallOps(&ops);
        for (const std::type_info* type :
             {&typeid(QD::MemButtonEvent), &typeid(QD::DialLocationEvent), &typeid(QD::DialingEvent)})
            ui->AddListener(&events, type);
        s1.reset(new FakeSession(1, "2001"));
        s1->code = 1;
    }
    void TearDown() override {
        if (ui) {
            ui->RemoveListener(&events);
            ui->SetCallOps(previous_ops);
            // The closed windows are deleted before the collector stops.
            settle();
            wait_until([] {
                QD::GarbageCollector* gc = QD::GarbageCollector::existing();
                return !gc || gc->queued() == 0;
            });
        }
        stop_ui();
        s1.reset();
        ScreensTest::TearDown();
    }

    // A key as the keypad gives it, translated by the UI's current translator.
    void key(int tkey) { ui->Post(new QD::KeyEvent(tkey, BN_NONE)); }
    void keys(const char* text) {
        for (const char* c = text; *c; ++c)
            key(*c);
    }
    void post(int type, QDbaseSession* session, int code = 0) { ui->Post(new TelephonyEvent(type, session, code)); }
    // The window's handleEvent on the UI thread.
    bool handle(QD::Window* window, QDEvent* event) {
        bool consumed = false;
        EXPECT_TRUE(run([&] { consumed = window->handleEvent(event); }));
        return consumed;
    }
    bool handle(QD::Window* window, int tkey, int function) {
        QD::KeyEvent event(tkey, function);
        return handle(window, &event);
    }
    QD::Window* shownWindow() { return ui->GetActiveWindow(); }
    template <class T>
    T* shownAs() {
        return dynamic_cast<T*>(shownWindow());
    }
    // Settled, the shown window is a T.
    template <class T>
    T* waitShown() {
        T* window = nullptr;
        wait_until([&] { return (window = shownAs<T>()) != nullptr; });
        settle(); // its activation done
        return window;
    }
    // Closes what is shown over the idle window, until the idle window is back.
    bool backToIdle() {
        for (int i = 0; i < 5 && shownWindow() != idle; ++i)
            run([this] { shownWindow()->close(); });
        return settle() && shownWindow() == idle;
    }
    // The collect window's field, read on the UI thread.
    std::string field(QD::CollectWindow* window) {
        std::string text;
        run([&] { text = window->digits().c_str(); });
        return text;
    }

    RecordingOps ops;
    QD::UICallOps* previous_ops = nullptr;
    UIEvents events;
    QD::IdleWindow* idle = nullptr;
    std::unique_ptr<FakeSession> s1;
};

} // namespace dialtest
