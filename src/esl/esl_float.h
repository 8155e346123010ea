// Decimal conversion of doubles for the formatter's e, E, f, g and G conversions.
//
// The digits are made with modf and plain double arithmetic only, so the text is
// the same on every platform with IEEE doubles. Digit texts carry neither point nor
// sign; the decimal exponent places the point: digits d1 d2 ... with exponent k mean
// 0.d1d2... x 10^k.
#pragma once

// Size of the digit area given to esl_ecvt and esl_fcvt; at most
// ESL_CVT_MAX_DIGITS digits are requested from it.
constexpr int ESL_CVT_AREA = 80;
constexpr int ESL_CVT_MAX_DIGITS = 78;

// Room esl_conv_fp and esl_gcvt need in their output buffer (the fixed form of the
// largest doubles has 309 integer digits).
constexpr int ESL_FP_BUFFER_SIZE = 400;

// `digits` significant digits, rounded. *sign is 1 for a negative value.
char* esl_ecvt(double value, int digits, int* decimal_exponent, int* sign, char* area);

// Every integer digit and `digits` digits after the point, rounded.
char* esl_fcvt(double value, int digits, int* decimal_exponent, int* sign, char* area);

// Exponent ('e', 'E') or fixed ('f') form of the value without its sign, written to
// buffer; *negative tells the sign, *length the text's length. Returns buffer.
char* esl_conv_fp(char conversion, double value, bool alternate, int precision, bool* negative,
                  char* buffer, int* length);

// General form with `precision` significant digits (at least 1), a leading '-' for
// negative values, trailing zero digits dropped, written NUL-terminated to buffer.
char* esl_gcvt(double value, int precision, char* buffer, bool alternate);
