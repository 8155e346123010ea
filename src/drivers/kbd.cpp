#include "drivers/kbd.h"

#include "core/call_blocking.h"
#include "core/qd_locale.h"
#include "core/qd_timer_clock.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"

#include <atomic>
#include <chrono>
#include <cstring>

#define KBD_LOG(level, ...)                                                                                            \
    do {                                                                                                               \
        ESL_Debug_Group& kbd_group = KbdLog::instance();                                                               \
        if (kbd_group.is_enabled(level))                                                                               \
            kbd_group.print(level, __VA_ARGS__);                                                                       \
    } while (0)

namespace {

struct KeyNameRow {
    int code;
    const char* name;
};

// The first matching row wins; the names keep their blanks.
const KeyNameRow kKeyNames[] = {
    {22, "HKEY_ONE"},      {18, "HKEY_TWO"},     {13, "HKEY_THREE"},    {21, "HKEY_FOUR"},
    {17, "HKEY_FIVE"},     {12, "HKEY_SIX  "},   {20, "HKEY_SEVEN"},    {16, "HKEY_EIGHT"},
    {11, "HKEY_NINE"},     {15, "HKEY_ZERO"},    {19, "HKEY_STAR"},     {10, "HKEY_POUND"},
    {24, "HKEY_FUNC "},    {23, "HKEY_DOWN "},   {14, "HKEY_UP"},       {9, "HKEY_SPEAKER"},
    {8, "HKEY_HOLD   "},   {7, "HKEY_TRANS  "},  {6, "HKEY_CONF  "},    {5, "HKEY_REDIAL"},
    {3, "HKEY_MSG  "},     {4, "HKEY_DND "},     {1, "HKEY_CALL1"},     {2, "HKEY_CALL2"},
    {38, "HKEY_HOOK_ON "}, {37, "HKEY_HOOK_OFF"}, {0, "HKEY_NONE    "},
};

constexpr int kKeyUp = 14;
constexpr int kKeyDown = 23;

// The keypad test's cells: the key values the self-test window reports, 0 empty.
constexpr int kLayoutRows = 2;
constexpr int kLayoutColumns = 20;
const int KeypadTestLayout[kLayoutRows][kLayoutColumns] = {
    {269, 270, 279, 281, 262, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {'1', '2', '3', '+', '4', '5', '6', '-', '7', '8', '9', '&', '*', '0', '#', '/', 331, 258, 259, '='},
};
constexpr int kTestPolls = 1000;
constexpr uint32_t kTestPollMs = 10;
const char kMarkClear[] = "\x8C";
const char kMarkSet[] = "\x8D";

} // namespace

KbdLog::KbdLog() : ESL_Debug_Group("kbd", true, 1, MS_TIME) {}

ESL_Debug_Group& KbdLog::instance() { return *ESL_Singleton<KbdLog>::instance(); }

TKBD* TKBD::instance() { return ESL_Singleton<TKBD>::instance(); }

TKBD::TKBD(bool run_thread)
    : ESL_Thread("kbd"), status(0), queue(), write_index(0), read_index(0), empty(true), full(false),
      hook_state(0), first_key(0), repeatable(), last_generated_ms(0), status_changed_ms(0),
      debounce_running(false), debounce_start_us(0), first_pass_done(false), stopping(false), started(false) {
    KbdLog::instance();
    // The hardware object is made first, so it outlives the thread that reads it.
    TAbstractHardware::instance();
    repeatable[kKeyUp] = true;
    repeatable[kKeyDown] = true;
    if (run_thread) {
        started = true;
        start();
    }
}

TKBD::~TKBD() {
    if (started)
        stop();
}

uint32_t TKBD::now_ms() { return static_cast<uint32_t>(now_us() / 1000); }

int64_t TKBD::now_us() { return QD::TimerClock::current()->monotonic_us(); }

void TKBD::wakeup() {
    {
        std::lock_guard<std::mutex> guard(pass_mutex);
        stopping = true;
    }
    pass_cv.notify_all();
    ESL_Thread::wakeup();
}

void TKBD::execute() {
    KBD_LOG(2, "TKBD started\n");
    repeatable[kKeyUp] = true;
    repeatable[kKeyDown] = true;
    while (!stop_requested()) {
        Poll();
        std::unique_lock<std::mutex> guard(pass_mutex);
        if (!first_pass_done) {
            first_pass_done = true;
            pass_cv.notify_all();
        }
        pass_cv.wait_for(guard, std::chrono::milliseconds(POLL_MS), [this] { return stopping; });
    }
    std::lock_guard<std::mutex> guard(pass_mutex);
    first_pass_done = true;
    pass_cv.notify_all();
}

void TKBD::Poll() {
    const uint8_t key = TAbstractHardware::instance()->GetKey();
    const uint32_t now = now_ms();
    if (key != 0 && __atomic_load_n(&first_key, __ATOMIC_ACQUIRE) == 0) {
        __atomic_store_n(&first_key, key, __ATOMIC_RELEASE);
        KBD_LOG(2, "First key received %d\n", int(key));
    }
    if (key != 0) {
        bool generate = status == 0;
        if (!generate && repeatable[key] && __atomic_load_n(&empty, __ATOMIC_RELAXED)) {
            const uint32_t delay = last_generated_ms == status_changed_ms ? FIRST_REPEAT_MS : REPEAT_MS;
            generate = now - last_generated_ms >= delay;
        }
        if (generate) {
            KBD_LOG(3, "KEYPAD: Key generated %d\n", int(key));
            Push(key);
            last_generated_ms = now;
        }
    }
    if (key != status) {
        KBD_LOG(3, "KEYPAD: Status changed %d->%d\n", int(status), int(key));
        status_changed_ms = now;
        status = key;
    }

    const int64_t hook_now_us = now_us();
    const uint8_t hook = TAbstractHardware::instance()->IsOffHook() ? 1 : 0;
    const bool debounce_over = debounce_running && (hook_now_us - debounce_start_us) / 1000 > HOOK_DEBOUNCE_MS;
    if (hook != hook_state) {
        if (!debounce_running) {
            debounce_running = true;
            debounce_start_us = hook_now_us;
        } else if (debounce_over) {
            Push(hook ? HKEY_HOOK_OFF : HKEY_HOOK_ON);
            hook_state = hook;
            debounce_running = false;
        }
    } else if (debounce_over) {
        debounce_running = false;
    }
}

bool TKBD::Push(uint8_t key) {
    ESL_Guard<ESL_Mutex> guard(lock);
    KBD_LOG(2, "Kbd:Push %s\n", KeyName(key));
    if (full) {
        KBD_LOG(1, "TKBD: Buffer overfrow!\n");
        return false;
    }
    queue[write_index] = key;
    write_index = (write_index + 1) % QUEUE_SIZE;
    if (write_index == read_index)
        full = true;
    __atomic_store_n(&empty, false, __ATOMIC_RELAXED);
    return true;
}

int TKBD::GetKey(uint32_t timeout_ms) {
    const uint32_t start = now_ms();
    QD::MonitorLock monitor(this);
    for (;;) {
        if (stop_requested())
            return -1;
        {
            ESL_Guard<ESL_Mutex> guard(lock);
            if (!empty) {
                const int key = queue[read_index];
                read_index = (read_index + 1) % QUEUE_SIZE;
                if (read_index == write_index)
                    __atomic_store_n(&empty, true, __ATOMIC_RELAXED);
                full = false;
                KBD_LOG(2, "Kbd:GetKey %d\n", key);
                return key;
            }
        }
        if (timeout_ms == 0)
            return -1;
        if (timeout_ms != WAIT_FOREVER) {
            const uint32_t now = now_ms();
            if (static_cast<int32_t>(start - now) > 0) {
                KBD_LOG(1, "Kbd: time wrapped\n");
                return -1;
            }
            if (static_cast<int32_t>(now - (start + timeout_ms)) >= 0) {
                KBD_LOG(5, "Kbd:tmout %d\n", int(timeout_ms));
                return -1;
            }
        }
        monitor.wait(WAIT_STEP_MS);
    }
}

uint8_t TKBD::GetFirstKey() {
    std::unique_lock<std::mutex> guard(pass_mutex);
    pass_cv.wait_for(guard, std::chrono::milliseconds(WAIT_STEP_MS), [this] { return first_pass_done; });
    return __atomic_load_n(&first_key, __ATOMIC_ACQUIRE);
}

bool TKBD::HasKey() {
    ESL_Guard<ESL_Mutex> guard(lock);
    return !empty;
}

const char* TKBD::KeyName(int code) {
    for (const KeyNameRow& row : kKeyNames)
        if (row.code == code)
            return row.name;
    return "UNKNOWN_HKEY";
}

void TKBD::RunTest(QD::SelfTestUI* ui) {
    QD::ScopedCallBlock blocked;
    bool marked[kLayoutRows][kLayoutColumns] = {};
    ui->clear();
    ui->print(0, 0, "%s", QD::Locale::translate("Press each in\nturn. Wait to\nexit.").c_str());
    bool first = true;
    for (;;) {
        int key = 0;
        for (int i = 0; i < kTestPolls; ++i) {
            key = ui->getKey(0);
            if (key > 0)
                break;
            if (ui->isStopping())
                return;
            QD::self_test_sleep(kTestPollMs);
        }
        if (key <= 0)
            return;
        if (first) {
            first = false;
            ui->clear();
            ui->print(15, 0, "%s", "===");
            ui->print(0, 2, "%s", QD::Locale::translate("Wait to exit.").c_str());
        }
        for (int row = 0; row < kLayoutRows; ++row) {
            int column = 0;
            while (column < kLayoutColumns && KeypadTestLayout[row][column] != key)
                ++column;
            if (column < kLayoutColumns) {
                ui->print(column, row, "%s", marked[row][column] ? kMarkSet : kMarkClear);
                marked[row][column] = !marked[row][column];
                break;
            }
        }
    }
}

namespace QD {

namespace {
std::atomic<SelfTestSleep> test_sleep{nullptr};
} // namespace

SelfTestSleep SetSelfTestSleep(SelfTestSleep sleep) { return test_sleep.exchange(sleep); }

void self_test_sleep(uint32_t ms) {
    SelfTestSleep sleep = test_sleep.load();
    if (sleep)
        sleep(ms);
    else
        sleep_ms(ms);
}

} // namespace QD
