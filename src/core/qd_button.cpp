#include "core/qd_button.h"

#include <cctype>
#include <cstring>

namespace {

const char* const button_names[BN_COUNT] = {
    "BN_ONE",   "BN_TWO",   "BN_THREE", "BN_FOUR",  "BN_FIVE",   "BN_SIX",       "BN_SEVEN",  "BN_EIGHT",
    "BN_NINE",  "BN_ZERO",  "BN_STAR",  "BN_POUND", "BN_HOOK",   "BN_HOOK2",     "BN_REDIAL", "BN_SPEAKER",
    "BN_CALL1", "BN_CALL2", "BN_CALL3", "BN_CALL4", "BN_SEND",   "BN_SOFT_HOOK", "BN_FUNC",   "BN_DOWN",
    "BN_UP",    "BN_HOLD",  "BN_TRANS", "BN_CONF",  "BN_MENU",   "BN_ESC",       "BN_UP2",    "BN_DOWN2",
    "BN_ENTER", "BN_MSG",   "BN_DND",   "BN_MEM",   "BN_PARK",   "BN_MUTE",      "BN_M01",    "BN_M02",
    "BN_M03",   "BN_M04",   "BN_M05",   "BN_CAMP",  "BN_PICKUP", "BN_FWD",       "BN_PAGE",   "BN_ENCRYPT",
    "BN_CALC",  "BN_SUM",   "BN_SUB",   "BN_MUL",   "BN_DIV",    "BN_ALL_CLEAR", "BN_CLEAR",  "BN_RESULT",
    "BN_NONE",
};

} // namespace

const char* ButtonName(int code) {
    if (code < 0 || code >= BN_COUNT)
        return "UNKNOWN";
    return button_names[code];
}

bool isDialKey(int code) { return code >= BN_ONE && code <= BN_POUND; }

bool isTelephonyKey(int code) {
    return code == BN_HOOK || code == BN_HOOK2 || (code >= BN_SPEAKER && code <= BN_SOFT_HOOK);
}

bool isNonMenuKey(int code) {
    switch (code) {
    case BN_HOLD:
    case BN_CONF:
    case BN_DND:
    case BN_PARK:
    case BN_MUTE:
    case BN_PICKUP:
    case BN_FWD:
    case BN_ENCRYPT: return true;
    default: return isTelephonyKey(code);
    }
}

bool isLineKey(int code) { return code >= BN_CALL1 && code <= BN_CALL4; }

bool isMemoryKey(int code) { return code >= BN_M01 && code <= BN_M05; }

bool isDialChar(int c) {
    if (c < 0 || c >= 256)
        return false;
    // The terminating zero of the digit text counts too.
    return std::isalpha(c) || std::memchr("0123456789*", c, sizeof "0123456789*") != nullptr;
}
