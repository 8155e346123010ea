// Fixture of the tests that run the UI thread on the phone's own terminal: the
// settings' simulation root, the display and keypad behind the embedded
// terminal ("qd7"), and helpers that run code on the UI thread and wait for it.
#pragma once

#include "config/config_fixture.h"
#include "core/manual_timer_clock.h"
#include "core/qd_key_event.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "support/terminfo.h"
#include "ui/garbage_collector.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace uitest {

// Runs a function as the UI thread's own event.
class RunEvent : public QD::NonDispatchEvent {
public:
    explicit RunEvent(std::function<void()> work) : work_(std::move(work)) {}
    void execute() override {
        work_();
        done_.set_value();
    }
    std::future<void> done() { return done_.get_future(); }

private:
    std::function<void()> work_;
    std::promise<void> done_;
};

// Runs work on the UI thread of ui and waits (at most 10 s) until it ran;
// false when it did not.
inline bool run_on_ui(QD::UIManagerImpl& ui, std::function<void()> work) {
    auto* event = new RunEvent(std::move(work));
    std::future<void> done = event->done();
    ui.Post(event);
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// The windows of ui still up, each once: the shown one and those waiting on
// the stack, not the idle window.
inline std::vector<QD::Window*> windows_up(QD::UIManagerImpl& ui) {
    struct Collect : QD::UIManager::Comparator {
        std::vector<QD::Window*> found;
        bool operator()(QD::Window* window) override {
            if (window && std::find(found.begin(), found.end(), window) == found.end())
                found.push_back(window);
            return false;
        }
    } collect;
    ui.FindWindow(collect, false);
    collect.found.erase(std::remove(collect.found.begin(), collect.found.end(), ui.GetIdleWindow()),
                        collect.found.end());
    return collect.found;
}

// Readies the windows of ui for its shut-down: the closed ones go through the
// collector first (bounded wait); the shown one and those waiting on the stack
// stay where they are, for the UI thread's end, which releases the window
// events still queued (some of which hold them) and only then deletes them,
// before the screen ends. (Deleted here, a window could be released by such an
// event after its delete.) False when the UI thread does not run.
inline bool delete_windows(QD::UIManagerImpl& ui) {
    for (int i = 0; i < 500; ++i) {
        QD::GarbageCollector* gc = QD::GarbageCollector::existing();
        if (!gc || gc->queued() == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run_on_ui(ui, [] {});
}

class UIRigTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        qdtest::use_phone_terminfo();
        ESL_Singleton<QD::UIDebugGroup>::instance();
        ESL_Singleton<QD::GCDebugGroup>::instance();
        for (const char* group : {"UI", "GC"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        display.reset(QD::Display::Create(1));
        keypad.reset(new TKBD(false));
        term.reset(new QD::QD7Terminal("qd7", display.get(), keypad.get()));
    }
    void TearDown() override {
        // The keypad's wait for a key ends only on a clock that moves: the
        // system clock goes back in first. The manual clock itself goes once
        // the terminal's input thread, which may still be reading it, stopped.
        if (clock)
            clock->uninstall();
        term->shutdown();
        term.reset();
        keypad.reset();
        clock.reset();
        configtest::ConfigTest::TearDown();
    }

    // Installs a clock the test drives for the UI's timers, until TearDown.
    qdtest::ScopedManualClock& use_manual_clock() {
        clock.reset(new qdtest::ScopedManualClock);
        return *clock;
    }

    // Runs work on the UI thread of ui and waits (at most 10 s) until it ran;
    // false when it did not.
    static bool on_ui(QD::UIManagerImpl& ui, std::function<void()> work) { return run_on_ui(ui, std::move(work)); }
    // Waits until the UI thread has handled everything posted before.
    static bool settle(QD::UIManagerImpl& ui) {
        return on_ui(ui, [] {});
    }

    std::unique_ptr<QD::Display> display;
    std::unique_ptr<TKBD> keypad; // a library thread: made once the library runs
    std::unique_ptr<QD::QD7Terminal> term;
    std::unique_ptr<qdtest::ScopedManualClock> clock; // see use_manual_clock()
};

} // namespace uitest
