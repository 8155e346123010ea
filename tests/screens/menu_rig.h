// Fixture of the function menu tests: the phone's screens on the phone's
// terminal with the real function menu behind the idle window's Func key, a
// time service that the test sets (status, time, what the user set), call
// control recorded (hook events and button events, "BN_FWD -1"), and the
// display driver of the program (lcd_driver) at the test's hand.
#pragma once

#include "config/config_guards.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "dialling_rig.h"
#include "drivers/display.h"
#include "esl/esl_singleton.h"
#include "net/time_service.h"
#include "screens/main_menu.h"

#include <curses.h>

#include <atomic>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

namespace menutest {

using dialtest::Texts;
using screenstest::wait_until;

// A time service with the status, the time and the set flag the test gives;
// what set_time received is kept.
class TestTime : public QD::TimeService {
public:
    void init(const char*) override {}
    void shutdown() override {}
    int set_time(const struct timeval* tv, int source) override {
        std::lock_guard<std::mutex> guard(lock);
        set_times.push_back({tv->tv_sec, source});
        return 0;
    }
    int gettimeofday(struct timeval* tv, struct timezone*) override {
        if (!tv)
            return -1;
        tv->tv_sec = now;
        tv->tv_usec = 0;
        return 0;
    }
    time_t time(time_t* out) override {
        if (out)
            *out = now;
        return now;
    }
    time_t to_service_time(time_t system) override { return system; }
    time_t local_normalize(time_t t) override { return t; }
    QD::String uptime_text(int, bool) override { return QD::String(); }
    bool is_time_set() override { return set; }
    bool is_ntp_unavailable() override {
        return status == QD::NTP_NOT_SPECIFIED || status == QD::NTP_BAD_ADDRESS || status == QD::NTP_ERRNOSYNC;
    }
    int ntp_status() override { return status; }
    time_t mark_connected() override { return now; }
    time_t mark_registered() override { return now; }
    bool has_connected() override { return false; }
    bool has_registered() override { return false; }
    int since_power_on(bool) override { return 0; }
    int since_connected(bool) override { return 0; }
    int since_registered(bool) override { return 0; }
    int add_talk_time(int) override { return 0; }
    int talk_time() override { return 0; }
    int gettimeofday_unskewed(struct timeval* tv) override { return gettimeofday(tv, nullptr); }
    void on_pll_report(bool, double, int) override {}

    std::vector<std::pair<time_t, int>> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return set_times;
    }

    std::atomic<time_t> now{1450000000};
    std::atomic<bool> set{true};
    std::atomic<int> status{QD::NTP_OK};
    std::mutex lock;
    std::vector<std::pair<time_t, int>> set_times;
};

// Call control: the hook events as the dialling fixture records them, and the
// button events as "<key name> <value>".
class MenuOps : public dialtest::RecordingOps {
public:
    void PostToCallControl(QDEvent* event) override {
        if (auto* button = dynamic_cast<ButtonEvent*>(event)) {
            std::lock_guard<std::mutex> guard(lock);
            buttons.push_back(std::string(ButtonName(button->GetButton())) + " " + std::to_string(button->GetValue()));
            event->release();
            return;
        }
        dialtest::RecordingOps::PostToCallControl(event);
    }
    Texts takeButtons() {
        std::lock_guard<std::mutex> guard(lock);
        Texts out;
        out.swap(buttons);
        return out;
    }
    Texts buttons;
};

// A display driver that records the contrast levels it is given.
class ContrastRecorder : public QD::NullDisplay {
public:
    void set_contrast(int16_t level) override {
        std::lock_guard<std::mutex> guard(lock);
        levels.push_back(level);
    }
    std::vector<int> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int> out;
        out.swap(levels);
        return out;
    }
    std::mutex lock;
    std::vector<int> levels;
};

class MenuTest : public dialtest::DiallingTest {
protected:
    // The phone's screens with the real function menu.
    class MenuScreens : public PhoneScreens {
    public:
        void ShowMainMenu(QD::Screen* screen) override { QD::PhoneScreenFactory::ShowMainMenu(screen); }
    };

    void SetUp() override {
        previous_time = g_time_service;
        g_time_service = &time;
        previous_driver = lcd_driver;
        DiallingTest::SetUp();
        if (HasFatalFailure())
            return;
        lcd_driver = display.get();
        QD::SetScreenFactory(&menu_screens);
        ui->SetCallOps(&menu_ops);
    }
    void TearDown() override {
        stop_ui();
        lcd_driver = previous_driver;
        DiallingTest::TearDown();
        g_time_service = previous_time;
    }

    QD::MainMenu* menu() { return ESL_Singleton<QD::MainMenu>::instance(); }
    // The Func key as the keypad gives it.
    void func() { key(KEY_IC); }
    int selNum() { return menu()->getSelNum(); }
    QD::Window* current() { return menu()->currentWindow(); }
    // The menu opened from the idle window: its F01 window shown.
    bool openMenu() {
        func();
        return settle() && selNum() == 1 && shownWindow() == current() && current() != nullptr;
    }
    // The idle window active again, the menu closed.
    bool closed() {
        return wait_until([&] { return shownWindow() == idle && selNum() == QD::MainMenu::ST_NONE; }) && settle();
    }
    // The window shown is a T that the menu shows as its current one.
    template <class T>
    T* currentAs() {
        settle();
        T* window = dynamic_cast<T*>(shownWindow());
        return window && window == current() ? window : nullptr;
    }
    // Func until the menu shows function n (at most 13 steps).
    bool stepTo(int n) {
        for (int i = 0; i < 13 && selNum() != n; ++i) {
            func();
            settle();
        }
        return selNum() == n;
    }

    TestTime time;
    QD::TimeService* previous_time = nullptr;
    QD::Display* previous_driver = nullptr;
    MenuScreens menu_screens;
    MenuOps menu_ops;
};

} // namespace menutest
