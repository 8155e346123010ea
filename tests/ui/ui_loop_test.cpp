// test-labels: unit
// The UI thread's handling of each event: queue order, withdrawing, the key and
// call-state work, listeners, the shown window, the default handler, events with
// their own action, log lines and the manager's start and stop.
#include "core/qd_exception.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "config/config_guards.h"
#include "drivers/display.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "support/traced_sim_root.h"
#include "ui/display_clock.h"
#include "ui/key_translator.h"
#include "ui/screen_factory.h"
#include "ui/ui_manager.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What happened, in order, on the UI thread.
std::mutex steps_lock;
std::vector<std::string> steps;

void step(const std::string& text) {
    std::lock_guard<std::mutex> guard(steps_lock);
    steps.push_back(text);
}

std::vector<std::string> take_steps() {
    std::lock_guard<std::mutex> guard(steps_lock);
    std::vector<std::string> out;
    out.swap(steps);
    return out;
}

class TaggedEvent : public QD::UIEvent {
public:
    explicit TaggedEvent(std::string tag) : tag(std::move(tag)) {}
    std::string tag;
};

class ExecEvent : public QD::NonDispatchEvent {
public:
    void execute() override { step("execute"); }
};

class UnknownEvent : public QDEvent {
public:
    explicit UnknownEvent(std::atomic<int>* gone) : QDEvent(42), gone(gone) {}
    ~UnknownEvent() override { ++*gone; }
    std::atomic<int>* gone;
};

std::string tag_of(QDEvent* event) {
    if (auto* tagged = dynamic_cast<TaggedEvent*>(event))
        return tagged->tag;
    // Class names of nested types come with the mangled name's closing "E".
    std::string name = event->className();
    if (!name.empty() && name.back() == 'E')
        name.pop_back();
    return name;
}

class Listener : public QD::EventListener {
public:
    explicit Listener(std::string name = "L") : name(std::move(name)) {}
    void notifyEvent(QDEvent* event) override {
        if (typeid(*event) == typeid(QD::TimeEvent))
            return;
        if (tag_of(event) == "boom")
            throw QD::UIException("listener refused %s", "boom");
        if (tag_of(event) == "std-boom")
            throw std::runtime_error("refused");
        step(name + ":" + tag_of(event));
    }
    std::string name;
};

// Takes the events whose tag starts with "take".
class ShownWindow : public QD::Window {
public:
    bool handleEvent(QDEvent* event) override {
        if (typeid(*event) == typeid(QD::TimeEvent))
            return false; // the UI's clock ticks once a second, whenever
        std::string tag = tag_of(event);
        step("window:" + tag);
        return tag.compare(0, 4, "take") == 0;
    }
};

class TestUI : public QD::UIManagerImpl {
protected:
    void DefaultHandler(QDEvent* event) override {
        if (typeid(*event) != typeid(QD::TimeEvent)) // the clock's ticks fall anywhere in a sequence
            step("default:" + tag_of(event));
    }
};

// Terminal key 300 and 0 are the dial key "5" (function 4), 301 the hold key.
class Translator : public QD::KeyTranslator {
public:
    bool TranslateKey(QD::KeyEvent& key) override {
        step("translate");
        if (key.GetFunction() == BN_NONE)
            key.SetFunction(key.GetTKey() == 301 ? 20 : 4);
        return true;
    }
    bool getFuncState() override { return false; }
    bool getHookState() override { return true; }
    void setFuncKeyTimeout(int) override {}
    void reset() override {}
};

class Ops : public QD::UICallOps {
public:
    int AudioMode() override { return mode; }
    void StopLineTone(int line) override { step("stop tone " + std::to_string(line)); }
    void PlayLocalDtmf(char digit) override { step(std::string("dtmf ") + digit); }
    void PostButton(int function) override { step("button " + std::to_string(function)); }
    void PlayClick() override { step("click"); }
    std::atomic<int> mode{2};
};

class Factory : public QD::ScreenFactory {
public:
    QD::Window* CreateIdleWindow(QD::Screen*) override { return new ShownWindow; }
    QD::Window* CreateParkWindow(QD::Screen*, ParkEvent*) override { return nullptr; }
    QD::Window* CreateRingingWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }
    QD::Window* CreateInCallWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }
    QD::Window* CreateConferenceWindow(QD::Screen*, QDbaseSession*) override { return nullptr; }
    QD::Window* CreateCollectWindow(QD::Screen*, QD::KeyEvent*) override { return nullptr; }
    QD::Window* CreateSystemWindow(QD::Screen*, int) override { return nullptr; }
    void ShowMainMenu(QD::Screen*) override {}
    bool IsIdleWindow(QD::Window* w) override { return w && w == idle; }
    bool IsRingingWindow(QD::Window*) override { return false; }
    bool IsInCallWindow(QD::Window*) override { return false; }
    bool IsConferenceWindow(QD::Window*) override { return false; }
    bool IsSystemWindow(QD::Window* w) override { return w && w == system; }
    bool IsProceedingWindow(QD::Window* w) override { return w && w == proceeding; }
    bool LineViewHoldsSession(QD::Window*, QDbaseSession*) override { return false; }
    QD::Window* idle = nullptr;
    QD::Window* system = nullptr;
    QD::Window* proceeding = nullptr;
};

class LineSession : public QDSessionBase {
public:
    explicit LineSession(int line) : line_(line) {}
    int GetLine() const override { return line_; }

private:
    int line_;
};

class FakeDisplay : public QD::Display {
public:
    void set_contrast(int16_t value) override { contrast_ = value; }
    void print_bitmap() override {}
    int32_t contrast() const override { return contrast_; }
    bool is_real() const override { return false; }
    void DrawChar(int, int, uint8_t) override {}
    void DrawCursor(bool) override {}
    std::atomic<int32_t> contrast_{1000};
};

template <class P>
bool eventually(P predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

class UILoopTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        take_steps();
        ESL_Singleton<QD::UIDebugGroup>::instance();
        ESL_Debug_Manager::instance()->set_group_config("UI", {true, 5, 35}, true);
        QD::SetScreenFactory(&factory);
    }
    void TearDown() override {
        QD::SetScreenFactory(nullptr);
        TracedSimRootTest::TearDown();
    }

    // Posts a marker and waits until the UI thread has handled everything before it;
    // returns the steps without the markers' own. Each marker is new: the
    // default handler may record the last one after its settle returned.
    std::vector<std::string> settle(QD::UIManagerImpl& ui) {
        const std::string marker = ":marker" + std::to_string(++markers_);
        ui.Post(new TaggedEvent(marker.substr(1)));
        EXPECT_TRUE(eventually([&marker] {
            std::lock_guard<std::mutex> guard(steps_lock);
            for (const auto& s : steps)
                if (s.size() >= marker.size() && s.compare(s.size() - marker.size(), marker.size(), marker) == 0)
                    return true;
            return false;
        }));
        std::vector<std::string> out;
        for (const auto& s : take_steps())
            if (s.find("marker") == std::string::npos)
                out.push_back(s);
        return out;
    }

    Factory factory;
    int markers_ = 0;
};

TEST_F(UILoopTest, QueueOrderFrontPostsAndTheBootEvent) {
    TestUI ui;
    Listener all("L");
    ui.AddListener(&all, nullptr);
    ui.Post(new TaggedEvent("a"));
    ui.Post(new TaggedEvent("b"));
    ui.Post(new TaggedEvent("f1"), true);
    ui.Post(new TaggedEvent("f2"), true);
    ui.Initialize(nullptr);
    std::vector<std::string> seen;
    for (const auto& s : settle(ui))
        if (s.compare(0, 2, "L:") == 0)
            seen.push_back(s);
    EXPECT_EQ((std::vector<std::string>{"L:f2", "L:f1", "L:a", "L:b", "L:SystemEvent"}), seen);
    EXPECT_TRUE(traced("Got event: SystemEvent: reason=boot"));
    ui.Shutdown();
}

TEST_F(UILoopTest, DeleteEventWithdrawsOnlyWhatIsStillQueued) {
    TestUI ui;
    Listener all("L");
    ui.AddListener(&all, nullptr);
    auto* kept = new TaggedEvent("withdrawn");
    ui.Post(new TaggedEvent("first"));
    ui.Post(kept);
    EXPECT_EQ(1, kept->GetHoldCount());
    EXPECT_TRUE(ui.DeleteEvent(kept));
    EXPECT_EQ(0, kept->GetHoldCount());
    EXPECT_FALSE(ui.DeleteEvent(kept));
    EXPECT_TRUE(traced("Delete event: "));
    ui.Initialize(nullptr);
    std::vector<std::string> seen = settle(ui);
    for (const auto& s : seen)
        EXPECT_EQ(std::string::npos, s.find("withdrawn")) << s;
    EXPECT_EQ(kept->tag, "withdrawn"); // not deleted
    delete kept;

    // Once taken, it is no longer the queue's to withdraw.
    auto* taken = new TaggedEvent("taken");
    taken->hold();
    ui.Post(taken);
    settle(ui);
    EXPECT_FALSE(ui.DeleteEvent(taken));
    EXPECT_EQ(1, taken->GetHoldCount());
    taken->unhold();
    delete taken;
    ui.Shutdown();
}

TEST_F(UILoopTest, EightPostingThreadsEachEventOnce) {
    ESL_Debug_Manager::instance()->set_group_config("UI", {true, 1, 35}, true);
    QD::UIManagerImpl ui;
    struct Counter : QD::EventListener {
        void notifyEvent(QDEvent* event) override {
            if (auto* tagged = dynamic_cast<TaggedEvent*>(event)) {
                std::lock_guard<std::mutex> guard(lock);
                ++count[tagged->tag];
                ++total;
            }
        }
        std::mutex lock;
        std::map<std::string, int> count;
        std::atomic<int> total{0};
    } counter;
    ui.AddListener(&counter, typeid(TaggedEvent));
    ui.Initialize(nullptr);
    constexpr int kThreads = 8, kEach = 10000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&ui, t] {
            for (int i = 0; i < kEach; ++i)
                ui.Post(new TaggedEvent(std::to_string(t) + "." + std::to_string(i)), i % 7 == 0);
        });
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(eventually([&] { return counter.total == kThreads * kEach; }));
    {
        // Not held across the shut-down, which waits for the UI thread.
        std::lock_guard<std::mutex> guard(counter.lock);
        EXPECT_EQ(size_t(kThreads * kEach), counter.count.size());
        for (const auto& entry : counter.count)
            EXPECT_EQ(1, entry.second) << entry.first;
    }
    ui.Shutdown();
}

TEST_F(UILoopTest, KeyWorkListenersWindowThenDefaultHandler) {
    TestUI ui;
    Translator translator;
    Ops ops;
    ui.SetCallOps(&ops);
    // Listeners by ascending address: the first array element comes first
    // whatever the order of registration; the second is registered twice.
    Listener listeners[2] = {Listener("L0"), Listener("L1")};
    ui.AddListener(&listeners[1], typeid(TaggedEvent));
    ui.AddListener(&listeners[0], nullptr);
    ui.AddListener(&listeners[1], typeid(TaggedEvent));
    ui.Initialize(nullptr);
    ui.SetKeyTranslator(&translator); // over the default one Initialize made
    settle(ui); // the boot event

    // With no window shown, every event reaches the default handler.
    ui.Post(new QD::KeyEvent(300, BN_NONE));
    EXPECT_EQ((std::vector<std::string>{"translate", "click", "L0:KeyEvent", "default:KeyEvent"}), settle(ui));

    ShownWindow window;
    ui.SetActiveWindow(&window);
    ui.Post(new TaggedEvent("take it"));
    ui.Post(new TaggedEvent("leave it"));
    EXPECT_EQ((std::vector<std::string>{"L0:take it", "L1:take it", "L1:take it", "window:take it", "L0:leave it",
                                        "L1:leave it", "L1:leave it", "window:leave it", "default:leave it"}),
              settle(ui));
    EXPECT_TRUE(traced("Dispatch TaggedEvent")) << trace_text();
    EXPECT_TRUE(traced("Call default handler for: "));

    // An event of its own action: listeners once, then execute, nothing else.
    ui.Post(new ExecEvent);
    EXPECT_EQ((std::vector<std::string>{"L0:ExecEvent", "execute"}), settle(ui));
    EXPECT_TRUE(traced("Handle non-dispatch: "));
    ui.SetActiveWindow(nullptr);
    ui.Shutdown();
}

TEST_F(UILoopTest, ListenersByExactTypeAndPerEventErrors) {
    QD::UIManagerImpl ui;
    Listener telephony("T"), tagged("L");
    ui.AddListener(&telephony, typeid(TelephonyEvent));
    ui.AddListener(&tagged, typeid(TaggedEvent));
    std::atomic<int> gone{0};
    ui.Initialize(nullptr);
    ui.Post(new TelephonyEvent(QD_Tel_Disconnected_Ev_Type, nullptr, 0));
    ui.Post(new ParkEvent(nullptr, "77", false, 0));
    ui.Post(new UnknownEvent(&gone));
    ui.Post(new TaggedEvent("boom"));
    ui.Post(new TaggedEvent("std-boom"));
    ui.Post(new TaggedEvent("after"));
    EXPECT_EQ((std::vector<std::string>{"T:TelephonyEvent", "L:after"}), settle(ui));
    EXPECT_EQ(1, gone.load());
    EXPECT_EQ(1, traced_count("failed: listener refused boom")) << trace_text();
    EXPECT_EQ(1, traced_count("failed: refused"));
    ui.Shutdown();
}

TEST_F(UILoopTest, KeyTable) {
    struct Case {
        const char* name;
        int telephony_type; // sets or clears the dialling line (-1: leave)
        int mode;
        bool proceeding_shown;
        int tkey;
        int function;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"dial key while dialling", QD_Tel_Line_Activated_Ev_Type, 2, false, 300, BN_NONE,
         {"translate", "stop tone 2", "dtmf 5", "button 4"}},
        {"proceeding window keeps its tone", -1, 0, true, 300, BN_NONE, {"translate", "dtmf 5", "button 4"}},
        {"ringer mode clicks", -1, 3, false, 300, BN_NONE, {"translate", "click"}},
        {"ringer mode, no terminal key", -1, 3, false, 0, BN_NONE, {"translate"}},
        {"already translated", -1, 2, false, 300, 4, {"translate"}},
        {"not a dial key", QD_Tel_Connected_Ev_Type, 2, false, 301, BN_NONE, {"translate", "click"}},
        {"line idle", QD_Tel_Idle_Ev_Type, 2, false, 300, BN_NONE, {"translate", "click"}},
    };
    TestUI ui;
    Translator translator;
    Ops ops;
    ShownWindow proceeding;
    ui.SetCallOps(&ops);
    LineSession line2(2);
    ui.Initialize(nullptr);
    ui.SetKeyTranslator(&translator);
    settle(ui);
    for (const Case& c : cases) {
        if (c.telephony_type >= 0) {
            ui.Post(new TelephonyEvent(c.telephony_type, c.telephony_type ? &line2 : nullptr, 0));
            settle(ui);
        }
        ops.mode = c.mode;
        factory.proceeding = c.proceeding_shown ? &proceeding : nullptr;
        ui.SetActiveWindow(c.proceeding_shown ? &proceeding : nullptr);
        ui.Post(new QD::KeyEvent(c.tkey, c.function));
        std::vector<std::string> seen;
        for (const auto& s : settle(ui))
            if (s.compare(0, 7, "window:") != 0 && s.compare(0, 8, "default:") != 0)
                seen.push_back(s);
        EXPECT_EQ(c.expected, seen) << c.name;
    }
    EXPECT_EQ(0, ui.GetDiallingLine());
    EXPECT_EQ(2, traced_count("Playing DTMF:5 to speaker."));
    ui.SetActiveWindow(nullptr);
    ui.Shutdown();
}

TEST_F(UILoopTest, ClockTicksAreNeverLogged) {
    QD::UIManagerImpl ui;
    ShownWindow window;
    ui.SetActiveWindow(&window);
    ui.Initialize(nullptr);
    ui.Post(new QD::TimeEvent);
    ui.Post(new QD::TimeEvent, true);
    settle(ui);
    EXPECT_TRUE(traced("Done event: TaggedEvent"));
    EXPECT_FALSE(traced("TimeEvent"));
    ui.SetActiveWindow(nullptr);
    ui.Shutdown();
}

TEST_F(UILoopTest, StartAndStop) {
    FakeDisplay display;
    QD::Display* before = lcd_driver;
    lcd_driver = &display;
    {
        hw_config_WA hw;
        hw->lcd_contrast = 0x1fffe; // low 16 bits: -2
    }
    QD::UIManagerImpl ui;
    EXPECT_EQ(2, ui.GetUIState());
    ui.SetUIState(6);
    EXPECT_EQ(6, ui.GetUIState());
    EXPECT_EQ(-1, QD::CurrentHookState()); // no translator yet
    Translator translator;
    EXPECT_EQ(nullptr, ui.SetKeyTranslator(&translator));
    EXPECT_EQ(&translator, ui.GetKeyTranslator());
    EXPECT_EQ(-1, QD::CurrentHookState()); // nothing answers before Initialize

    ui.Initialize(nullptr);
    // Initialize makes the default translator, the current one too.
    EXPECT_NE(nullptr, ui.GetDefKeyTranslator());
    EXPECT_EQ(ui.GetDefKeyTranslator(), ui.GetKeyTranslator());
    EXPECT_EQ(1, QD::CurrentHookState());
    EXPECT_EQ(-2, display.contrast());
    EXPECT_TRUE(ui.IsRunning());
    // The idle window is built by the UI thread through the screen factory.
    ASSERT_TRUE(eventually([&] { return ui.GetIdleWindow() != nullptr; }));
    factory.idle = ui.GetIdleWindow();
    ui.SetActiveWindow(factory.idle);
    EXPECT_FALSE(ui.IsActive());
    ShownWindow menu;
    ui.SetActiveWindow(&menu);
    EXPECT_TRUE(ui.IsActive());
    ui.SetActiveWindow(nullptr);
    EXPECT_FALSE(ui.IsActive());
    ui.Shutdown();
    EXPECT_FALSE(ui.IsRunning());
    EXPECT_EQ(nullptr, ui.GetIdleWindow());
    std::string trace = trace_text();
    size_t begin = trace.find("UIManagerImpl::Initialize() begin");
    size_t end = trace.find("UIManagerImpl::Initialize() end");
    ASSERT_NE(std::string::npos, begin);
    ASSERT_NE(std::string::npos, end);
    EXPECT_LT(begin, end);
    EXPECT_TRUE(traced("UIManagerImpl::MainLoop() end"));
    EXPECT_LT(trace.find("UIManagerImpl::Shutdown() begin"), trace.find("UIManagerImpl::Shutdown() end"));
    lcd_driver = before;
}

TEST_F(UILoopTest, WindowStack) {
    QD::UIManagerImpl ui;
    ShownWindow a, b, c, absent;
    EXPECT_EQ(nullptr, ui.PopWindow(nullptr)); // empty, no idle window yet
    ui.PushWindow(&a, nullptr);
    ui.PushWindow(&b, nullptr);  // b a
    ui.PushWindow(&c, &a);       // b a c: below the bottom
    ui.PushWindow(&a, &absent);  // not on the stack: on top, a b a c
    EXPECT_EQ(2, a.refCount());
    EXPECT_EQ(&a, ui.PopWindow(&a)); // only the upper one
    EXPECT_EQ(1, a.refCount());
    struct Is : QD::UIManager::Comparator {
        explicit Is(QD::Window* w) : w(w) {}
        bool operator()(QD::Window* window) override { return window && window == w; }
        QD::Window* w;
    } is_c(&c), is_none(nullptr);
    EXPECT_EQ(&c, ui.FindWindow(is_c));
    EXPECT_EQ(nullptr, ui.FindWindow(is_none));
    EXPECT_EQ(&absent, ui.PopWindow(&absent)); // not on the stack: nothing changes
    EXPECT_EQ(0, absent.refCount());
    EXPECT_EQ(&b, ui.PopWindow(nullptr));
    EXPECT_EQ(&a, ui.PopWindow(nullptr));
    EXPECT_EQ(&c, ui.PopWindow(nullptr));
    EXPECT_EQ(0, a.refCount() + b.refCount() + c.refCount());
}

} // namespace
