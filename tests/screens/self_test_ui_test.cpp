// test-labels: unit pty
// The self-test screen interface of a test window: text printed from the test
// routine's thread reaches the display without moving the window's cursor, keys
// handed over on the UI thread queue for the routine's key wait, and the stop
// flag of the phone ends the routine's loops.
#include "config/config_phone.h"
#include "screens/self_test_ui.h"
#include "screens_rig.h"
#include "ui/curses_lock.h"

#include <curses.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using screenstest::ScreensTest;

class StoppingPhone : public QD::ConfigPhoneProvider {
public:
    int32_t GetPhoneState() override { return 9; }
    bool IsStopRequested() override { return stop; }
    void SetSystemRebootFlag(bool) override {}
    void RequestReboot(bool) override {}
    std::atomic<bool> stop{false};
};

// True when the thread of this process is asleep in a futex wait (state S, and
// system call 202 in progress).
bool waits_on_futex(pid_t tid) {
    if (tid <= 0)
        return false;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S')
        return false;
    std::ifstream syscall_file(task + "/syscall");
    long number = -1;
    syscall_file >> number;
    return number == SYS_futex;
}

class SelfTestUITest : public ScreensTest {
protected:
    void SetUp() override {
        ScreensTest::SetUp();
        test_ui.reset(QD::SelfTestUI::create(below));
    }
    void TearDown() override {
        test_ui.reset();
        ScreensTest::TearDown();
    }
    std::unique_ptr<QD::SelfTestUI> test_ui;
};

TEST_F(SelfTestUITest, KeysComeBackInOrderAndZeroReadsAsNoKey) {
    EXPECT_EQ(0, test_ui->getKey(0)); // empty: at once
    const int32_t keys[] = {5, 0, -7, 300, 0x7fffffff};
    for (int32_t key : keys)
        test_ui->putKey(key);
    for (int32_t key : keys)
        EXPECT_EQ(key, test_ui->getKey(0));
    EXPECT_EQ(0, test_ui->getKey(0));
    // A time-out with no key gives none.
    EXPECT_EQ(0, test_ui->getKey(200));
}

TEST_F(SelfTestUITest, AWaitingRoutineGetsTheKeyTheWindowPutsOnTheUIThread) {
    const struct {
        int32_t timeout_ms;
        int32_t key;
    } waits[] = {{-1, 17}, {60000, 23}};
    for (const auto& w : waits) {
        std::promise<void> waiting;
        auto started = waiting.get_future();
        std::future<int32_t> got = std::async(std::launch::async, [&] {
            waiting.set_value();
            return test_ui->getKey(w.timeout_ms);
        });
        started.wait();
        ASSERT_TRUE(run([&] { test_ui->putKey(w.key); }));
        ASSERT_EQ(std::future_status::ready, got.wait_for(std::chrono::seconds(30))) << w.timeout_ms;
        EXPECT_EQ(w.key, got.get()) << w.timeout_ms;
    }
}

TEST_F(SelfTestUITest, AWakeUpThatBringsNoKeyEndsTheWaitWithNone) {
    // Two routines wait; the one key put wakes both. One gets it, the other is
    // given no key at once instead of waiting on.
    for (int32_t timeout_ms : {-1, 60000}) {
        SCOPED_TRACE(timeout_ms);
        std::atomic<pid_t> tids[2] = {{0}, {0}};
        std::vector<std::future<int32_t>> got;
        for (auto& tid : tids)
            got.push_back(std::async(std::launch::async, [&] {
                tid = pid_t(::syscall(SYS_gettid));
                return test_ui->getKey(timeout_ms);
            }));
        ASSERT_TRUE(screenstest::wait_until([&] { return waits_on_futex(tids[0]) && waits_on_futex(tids[1]); }, 10000));
        test_ui->putKey(41);
        bool both = true;
        for (auto& g : got)
            both = both && g.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(both) << "a reader went on waiting after a wake-up without a key";
        if (!both)
            test_ui->putKey(42); // lets it go
        std::vector<int32_t> keys;
        for (auto& g : got)
            keys.push_back(g.get());
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ((std::vector<int32_t>{0, 41}), keys);
        EXPECT_EQ(0, test_ui->getKey(0));
    }
}

TEST_F(SelfTestUITest, PrintDrawsFormattedTextAndLeavesTheCursorWhereItWas) {
    int column = -1, row = -1, after_column = -2, after_row = -2;
    ASSERT_TRUE(run([&] {
        QD::CursesGuard curses;
        ::wmove(static_cast<WINDOW*>(below->getCursesWindow()), 1, 9);
        below->getCursor(&column, &row);
    }));
    ASSERT_EQ(9, column);
    ASSERT_EQ(1, row);
    std::thread routine([&] { test_ui->print(2, 0, "Key %02d%s", 7, "\nok"); });
    routine.join();
    EXPECT_TRUE(shows(0, "  Key 07      "));
    EXPECT_TRUE(shows(1, "ok            "));
    ASSERT_TRUE(run([&] { below->getCursor(&after_column, &after_row); }));
    EXPECT_EQ(column, after_column);
    EXPECT_EQ(row, after_row);

    // A text with conversions of its own stays as given behind "%s".
    test_ui->print(0, 1, "%s", "100%d");
    EXPECT_TRUE(shows(1, "100%d         "));

    test_ui->clear();
    EXPECT_TRUE(shows(0, std::string(14, ' ')));
    EXPECT_TRUE(shows(1, std::string(14, ' ')));
}

TEST_F(SelfTestUITest, IsStoppingFollowsThePhonesStopFlag) {
    EXPECT_FALSE(test_ui->isStopping()); // no phone: not stopping
    StoppingPhone phone;
    QD::ConfigPhoneProvider* before = QD::SetConfigPhoneProvider(&phone);
    EXPECT_FALSE(test_ui->isStopping());
    phone.stop = true;
    EXPECT_TRUE(test_ui->isStopping());
    QD::SetConfigPhoneProvider(before);
}

} // namespace
