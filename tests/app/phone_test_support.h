// Shared pieces of the phone object's tests: the traced simulation root with the
// phone's trace group fully on, the UI manager's thread running (unless the test
// forks), a recorder of the SystemEvents that reach the UI, and switches for the
// two things the phone waits on (a user screen on display, a call in progress).
#pragma once

#include "app/sys_event_notifier.h"
#include "app/system_reboot.h"
#include "config/config_manager.h"
#include "control/session_manager.h"
#include "core/qd_telephony_event.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "platform/devices/switch_emulator.h"
#include "support/traced_sim_root.h"
#include "ui/ui_manager.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace phonetest {

// A user screen (a plain window) shown or taken down, as the screen reports it.
inline void show_user_screen(bool shown) {
    static QD::Window user_screen;
    QD::UIManagerImpl::instance()->SetActiveWindow(shown ? &user_screen : nullptr);
}
inline std::atomic<bool>& call_in_progress() {
    static std::atomic<bool> call{false};
    return call;
}

// Waits (bounded) until the predicate holds.
template <class P>
bool eventually(P predicate, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

// Records each system reboot with what the settings looked like at that moment.
class RecordingReboot : public SystemRebootBackend {
public:
    RecordingReboot() { SetSystemRebootBackend(this); }
    ~RecordingReboot() override { SetSystemRebootBackend(nullptr); }
    void RebootSystem() override {
        QDConfigManager* config = ESL_Singleton<QDConfigManager>::instance();
        modified_at_reboot = config->IsModified(0) || config->IsModified(1);
        ++count;
    }
    std::atomic<int> count{0};
    std::atomic<bool> modified_at_reboot{true};
};

class SystemEventRecorder : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        reasons_.push_back(static_cast<SystemEvent*>(event)->reason());
    }
    // Every reason that reached the UI since the last call, in order: a marker
    // posted behind them shows when the UI thread has dispatched them all. What
    // arrived after the marker stays for the next call.
    std::vector<int> drain() {
        QD::UIManager::instance()->Post(new SystemEvent(kMarker));
        EXPECT_TRUE(eventually([this] {
            std::lock_guard<std::mutex> guard(lock_);
            return std::find(reasons_.begin(), reasons_.end(), kMarker) != reasons_.end();
        }));
        std::lock_guard<std::mutex> guard(lock_);
        auto marker = std::find(reasons_.begin(), reasons_.end(), kMarker);
        std::vector<int> seen(reasons_.begin(), marker);
        reasons_.erase(reasons_.begin(), marker == reasons_.end() ? marker : marker + 1);
        return seen;
    }

private:
    static constexpr int kMarker = 999;
    std::mutex lock_;
    std::vector<int> reasons_;
};

class PhoneTest : public qdtest::TracedSimRootTest {
protected:
    void before_library_start() override {
        write_file("/proc/cpuinfo", "system type\t\t: INCA-IP\nassembly\t\t: 01446\n");
    }
    void SetUp() override {
        TracedSimRootTest::SetUp();
        // The switch's registers, as a simulation run serves them.
        qd::devices::SwitchEmulator::instance().reset();
        qd::devices::SwitchEmulator::instance().install_controls();
        QD7phoneDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("QD7phone", {true, 5, 35}, true);
        show_user_screen(false);
        call_in_progress() = false;
        QD::UIManagerImpl* ui = QD::UIManagerImpl::instance();
        QDSessionManager::instance()->SetCallActivityQuery([] { return call_in_progress().load(); });
        ui->AddListener(&recorder, typeid(SystemEvent));
        if (ui_thread()) {
            ui->Initialize(nullptr);
            recorder.drain(); // the UI's own "boot" event
        }
    }
    void TearDown() override {
        QD::UIManager::instance()->RemoveListener(&recorder);
        TracedSimRootTest::TearDown(); // the switch's thread ends with the library
        qd::devices::SwitchEmulator::instance().remove_controls();
    }

    // Whether the UI manager's threads run. A test whose every case forks (a
    // network namespace) has them off: a fork while one of them holds the UI's
    // queue leaves the child's copy of that lock held by a thread the child
    // does not have, and the child's first system event waits for ever. (The
    // child has no UI thread in any case; its events only queue.)
    virtual bool ui_thread() const { return true; }

    // For a test that forks among cases that want the UI thread: the UI
    // manager's threads stop for its time and start again after (their "boot"
    // event drained).
    class UiStoppedForFork {
    public:
        explicit UiStoppedForFork(PhoneTest& test) : test_(test) { QD::UIManagerImpl::instance()->Shutdown(); }
        ~UiStoppedForFork() {
            QD::UIManagerImpl::instance()->Initialize(nullptr);
            test_.recorder.drain();
        }
        UiStoppedForFork(const UiStoppedForFork&) = delete;
        UiStoppedForFork& operator=(const UiStoppedForFork&) = delete;

    private:
        PhoneTest& test_;
    };

    SystemEventRecorder recorder;
};

} // namespace phonetest
