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

// Key groups, shared by windows and call control.
// The dial keys: BN_ONE .. BN_POUND (0 .. 11).
bool isDialKey(int code);
// Hook, second hook, speaker, the four line keys, send and soft hook (12, 13,
// 15 .. 21; not redial).
bool isTelephonyKey(int code);
// What setting screens and forms let pass to their owner: the telephony keys,
// hold, conference, do not disturb, park, mute, pickup, forward and encrypt.
bool isNonMenuKey(int code);
// The line keys BN_CALL1 .. BN_CALL4; the line is the code minus 15.
bool isLineKey(int code);
// The five memory keys BN_M01 .. BN_M05.
bool isMemoryKey(int code);
// A character a dialled number may hold: a letter (C library, current locale),
// a digit or '*'; also 0. Not '#', nothing from 256 on.
bool isDialChar(int c);
