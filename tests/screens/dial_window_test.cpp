// test-labels: unit pty
// The idle window the UI manager builds and shows at the start, on the phone's
// terminal: its clock, the keys that open dialling or the volume window, and
// the dialling shortcuts it shares with the collect window (phone-book
// locations by the memory key, the memory-location keys and the message key,
// the redial key, the hand-over to the proceeding window), with call control
// recorded.
#include "dialling_rig.h"

#include "screens/proceeding_window.h"
#include "screens/volume_window.h"
#include "ui/display_clock.h"
#include "ui/form_window.h"

#include <curses.h>

namespace {

using dialtest::DiallingTest;
using dialtest::Texts;
using dialtest::wait_until;

class IdleWindowTest : public DiallingTest {
protected:
    void SetUp() override {
        DiallingTest::SetUp();
        if (HasFatalFailure())
            return;
        {
            general_info_WA general;
            general->display_events = 2000; // the empty-location pop-up's time
        }
        address_book_WA book;
        for (int i = 0; i <= 7; ++i)
            book->entries[size_t(i)].SetNumber(i == 6 ? "" : ("200" + std::to_string(i)).c_str());
    }
    void dialled(std::initializer_list<const char*> numbers) {
        dialed_numbers_WA list;
        list->entries.clear();
        for (const char* number : numbers) {
            number_entry entry;
            entry.SetNumber(number);
            list->Add(entry);
        }
    }
    void memoryKeys(std::initializer_list<int> functions) {
        for (int f : functions)
            press(f);
        ASSERT_TRUE(settle());
    }
};

TEST_F(IdleWindowTest, TheClockEndsInColumn12WhateverTheTimeFormat) {
    EXPECT_EQ(2, ui->GetUIState());
    EXPECT_TRUE(traced("IdleWindow created"));
    EXPECT_TRUE(traced("IdleWindow activated"));
    // The clock's first tick is in (its texts drawn), so only the test's ticks follow.
    ASSERT_TRUE(wait_until([&] {
        bool ticked = false;
        run([&] { ticked = !idle->timeText().empty(); });
        return ticked;
    }));
    const struct {
        const char* format;
        const char* date;
        const char* time;
        const char* row0;
        const char* row1;
    } rows[] = {
        {"%H:%M", "12-15-26", "12:05", "      12-15-26", "        12:05 "},
        {"%l:%M%f", "2026-12-15", " 9:05p ", "    2026-12-15", "        9:05p "},
        {"%H:%M", "", "12:05", "              ", "        12:05 "},
        {"%H:%M", "12-15-26", "", "      12-15-26", "              "},
    };
    for (const auto& r : rows) {
        {
            general_info_WA general;
            general->set_time_fmt(r.format);
        }
        QD::TimeEvent tick(r.date, r.time);
        EXPECT_TRUE(handle(idle, &tick)) << r.time;
        EXPECT_TRUE(shows(0, r.row0)) << "[" << row(0) << "]";
        EXPECT_TRUE(shows(1, r.row1)) << "[" << row(1) << "]";
        EXPECT_EQ(r.time, std::string(idle->timeText().c_str()));
    }
}

TEST_F(IdleWindowTest, KeysOpenDiallingOrTheVolumeWindowOrGoOn) {
    const struct {
        const char* what;
        bool memory_mode;
        int tkey;
        int function;
        bool consumed;
        const char* opens; // "collect", "volume" or "" (the idle window stays)
        const char* hook;  // what call control got, "" for nothing
    } rows[] = {
        {"digit", false, '5', BN_FIVE, true, "collect", ""},
        {"star", false, '*', BN_STAR, true, "collect", ""},
        {"pound", false, '#', BN_POUND, true, "collect", ""},
        {"send", false, 0, BN_SEND, true, "collect", ""},
        {"speaker", false, '=', BN_SPEAKER, true, "collect", "BN_SPEAKER - -1"},
        {"line key", false, KEY_F(6), BN_CALL2, true, "collect", "BN_CALL2 - -1"},
        {"hook put down", false, KEY_HOME, BN_HOOK, false, "", ""},
        {"up", false, KEY_UP, BN_UP, true, "volume", ""},
        {"down in memory mode", true, KEY_DOWN, BN_DOWN, true, "volume", ""},
        {"digit in memory mode", true, '5', BN_FIVE, true, "", ""},
        {"hold", false, '/', BN_HOLD, false, "", ""},
        {"conference", false, '-', BN_CONF, false, "", ""},
        {"menu", false, 0, BN_MENU, false, "", ""},
        {"function key", false, KEY_IC, BN_FUNC, false, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.memory_mode)
            memoryKeys({BN_MEM});
        ASSERT_EQ(r.memory_mode, idle->memoryMode());
        // The translator is on hook: a hook key here is the handset put down.
        EXPECT_EQ(r.consumed, handle(idle, r.tkey, r.function));
        ASSERT_TRUE(settle());
        const std::string opens = shownAs<QD::CollectWindow>() ? "collect"
                                  : shownAs<QD::VolumeWindow>() ? "volume"
                                  : shownWindow() == idle        ? ""
                                                                 : "other";
        EXPECT_EQ(r.opens, opens);
        EXPECT_EQ(*r.hook ? Texts{r.hook} : Texts{}, ops.take());
        ASSERT_TRUE(backToIdle());
        if (opens == "volume") {
            EXPECT_FALSE(idle->memoryMode()); // left when the idle window was covered
        }
        EXPECT_EQ(2, ui->GetUIState());
        if (idle->memoryMode())
            memoryKeys({BN_ESC});
    }
}

TEST_F(IdleWindowTest, LiftingTheHandsetOpensTheCollectWindowWithTheCallStarted) {
    key(KEY_HOME); // translated: off hook
    auto* collect = waitShown<QD::CollectWindow>();
    ASSERT_NE(nullptr, collect);
    EXPECT_TRUE(collect->started());
    EXPECT_EQ(Texts{"BN_HOOK - 0"}, ops.take());
    EXPECT_EQ(3, ui->GetUIState());
    EXPECT_TRUE(shows(0, "1             "));
}

TEST_F(IdleWindowTest, MemoryLocationsAreDialledThroughCallControl) {
    const struct {
        const char* what;
        std::vector<int> keys;
        const char* number; // null: the location is empty
    } rows[] = {
        {"memory 0 7", {BN_MEM, BN_ZERO, BN_SEVEN}, "2007"},
        {"memory 0 0", {BN_MEM, BN_ZERO, BN_ZERO}, "2000"},
        {"M01", {BN_M01}, "2001"},
        {"M05", {BN_M05}, "2005"},
        {"memory key in memory mode, then a key", {BN_MEM, BN_ZERO, BN_MEM, BN_M03}, "2003"},
        {"empty location", {BN_MEM, BN_ZERO, BN_SIX}, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (int k : r.keys)
            press(k);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(settle()); // the posted location, then its hook event
        EXPECT_FALSE(idle->memoryMode());
        EXPECT_TRUE(idle->location().empty());
        if (r.number) {
            EXPECT_EQ(Texts{std::string("BN_SEND ") + r.number + " -1"}, ops.take());
            EXPECT_EQ(idle, shownWindow());
        } else {
            EXPECT_TRUE(ops.take().empty());
            EXPECT_NE(nullptr, shownAs<QD::EmptyLocationError>());
            EXPECT_TRUE(shows(0, "Error! Phone  "));
            EXPECT_TRUE(shows(1, "book location "));
            (*clock)->advance_ms(2000); // DISPLAY_EVENTS: the idle window waited below
            EXPECT_TRUE(wait_until([&] { return shownWindow() == idle; }));
        }
    }
    // Every change of the mode was posted with its new state.
    Texts seen = events.take();
    Texts modes;
    for (const auto& e : seen)
        if (e.rfind("MemButtonEvent", 0) == 0)
            modes.push_back(e);
    const std::string on = "MemButtonEvent: active=Y", off = "MemButtonEvent: active=N";
    EXPECT_EQ((Texts{on, off, on, off, on, off, on, off}), modes);
}

TEST_F(IdleWindowTest, TheMessageKeyDialsLocationZeroOrEndsMemoryMode) {
    press(BN_MSG);
    ASSERT_TRUE(wait_until([&] { return ops.count() == 1; }));
    EXPECT_EQ(Texts{"BN_SEND 2000 -1"}, ops.take());

    // In memory mode the posted memory key ends it; the zeros are then digits
    // at idle, which open the collect window.
    memoryKeys({BN_MEM});
    press(BN_MSG);
    auto* collect = waitShown<QD::CollectWindow>();
    ASSERT_NE(nullptr, collect);
    ASSERT_TRUE(settle());
    EXPECT_EQ("00", field(collect));
    EXPECT_TRUE(ops.take().empty());
}

TEST_F(IdleWindowTest, MemoryModeEndsAfterAMinuteWithoutAKeyOrByEscape) {
    memoryKeys({BN_MEM, BN_ONE});
    (*clock)->advance_ms(59000);
    ASSERT_TRUE(settle());
    press(BN_HOLD); // any key restarts the minute
    ASSERT_TRUE(settle());
    (*clock)->advance_ms(59000);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(idle->memoryMode());
    (*clock)->advance_ms(1000);
    EXPECT_TRUE(wait_until([&] { return !idle->memoryMode(); }));
    EXPECT_TRUE(traced("DialWindow: input timeout"));
    EXPECT_TRUE(idle->location().empty());

    memoryKeys({BN_MEM, BN_TWO});
    EXPECT_FALSE(handle(idle, 27, BN_ESC)); // leaves memory mode, goes on
    EXPECT_FALSE(idle->memoryMode());
    EXPECT_TRUE(idle->location().empty());
    EXPECT_TRUE(ops.take().empty());
}

TEST_F(IdleWindowTest, RedialDialsTheNewestNumberOnceOrTheSpecialExtension) {
    // Nothing dialled yet: consumed, nothing happens.
    dialled({});
    EXPECT_TRUE(handle(idle, '+', BN_REDIAL));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(ops.take().empty());

    dialled({"3001", "3002"});
    EXPECT_TRUE(handle(idle, '+', BN_REDIAL));
    EXPECT_EQ(4, ui->GetUIState());
    EXPECT_TRUE(handle(idle, '+', BN_REDIAL)); // once per activation
    ASSERT_TRUE(settle());
    EXPECT_EQ(Texts{"BN_SEND 3002 -1"}, ops.take());

    const struct {
        bool normal;
        const char* special;
        const char* sent;
    } rows[] = {
        {false, "*99", "BN_REDIAL *99 -1"},
        {false, "", "BN_SEND 3002 -1"},
        {true, "*99", "BN_SEND 3002 -1"},
    };
    for (const auto& r : rows) {
        {
            sip_config_WA sip;
            sip->redial_btn_normal = r.normal;
            sip->redial_special_ext = r.special;
        }
        ASSERT_TRUE(run([this] { (new QD::VolumeWindow(screen, false, 2000))->show(); }));
        ASSERT_TRUE(backToIdle()); // a new activation
        press(BN_REDIAL);
        ASSERT_TRUE(wait_until([&] { return ops.count() == 1; }));
        EXPECT_EQ(Texts{r.sent}, ops.take()) << r.special;
    }
}

TEST_F(IdleWindowTest, AProceedingCallReplacesTheShownWindowOnly) {
    // Covered, the idle window leaves it to the window on top.
    ASSERT_TRUE(run([this] { (new QD::VolumeWindow(screen, false, 2000))->showAlt(); }));
    TelephonyEvent proceeding(QD_Tel_Proceeding_Ev_Type, s1.get(), 0);
    EXPECT_FALSE(handle(idle, &proceeding));
    ASSERT_TRUE(backToIdle());

    post(QD_Tel_Proceeding_Ev_Type, s1.get());
    auto* window = waitShown<QD::ProceedingWindow>();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(4, ui->GetUIState());
    // The idle window survived its replacement and comes back.
    post(QD_Tel_Disconnected_Ev_Type, s1.get());
    EXPECT_TRUE(wait_until([&] { return shownWindow() == idle; }));
    EXPECT_EQ(2, ui->GetUIState());
}

} // namespace
