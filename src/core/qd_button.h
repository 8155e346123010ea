// Button codes (the key functions) that key, button and hook events carry, and
// their names for logs and dumps.
#pragma once

#include <cstdint>

enum ButtonCode : std::int32_t {
    BN_ONE = 0,
    BN_TWO,
    BN_THREE,
    BN_FOUR,
    BN_FIVE,
    BN_SIX,
    BN_SEVEN,
    BN_EIGHT,
    BN_NINE,
    BN_ZERO,
    BN_STAR,
    BN_POUND,
    BN_HOOK,  // 12, the handset hook switch
    BN_HOOK2, // 13, the secondary hook (headset)
    BN_REDIAL,
    BN_SPEAKER, // 15
    BN_CALL1,   // 16 .. 19, the line keys
    BN_CALL2,
    BN_CALL3,
    BN_CALL4,
    BN_SEND,      // 20
    BN_SOFT_HOOK, // 21
    BN_FUNC,
    BN_DOWN,
    BN_UP,
    BN_HOLD, // 25
    BN_TRANS,
    BN_CONF,
    BN_MENU,
    BN_ESC,
    BN_UP2, // 30
    BN_DOWN2,
    BN_ENTER,
    BN_MSG,
    BN_DND,
    BN_MEM, // 35
    BN_PARK,
    BN_MUTE,
    BN_M01,
    BN_M02,
    BN_M03, // 40
    BN_M04,
    BN_M05,
    BN_CAMP,
    BN_PICKUP,
    BN_FWD, // 45
    BN_PAGE,
    BN_ENCRYPT,
    BN_CALC,
    BN_SUM,
    BN_SUB, // 50
    BN_MUL,
    BN_DIV,
    BN_ALL_CLEAR,
    BN_CLEAR,
    BN_RESULT, // 55
    BN_NONE,   // 56, also "not translated yet"
};

// Number of button codes (0 .. BN_NONE).
constexpr int BN_COUNT = BN_NONE + 1;

// "BN_ONE" .. "BN_NONE" for the codes 0 .. 56, "UNKNOWN" for any other code.
// The text is static.
const char* ButtonName(int code);
