// test-labels: unit
// The display buffer: decimal points, the full stop drawn over a cell, clearing
// around the cursor, the cursor mode.
#include "drivers/display.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Records the physical drawing.
class RecordingDisplay : public QD::Display {
public:
    void set_contrast(int16_t) override {}
    int32_t contrast() const override { return -1; }
    bool is_real() const override { return false; }
    void print_bitmap() override {}
    std::vector<std::string> drawn;

protected:
    void DrawChar(int x, int y, uint8_t ch) override {
        drawn.push_back(std::to_string(x) + "," + std::to_string(y) + ":" + std::string(1, char(ch)));
    }
    void DrawCursor(bool) override {}
    void OnLock() override { ++locks; }

public:
    int locks = 0;
};

std::string row(QD::Display& d, int y) {
    char text[QD::Display::SCREEN_COL + 1];
    d.RowText(y, text, sizeof text);
    return text;
}

class DisplayTest : public qdtest::TracedSimRootTest {};

TEST_F(DisplayTest, DecimalPointsStayLitUnderNewCharactersAndOnlyExistAfterColumns369) {
    RecordingDisplay d;
    EXPECT_EQ(0xFF, d.CharAt(0, 0)); // never written
    EXPECT_FALSE(d.SetDot(3, 0, true));
    EXPECT_TRUE(d.SetDot(3, 0, true));
    EXPECT_FALSE(d.SetDot(4, 0, true));
    EXPECT_FALSE(d.DotAt(4, 0));
    EXPECT_FALSE(d.SetDot(6, 2, true));
    d.drawn.clear();
    d.PutCharAt(3, 0, '1');
    EXPECT_EQ((std::vector<std::string>{"3,0:1", "3,0:."}), d.drawn);
    EXPECT_EQ('1', d.CharAt(3, 0));
    // Clearing the point draws the stored character again.
    d.drawn.clear();
    EXPECT_TRUE(d.SetDot(3, 0, false));
    EXPECT_EQ((std::vector<std::string>{"3,0:1"}), d.drawn);
}

TEST_F(DisplayTest, AFullStopIsDrawnOverTheCellButNotStored) {
    RecordingDisplay d;
    d.SetCursor(5, 1);
    d.PutChar('7');
    d.PutChar('.');
    EXPECT_EQ('7', d.CharAt(5, 1));
    EXPECT_EQ("5,1:.", d.drawn.back());
    int x = -1, y = -1;
    d.GetCursor(&x, &y);
    EXPECT_EQ(5, x); // the cursor does not move
    EXPECT_EQ(1, y);
}

TEST_F(DisplayTest, ClearingAroundTheCursor) {
    struct Case {
        const char* name;
        int x, y;
        void (QD::Display::*clear)();
        const char* row0;
        const char* row1;
    };
    const Case cases[] = {
        {"all", 5, 1, &QD::Display::Clear, "              ", "              "},
        {"above from row 0", 5, 0, &QD::Display::ClearAbove, "ABCDEFGHIJKLMN", "abcdefghijklmn"},
        {"above from row 1", 5, 1, &QD::Display::ClearAbove, "              ", "abcdefghijklmn"},
        {"below", 5, 1, &QD::Display::ClearBelow, "ABCDEFGHIJKLMN", "              "},
        {"line", 5, 0, &QD::Display::ClearLine, "              ", "abcdefghijklmn"},
        {"to end", 5, 0, &QD::Display::ClearToEndOfLine, "ABCDE         ", "abcdefghijklmn"},
        {"to start", 5, 1, &QD::Display::ClearToStartOfLine, "ABCDEFGHIJKLMN", "     fghijklmn"},
        {"to start at column 0", 0, 1, &QD::Display::ClearToStartOfLine, "ABCDEFGHIJKLMN", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        RecordingDisplay d;
        for (int x = 0; x < QD::Display::SCREEN_COL; ++x) {
            d.PutCharAt(x, 0, uint8_t('A' + x));
            d.PutCharAt(x, 1, uint8_t('a' + x));
        }
        d.SetCursor(c.x, c.y);
        (d.*c.clear)();
        EXPECT_EQ(c.row0, row(d, 0)) << c.name;
        EXPECT_EQ(c.row1, row(d, 1)) << c.name;
    }
}

TEST_F(DisplayTest, CursorModeReturnsThePreviousStateAndOutsidePositionsAreKeptButNotDrawn) {
    std::unique_ptr<QD::Display> d(QD::Display::Create(1));
    EXPECT_FALSE(d->SetCursorMode(1));
    EXPECT_TRUE(d->SetCursorMode(1));
    EXPECT_TRUE(d->SetCursorMode(0));
    EXPECT_FALSE(d->CursorOn());
    d->SetCursor(20, 5);
    int x = 0, y = 0;
    d->GetCursor(&x, &y);
    EXPECT_EQ(20, x);
    EXPECT_EQ(5, y);
    EXPECT_TRUE(d->PutChar('x')); // dropped, no crash
    EXPECT_EQ(0xFF, d->CharAt(13, 1));

    RecordingDisplay r;
    r.Lock(3000);
    EXPECT_EQ(1, r.locks);
}

} // namespace
