// test-labels: unit
// The UI manager's queue and thread: listeners by exact event type, front posts,
// removal, releasing of events, and posting from below the UI through the sink.
#include "core/qd_exception.h"
#include "core/ui_event_sink.h"
#include "esl/esl_object_manager.h"
#include "support/traced_sim_root.h"
#include "ui/ui_manager.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> deleted{0};

class TaggedEvent : public QDEvent {
public:
    explicit TaggedEvent(std::string tag) : QDEvent(QD_UI_Event), tag(std::move(tag)) {}
    ~TaggedEvent() override { ++deleted; }
    std::string tag;
};

class DerivedEvent : public TaggedEvent {
public:
    using TaggedEvent::TaggedEvent;
};

class Recorder : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock);
        auto* tagged = dynamic_cast<TaggedEvent*>(event);
        seen.push_back(tagged ? tagged->tag : std::string("?"));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

// Waits (bounded) until the predicate holds.
template <class P>
bool eventually(P predicate) {
    for (int i = 0; i < 300; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

class UIManagerTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        deleted = 0;
    }
};

TEST_F(UIManagerTest, ListenersGetEventsOfExactlyTheirTypeInQueueOrder) {
    QD::UIManagerImpl ui;
    Recorder tagged, derived;
    ui.AddListener(&tagged, typeid(TaggedEvent));
    ui.AddListener(&derived, typeid(DerivedEvent));

    // Queued before the thread runs: the front post overtakes the others.
    ui.Post(new TaggedEvent("a"));
    ui.Post(new DerivedEvent("b"));
    ui.Post(new TaggedEvent("c"));
    ui.Post(new TaggedEvent("first"), true);
    ui.Initialize(nullptr);
    ASSERT_TRUE(eventually([&] { return deleted == 4; }));

    EXPECT_EQ((std::vector<std::string>{"first", "a", "c"}), tagged.snapshot());
    EXPECT_EQ((std::vector<std::string>{"b"}), derived.snapshot());
    EXPECT_FALSE(ui.IsActive());
    ui.Shutdown();
}

TEST_F(UIManagerTest, RemovedListenerIsNoLongerCalled) {
    QD::UIManagerImpl ui;
    Recorder one, two;
    ui.AddListener(&one, typeid(TaggedEvent));
    ui.AddListener(&two, typeid(TaggedEvent));
    ui.AddListener(&one, typeid(DerivedEvent));
    ui.Initialize(nullptr);
    ui.Post(new TaggedEvent("x"));
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    ui.RemoveListener(&one);
    ui.Post(new TaggedEvent("y"));
    ui.Post(new DerivedEvent("z"));
    ASSERT_TRUE(eventually([&] { return deleted == 3; }));
    EXPECT_EQ((std::vector<std::string>{"x"}), one.snapshot());
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), two.snapshot());
}

// A window that listens while it is shown and redraws at each event, as the
// call screens do: it subscribes and sets the UI state as it is activated
// (under its own lock), and hands back its reference on the window it covers.
class ListeningWindow : public QD::Window {
public:
    void activate(QD::Window*) override {
        addListener(typeid(TaggedEvent));
        QD::UIManagerImpl::current()->SetUIState(10);
        if (covered) {
            covered->addRef();
            covered->releaseRef();
        }
    }
    void notifyEvent(QDEvent*) override {
        refresh(false); // under the window's lock
        ++heard;
    }
    QD::Window* covered = nullptr;
    std::atomic<int> heard{0};
};

// The manager's start, the listeners' round and windows that subscribe, set
// the UI state and hand back references while they are activated take their
// locks in one order (under the tsan preset a lock-order inversion fails the
// run): the listeners run outside the listener lock, the start subscribes its
// managers outside the manager's lock, and a window's reference count takes no
// lock.
TEST_F(UIManagerTest, ListeningWindowsAndTheStartTakeTheLocksInOneOrder) {
    QD::UIManagerImpl ui;
    ui.Initialize(nullptr);
    ListeningWindow first, second;
    first.covered = &second;
    second.covered = &first;
    first.doActivate(nullptr);
    ui.Post(new TaggedEvent("to the first"));
    ASSERT_TRUE(eventually([&] { return first.heard == 1; }));
    second.doActivate(&first);
    ui.Post(new TaggedEvent("to both"));
    ASSERT_TRUE(eventually([&] { return first.heard == 2 && second.heard == 1; }));
    // Removed from the test's thread while the UI thread may call it.
    ui.Post(new TaggedEvent("last"));
    ui.RemoveListener(&first);
    const int heard = first.heard;
    ui.Post(new TaggedEvent("after"));
    ASSERT_TRUE(eventually([&] { return second.heard == 3; }));
    EXPECT_EQ(heard, first.heard);
    ui.RemoveListener(&second);
    ui.Shutdown();
}

// The manager is one of the library's objects: after the library stops and starts
// again, the phone's code reaches the new one, not the one deleted at the stop.
TEST_F(UIManagerTest, ThePhonesManagerIsTheOneOfTheLibraryThatRunsNow) {
    QD::UIManager::instance()->Post(new TaggedEvent("before"));
    ESL_Object_Manager::finalize();
    EXPECT_EQ(1, deleted); // released with the manager
    ESL_Object_Manager::initialize();
    EXPECT_EQ(static_cast<QD::UIManager*>(QD::UIManagerImpl::instance()), QD::UIManager::instance());
    QD::UIManager::instance()->Post(new TaggedEvent("after"));
}

TEST_F(UIManagerTest, NullPostThrowsAndShutdownReleasesWhatIsQueued) {
    {
        QD::UIManagerImpl ui;
        EXPECT_THROW(ui.Post(nullptr), QD::UIException);
        ui.Post(new TaggedEvent("never run"));
        ui.Post(new TaggedEvent("nor this"));
        EXPECT_THROW(ui.Shutdown(), QD::UIException); // never started
        EXPECT_EQ(0, deleted);
    }
    EXPECT_EQ(2, deleted);

    QD::UIManagerImpl ui;
    ui.Initialize(nullptr);
    ui.Initialize(nullptr); // second call does nothing
    ui.Shutdown();
    ui.Post(new TaggedEvent("after stop"));
    ui.Shutdown(); // releases what was queued meanwhile
    EXPECT_EQ(3, deleted);
}

TEST_F(UIManagerTest, LowerLayersPostThroughTheSink) {
    // Without a UI manager the event is released at once.
    EXPECT_FALSE(QD::PostToUI(new TaggedEvent("lost")));
    EXPECT_EQ(1, deleted);
    EXPECT_FALSE(QD::PostToUI(nullptr));

    Recorder recorder;
    {
        QD::UIManagerImpl ui;
        ui.AddListener(&recorder, typeid(TaggedEvent));
        ui.Initialize(nullptr);
        EXPECT_TRUE(QD::PostToUI(new TaggedEvent("via sink")));
        ASSERT_TRUE(eventually([&] { return deleted == 2; }));
    }
    EXPECT_EQ((std::vector<std::string>{"via sink"}), recorder.snapshot());
    // The manager uninstalled itself.
    EXPECT_FALSE(QD::PostToUI(new TaggedEvent("gone")));
    EXPECT_EQ(3, deleted);
}

} // namespace
