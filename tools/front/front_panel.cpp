#include "front_panel.h"

#include "devices/lcd_emulator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qd {
namespace front {

namespace {

struct KeyEntry {
    const char* keys; // what the help screen names
    const char* what;
};

const KeyEntry kKeyMap[] = {
    {"0-9 * #", "digits, star, pound"},
    {"space", "lift / put back the handset"},
    {"F1 or a", "line 1"},
    {"F2 or b", "line 2"},
    {"s", "speaker"},
    {"h", "hold"},
    {"t", "transfer"},
    {"c", "conference"},
    {"r", "redial"},
    {"m, Tab or Insert", "menu (function key)"},
    {"Up Down or + -", "arrows, volume"},
    {"F3 or v", "messages"},
    {"F4 or d", "do not disturb"},
    {"?", "this map (any key closes it)"},
    {"Ctrl-L", "draw the screen again"},
    {"Ctrl-C", "stop the phone and leave"},
};

Action phone_key(int raw) { return Action{ActionKind::PhoneKey, raw}; }
Action simple(ActionKind kind) { return Action{kind, -1}; }

// A single byte; None when the phone has no key for it.
Action action_of_char(char ch) {
    switch (ch) {
    case '0': return phone_key(RAW_ZERO);
    case '1': return phone_key(RAW_ONE);
    case '2': return phone_key(RAW_TWO);
    case '3': return phone_key(RAW_THREE);
    case '4': return phone_key(RAW_FOUR);
    case '5': return phone_key(RAW_FIVE);
    case '6': return phone_key(RAW_SIX);
    case '7': return phone_key(RAW_SEVEN);
    case '8': return phone_key(RAW_EIGHT);
    case '9': return phone_key(RAW_NINE);
    case '*': return phone_key(RAW_STAR);
    case '#': return phone_key(RAW_POUND);
    case '+': return phone_key(RAW_UP);
    case '-': return phone_key(RAW_DOWN);
    case ' ': return simple(ActionKind::Hook);
    case '?': return simple(ActionKind::Help);
    case '\t': return phone_key(RAW_MENU);
    case 0x0C: return simple(ActionKind::Redraw); // Ctrl-L
    case 0x03: return simple(ActionKind::Quit);   // Ctrl-C
    default: break;
    }
    switch (std::tolower(static_cast<unsigned char>(ch))) {
    case 'a': return phone_key(RAW_LINE1);
    case 'b': return phone_key(RAW_LINE2);
    case 's': return phone_key(RAW_SPEAKER);
    case 'h': return phone_key(RAW_HOLD);
    case 't': return phone_key(RAW_TRANSFER);
    case 'c': return phone_key(RAW_CONFERENCE);
    case 'r': return phone_key(RAW_REDIAL);
    case 'm': return phone_key(RAW_MENU);
    case 'v': return phone_key(RAW_MESSAGES);
    case 'd': return phone_key(RAW_DND);
    default: return Action();
    }
}

// A whole escape sequence (with its escape); None for the unknown ones.
Action action_of_sequence(const std::string& seq) {
    static const struct {
        const char* seq;
        Action action;
    } kSequences[] = {
        {"\x1b[A", phone_key(RAW_UP)},       {"\x1bOA", phone_key(RAW_UP)},
        {"\x1b[B", phone_key(RAW_DOWN)},     {"\x1bOB", phone_key(RAW_DOWN)},
        {"\x1bOP", phone_key(RAW_LINE1)},    {"\x1b[11~", phone_key(RAW_LINE1)}, {"\x1b[[A", phone_key(RAW_LINE1)},
        {"\x1bOQ", phone_key(RAW_LINE2)},    {"\x1b[12~", phone_key(RAW_LINE2)}, {"\x1b[[B", phone_key(RAW_LINE2)},
        {"\x1bOR", phone_key(RAW_MESSAGES)}, {"\x1b[13~", phone_key(RAW_MESSAGES)}, {"\x1b[[C", phone_key(RAW_MESSAGES)},
        {"\x1bOS", phone_key(RAW_DND)},      {"\x1b[14~", phone_key(RAW_DND)},   {"\x1b[[D", phone_key(RAW_DND)},
        {"\x1b[2~", phone_key(RAW_MENU)},
    };
    for (const auto& s : kSequences)
        if (seq == s.seq)
            return s.action;
    return Action();
}

// The bytes of a sequence between its introducer and its final byte: parameters
// (digits, ';', private marks, 0x30-0x3F) and intermediates (0x20-0x2F).
bool inner_byte(unsigned char c) { return c >= 0x20 && c <= 0x3F; }
bool final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Where the escape sequence at the start of `s` ends (its length), 0 when it is
// not complete yet, -1 when the escape stands alone. CSI (ESC [) and SS3 (ESC O)
// are read alike, up to their final byte and with any parameters before it (a
// shifted F3 comes as ESC [ 1 ; 2 R, or as ESC O 2 R), so that no part of one is
// read as keys of its own. A byte that belongs to no sequence (a control byte,
// another escape) ends it before that byte. An escape before any other printable
// character is a key with Alt (ESC r), two bytes.
int sequence_length(const std::string& s) {
    if (s.size() < 2)
        return 0;
    if (s[1] != '[' && s[1] != 'O') {
        const unsigned char c = static_cast<unsigned char>(s[1]);
        return c >= 0x20 && c <= 0x7E ? 2 : -1;
    }
    if (s[1] == '[' && s.size() >= 3 && s[2] == '[') // the Linux console's function keys: ESC [ [ letter
        return s.size() >= 4 ? 4 : 0;
    for (size_t i = 2; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (final_byte(c))
            return static_cast<int>(i + 1);
        if (!inner_byte(c))
            return static_cast<int>(i);
    }
    return 0;
}

// No key sends a longer sequence: one still open at this length is skipped to
// its end as it comes, without keeping it.
const size_t kLongestSequence = 32;

const char kLampLetter[] = {' ', 'G', 'R', 'Y'};

} // namespace

std::vector<Action> KeyReader::feed(const char* bytes, size_t count, uint64_t now_ms) {
    // A string whose time was up before these bytes came ended then.
    std::vector<Action> out = expire(now_ms);
    bool carried = open(); // a string begun by an earlier read, until it ends
    pending_.append(bytes, count);
    size_t at = 0;
    while (at < pending_.size()) {
        if (skipping_) {
            // The rest of a sequence too long to keep: one key of no use, at its end.
            const unsigned char c = static_cast<unsigned char>(pending_[at]);
            if (inner_byte(c)) {
                ++at;
                continue;
            }
            skipping_ = false;
            carried = false;
            out.push_back(Action());
            if (final_byte(c))
                ++at;
            continue;
        }
        carried = carried && at == 0;
        if (pending_[at] != '\x1b') {
            out.push_back(action_of_char(pending_[at]));
            ++at;
            continue;
        }
        const int length = sequence_length(pending_.substr(at));
        if (length == 0) {
            // The rest comes with the next read; its escape was read now unless
            // it is the one carried over.
            if (!carried)
                escape_at_ = now_ms;
            if (pending_.size() - at > kLongestSequence) {
                skipping_ = true;
                at = pending_.size();
            }
            break;
        }
        if (length < 0) {
            out.push_back(Action()); // the Escape key: the phone has no such key
            ++at;
            continue;
        }
        out.push_back(action_of_sequence(pending_.substr(at, size_t(length))));
        at += size_t(length);
    }
    pending_.erase(0, at);
    return out;
}

uint64_t KeyReader::due_ms() const { return open() ? escape_at_ + kStringWaitMs : 0; }

std::vector<Action> KeyReader::expire(uint64_t now_ms) {
    if (!open() || now_ms < due_ms())
        return {};
    pending_.clear();
    skipping_ = false;
    return {Action()};
}

std::vector<std::string> key_map_lines() {
    std::vector<std::string> lines;
    for (const KeyEntry& e : kKeyMap) {
        char line[80];
        std::snprintf(line, sizeof line, "%-17s %s", e.keys, e.what);
        lines.push_back(line);
    }
    return lines;
}

std::string led_legend() { return "LEDs [ ]: G green, R red, Y yellow, ~ blinking"; }

Lamp lamp_of(uint32_t mask, int led) {
    const bool green = (mask >> led) & 1;
    const bool red = (mask >> (4 + led)) & 1;
    return green ? (red ? Lamp::Yellow : Lamp::Green) : (red ? Lamp::Red : Lamp::Dark);
}

void LedTrack::update(uint64_t now_ms, Lamp lamp) {
    if (changes_.empty() || changes_.back().lamp != lamp)
        changes_.push_back({now_ms, lamp});
    // Keep the lamp of the last few seconds.
    while (changes_.size() > 2 && changes_[1].at + 3000 < now_ms)
        changes_.pop_front();
}

LedTrack::Reading LedTrack::read(uint64_t now_ms) const {
    Reading r;
    if (changes_.empty())
        return r;
    r.lamp = changes_.back().lamp;
    const size_t n = changes_.size();
    // Two changes within a cycle and a bit: the lamp blinks.
    r.blinking = n >= 3 && changes_[n - 2].at + kSteadyAfterMs > now_ms;
    if (r.blinking) {
        // Red and dark only, over the lamps lit within the last cycle and a bit.
        r.red_only = true;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t end = i + 1 < n ? changes_[i + 1].at : now_ms;
            if (end + kSteadyAfterMs > now_ms && changes_[i].lamp != Lamp::Red && changes_[i].lamp != Lamp::Dark)
                r.red_only = false;
        }
    }
    return r;
}

uint64_t LedTrack::due_ms() const {
    const size_t n = changes_.size();
    return n >= 3 ? changes_[n - 2].at + kSteadyAfterMs : 0;
}

const char* const kLedNames[Panel::kLeds] = {"Line 1", "Line 2", "Msg", "DND/Fwd"};

bool Panel::apply_event(const std::string& line, uint64_t now_ms) {
    if (line.rfind("EV lcd ", 0) == 0) {
        const std::string rest = line.substr(7);
        bool on;
        size_t at;
        if (rest.rfind("on ", 0) == 0) {
            on = true;
            at = 3;
        } else if (rest.rfind("off ", 0) == 0) {
            on = false;
            at = 4;
        } else {
            return false;
        }
        const std::string hex = rest.substr(at);
        if (hex.size() != size_t(2 * kRows * kCols) ||
            hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
            return false;
        for (int i = 0; i < kRows * kCols; ++i)
            segments[i / kCols][i % kCols] =
                static_cast<uint8_t>(std::strtoul(hex.substr(size_t(2 * i), 2).c_str(), nullptr, 16));
        glass_on = on;
        glass_known = true;
        return true;
    }
    if (line.rfind("EV led 0x", 0) == 0) {
        const std::string hex = line.substr(9);
        if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
            return false;
        led_mask = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        leds_known = true;
        for (int i = 0; i < kLeds; ++i)
            leds[i].update(now_ms, lamp_of(led_mask, i));
        return true;
    }
    return false;
}

std::string Panel::row_text(int row) const {
    std::string text;
    for (int col = 0; col < kCols; ++col)
        text += devices::LcdEmulator::read_segments(segments[row][col]);
    return text;
}

std::string line_state(const LedTrack::Reading& r) {
    if (r.blinking)
        return r.red_only ? "ringing" : "blinking";
    return r.lamp == Lamp::Dark ? "idle" : "in use";
}

namespace {

// The three text lines of a glass row drawn as seven-segment figures; between
// the figures the points (after positions 3, 6 and 9) and colons (before 7 and 10).
std::vector<std::string> segment_art(const Panel& p, int row) {
    std::vector<std::string> art(3);
    for (int c = 0; c <= Panel::kCols; ++c) {
        const bool point = (c == 4 || c == 7 || c == 10) && (p.segments[row][c - 1] & 0x80);
        const bool colon = (c == 7 || c == 10) && (p.segments[row][c] & 0x80);
        art[0] += ' ';
        art[1] += colon ? '.' : ' ';
        art[2] += point || colon ? '.' : ' ';
        if (c == Panel::kCols)
            break;
        const uint8_t s = p.glass_on ? p.segments[row][c] : 0;
        auto lit = [s](int bit, char ch) { return (s >> bit) & 1 ? ch : ' '; };
        art[0] += std::string(" ") + lit(0, '_') + " ";
        art[1] += std::string(1, lit(5, '|')) + lit(6, '_') + lit(1, '|');
        art[2] += std::string(1, lit(4, '|')) + lit(3, '_') + lit(2, '|');
    }
    return art;
}

std::string fit(const std::string& s, int cols) {
    std::string out = s.substr(0, size_t(std::max(0, cols)));
    return out;
}

// The text in lines of at most cols characters, broken at spaces (a word longer
// than a line is broken where the line ends).
std::vector<std::string> wrap(const std::string& text, int cols) {
    std::vector<std::string> lines;
    if (cols <= 0)
        return lines;
    const size_t width = size_t(cols);
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        if (at == text.size())
            break;
        size_t end = at + width;
        if (end >= text.size()) {
            end = text.size();
        } else if (text[end] != ' ') {
            const size_t space = text.rfind(' ', end);
            if (space != std::string::npos && space > at)
                end = space;
        }
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(line);
        at = end;
    }
    return lines;
}

} // namespace

std::vector<std::string> render(const Panel& p, int cols, int rows, bool help, uint64_t now_ms) {
    std::vector<std::string> lines;
    if (cols < kMinCols || rows < kMinRows) {
        char text[128];
        // The size it needs first, whole: over as many lines as the width asks.
        std::snprintf(text, sizeof text, "Terminal too small: needs %dx%d, has %dx%d.", kMinCols, kMinRows, cols,
                      rows);
        lines = wrap(text, cols);
        lines.resize(size_t(std::max(0, rows)));
        return lines;
    }
    lines.push_back("qd7 desk set   ? keys   Ctrl-C stops the phone");
    if (help) {
        for (const std::string& l : key_map_lines())
            lines.push_back("  " + l);
        lines.push_back("  " + led_legend());
    } else {
        const std::string border = "+" + std::string(57, '-') + "+";
        lines.push_back(border);
        for (int row = 0; row < Panel::kRows; ++row) {
            if (row)
                lines.push_back("|" + std::string(57, ' ') + "|");
            for (const std::string& a : segment_art(p, row))
                lines.push_back("|" + a + "|");
        }
        lines.push_back(border);
        if (!p.glass_known) {
            lines.push_back(" Text:  (no display yet)");
            lines.push_back("");
        } else if (!p.glass_on) {
            lines.push_back(" Text:  (display off)");
            lines.push_back("");
        } else {
            lines.push_back(" Text:  [" + p.row_text(0) + "]");
            lines.push_back("        [" + p.row_text(1) + "]");
        }
        std::string marks = " LEDs: ";
        for (int i = 0; i < Panel::kLeds; ++i) {
            const LedTrack::Reading r = p.leds[i].read(now_ms);
            marks += " ";
            marks += kLedNames[i];
            marks += " [";
            marks += p.leds_known ? kLampLetter[int(r.lamp)] : '?';
            marks += r.blinking ? '~' : ' ';
            marks += "]";
        }
        lines.push_back(marks);
        std::string states = " Hook: ";
        states += p.hook < 0 ? "?" : (p.hook ? "on its hook" : "lifted");
        for (int i = 0; i < 2; ++i) {
            states += "   ";
            states += kLedNames[i];
            states += ": ";
            states += p.leds_known ? line_state(p.leds[i].read(now_ms)) : "?";
        }
        states += "   Light: ";
        states += p.backlight < 0 ? "?" : (p.backlight ? "on" : "off");
        lines.push_back(states);
    }
    lines.push_back(p.connected ? p.status : (p.status.empty() ? "Waiting for the phone..." : p.status));
    if (!p.log.empty() && int(lines.size()) < rows) {
        lines.push_back(std::string(size_t(cols), '-'));
        const size_t room = size_t(rows) - lines.size();
        const size_t first = p.log.size() > room ? p.log.size() - room : 0;
        for (size_t i = first; i < p.log.size(); ++i)
            lines.push_back(p.log[i]);
    }
    for (std::string& l : lines)
        l = fit(l, cols);
    lines.resize(size_t(rows));
    return lines;
}

} // namespace front
} // namespace qd
