// test-labels: unit pty
// The progress window (label, elapsed time ending in column 12, progress marks
// that grow each second, its one-second tick on the window timer, stop) and the
// message window (closed by the raw return and escape keys or its time-out, at
// its next activation when the time-out came while it was covered), on the
// phone's display with the UI's timers on a manual clock.
#include "core/qd_button.h"
#include "core/qd_timer_clock.h"
#include "screens/msg_window.h"
#include "screens/progress_window.h"
#include "screens/volume_window.h"
#include "screens_rig.h"

namespace {

using screenstest::ScreensTest;
using screenstest::wait_until;

class Progress : public QD::ProgressWindow {
public:
    Progress(QD::Screen* screen, const char* label) : QD::ProgressWindow(screen, label) {}
    void onTick(QDEvent*) override { ++ticks; }
    int ticks = 0;
};

// Records its results where the test reads them after its deletion.
class Message : public QD::MsgWindow {
public:
    Message(QD::Screen* screen, const char* text, int timeout_ms, std::vector<int>* results)
        : QD::MsgWindow(screen, text, timeout_ms), results_(results) {}
    void done(int result) override {
        results_->push_back(result);
        QD::MsgWindow::done(result);
    }

private:
    std::vector<int>* results_;
};

std::string marks(int n) { return std::string(size_t(n), char(0x8B)) + std::string(size_t(14 - n), ' '); }

class ProgressMessageTest : public ScreensTest {
protected:
    template <class W>
    W* open(W* window) {
        EXPECT_TRUE(run([&] { window->showAlt(); }));
        return window;
    }
    bool shown(QD::Window* window) { return ui->GetActiveWindow() == window; }
    timeval ago(long ms) {
        timeval now;
        time_after_ms(now, 0);
        long us = long(now.tv_sec) * 1000000 + now.tv_usec - ms * 1000;
        return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
    }
};

TEST_F(ProgressMessageTest, TheElapsedTimeEndsInColumnTwelveAndTheMarksGrowEachSecond) {
    Progress* window = open(new Progress(screen, "tFtP"));
    EXPECT_TRUE(shows(0, "tFtP    00:00 "));
    EXPECT_TRUE(shows(1, marks(0)));
    EXPECT_TRUE(traced("ProgressWindow activated"));

    const struct {
        long since_ms; // start time before the tick
        const char* row0;
        int marks;
    } rows[] = {
        {1000 * 3, "tFtP    00:04 ", 4},
        {1000 * 74, "tFtP    01:15 ", 0}, // 15 mod 15: no marks
        {1000 * 89, "tFtP    01:30 ", 0},
        {1000L * (3 * 3600 + 2 * 60 + 4), "tFtP 03:02:05 ", 5},
    };
    int ticks = 0;
    for (const auto& r : rows) {
        ASSERT_TRUE(run([&] { window->setStartTime(ago(r.since_ms)); }));
        (*clock)->advance_ms(1000); // one tick
        ++ticks;
        EXPECT_TRUE(wait_until([&] { return window->ticks == ticks; })) << r.row0;
        EXPECT_TRUE(shows(0, r.row0)) << "[" << row(0) << "]";
        EXPECT_TRUE(shows(1, marks(r.marks))) << r.row0;
    }
    EXPECT_TRUE(traced(" 03:02:05"));
    EXPECT_STREQ(" 00:00", QD::ProgressWindow::ElapsedText(-5).c_str());

    // Stopped: no more ticks, nothing drawn.
    ASSERT_TRUE(run([&] { window->stop(); }));
    (*clock)->advance_ms(5000);
    ASSERT_TRUE(settle());
    EXPECT_EQ(ticks, window->ticks);
    EXPECT_TRUE(shows(0, "tFtP 03:02:05 "));
}

TEST_F(ProgressMessageTest, APendingCloseIsCarriedOutAtTheNextActivation) {
    Progress* progress = open(new Progress(screen, "GAtE"));
    QD::VolumeWindow* volume = nullptr;
    ASSERT_TRUE(run([&] {
        volume = new QD::VolumeWindow(screen, false, 0);
        volume->showAlt();
        progress->setClosePending(true);
    }));
    ASSERT_TRUE(shown(volume));
    press(BN_ONE); // closes the volume window; the progress window goes too
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(ProgressMessageTest, OnlyTheRawReturnAndEscapeKeysCloseAMessage) {
    const struct {
        int tkey, function;
        bool consumed;
        int result; // -1: stays
    } keys[] = {
        {13, BN_NONE, true, 1},
        {27, BN_ESC, true, 0},
        {'x', BN_ENTER, false, -1}, // the key function alone does nothing
        {'5', BN_FIVE, false, -1},
    };
    for (const auto& k : keys) {
        std::vector<int> results;
        Message* message = open(new Message(screen, "Error no\nrESOUrSE", 0, &results));
        EXPECT_TRUE(shows(0, "Error no      "));
        EXPECT_TRUE(shows(1, "rESOUrSE      "));
        bool consumed = false;
        QD::KeyEvent key(k.tkey, k.function);
        ASSERT_TRUE(run([&] { consumed = message->handleEvent(&key); }));
        EXPECT_EQ(k.consumed, consumed) << k.tkey;
        if (k.result < 0) {
            EXPECT_TRUE(results.empty()) << k.tkey;
            EXPECT_TRUE(shown(message));
            ASSERT_TRUE(run([&] { message->close(); }));
        } else {
            EXPECT_EQ(std::vector<int>{k.result}, results) << k.tkey;
            EXPECT_TRUE(wait_until([&] { return shown(below); }));
        }
        ASSERT_TRUE(settle());
    }
    // The text is shown as it is.
    std::vector<int> results;
    Message* literal = open(new Message(screen, "100%d %s", 0, &results));
    EXPECT_TRUE(shows(0, "100%d %s      "));
    ASSERT_TRUE(run([&] { literal->close(); }));
}

TEST_F(ProgressMessageTest, AMessageTimesOutAndWhenCoveredClosesAtItsNextActivation) {
    // No time-out: it stays.
    std::vector<int> results;
    Message* message = open(new Message(screen, "stays", 0, &results));
    (*clock)->advance_ms(60000);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shown(message));
    ASSERT_TRUE(run([&] { message->close(); }));

    // Shown: the time-out closes it with done(0).
    message = open(new Message(screen, "goes", 2000, &results));
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    EXPECT_EQ(std::vector<int>{0}, results);

    // Covered: the close waits until it is shown again, then needs no key.
    results.clear();
    message = open(new Message(screen, "covered", 2000, &results));
    QD::VolumeWindow* volume = nullptr;
    ASSERT_TRUE(run([&] {
        volume = new QD::VolumeWindow(screen, false, 0);
        volume->showAlt();
    }));
    (*clock)->advance_ms(2000);
    EXPECT_TRUE(wait_until([&] { return message->isClosePending(); }));
    EXPECT_TRUE(shown(volume));
    EXPECT_TRUE(results.empty());
    press(BN_FIVE); // closes the volume window: the message goes at its activation
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    EXPECT_EQ(std::vector<int>{0}, results);
}

} // namespace
