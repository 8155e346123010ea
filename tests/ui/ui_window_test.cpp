// test-labels: unit pty
// UI windows on the phone's terminal: deferred deletion by the garbage
// collector, the close-pending flag and the beep, the key-translator window that
// lends the default translator to a screen shown over another, and window timers
// whose expiry reaches the window through the UI queue.
#include "audio/audio_manager.h"
#include "core/manual_timer_clock.h"
#include "core/qd_timer.h"
#include "support/rtp_sender.h" // wait_until
#include "ui/garbage_collector.h"
#include "ui/key_translator.h"
#include "ui/screen.h"
#include "ui/ui_window.h"
#include "ui/window_events.h"
#include "ui/window_timer.h"
#include "ui_rig.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::wait_until;

// How many windows of each name were deleted.
std::mutex deleted_lock;
std::map<std::string, int> deleted;

int deleted_count(const std::string& name) {
    std::lock_guard<std::mutex> guard(deleted_lock);
    auto it = deleted.find(name);
    return it == deleted.end() ? 0 : it->second;
}

class Named : public QD::UIWindow {
public:
    Named(QD::Screen* screen, std::string name) : QD::UIWindow(screen, 0, 0, 14, 2), name(std::move(name)) {}
    ~Named() override {
        std::lock_guard<std::mutex> guard(deleted_lock);
        ++deleted[name];
    }
    std::string name;
};

class UIWindowTest : public uitest::UIRigTest {
protected:
    void SetUp() override {
        UIRigTest::SetUp();
        std::lock_guard<std::mutex> guard(deleted_lock);
        deleted.clear();
    }
};

TEST_F(UIWindowTest, TheCollectorDeletesEachUnreferencedWindowOnceWhateverIsQueuedBeforeIt) {
    QD::Screen screen(term.get());
    QD::GarbageCollector* gc = QD::GarbageCollector::instance();
    auto* a = new Named(&screen, "A");
    auto* b = new Named(&screen, "B");
    auto* c = new Named(&screen, "C");
    auto* d = new Named(&screen, "D");
    EXPECT_TRUE(traced("UIWindowE constructed"));

    a->addRef(); // an event still names A
    a->destroy();
    b->destroy(); // B is free: it does not wait for A
    // Queued twice, deleted once. The test holds C while it queues it twice,
    // since a window may be deleted as soon as it is queued unreferenced.
    c->addRef();
    c->destroy();
    c->destroy();
    c->releaseRef();
    d->releaseRef(); // a count below 0 counts as unreferenced
    EXPECT_TRUE(d->isUnreferenced());
    d->destroy();
    EXPECT_TRUE(wait_until([] { return deleted_count("B") && deleted_count("C") && deleted_count("D"); }));
    // A is still held: three passes later it is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * QD::GarbageCollector::PASS_WAIT_MS));
    EXPECT_EQ(0, deleted_count("A"));
    QD::Garbage* a_part = a->garbage(); // A is gone when it is looked for again
    EXPECT_TRUE(gc->isQueued(a_part));
    EXPECT_FALSE(a->isUnreferenced());
    a->releaseRef();
    EXPECT_TRUE(wait_until([] { return deleted_count("A") == 1; }));
    EXPECT_FALSE(gc->isQueued(a_part));
    EXPECT_EQ(1, deleted_count("C"));
    EXPECT_EQ(4, traced_count("UIWindowE destroyed"));
    EXPECT_EQ(5, traced_count("GarbageCollector::Add(NamedE) - enter"));
    EXPECT_EQ(5, traced_count("GarbageCollector::Add(NamedE) - exit"));
    EXPECT_EQ(4, traced_count("before destroy: NamedE"));
    EXPECT_EQ(4, traced_count("after destroy: NamedE"));
}

TEST_F(UIWindowTest, AStoppedCollectorDeletesNothingStillQueued) {
    QD::Screen screen(term.get());
    QD::GarbageCollector* gc = QD::GarbageCollector::instance();
    auto* held = new Named(&screen, "held");
    held->addRef();
    held->destroy();
    gc->stop();
    EXPECT_TRUE(gc->is_stopped());
    held->releaseRef();
    auto* late = new Named(&screen, "late");
    late->destroy();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * QD::GarbageCollector::PASS_WAIT_MS));
    EXPECT_EQ(0, deleted_count("held") + deleted_count("late"));
    EXPECT_TRUE(gc->isQueued(held->garbage()));
    gc->stop(); // a second stop does nothing
    held->destroyNow();
    late->destroyNow();
}

TEST_F(UIWindowTest, ClosePendingFlagAndTheBeepOfTheHashTone) {
    QD::Screen screen(term.get());
    auto* w = new Named(&screen, "W");
    EXPECT_FALSE(w->isClosePending());
    w->setClosePending(true);
    EXPECT_TRUE(w->isClosePending());
    w->setClosePending(false);
    EXPECT_FALSE(w->isClosePending());

    AudioManager* audio = AudioManager::instance();
    w->beep(90);
    const int analog = AudioManager::PortIndex(ANALOG, 0);
    EXPECT_EQ(PSEUDO_DTMF, audio->GetSource(analog).port);
    EXPECT_EQ('#', audio->GetSource(analog).line);
    EXPECT_EQ(90, audio->GetPlayTime(analog));
    w->destroyNow();
}

// Records the calls it gets.
class Translator : public QD::KeyTranslator {
public:
    bool TranslateKey(QD::KeyEvent& key) override {
        calls.push_back("translate " + std::to_string(key.GetTKey()));
        key.SetFunction(BN_HOLD);
        return true;
    }
    bool getFuncState() override {
        calls.push_back("func");
        return true;
    }
    bool getHookState() override {
        calls.push_back("hook");
        return false;
    }
    void setFuncKeyTimeout(int ms) override { calls.push_back("timeout " + std::to_string(ms)); }
    void reset() override { calls.push_back("reset"); }
    std::vector<std::string> calls;
};

// A screen that works with its own translator.
class OwnTranslatorWindow : public Named {
public:
    OwnTranslatorWindow(QD::Screen* screen, QD::KeyTranslator* own) : Named(screen, "W"), own(own) {}
    void onCreate() override { QD::UIManagerImpl::current()->SetKeyTranslator(own); }
    QD::KeyTranslator* own;
};

TEST_F(UIWindowTest, TheKeyTranslatorWindowLendsTheDefaultTranslatorAndClosesItselfWhenUncovered) {
    QD::UIManagerImpl ui;
    ui.Initialize(term.get());
    QD::Screen* screen = ui.GetScreen();
    Translator own;
    OwnTranslatorWindow* w = nullptr;
    QD::DefKeyTranslatorWindow* k = nullptr;
    Named* ringing = nullptr;
    ASSERT_TRUE(on_ui(ui, [&] {
        w = new OwnTranslatorWindow(screen, &own);
        w->show();
    }));
    EXPECT_EQ(&own, ui.GetKeyTranslator());

    ASSERT_TRUE(on_ui(ui, [&] {
        k = new QD::DefKeyTranslatorWindow(screen);
        // Never activated yet: it forwards to the default translator.
        EXPECT_EQ(nullptr, k->previousTranslator());
        k->showAlt();
        ringing = new Named(screen, "ringing");
        ringing->showAlt();
    }));
    EXPECT_EQ(ringing, ui.GetActiveWindow());
    EXPECT_EQ(ui.GetDefKeyTranslator(), ui.GetKeyTranslator());
    EXPECT_TRUE(k->isClosePending());

    QD::KeyEvent key(301, BN_NONE);
    EXPECT_TRUE(k->TranslateKey(key));
    EXPECT_EQ(BN_HOLD, key.GetFunction());
    EXPECT_TRUE(k->getFuncState());
    EXPECT_FALSE(k->getHookState());
    k->setFuncKeyTimeout(0);
    k->reset();
    EXPECT_EQ((std::vector<std::string>{"translate 301", "func", "hook", "timeout 0", "reset"}), own.calls);

    // The ringing window closes: the key-translator window is uncovered, closes
    // itself without a key, and W comes back with its own translator.
    ASSERT_TRUE(on_ui(ui, [&] { ringing->close(); }));
    EXPECT_EQ(w, ui.GetActiveWindow());
    EXPECT_EQ(&own, ui.GetKeyTranslator());
    // The collector deletes each closed window in its own time: the
    // key-translator window may go in a later pass than the ringing window.
    EXPECT_TRUE(wait_until([] { return deleted_count("ringing") == 1; }));
    EXPECT_TRUE(wait_until([this] { return traced("before destroy: DefKeyTranslatorWindowE"); }));
    EXPECT_TRUE(wait_until([this] { return traced("after destroy: DefKeyTranslatorWindowE"); }));
    ui.Shutdown(); // deletes the shown window, after the events still queued
}

// A window with a timer that counts its expiries.
class TimedWindow : public Named {
public:
    TimedWindow(QD::Screen* screen, std::string name) : Named(screen, std::move(name)), timer(this) {}
    bool handleEvent(QDEvent* event) override {
        if (event != &timer)
            return false;
        ++expiries;
        return true;
    }
    QD::WindowTimer timer;
    std::atomic<int> expiries{0};
};

// Holds the UI thread until opened.
class Gate {
public:
    void close(QD::UIManagerImpl& ui) {
        auto opened = std::make_shared<std::promise<void>>();
        open_ = opened;
        ui.Post(new uitest::RunEvent([opened] { opened->get_future().wait_for(std::chrono::seconds(10)); }));
    }
    void open() { open_->set_value(); }

private:
    std::shared_ptr<std::promise<void>> open_;
};

TEST_F(UIWindowTest, WindowTimersDeliverTheirExpiryThroughTheQueueAndGiveTheirReferenceBack) {
    qdtest::ScopedManualClock& clock = use_manual_clock();
    QD::UIManagerImpl ui;
    ui.Initialize(term.get());
    auto* w = new TimedWindow(ui.GetScreen(), "T");
    const int base = w->refCount();

    // Twice: one expiry, one warning, one reference.
    w->timer.Start(1000);
    w->timer.Start(1000);
    EXPECT_EQ(base + 1, w->refCount());
    EXPECT_EQ(1, traced_count("Attept to start running window timer."));
    clock->advance_ms(980); // the service runs what is due within 10 ms
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(0, w->expiries.load());
    clock->advance_ms(20);
    EXPECT_TRUE(wait_until([&] { return w->expiries == 1; }));
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(base, w->refCount()); // released after handling
    clock->advance_ms(5000);
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(1, w->expiries.load());

    // Idle: Stop changes nothing.
    w->timer.Stop();
    EXPECT_EQ(base, w->refCount());

    // Stopped while pending: never delivered.
    w->timer.Start(100);
    w->timer.Stop();
    EXPECT_EQ(base, w->refCount());
    clock->advance_ms(200);
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(1, w->expiries.load());

    // Stopped after the post, before the UI thread ran it.
    Gate gate;
    gate.close(ui);
    w->timer.Start(100);
    clock->advance_ms(100);
    EXPECT_TRUE(wait_until([&] { return !w->timer.isPending(); }));
    EXPECT_EQ(base + 1, w->refCount()); // carried by the queued expiry
    w->timer.Stop();
    EXPECT_EQ(base, w->refCount());
    gate.open();
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(1, w->expiries.load());

    // Started again while the expiry waits (twice queued, then pending), then
    // stopped: every reference comes back.
    gate.close(ui);
    for (int round = 0; round < 2; ++round) {
        w->timer.Start(100);
        clock->advance_ms(100);
        EXPECT_TRUE(wait_until([&] { return !w->timer.isPending(); }));
    }
    w->timer.Start(100);
    EXPECT_EQ(base + 3, w->refCount());
    w->timer.Stop();
    EXPECT_EQ(base, w->refCount());
    gate.open();
    clock->advance_ms(200);
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(1, w->expiries.load());

    // Deleted while pending: the expiry goes with it.
    w->timer.Start(100);
    w->destroyNow();
    clock->advance_ms(200);
    ASSERT_TRUE(settle(ui));
    EXPECT_EQ(1, deleted_count("T"));
    ui.Shutdown();
}

// The UI's end while its last event closes windows: one shown over the base
// and closed again (its change and destroy events wait behind), one handed to
// the collector while an event still waiting names it. Every window is
// deleted once, the shown one too, and the waiting events name no window
// that is gone.
TEST_F(UIWindowTest, TheUIsEndDeletesTheWindowsClosedInItsLastMoments) {
    QD::UIManagerImpl ui;
    ui.Initialize(term.get());
    QD::Screen* screen = ui.GetScreen();
    ASSERT_TRUE(on_ui(ui, [screen] { (new Named(screen, "base"))->show(); }));
    std::promise<void> started;
    std::future<void> running = started.get_future();
    ui.Post(new uitest::RunEvent([&ui, &started, screen] {
        started.set_value();
        auto* late = new Named(screen, "late");
        late->showAlt();
        late->close();
        auto* held = new Named(screen, "held");
        ui.Post(new QD::WindowChangedEvent(held, nullptr));
        held->destroy();
        // The last event the thread takes: it ends once the manager stops.
        for (int i = 0; i < 1000 && ui.IsRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }));
    ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(10)));
    ui.Shutdown();
    EXPECT_EQ(1, deleted_count("base"));
    EXPECT_EQ(1, deleted_count("late"));
    EXPECT_EQ(1, deleted_count("held"));
    EXPECT_EQ(0u, QD::GarbageCollector::instance()->queued());
}

// Show and close windows with timers of random length, expiring before and
// after their window closed, on the UI thread against the timer's workers.
TEST_F(UIWindowTest, TenThousandShowCloseCyclesWithTimersDeleteEveryWindow) {
    QD::UIManagerImpl ui;
    ui.Initialize(term.get());
    QD::Screen* screen = ui.GetScreen();
    Named* base = nullptr;
    ASSERT_TRUE(on_ui(ui, [&] {
        base = new Named(screen, "base");
        base->show();
    }));
    constexpr int kCycles = 10000;
    std::mt19937 random(7);
    for (int i = 0; i < kCycles; ++i) {
        const int ms = int(random() % 4);
        const bool stop = random() % 8 == 0;
        ui.Post(new uitest::RunEvent([screen, ms, stop] {
            auto* w = new TimedWindow(screen, "cycle");
            w->showAlt();
            w->timer.Start(ms);
            if (stop)
                w->timer.Stop();
            w->close();
        }));
        if (i % 500 == 0) {
            ASSERT_TRUE(settle(ui));
        }
    }
    ASSERT_TRUE(settle(ui));
    EXPECT_TRUE(wait_until([] { return deleted_count("cycle") == kCycles; }, 30000)) << deleted_count("cycle");
    EXPECT_EQ(base, ui.GetActiveWindow());
    ui.Shutdown(); // deletes the shown window, after the events still queued
}

} // namespace
