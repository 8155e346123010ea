// Fixture of the line and hook controller tests: the settings in a simulation
// root, the real audio manager, a UI queue that records what the controller
// posts, line sessions whose kind, state and encryption a test sets, and a fresh
// controller per test.
#pragma once

#include "audio/audio_manager.h"
#include "config/config_fixture.h"
#include "control/media_hook_controller.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_key_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "rtp/rtp_manager.h"
#include "session/session.h"
#include "support/rtp_manager_pool.h"
#include "support/rtp_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hooktest {

// A line's session whose kind, state and encryption a test sets.
class LineSession : public QDSession {
public:
    explicit LineSession(signed char line) : QDSession(line) {}
    bool IsSipSession() const override { return sip; }
    bool IsEncrypted() const override { return encrypted; }
    bool sip = true;
    bool encrypted = false;
};

inline LineSession*& session_slot(uint8_t line) {
    static LineSession* sessions[3] = {nullptr, nullptr, nullptr};
    return sessions[line];
}
inline QDSession* lookup(uint8_t line) { return line >= 1 && line <= 2 ? session_slot(line) : nullptr; }

struct StatusReports {
    std::mutex mutex;
    std::vector<bool> reports;
    static StatusReports& get() {
        static StatusReports instance;
        return instance;
    }
};
inline void record_status(bool hold) {
    std::lock_guard<std::mutex> lock(StatusReports::get().mutex);
    StatusReports::get().reports.push_back(hold);
}

using Leds = std::vector<std::pair<int, int>>;
using Keys = std::vector<std::pair<int, int>>;

// The UI queue: keeps (button, state) of every ButtonStateEvent, (terminal key,
// function) of every key event and the type of every telephony event.
class UiRecorder : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto* b = dynamic_cast<ButtonStateEvent*>(event))
            leds.emplace_back(b->GetButton(), b->GetState());
        else if (auto* k = dynamic_cast<QD::KeyEvent*>(event))
            keys.emplace_back(k->GetTKey(), k->GetFunction());
        else if (auto* t = dynamic_cast<TelephonyEvent*>(event))
            telephony.emplace_back(t->GetType(), t->GetSession());
        event->release();
    }
    // The LED announcements so far, and forgets them.
    Leds take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(leds);
    }
    Keys take_keys() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(keys);
    }
    std::vector<std::pair<int, QDSessionBase*>> take_telephony() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(telephony);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        leds.clear();
        keys.clear();
        telephony.clear();
    }
    std::mutex mutex;
    Leds leds;
    Keys keys;
    std::vector<std::pair<int, QDSessionBase*>> telephony;
};

class HookControllerTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        for (const char* group : {"SIP", "am", "SS"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        rtp_pool = std::make_unique<qdtest::RtpPoolOnFreePorts>();
        ASSERT_NE(0, rtp_pool->base());
        audio = AudioManager::instance();
        audio->Initialize();
        previous_sink = QD::SetUIEventSink(&ui);
        previous_lookup = QDMediaHookController::SetSessionLookup(lookup);
        previous_reporter = QDMediaHookController::SetCallStatusReporter(record_status);
        {
            std::lock_guard<std::mutex> lock(StatusReports::get().mutex);
            StatusReports::get().reports.clear();
        }
        hook.reset(new QDMediaHookController);
    }
    void TearDown() override {
        hook.reset();
        for (uint8_t line = 1; line <= 2; ++line) {
            delete session_slot(line);
            session_slot(line) = nullptr;
        }
        QDMediaHookController::SetCallStatusReporter(previous_reporter);
        QDMediaHookController::SetSessionLookup(previous_lookup);
        QD::SetUIEventSink(previous_sink);
        QD::RTPManager::instance()->Shutdown();
        rtp_pool.reset();
        configtest::ConfigTest::TearDown();
    }

    void make_sessions() {
        for (uint8_t line = 1; line <= 2; ++line)
            session_slot(line) = new LineSession(static_cast<signed char>(line));
    }
    static LineSession* session(uint8_t line) { return session_slot(line); }
    // Both lines usable, then the given states and roles.
    void lines(uint8_t s1, uint8_t s2, uint8_t special1 = 0, uint8_t special2 = 0) {
        hook->SetLineState(1, s1, false);
        hook->SetLineState(2, s2, false);
        hook->SetLineSpecialState(1, special1);
        hook->SetLineSpecialState(2, special2);
    }
    static std::vector<bool> reports() {
        std::lock_guard<std::mutex> lock(StatusReports::get().mutex);
        return StatusReports::get().reports;
    }

    std::unique_ptr<qdtest::RtpPoolOnFreePorts> rtp_pool;
    AudioManager* audio = nullptr;
    std::unique_ptr<QDMediaHookController> hook;
    UiRecorder ui;
    QD::UIEventSink* previous_sink = nullptr;
    QDMediaHookController::SessionLookup previous_lookup = nullptr;
    QDMediaHookController::CallStatusReporter previous_reporter = nullptr;
};

} // namespace hooktest
