// The simulated desk set as the terminal front-end shows it: what the glass, the
// LEDs, the hook and the backlight show, the keyboard's map onto the phone's keys,
// and the text of the terminal's screen drawn from them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qd {
namespace front {

// ------------------------------------------------------------------ keys

enum class ActionKind {
    None,      // a key the phone has no use for: nothing to do
    PhoneKey,  // a key of the keypad, tapped: `raw` is its raw code
    Hook,      // the handset lifted or put back
    Help,      // the key map shown or hidden
    Redraw,    // the screen drawn afresh
    Quit,      // the phone stopped and the front-end left
};

struct Action {
    ActionKind kind = ActionKind::None;
    int raw = -1;
};

// The raw keypad codes (the keypad's key code minus one).
enum RawKey {
    RAW_LINE1 = 0, RAW_LINE2 = 1, RAW_MESSAGES = 2, RAW_DND = 3, RAW_REDIAL = 4, RAW_CONFERENCE = 5,
    RAW_TRANSFER = 6, RAW_HOLD = 7, RAW_SPEAKER = 8, RAW_POUND = 9, RAW_NINE = 10, RAW_SIX = 11,
    RAW_THREE = 12, RAW_UP = 13, RAW_ZERO = 14, RAW_EIGHT = 15, RAW_FIVE = 16, RAW_TWO = 17, RAW_STAR = 18,
    RAW_SEVEN = 19, RAW_FOUR = 20, RAW_ONE = 21, RAW_DOWN = 22, RAW_MENU = 23,
};

// Turns the bytes a terminal sends into actions, one for each key: single
// characters and the escape sequences of the cursor and function keys; a key the
// phone has no use for gives None. A sequence is read whole, with its parameters
// (ESC [ 1 ; 2 R, ESC O 2 R), and one that the panel does not know is such a
// key. An escape before a printable character (the Alt key with it: ESC r) is
// one such key too. An escape before anything else (a control byte, another
// escape) is the Escape key, and the byte after it is read on its own.
// A terminal sends a key's string at once: a string split over reads is
// completed by the next one, but one still open kStringWaitMs after its escape
// was read ends there, as one key of no use (an escape alone, ESC [ alone as
// Alt+[ sends it), and what is read later is read as keys.
class KeyReader {
public:
    static constexpr uint64_t kStringWaitMs = 200;

    // The bytes read at `now_ms` (a steady clock's milliseconds).
    std::vector<Action> feed(const char* bytes, size_t count, uint64_t now_ms);
    // When the string still open ends by itself; 0 when none is open.
    uint64_t due_ms() const;
    // The string still open, ended as a key of no use once its time is up;
    // nothing before that or when none is open.
    std::vector<Action> expire(uint64_t now_ms);

private:
    bool open() const { return !pending_.empty() || skipping_; }

    std::string pending_;   // an escape and what came of its string so far
    bool skipping_ = false; // in the rest of a string too long to keep
    uint64_t escape_at_ = 0; // when the open string's escape was read
};

// The key map as the help screen shows it, one line per entry.
std::vector<std::string> key_map_lines();
// The line below the key map that tells what the LEDs' letters mean.
std::string led_legend();

// ------------------------------------------------------------------ LEDs

enum class Lamp { Dark = 0, Green = 1, Red = 2, Yellow = 3 };

// The lamps a lit mask shows: bit i green, bit 4 + i red (i = 0..3).
Lamp lamp_of(uint32_t mask, int led);

// One LED's changes over the last seconds, to tell a steady lamp from a
// blinking one (the driver's blink phases are 250 ms, a cycle is 1 s).
class LedTrack {
public:
    struct Reading {
        Lamp lamp = Lamp::Dark;     // lit now
        bool blinking = false;      // changed within the last cycle
        bool red_only = false;      // blinking between red and dark only
    };

    void update(uint64_t now_ms, Lamp lamp);
    Reading read(uint64_t now_ms) const;
    // When the reading changes by time alone (a blink that stopped); 0: never.
    uint64_t due_ms() const;

    static const uint64_t kSteadyAfterMs = 1300;

private:
    struct Change {
        uint64_t at;
        Lamp lamp;
    };
    std::deque<Change> changes_;
};

// ------------------------------------------------------------------ panel

struct Panel {
    static const int kRows = 2;
    static const int kCols = 14;
    static const int kLeds = 4;

    bool glass_known = false;
    bool glass_on = false;
    uint8_t segments[kRows][kCols] = {}; // bit 0 = a ... bit 6 = g, bit 7 point or colon
    bool leds_known = false;
    uint32_t led_mask = 0;
    LedTrack leds[kLeds];
    int hook = -1;      // 1 on its hook, 0 lifted, -1 unknown
    int backlight = -1; // 0 dark, above 0 lit, -1 unknown
    bool connected = false;
    std::string status;             // one line of news ("stopping the phone", an error)
    std::vector<std::string> log;   // the log's last lines, shown only when asked for

    // An event line of the control socket's watch ("EV lcd ...", "EV led ...");
    // false for any other or a malformed line, which changes nothing.
    bool apply_event(const std::string& line, uint64_t now_ms);

    // What a glass row reads as (14 characters).
    std::string row_text(int row) const;
};

// The LEDs' names, in mask order.
extern const char* const kLedNames[Panel::kLeds];

// The state a line's LED shows: "idle", "ringing", "in use" or "blinking".
std::string line_state(const LedTrack::Reading& reading);

// The terminal's screen: `rows` lines, none longer than `cols`. A terminal too
// small for the display gets the lines that say so (broken at spaces), and as
// many of them as it has rows.
std::vector<std::string> render(const Panel& panel, int cols, int rows, bool help, uint64_t now_ms);

// The smallest terminal the display fits in.
const int kMinCols = 60;
const int kMinRows = 18;

} // namespace front
} // namespace qd
