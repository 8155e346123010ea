// The keypad thread: every 10 ms it asks the hardware interface for a key and the
// hook state, generates key codes (the up and down keys repeat while held, the
// hook switch is debounced into HKEY_HOOK_OFF / HKEY_HOOK_ON) and keeps them in a
// queue of 16 that the user interface reads through QD::Keyboard. The test
// terminal pushes keys into the same queue; the start-up asks for the first key
// seen (a key held at power-up selects factory reset or the network test).
//
// Times are taken on the monotonic clock of QD::TimerClock, so a step of the
// time of day neither freezes nor fires a repeat, the debounce or a time-out.
#pragma once

#include "core/qd_monitor.h"
#include "drivers/self_test_ui.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The debug group "kbd": 1 errors, 2 flow, 3 per poll decisions, 5 time-outs.
class KbdLog : public ESL_Debug_Group {
public:
    KbdLog();
    static ESL_Debug_Group& instance();
};

class TKBD : public ESL_Thread, public QD::Monitor, public QD::Keyboard {
public:
    // Key codes of the hook switch.
    static constexpr int HKEY_HOOK_OFF = 37;
    static constexpr int HKEY_HOOK_ON = 38;
    static constexpr int QUEUE_SIZE = 16;
    static constexpr uint32_t POLL_MS = 10;
    static constexpr uint32_t FIRST_REPEAT_MS = 500;
    static constexpr uint32_t REPEAT_MS = 500;
    static constexpr int64_t HOOK_DEBOUNCE_MS = 100; // a change must last longer
    static constexpr uint32_t WAIT_STEP_MS = 20;
    static constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

    // The process-wide keypad, its thread running; created on first use.
    static TKBD* instance();

    // Starts the thread unless told not to (tests then drive Poll themselves).
    explicit TKBD(bool run_thread = true);
    // Stops the thread before the members go.
    ~TKBD() override;

    // The next key code (1..255), or -1 when none came within timeout_ms.
    int GetKey(uint32_t timeout_ms) override;
    // Appends a key code; false when the queue is full.
    bool Push(uint8_t key);
    // The first key code seen since the thread started, 0 for none. Waits at most
    // 20 ms for the thread's first pass, so a key held at start is not missed.
    uint8_t GetFirstKey();
    bool HasKey();
    // The name the traces print for a key code; "UNKNOWN_HKEY" for codes without one.
    static const char* KeyName(int code);

    // The keypad self-test screen: each key of the layout toggles its mark; ten
    // seconds without a key or an exit request end it. Calls are blocked meanwhile.
    void RunTest(QD::SelfTestUI* ui);

    // One pass of the thread: reads the key and the hook state once.
    void Poll();
    void wakeup() override;

protected:
    void execute() override;

private:
    // Milliseconds on the timer clock's monotonic clock.
    static uint32_t now_ms();
    static int64_t now_us();

    ESL_Mutex lock;
    uint8_t status;
    uint8_t queue[QUEUE_SIZE];
    uint32_t write_index;
    uint32_t read_index;
    bool empty;
    bool full;
    uint8_t hook_state;
    uint8_t first_key;

    bool repeatable[256];
    uint32_t last_generated_ms;
    uint32_t status_changed_ms;
    bool debounce_running;
    int64_t debounce_start_us;

    // The thread's pauses, which a stop breaks, and its first pass.
    std::mutex pass_mutex;
    std::condition_variable pass_cv;
    bool first_pass_done;
    bool stopping;
    bool started;
};
