#include "diag/key_commands.h"

#include "core/terminal.h"
#include "drivers/kbd.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

const std::map<std::string, int>& key_map() {
    static const std::map<std::string, int> keys = {
        {"Call1", 1},    {"Call2", 2}, {"Msg", 3},  {"DND", 4},   {"Redial", 5},   {"Conf", 6},    {"Trans", 7},
        {"Hold", 8},     {"Speaker", 9}, {"#", 10}, {"9", 11},    {"6", 12},       {"3", 13},      {"Up", 14},
        {"0", 15},       {"8", 16},    {"5", 17},   {"2", 18},    {"*", 19},       {"7", 20},      {"4", 21},
        {"1", 22},       {"Down", 23}, {"F", 24},   {"OffHook", 37}, {"OnHook", 38},
    };
    return keys;
}
// Filled during static initialisation, before the start-up runs.
[[maybe_unused]] const bool key_map_built = !key_map().empty();

// The multi-tap digit strings of a to z.
const char* const kMultiTap[26] = {"2",   "22", "222", "3",   "33", "333",  "4",  "44", "444",
                                   "5",   "55", "555", "6",   "66", "666",  "7",  "77", "777",
                                   "7777", "8", "88",  "888", "9",  "99",   "999", "9999"};

// The symbols in the order of the phone's symbol picker (bytes above 0x7F are
// characters of the display's own set).
const unsigned char kSymbols[32] = {0x2E, 0x2C, 0x3A, 0x3B, 0x2D, 0x5F, 0x23, 0x2A, 0x28, 0x29, 0x27,
                                    0x22, 0x40, 0x26, 0x25, 0x2F, 0x5C, 0x3C, 0x3E, 0x7E, 0x2B, 0x81,
                                    0x3D, 0x82, 0x83, 0x84, 0x3F, 0x21, 0x87, 0x24, 0x88, 0x89};

constexpr unsigned kPressMs = 20;

void real_sleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<CommandSleep> sleep_function{real_sleep};

void press_digits(const char* digits) {
    for (const char* d = digits; *d; ++d)
        press_key_char(*d);
}

void press_times(const char* name, int times) {
    for (int i = 0; i < times; ++i)
        press_key_name(name);
}

} // namespace

CommandSleep set_command_sleep(CommandSleep sleep) { return sleep_function.exchange(sleep ? sleep : real_sleep); }

void command_sleep(unsigned ms) { sleep_function.load()(ms); }

int key_code(const char* name) {
    auto it = key_map().find(name);
    return it == key_map().end() ? -1 : it->second;
}

bool press_key_name(const char* name) {
    const int code = key_code(name);
    if (code < 0) {
        TTerminal::active()->printf("Invalid key symbol: \"%s\"\n", name);
        return false;
    }
    TKBD::instance()->Push(static_cast<uint8_t>(code));
    command_sleep(kPressMs);
    return true;
}

bool press_key_char(char c) {
    const char name[2] = {c, '\0'};
    return press_key_name(name);
}

void cmd_key(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    for (int i = 1; i < argc; ++i)
        if (!press_key_name(argv[i]))
            return;
}

void cmd_dig(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    for (const char* c = argv[1]; *c; ++c)
        if (!press_key_char(*c))
            return;
}

void cmd_char_inp(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    const signed char c = std::strcmp(argv[1], "space") == 0 ? ' ' : static_cast<signed char>(argv[1][0]);
    if (c >= '0' && c <= '9') {
        press_key_name("F");
        command_sleep(200);
        press_key_char(char(c));
        press_key_name("F");
        command_sleep(200);
        return;
    }
    if (c >= 'a' && c <= 'z') {
        press_digits(kMultiTap[c - 'a']);
        return;
    }
    if (c >= 'A' && c <= 'Z') {
        command_sleep(500);
        press_key_name("#");
        press_digits(kMultiTap[c - 'A']);
        press_key_name("#");
        command_sleep(500);
        return;
    }
    switch (c) {
    case '.':
        press_times("*", 1);
        return;
    case '@':
        press_times("0", 1);
        return;
    case ' ':
        press_times("0", 2);
        return;
    case '~':
        press_times("1", 1);
        return;
    case '-':
        press_times("1", 2);
        return;
    case '_':
        press_times("1", 3);
        return;
    case '!':
        press_times("1", 4);
        return;
    default:
        break;
    }
    int position = -1;
    for (int i = 0; i < 32 && position < 0; ++i)
        if (static_cast<signed char>(kSymbols[i]) == c)
            position = i;
    if (position < 0) {
        TTerminal::active()->printf("Invalid key symbol: \"%c\". Stopped\n", c);
        return;
    }
    press_times("*", 2);
    command_sleep(700);
    for (int i = 0; i < position; ++i) {
        press_key_name("Up");
        command_sleep(500);
    }
    // The picker's confirming key, which this keypad's names do not hold.
    press_key_name("Enter");
}
