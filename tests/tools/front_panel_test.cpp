// The terminal front-end's model of the desk set: the keyboard's map onto the
// phone's keys (escape sequences, split reads, keys the phone does not have),
// the LEDs told steady from blinking over time, the control socket's event lines
// and the screen drawn from them, down to a terminal too small for it.
// test-labels: unit
#include "front_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qd::front;

std::string describe(const std::vector<Action>& actions) {
    std::string out;
    for (const Action& a : actions) {
        if (!out.empty())
            out += ' ';
        switch (a.kind) {
        case ActionKind::PhoneKey: out += std::to_string(a.raw); break;
        case ActionKind::Hook: out += "hook"; break;
        case ActionKind::Help: out += "help"; break;
        case ActionKind::Redraw: out += "redraw"; break;
        case ActionKind::Quit: out += "quit"; break;
        case ActionKind::None: out += "none"; break;
        }
    }
    return out;
}

// What the reader makes of the bytes, and the same fed in two reads split at
// every point and one byte per read, all at once as a terminal sends them: a
// string is read whole however it comes.
struct KeyCase {
    std::string bytes;
    std::string actions;
};

void expect_read_whole_however_split(const KeyCase& c) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    {
        KeyReader reader;
        EXPECT_EQ(c.actions, describe(reader.feed(c.bytes.data(), c.bytes.size(), 0)));
    }
    for (size_t split = 1; split < c.bytes.size(); ++split) {
        KeyReader reader;
        std::vector<Action> got = reader.feed(c.bytes.data(), split, 0);
        for (const Action& a : reader.feed(c.bytes.data() + split, c.bytes.size() - split, 0))
            got.push_back(a);
        if (describe(got) != c.actions) {
            EXPECT_EQ(c.actions, describe(got)) << "split after " << split; // the first split that fails
            break;
        }
    }
    KeyReader reader;
    std::vector<Action> got;
    for (char ch : c.bytes)
        for (const Action& a : reader.feed(&ch, 1, 0))
            got.push_back(a);
    EXPECT_EQ(c.actions, describe(got)) << "one byte per read";
}

TEST(FrontKeys, TerminalBytesBecomeThePhonesKeysAndTheRestKeysOfNoUse) {
    const KeyCase cases[] = {
        {"1234567890*#", "21 17 12 20 16 11 19 15 10 14 18 9"},
        {" ?\x0c\x03", "hook help redraw quit"},
        {"aAbBsShHtTcCrRmMvVdD\t+-", "0 0 1 1 8 8 7 7 6 6 5 5 4 4 23 23 2 2 3 3 23 13 22"},
        {"\x1b[A\x1b[B\x1bOA\x1bOB", "13 22 13 22"},
        {"\x1bOP\x1bOQ\x1bOR\x1bOS", "0 1 2 3"},
        {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[[A\x1b[[D", "0 1 2 3 0 3"},
        // Insert; F10 is a key of no use (Ctrl-C alone stops the phone).
        {"\x1b[2~\x1b[21~", "23 none"},
        // Keys the phone has no key for, one "none" each (they close the key
        // map): letters, Enter, the other cursor keys, other function keys, the
        // Escape key before a sequence or a control byte.
        {"xyzq\r\n\x7f", "none none none none none none none"},
        {"\x1b[C\x1b[D\x1b[15~\x1b[1;5A\x1b[3;2~", "none none none none none"},
        {"\x1b\x1b[A", "none 13"},
        {"\x1b\x0c", "none redraw"},
        // A printable key with Alt (an escape before it) is one key of no use:
        // Alt+r does not redial, Alt+s, Alt+space, Alt+d, Alt+digit, Alt+? do
        // nothing either, nor Alt+Shift+letters.
        {"\x1br\x1bs\x1b \x1b" "d", "none none none none"},
        {"\x1b" "5\x1b*\x1b#\x1b?\x1bR\x1b" "A\x1b~", "none none none none none none none"},
        {"1\x1br2", "21 none 17"},
        {"q?x", "none help none"},
        // Strings with parameters are read whole, one "none" each, never with
        // a stray character after them: SS3 with a modifier (Shift+F3, Shift+F4,
        // Ctrl+F1 with the "1;" some send), CSI with parameters (Shift+F3,
        // Ctrl+F5, Shift+F4), with private marks and intermediates, and longer
        // than any key sends.
        {"\x1bO2R", "none"},
        {"\x1bO2S", "none"},
        {"\x1bO5P\x1bO1;5P\x1bO2A", "none none none"},
        {"\x1b[1;2R\x1b[15;5~\x1b[1;2S", "none none none"},
        {"\x1b[?1;2c\x1b[>0;95;0c\x1b[2 q\x1b[1;2$~", "none none none none"},
        {"\x1b[" + std::string(300, '1') + ";2R", "none"},
        {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18R", "none"},
        // Among keys: what comes before and after is read as ever.
        {"1\x1bO2R2\x1b[1;2Rs", "21 none 17 none 8"},
        // Strings the panel does not know, SS3 or CSI: nothing.
        {"\x1bOZ\x1bOx\x1bO~\x1b[Z\x1b[200~", "none none none none none"},
        // A string broken off by a control byte or another escape ends before
        // it; that byte is read on its own.
        {"\x1bO\x03", "none quit"},
        {"\x1bO2\x1b[A", "none 13"},
        {"\x1b[1;\x0c", "none redraw"},
    };
    for (const auto& c : cases)
        expect_read_whole_however_split(c);
}

// Reads apart in time: a string still open when its time is up ends there, as
// one key of no use, and what comes later is read as keys. Each case is the
// bytes of the first read and of the second, kStringWaitMs later.
TEST(FrontKeys, AStringStillOpenAfterItsTimeEndsAndWhatComesLaterIsKeys) {
    const uint64_t wait = KeyReader::kStringWaitMs;
    const struct {
        std::string first, later;
        std::string actions;
    } cases[] = {
        // Alt+[ and Alt+Shift+O, then a number dialled: every digit counts.
        {"\x1b[", "0123 #*?", "none 14 21 17 12 hook 9 18 help"},
        {"\x1bO", "5r", "none 16 4"},
        {"\x1b[1;", "2", "none 17"},
        // The Escape key alone, then a key: the key counts.
        {"\x1b", "r", "none 4"},
        {"1\x1b", "\x1b[A", "21 none 13"},
        // A string too long to keep, skipped: it ends too.
        {"\x1b[" + std::string(40, '1'), "5", "none 16"},
        // What has ended ends nothing later.
        {"\x1b[A", "5", "13 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.first + "|" + c.later));
        {
            // Only the next read ends it.
            KeyReader reader;
            std::vector<Action> got = reader.feed(c.first.data(), c.first.size(), 1000);
            for (const Action& a : reader.feed(c.later.data(), c.later.size(), 1000 + wait))
                got.push_back(a);
            EXPECT_EQ(c.actions, describe(got));
        }
        {
            // The loop's due time ends it before the next read.
            KeyReader reader;
            std::vector<Action> got = reader.feed(c.first.data(), c.first.size(), 1000);
            EXPECT_EQ("", describe(reader.expire(1000 + wait - 1)));
            for (const Action& a : reader.expire(1000 + wait))
                got.push_back(a);
            EXPECT_EQ(0u, reader.due_ms());
            for (const Action& a : reader.feed(c.later.data(), c.later.size(), 5000))
                got.push_back(a);
            EXPECT_EQ(c.actions, describe(got));
        }
    }
}

TEST(FrontKeys, AStringCountsItsTimeFromItsEscapeAndTheReaderWaitsForNothingElse) {
    const uint64_t wait = KeyReader::kStringWaitMs;
    KeyReader reader;
    // Nothing open: no due time, the loop blocks.
    EXPECT_EQ(0u, reader.due_ms());
    EXPECT_EQ("21", describe(reader.feed("1", 1, 100)));
    EXPECT_EQ(0u, reader.due_ms());
    // Split over reads within its time: read whole, its time from its escape.
    EXPECT_EQ("", describe(reader.feed("\x1b", 1, 1000)));
    EXPECT_EQ(1000 + wait, reader.due_ms());
    EXPECT_EQ("", describe(reader.feed("[1", 2, 1000 + wait / 2)));
    EXPECT_EQ(1000 + wait, reader.due_ms());
    EXPECT_EQ("1 21", describe(reader.feed("2~1", 3, 1000 + wait - 1)));
    EXPECT_EQ(0u, reader.due_ms());
    // Its rest come too late: it ended at its time, the rest are keys.
    EXPECT_EQ("", describe(reader.feed("\x1bO", 2, 2000)));
    EXPECT_EQ("", describe(reader.feed("1", 1, 2000 + wait / 2)));
    EXPECT_EQ("none 17 4", describe(reader.feed("2R", 2, 2000 + wait)));
    // A string begun in the read that ends another has its own time.
    EXPECT_EQ("", describe(reader.feed("\x1b[", 2, 3000)));
    EXPECT_EQ("3", describe(reader.feed("[D\x1b", 3, 3000 + wait / 2)));
    EXPECT_EQ(3000 + wait + wait / 2, reader.due_ms());
    EXPECT_EQ("", describe(reader.expire(3000 + wait)));
    EXPECT_EQ("none", describe(reader.expire(3000 + wait + wait / 2)));
    EXPECT_EQ("", describe(reader.expire(9000)));
}

TEST(FrontLeds, ABlinkIsToldFromASteadyLampAndEndsAfterACycle) {
    // Ringing: red on and off every 500 ms.
    LedTrack ringing;
    ringing.update(0, Lamp::Dark);
    for (uint64_t t = 10000; t <= 12000; t += 500)
        ringing.update(t, (t / 500) % 2 ? Lamp::Dark : Lamp::Red);
    LedTrack::Reading r = ringing.read(12100);
    EXPECT_TRUE(r.blinking);
    EXPECT_TRUE(r.red_only);
    EXPECT_EQ(Lamp::Red, r.lamp);
    EXPECT_EQ("ringing", line_state(r));
    // It stops dark: a cycle and a bit later the line reads idle, and the due time
    // says when.
    ringing.update(12500, Lamp::Dark);
    EXPECT_EQ("ringing", line_state(ringing.read(12600)));
    const uint64_t due = ringing.due_ms();
    ASSERT_GT(due, 12600u);
    EXPECT_EQ("ringing", line_state(ringing.read(due - 1)));
    EXPECT_EQ("idle", line_state(ringing.read(due)));

    // Connected: green from now on; held: green on and off.
    LedTrack line;
    line.update(0, Lamp::Dark);
    line.update(5000, Lamp::Green);
    EXPECT_EQ("in use", line_state(line.read(5001)));
    EXPECT_EQ("in use", line_state(line.read(60000)));
    for (uint64_t t = 61000; t <= 63000; t += 500)
        line.update(t, (t / 500) % 2 ? Lamp::Green : Lamp::Dark);
    r = line.read(63100);
    EXPECT_TRUE(r.blinking);
    EXPECT_FALSE(r.red_only);
    EXPECT_EQ("blinking", line_state(r));

    EXPECT_EQ(Lamp::Green, lamp_of(0x001, 0));
    EXPECT_EQ(Lamp::Red, lamp_of(0x020, 1));
    EXPECT_EQ(Lamp::Yellow, lamp_of(0x088, 3));
    EXPECT_EQ(Lamp::Dark, lamp_of(0x011, 2));
}

TEST(FrontPanel, EventLinesFillThePanelAndTheScreenShowsIt) {
    Panel panel;
    // "8." at the upper row's fourth position (a point follows it), a '1' at the
    // lower row's last.
    std::string hex(56, '0');
    hex.replace(6, 2, "FF");
    hex.replace(54, 2, "06");
    ASSERT_TRUE(panel.apply_event("EV lcd on " + hex, 0));
    ASSERT_TRUE(panel.apply_event("EV led 0x011", 0));
    EXPECT_EQ("   8          ", panel.row_text(0));
    EXPECT_EQ("             1", panel.row_text(1));
    panel.hook = 1;
    panel.backlight = 1;
    panel.connected = true;

    const std::vector<std::string> screen = render(panel, 80, 24, false, 100);
    ASSERT_EQ(24u, screen.size());
    std::string all;
    for (const std::string& line : screen) {
        EXPECT_LE(line.size(), 80u);
        all += line + "\n";
    }
    EXPECT_NE(std::string::npos, all.find("[   8          ]")) << all;
    EXPECT_NE(std::string::npos, all.find("[             1]")) << all;
    // The figure of the 8 with its point, drawn in segments.
    EXPECT_NE(std::string::npos, all.find("|" + std::string(14, ' ') + "_ ")) << all;
    EXPECT_NE(std::string::npos, all.find("|" + std::string(13, ' ') + "|_| ")) << all;
    EXPECT_NE(std::string::npos, all.find("|" + std::string(13, ' ') + "|_|.")) << all;
    EXPECT_NE(std::string::npos, all.find("Line 1 [Y ]")) << all;
    EXPECT_NE(std::string::npos, all.find("Hook: on its hook")) << all;
    EXPECT_NE(std::string::npos, all.find("Line 1: in use")) << all;
    EXPECT_NE(std::string::npos, all.find("Line 2: idle")) << all;
    EXPECT_NE(std::string::npos, all.find("Light: on")) << all;

    // Malformed lines change nothing.
    for (const char* bad : {"EV lcd on 12", "EV lcd dim " "00", "EV led 0xZZ", "EV led 0x", "EV bell 1", "OK",
                            "EV lcd on GG0000000000000000000000000000000000000000000000000000"}) {
        EXPECT_FALSE(panel.apply_event(bad, 0)) << bad;
    }
    EXPECT_EQ("   8          ", panel.row_text(0));
    EXPECT_EQ(0x011u, panel.led_mask);

    // The glass switched off shows no figures.
    ASSERT_TRUE(panel.apply_event("EV lcd off " + hex, 0));
    all.clear();
    for (const std::string& line : render(panel, 80, 24, false, 100))
        all += line + "\n";
    EXPECT_NE(std::string::npos, all.find("(display off)")) << all;
    EXPECT_EQ(std::string::npos, all.find("|_|")) << all;
}

TEST(FrontPanel, TheKeyMapAndATerminalTooSmall) {
    Panel panel;
    std::string all;
    for (const std::string& line : render(panel, kMinCols, kMinRows, true, 0))
        all += line + "\n";
    for (const std::string& entry : key_map_lines())
        EXPECT_NE(std::string::npos, all.find(entry.substr(0, size_t(kMinCols) - 2))) << all;
    // Ctrl-C is the one key that stops the phone, as the top line says; F10
    // is not among the keys.
    size_t stops = 0;
    for (const std::string& entry : key_map_lines()) {
        EXPECT_EQ(std::string::npos, entry.find("F10")) << entry;
        if (entry.find("stop the phone") != std::string::npos) {
            ++stops;
            EXPECT_EQ(0u, entry.rfind("Ctrl-C ", 0)) << entry;
            EXPECT_EQ(std::string::npos, entry.find(" or ")) << entry;
        }
    }
    EXPECT_EQ(1u, stops);
    EXPECT_NE(std::string::npos, all.find("Ctrl-C stops the phone")) << all;
    // The LEDs' letters are explained with the keys.
    for (const char* letter : {"G green", "R red", "Y yellow", "~ blinking"})
        EXPECT_NE(std::string::npos, all.find(letter)) << all;

    // A terminal too small says so whole, the size it needs first, broken at
    // spaces over as many lines as its width asks; the rest stays blank.
    const struct {
        int cols, rows;
        std::vector<std::string> lines;
    } small[] = {
        {kMinCols - 1, 40, {"Terminal too small: needs 60x18, has 59x40."}},
        {100, kMinRows - 1, {"Terminal too small: needs 60x18, has 100x17."}},
        {50, 10, {"Terminal too small: needs 60x18, has 50x10."}},
        {40, 10, {"Terminal too small: needs 60x18, has", "40x10."}},
        {30, 10, {"Terminal too small: needs", "60x18, has 30x10."}},
        {20, 5, {"Terminal too small:", "needs 60x18, has", "20x5."}},
        {12, 6, {"Terminal too", "small: needs", "60x18, has", "12x6."}},
        {8, 5, {"Terminal", "too", "small:", "needs", "60x18,"}}, // as many lines as it has rows
    };
    for (const auto& size : small) {
        SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
        const std::vector<std::string> screen = render(panel, size.cols, size.rows, false, 0);
        ASSERT_EQ(size_t(size.rows), screen.size());
        for (size_t i = 0; i < screen.size(); ++i) {
            EXPECT_LE(screen[i].size(), size_t(size.cols));
            EXPECT_EQ(i < size.lines.size() ? size.lines[i] : "", screen[i]) << i;
        }
    }
}

} // namespace
