// Stand-ins for the configuration store's tests of the reboot check: a phone
// object behind the store's phone provider, and a saver of one save area that
// follows the save loop (holds `wake` except while it waits, runs a pass when a
// wake-up finds no active writer, broadcasts `saved` after each pass) and
// "writes" a modified area by clearing its flag and counting.
#pragma once

#include "config/config_manager.h"
#include "config/config_phone.h"
#include "esl/esl_singleton.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace configtest {

class FakePhone : public QD::ConfigPhoneProvider {
public:
    FakePhone() { previous_ = QD::SetConfigPhoneProvider(this); }
    ~FakePhone() { QD::SetConfigPhoneProvider(previous_); }

    int32_t GetPhoneState() override { return state; }
    bool IsStopRequested() override { return stop; }
    void SetSystemRebootFlag(bool value) override { system_reboot = system_reboot || value; }
    void RequestReboot(bool wait) override {
        ++reboot_requests;
        last_wait = wait;
        if (on_reboot)
            on_reboot();
    }

    std::atomic<int32_t> state{9};
    std::atomic<bool> stop{false};
    std::atomic<bool> system_reboot{false};
    std::atomic<int> reboot_requests{0};
    std::atomic<bool> last_wait{true};
    std::function<void()> on_reboot;

private:
    QD::ConfigPhoneProvider* previous_;
};

class FakeSaver {
public:
    explicit FakeSaver(int area) : area_(area), t_(manager()->GetSaveThread(area)) {
        std::promise<void> holding;
        thread_ = std::thread([this, &holding] {
            t_->wake_condition().acquire();
            holding.set_value();
            for (;;) {
                t_->wake_condition().wait();
                if (!stop_ && t_->pending_locked() > 0)
                    continue;
                t_->saved_condition().acquire();
                QDConfigManager* m = manager();
                if (m->IsModified(area_) && !m->IsFactoryReset()) {
                    m->SetModified(false, area_);
                    ++writes_;
                }
                ++passes_;
                t_->saved_condition().broadcast();
                t_->saved_condition().release();
                if (stop_)
                    break;
            }
            t_->wake_condition().release();
        });
        holding.get_future().wait();
    }
    ~FakeSaver() {
        t_->wake_condition().acquire();
        stop_ = true;
        t_->wake_condition().signal();
        t_->wake_condition().release();
        thread_.join();
    }

    int passes() const { return passes_; }
    int writes() const { return writes_; }

private:
    static QDConfigManager* manager() { return ESL_Singleton<QDConfigManager>::instance(); }

    int area_;
    SaveCfgThread* t_;
    std::thread thread_;
    bool stop_ = false; // under `wake`
    std::atomic<int> passes_{0};
    std::atomic<int> writes_{0};
};

} // namespace configtest
