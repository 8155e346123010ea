// The keypad thread on the keypad emulator and the hook entry, with the timer
// clock driven by the test: auto-repeat, hook debounce, the queue and its
// time-outs, key names, the first key, the keypad self-test screen.
// test-labels: unit
#include "drivers/kbd.h"

#include "core/call_blocking.h"
#include "core/manual_timer_clock.h"
#include "devices/keypad_led_emulator.h"
#include "drivers/keypad_led_devices.h"
#include "esl/esl_debug_manager.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hardware key code -> the raw code the keypad device reports.
int8_t raw(int code) { return static_cast<int8_t>(code - 1); }

class KbdTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("kbd", {true, 5, 2}, true);
        keypad = qd::devices::install_keypad_emulator();
        ASSERT_TRUE(keypad);
        Incaip_kbd::instance()->open();
        set_hook(false);
    }
    void TearDown() override {
        Incaip_kbd::instance()->close();
        qd::dev::unregister_all_emulators();
        qdtest::TracedSimRootTest::TearDown();
    }
    void set_hook(bool off) { write_file("/proc/sys/dev/kv/hook", off ? "0\n" : "1\n"); }
    // Runs passes of the keypad, advancing the clock by one period after each.
    void passes(TKBD& kbd, int n, int step_ms = TKBD::POLL_MS) {
        for (int i = 0; i < n; ++i) {
            kbd.Poll();
            clock->advance_ms(step_ms);
        }
    }
    std::vector<int> drain(TKBD& kbd) {
        std::vector<int> keys;
        for (int key; (key = kbd.GetKey(0)) != -1 && keys.size() < 40;)
            keys.push_back(key);
        return keys;
    }

    std::shared_ptr<qd::devices::KeypadEmulator> keypad;
    qdtest::ScopedManualClock clock;
};

TEST_F(KbdTest, HeldUpKeyRepeatsEveryHalfSecondWhileTaken) {
    TKBD kbd(false);
    keypad->press(raw(14));
    // A reader taking every key: the key at 0, then one every 500 ms.
    std::vector<int64_t> at_ms;
    for (int t = 0; t <= 1600; t += 10) {
        kbd.Poll();
        for (int key; (key = kbd.GetKey(0)) != -1;) {
            EXPECT_EQ(14, key);
            at_ms.push_back(t);
        }
        clock->advance_ms(10);
    }
    EXPECT_EQ((std::vector<int64_t>{0, 500, 1000, 1500}), at_ms);
    EXPECT_TRUE(traced("KEYPAD: Key generated 14\n"));
    EXPECT_TRUE(traced("KEYPAD: Status changed 0->14\n"));
    EXPECT_TRUE(traced("Kbd:Push HKEY_UP\n"));
}

TEST_F(KbdTest, HeldKeysWithoutRepeatOrReaderGiveOneCode) {
    struct Case {
        int code;
        bool reader;
    };
    for (const Case c : {Case{14, false}, Case{23, false}, Case{5, true}, Case{5, false}}) {
        TKBD kbd(false);
        keypad->press(raw(c.code));
        std::vector<int> keys;
        for (int t = 0; t < 2000; t += 10) {
            kbd.Poll();
            if (c.reader)
                for (int key; (key = kbd.GetKey(0)) != -1;)
                    keys.push_back(key);
            clock->advance_ms(10);
        }
        for (int key : drain(kbd))
            keys.push_back(key);
        EXPECT_EQ(std::vector<int>{c.code}, keys) << c.code << (c.reader ? " read" : " unread");
        keypad->release(raw(c.code));
    }
}

TEST_F(KbdTest, NewKeyWhileAnotherIsSeenIsNotGenerated) {
    TKBD kbd(false);
    keypad->tap(raw(22));
    keypad->tap(raw(18)); // read at the next pass while 22 is still the status
    passes(kbd, 3);
    keypad->tap(raw(13)); // after a pass without a key
    passes(kbd, 2);
    EXPECT_EQ((std::vector<int>{22, 13}), drain(kbd));
}

TEST_F(KbdTest, HookChangesAreDebouncedOverHundredMilliseconds) {
    TKBD kbd(false);
    passes(kbd, 3);
    // A bounce that comes back within 100 ms gives nothing.
    set_hook(true);
    passes(kbd, 5, 20);
    set_hook(false);
    passes(kbd, 10, 20);
    EXPECT_EQ(std::vector<int>{}, drain(kbd));
    // Lifted: HKEY_HOOK_OFF once more than 100 ms passed, not at 100 ms.
    set_hook(true);
    kbd.Poll(); // the debounce starts
    clock->advance_ms(100);
    kbd.Poll();
    EXPECT_EQ(-1, kbd.GetKey(0));
    clock->advance_ms(1);
    kbd.Poll();
    EXPECT_EQ(TKBD::HKEY_HOOK_OFF, kbd.GetKey(0));
    passes(kbd, 20);
    EXPECT_EQ(-1, kbd.GetKey(0));
    // Put down: HKEY_HOOK_ON.
    set_hook(false);
    passes(kbd, 15);
    EXPECT_EQ(std::vector<int>{TKBD::HKEY_HOOK_ON}, drain(kbd));
    EXPECT_TRUE(traced("Kbd:Push HKEY_HOOK_ON \n"));
    // A step of the time of day does not end a debounce.
    set_hook(true);
    kbd.Poll();
    clock->step_wall_ms(5000);
    kbd.Poll();
    EXPECT_EQ(-1, kbd.GetKey(0));
}

TEST_F(KbdTest, QueueKeepsSixteenInOrderAndRefusesMore) {
    TKBD kbd(false);
    EXPECT_FALSE(kbd.HasKey());
    for (int i = 1; i <= 16; ++i)
        EXPECT_TRUE(kbd.Push(static_cast<uint8_t>(i)));
    EXPECT_FALSE(kbd.Push(17));
    EXPECT_TRUE(traced("TKBD: Buffer overfrow!\n"));
    EXPECT_TRUE(kbd.HasKey());
    std::vector<int> expected;
    for (int i = 1; i <= 16; ++i)
        expected.push_back(i);
    EXPECT_EQ(expected, drain(kbd));
    EXPECT_FALSE(kbd.HasKey());
    // The ring goes on after wrapping.
    EXPECT_TRUE(kbd.Push(200));
    EXPECT_EQ(std::vector<int>{200}, drain(kbd));
    EXPECT_TRUE(traced("Kbd:GetKey 200\n"));
}

TEST_F(KbdTest, RawCodesOutsideTheKeypadQueueNothing) {
    TKBD kbd(false);
    for (int8_t code : {int8_t(35), int8_t(90), int8_t(127), int8_t(-1), int8_t(-128)}) {
        keypad->tap(code);
        passes(kbd, 2);
    }
    EXPECT_EQ(-1, kbd.GetKey(0));
    EXPECT_EQ(0, kbd.GetFirstKey());
}

TEST_F(KbdTest, GetKeyWaitsForItsTimeOutOrAKey) {
    TKBD kbd(false);
    EXPECT_EQ(-1, kbd.GetKey(0));
    // With the clock standing still, a waiting reader sees a key pushed later.
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kbd.Push(9);
    });
    EXPECT_EQ(9, kbd.GetKey(TKBD::WAIT_FOREVER));
    pusher.join();
    // The time-out runs on the timer clock: a reader whose time ran out returns.
    std::atomic<bool> done{false};
    std::thread advancer([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            clock->advance_ms(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(-1, kbd.GetKey(50));
    done = true;
    advancer.join();
    EXPECT_TRUE(traced("Kbd:tmout 50\n"));
}

TEST_F(KbdTest, GetKeyTimesOutOnTheSystemClock) {
    QD::TimerClock* manual = QD::TimerClock::install(nullptr);
    TKBD kbd(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, kbd.GetKey(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    QD::TimerClock::install(manual);
}

TEST_F(KbdTest, KeyNamesKeepTheirBlanks) {
    const std::pair<int, const char*> names[] = {
        {25, "UNKNOWN_HKEY"}, {6, "HKEY_CONF  "},     {0, "HKEY_NONE    "}, {38, "HKEY_HOOK_ON "},
        {37, "HKEY_HOOK_OFF"}, {22, "HKEY_ONE"},       {14, "HKEY_UP"},       {23, "HKEY_DOWN "},
        {3, "HKEY_MSG  "},     {8, "HKEY_HOLD   "},   {-1, "UNKNOWN_HKEY"},  {255, "UNKNOWN_HKEY"},
    };
    for (const auto& n : names)
        EXPECT_STREQ(n.second, TKBD::KeyName(n.first)) << n.first;
}

TEST_F(KbdTest, FirstKeyIsKeptOnce) {
    TKBD kbd(false);
    passes(kbd, 2);
    EXPECT_EQ(0, kbd.GetFirstKey());
    keypad->tap(raw(9));
    keypad->tap(raw(24));
    passes(kbd, 4);
    EXPECT_EQ(9, kbd.GetFirstKey());
    EXPECT_TRUE(traced("First key received 9\n"));
    EXPECT_TRUE(traced("Kbd:Push HKEY_SPEAKER\n"));
}

TEST_F(KbdTest, KeyHeldBeforeTheThreadStartsIsTheFirstKey) {
    QD::TimerClock::install(nullptr); // the thread runs on real time here
    keypad->press(raw(22));
    TKBD* kbd = TKBD::instance();
    // The thread's first pass queued the held key; the first key is that one.
    EXPECT_EQ(22, kbd->GetKey(5000));
    EXPECT_EQ(22, kbd->GetFirstKey());
    keypad->release(raw(22));
    EXPECT_EQ(22, kbd->GetFirstKey());
    EXPECT_TRUE(traced("TKBD started\n"));
    EXPECT_TRUE(traced("First key received 22\n"));
}

TEST_F(KbdTest, PushFromAnotherThreadWhileTheThreadPushesStaysConsistent) {
    QD::TimerClock::install(nullptr);
    TKBD kbd(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> pushed{false};
    int tens = 0;
    int others = 0;
    std::thread reader([&] {
        while (std::chrono::steady_clock::now() < deadline) {
            const bool last_round = pushed.load();
            for (int key; (key = kbd.GetKey(0)) != -1;)
                ++(key == 10 ? tens : others);
            if (last_round)
                break;
            std::this_thread::yield();
        }
    });
    std::thread pusher([&] {
        for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i)
            while (!kbd.Push(10) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        pushed = true;
    });
    for (int i = 0; i < 50; ++i)
        keypad->tap(raw(11));
    pusher.join();
    reader.join();
    EXPECT_EQ(300, tens);
    EXPECT_LE(others, 50);
}

// ---------------------------------------------------------------- self-test screen

class ScriptedWindow : public QD::SelfTestUI {
public:
    struct Line {
        int column;
        int row;
        std::string text;
    };
    void print(int column, int row, const char* format, ...) override {
        char text[128];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        out.push_back({column, row, text});
    }
    void clear() override { out.push_back({-1, -1, "<clear>"}); }
    int32_t getKey(int32_t) override {
        ++polls;
        blocked_at_poll.push_back(calls_blocked);
        if (script.empty())
            return 0;
        int key = script.front();
        script.pop_front();
        return key;
    }
    void putKey(int32_t key) override { script.push_back(key); }
    bool isStopping() override { return exit_after_polls >= 0 && polls >= exit_after_polls; }

    std::deque<int> script; // 0: no key at that poll
    std::vector<Line> out;
    int polls = 0;
    int exit_after_polls = -1;
    std::vector<bool> blocked_at_poll;
    static bool calls_blocked;
};
bool ScriptedWindow::calls_blocked = false;

class RecordingBlocker : public QD::CallBlocker {
public:
    void BlockCalls() override {
        ++blocks;
        ScriptedWindow::calls_blocked = true;
    }
    void UnblockCalls() override {
        ++unblocks;
        ScriptedWindow::calls_blocked = false;
    }
    int blocks = 0;
    int unblocks = 0;
};

std::atomic<int> slept_ms{0};
void count_sleep(uint32_t ms) { slept_ms += int(ms); }

class KeypadScreenTest : public KbdTest {
protected:
    void SetUp() override {
        KbdTest::SetUp();
        previous_blocker = QD::SetCallBlocker(&blocker);
        previous_sleep = QD::SetSelfTestSleep(count_sleep);
        slept_ms = 0;
        ScriptedWindow::calls_blocked = false;
        keypad_ = std::make_unique<TKBD>(false);
    }
    void TearDown() override {
        keypad_.reset();
        QD::SetSelfTestSleep(previous_sleep);
        QD::SetCallBlocker(previous_blocker);
        KbdTest::TearDown();
    }
    RecordingBlocker blocker;
    QD::CallBlocker* previous_blocker = nullptr;
    QD::SelfTestSleep previous_sleep = nullptr;
    ScriptedWindow window;
    std::unique_ptr<TKBD> keypad_;
};

TEST_F(KeypadScreenTest, KeysToggleTheirMarksUntilTenSecondsOfSilence) {
    window.script = {0, 0, '1', '1', 'Q', 269, '=', 331};
    keypad_->RunTest(&window);
    const std::vector<std::string> texts = {"<clear>", "Press each in\nturn. Wait to\nexit.",
                                            "<clear>", "===",
                                            "Wait to exit.", "\x8C",
                                            "\x8D", "\x8C",
                                            "\x8C", "\x8C"};
    ASSERT_EQ(texts.size(), window.out.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], window.out[i].text) << i;
    EXPECT_EQ(0, window.out[1].column);
    EXPECT_EQ(0, window.out[1].row);
    EXPECT_EQ(15, window.out[3].column);
    EXPECT_EQ(0, window.out[3].row);
    EXPECT_EQ(0, window.out[4].column);
    EXPECT_EQ(2, window.out[4].row);
    // '1' twice at (0, 1); 'Q' is not in the layout; 269 at (0, 0); '=' at (19, 1); 331 at (16, 1).
    const std::pair<int, int> at[] = {{0, 1}, {0, 1}, {0, 0}, {19, 1}, {16, 1}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(at[i].first, window.out[5 + i].column) << i;
        EXPECT_EQ(at[i].second, window.out[5 + i].row) << i;
    }
    // The last key was followed by 1000 empty polls of 10 ms.
    EXPECT_EQ(8 + 1000, window.polls);
    EXPECT_EQ((2 + 1000) * 10, slept_ms.load());
    EXPECT_EQ(1, blocker.blocks);
    EXPECT_EQ(1, blocker.unblocks);
    for (bool blocked : window.blocked_at_poll)
        ASSERT_TRUE(blocked);
}

TEST_F(KeypadScreenTest, ExitRequestEndsAtOnce) {
    window.script = {'5', 0, 0};
    window.exit_after_polls = 3;
    keypad_->RunTest(&window);
    EXPECT_EQ(3, window.polls);
    EXPECT_EQ(10, slept_ms.load()); // the second poll only
    EXPECT_EQ("\x8C", window.out.back().text);
    EXPECT_EQ(1, blocker.unblocks);
    EXPECT_FALSE(ScriptedWindow::calls_blocked);
}

TEST_F(KeypadScreenTest, NoKeyAtAllEndsAfterTheFirstPolls) {
    keypad_->RunTest(&window);
    EXPECT_EQ(1000, window.polls);
    ASSERT_EQ(2u, window.out.size()); // the prompt stays
    EXPECT_EQ(1, blocker.blocks);
    EXPECT_EQ(1, blocker.unblocks);
}

} // namespace
