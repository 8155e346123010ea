// test-labels: unit
// The segment LCD driver on its emulator: the nibbles a character touches, the
// glass read back as text, start-up and device errors, contrast, the blinking
// cursor on a stepped clock, and drawing from two threads.
#include "drivers/lcd_seg.h"

#include "core/manual_timer_clock.h"
#include "core/ut_log.h"
#include "devices/lcd_emulator.h"
#include "devices/lcd_ioctl.h"
#include "esl/esl_exception.h"
#include "sim/device_file.h"
#include "support/rtp_sender.h" // wait_until
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qd::devices::LcdEmulator;

// Gives the tests the driver's physical drawing.
class Probe : public LCD_SEG {
public:
    using LCD_SEG::DrawChar;
};

using qdtest::wait_until;

class LcdSegTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        glass = qd::devices::install_lcd_emulator();
        ASSERT_TRUE(glass);
    }
    void TearDown() override {
        lcd.reset();
        qd::dev::unregister_all_emulators();
        qdtest::TracedSimRootTest::TearDown();
    }
    void verbose() { ESL_Debug_Manager::instance()->set_group_config("lcd", {true, 4, 35}, true); }
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const ESL_Exception& e) {
            return e.message();
        }
        return "";
    }

    std::shared_ptr<LcdEmulator> glass;
    std::unique_ptr<Probe> lcd;
};

TEST_F(LcdSegTest, StartSendsClearAndOnAndDeviceFailuresThrowFromCreate) {
    std::unique_ptr<QD::Display> d(QD::Display::Create(0));
    ASSERT_TRUE(dynamic_cast<LCD_SEG*>(d.get()));
    EXPECT_EQ((std::vector<uint8_t>{1, 3}), glass->commands());
    EXPECT_TRUE(glass->glass_on());
    EXPECT_TRUE(traced("LCD Thread started\n"));
    d.reset();

    struct Case {
        std::function<void()> arrange;
        std::string text;
    };
    const Case cases[] = {
        {[&] { glass->refuse_open(false, ENOENT); }, std::string("Cannot open device /dev/lcd : ") + strerror(ENOENT)},
        {[&] { glass->refuse_open(true, EACCES); },
         std::string("Cannot open device /dev/lcd_cmd : ") + strerror(EACCES)},
        {[&] { glass->fail_next(0, EIO); }, std::string("lcd_cmd write failed: ") + strerror(EIO)},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(c.text, error_of([] { delete QD::Display::Create(0); })) << c.text; // ASan: nothing leaked
    }
    std::unique_ptr<QD::Display> none(QD::Display::Create(1));
    ASSERT_TRUE(dynamic_cast<QD::NullDisplay*>(none.get()));
    none->PutChar('4');
    EXPECT_EQ('4', none->CharAt(0, 0));
}

TEST_F(LcdSegTest, ACharacterWritesItsTwoNibblesAndAPointIsMergedIn) {
    verbose();
    lcd.reset(new Probe);
    glass->forget();
    lcd->DrawChar(0, 1, '8');
    std::vector<LcdEmulator::Write> w = glass->writes();
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ(3, w[0].address);
    EXPECT_EQ(0xF0, w[0].first);
    EXPECT_EQ(1, w[1].address);
    EXPECT_EQ(0xE0, w[1].first);
    EXPECT_EQ(1, w[0].count);

    lcd->DrawChar(3, 0, '7');
    const uint8_t digit = glass->nibble(12);
    lcd->DrawChar(3, 0, '.');
    EXPECT_EQ(uint8_t(digit | 1), glass->nibble(12)); // the digit's bits kept
    EXPECT_EQ("   7          ", glass->row_text(0));
    EXPECT_EQ("   .          ", glass->extras(0));

    lcd->DrawChar(7, 0, ':');
    EXPECT_EQ(':', glass->extras(0)[7]);

    // Refused drawings write nothing.
    struct Refused {
        int x, y;
        uint8_t ch;
        const char* line;
    };
    const Refused refused[] = {
        {5, 0, ':', "(5,0) invalid coords for colon\n"},
        {2, 1, 'K', "'K' (75) not printable\n"},
        {14, 0, '1', "(14,0) invalid coords; sym discarded\n"},
        {0, -1, '1', "(0,-1) invalid coords; sym discarded\n"},
    };
    for (const Refused& r : refused) {
        glass->forget();
        lcd->DrawChar(r.x, r.y, r.ch);
        EXPECT_TRUE(glass->writes().empty()) << r.line;
        EXPECT_TRUE(traced(r.line)) << r.line;
    }
    EXPECT_TRUE(traced("'8' @ (0,1)...sym='8' phy_pos=0\n"));
    EXPECT_TRUE(traced("phy_addr=3  nibles=1 buf=[0xf0 0x00]\n"));

    lcd->DrawChar(9, 1, 0x89);
    EXPECT_EQ(0xFF, glass->segments(9, 1)); // all eight
    lcd->DrawChar(4, 1, 0x8B);
    EXPECT_EQ('o', glass->row_text(1)[4]);
}

TEST_F(LcdSegTest, TheGlassShowsTheFontAndThePointsAndColons) {
    lcd.reset(new Probe);
    const std::string top = "0123456789-_[]", bottom = "AbCdEFGHIJLnoP";
    for (int x = 0; x < QD::Display::SCREEN_COL; ++x) {
        lcd->PutCharAt(x, 0, uint8_t(top[size_t(x)]));
        lcd->PutCharAt(x, 1, uint8_t(bottom[size_t(x)]));
    }
    EXPECT_EQ(top, glass->row_text(0));
    EXPECT_TRUE(glass->shows(1, bottom)) << glass->row_text(1);
    EXPECT_FALSE(glass->shows(1, "AbCdEFGHIJLnoo"));
    for (int x : {3, 6, 9})
        lcd->SetDot(x, 0, true);
    EXPECT_EQ("   .  .  .    ", glass->extras(0));
    EXPECT_EQ(top, glass->row_text(0)); // the points leave the digits alone
    lcd->DrawChar(7, 1, ':');
    lcd->DrawChar(10, 1, ':');
    EXPECT_EQ("       :  :   ", glass->extras(1));

    // The buffer's points through the driver: kept under new characters and over
    // blanks, a full stop shown until the cell is drawn again.
    lcd->PutCharAt(3, 0, '1');
    EXPECT_EQ('.', glass->extras(0)[3]);
    lcd->Clear();
    EXPECT_EQ("              ", glass->row_text(0));
    EXPECT_EQ("   .  .  .    ", glass->extras(0));
    EXPECT_FALSE(lcd->SetDot(4, 0, true));
    EXPECT_TRUE(lcd->SetDot(6, 0, false));
    lcd->SetCursor(6, 1);
    lcd->PutChar('7');
    lcd->PutChar('.');
    EXPECT_EQ('7', lcd->CharAt(6, 1));
    EXPECT_EQ('7', glass->row_text(1)[6]);
    EXPECT_EQ('.', glass->extras(1)[6]);
    lcd->PutChar('7');
    EXPECT_EQ(' ', glass->extras(1)[6]);
    lcd->SetCursor(4, 1);
    lcd->PutChar('.'); // no point wired there: nothing lit
    EXPECT_EQ(0, glass->segments(4, 1) & 0x80);
}

TEST_F(LcdSegTest, ContrastIsScaledToTheDriverRange) {
    write_file("/proc/sys/dev/kv/lcd_contrast", "7"); // the device's entry
    lcd.reset(new Probe);
    EXPECT_EQ(-1, lcd->contrast());
    const struct {
        int16_t level;
        const char* written;
        int kept;
    } cases[] = {{0, "0", 0}, {9, "114", 9}, {20, "255", 20}, {40, "255", 20}, {-3, "0", 0}};
    for (const auto& c : cases) {
        lcd->set_contrast(c.level);
        EXPECT_EQ(c.written, read_file("/proc/sys/dev/kv/lcd_contrast")) << c.level;
        EXPECT_EQ(c.kept, lcd->contrast()) << c.level;
    }
    EXPECT_TRUE(traced("set_contrast: 9->114\n"));
    lcd->SelfTest(0);
    lcd->print_bitmap();
    EXPECT_TRUE(traced("LCD_SEG::SelfTest() not implemented\n"));
    EXPECT_TRUE(traced("print_bitmap() not implemented\n"));
}

TEST_F(LcdSegTest, TheCursorBlinksEvery500MsOfTheMonotonicClock) {
    qdtest::ScopedManualClock clock;
    lcd.reset(new Probe);
    auto underscore = [&](int x, int y) { return glass->segments(x, y) == 0x08; };
    auto blank = [&](int x, int y) { return glass->segments(x, y) == 0; };

    lcd->PutCharAt(2, 1, ' ');
    lcd->SetCursor(2, 1);
    EXPECT_FALSE(lcd->SetCursorMode(1));
    clock->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return underscore(2, 1); }));
    clock->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return blank(2, 1); }));
    clock->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return underscore(2, 1); }));
    EXPECT_TRUE(lcd->SetCursorMode(0));
    EXPECT_TRUE(blank(2, 1)); // hiding restores the blank

    // A drawing restarts the half second.
    EXPECT_FALSE(lcd->SetCursorMode(1));
    clock->advance_ms(400);
    lcd->SetCursor(2, 1);
    clock->advance_ms(400);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(blank(2, 1));
    clock->advance_ms(100);
    EXPECT_TRUE(wait_until([&] { return underscore(2, 1); }));
    lcd->SetCursorMode(0);

    // A cell never written has no glyph: hiding leaves the underscore.
    lcd->SetCursor(5, 0);
    lcd->SetCursorMode(1);
    clock->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return underscore(5, 0); }));
    lcd->SetCursorMode(0);
    EXPECT_TRUE(underscore(5, 0));

    // A cursor stored outside the screen: refused when shown, nothing read or
    // written when hidden.
    verbose();
    glass->forget();
    lcd->SetCursor(20, 5);
    lcd->SetCursorMode(1);
    clock->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return traced("(20,5) invalid coords; sym discarded\n"); }));
    lcd->SetCursorMode(0);
    EXPECT_TRUE(glass->writes().empty());
    EXPECT_EQ(0, glass->einval_count());
}

TEST_F(LcdSegTest, AFailedNibbleWriteThrowsAndEndsTheBlinkThread) {
    qdtest::ScopedManualClock clock;
    lcd.reset(new Probe);
    glass->fail_next(kv::LCD_WRITE_NIBBLES, EIO);
    EXPECT_EQ(std::string("lcd write 1 nibbles failed: 5 ") + strerror(EIO), error_of([&] { lcd->PutChar('1'); }));
    glass->fail_next(kv::LCD_READ_NIBBLES, EIO);
    EXPECT_EQ(std::string("lcd read 1 nibbles failed: 5 ") + strerror(EIO), error_of([&] { lcd->SetDot(3, 0, true); }));

    lcd->SetCursor(0, 0);
    lcd->SetCursorMode(1);
    glass->fail_next(kv::LCD_WRITE_NIBBLES, EIO);
    clock->advance_ms(500);
    EXPECT_TRUE(wait_until([&] { return lcd->is_stopped(); }));
    lcd->PutChar('3'); // the buffer still draws
    EXPECT_EQ("3             ", glass->row_text(0));
}

TEST_F(LcdSegTest, EveryByteAtEveryCellStaysInsideTheRamAndDrawingNeverOverlaps) {
    qdtest::ScopedManualClock clock;
    lcd.reset(new Probe);
    lcd->SetCursor(1, 1);
    lcd->SetCursorMode(1);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            clock->advance_ms(500);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int ch = 0; ch < 256; ++ch)
        for (int y = 0; y < QD::Display::SCREEN_LINE; ++y)
            for (int x = 0; x < QD::Display::SCREEN_COL; ++x) {
                lcd->SetCursor(x, y); // the locking operations, as the terminal driver
                lcd->PutChar(uint8_t(ch));
            }
    done = true;
    ticker.join();
    EXPECT_EQ(0, glass->einval_count());
    EXPECT_EQ(0, glass->overlap_count());
}

struct Sink : QD::UnitTestLogSink {
    bool IsConnected() override { return true; }
    void Send(unsigned channel, const char* text) override { lines.push_back(std::to_string(channel) + " " + text); }
    std::vector<std::string> lines;
};

TEST_F(LcdSegTest, CursorModeIsReportedOnTheTestLink) {
    Sink sink;
    QD::UnitTestLogSink* before = QD::SetUnitTestLogSink(&sink);
    std::unique_ptr<QD::Display> d(QD::Display::Create(1));
    d->SetCursorMode(1);
    d->SetCursorMode(0);
    QD::SetUnitTestLogSink(before);
    EXPECT_EQ((std::vector<std::string>{"55 mode:1", "55 mode:0"}), sink.lines);
}

} // namespace
