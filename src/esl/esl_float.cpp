#include "esl/esl_float.h"

#include <cmath>
#include <cstring>

namespace {

// Digit generator. In exponent mode (`significant`) `count` is the number of
// significant digits; otherwise the number of digits after the point. The digits
// go to area (ESL_CVT_AREA characters) and are NUL-terminated.
char* esl_cvt(double value, int count, int* decimal_exponent, int* sign, bool significant, char* area)
{
    if (count < 0)
        count = 0;
    if (count > ESL_CVT_MAX_DIGITS)
        count = ESL_CVT_MAX_DIGITS;
    *sign = 0;
    *decimal_exponent = 0;
    area[0] = '\0';
    if (value < 0) {
        *sign = 1;
        value = -value;
    }
    if (!std::isfinite(value))
        return area;

    double integer;
    double fraction = std::modf(value, &integer);
    int exponent = 0;
    int n = 0;  // digits made so far

    if (integer != 0) {
        // Integer digits from the least significant end. The 0.03 bias keeps a
        // quotient's fraction that came out a hair below d/10 from losing the digit.
        // Doubles have at most 309 integer digits; the most significant ones are kept.
        char digits[320];
        char* q = digits + sizeof digits;
        while (integer != 0 && q > digits) {
            double f = std::modf(integer / 10, &integer);
            int d = static_cast<int>((f + .03) * 10);
            *--q = static_cast<char>('0' + (d > 9 ? 9 : d));
            ++exponent;
        }
        n = static_cast<int>(digits + sizeof digits - q);
        if (n > ESL_CVT_AREA)
            n = ESL_CVT_AREA;
        std::memcpy(area, q, static_cast<size_t>(n));
    } else if (fraction > 0) {
        double f;
        while ((f = fraction * 10) < 1) {
            fraction = f;
            --exponent;
        }
    }

    // Index of the digit one beyond the requested ones: it decides the rounding.
    int last = count + (significant ? 0 : exponent);
    *decimal_exponent = exponent;
    if (last < 0) {
        area[0] = '\0';
        *decimal_exponent = -count;
        return area;
    }
    while (n <= last && n < ESL_CVT_AREA) {
        double d;
        fraction = std::modf(fraction * 10, &d);
        area[n++] = static_cast<char>('0' + static_cast<int>(d));
    }
    if (last >= ESL_CVT_AREA) {
        // More digits than the area holds: the text is cut, not rounded.
        area[ESL_CVT_AREA - 1] = '\0';
        return area;
    }

    int end = last;
    int i = last;
    area[i] = static_cast<char>(area[i] + 5);
    while (area[i] > '9') {
        area[i] = '0';
        if (i > 0) {
            --i;
            ++area[i];
        } else {
            area[i] = '1';
            ++*decimal_exponent;
            if (!significant) {
                // One more integer digit: keep one more digit.
                if (end > 0)
                    area[end] = '0';
                if (end < ESL_CVT_AREA - 1)
                    ++end;
            }
        }
    }
    area[end] = '\0';
    return area;
}

// Text for infinities and NaN; returns its length.
int non_finite(double value, char* buffer)
{
    std::strcpy(buffer, std::isnan(value) ? "nan" : "inf");
    return 3;
}

} // namespace

char* esl_ecvt(double value, int digits, int* decimal_exponent, int* sign, char* area)
{
    return esl_cvt(value, digits, decimal_exponent, sign, true, area);
}

char* esl_fcvt(double value, int digits, int* decimal_exponent, int* sign, char* area)
{
    return esl_cvt(value, digits, decimal_exponent, sign, false, area);
}

char* esl_conv_fp(char conversion, double value, bool alternate, int precision, bool* negative,
                  char* buffer, int* length)
{
    char area[ESL_CVT_AREA];
    int decimal_exponent = 0;
    int sign = 0;
    char* p = buffer;

    if (precision < 0)
        precision = 0;
    if (precision > ESL_CVT_MAX_DIGITS)
        precision = ESL_CVT_MAX_DIGITS;

    if (!std::isfinite(value)) {
        *negative = value < 0;
        *length = non_finite(value, buffer);
        return buffer;
    }

    if (conversion == 'f') {
        const char* digits = esl_fcvt(value, precision, &decimal_exponent, &sign, area);
        // Digits missing from a cut text (values of 80 and more integer digits)
        // print as zeros.
        auto next_digit = [&digits]() { return *digits ? *digits++ : '0'; };
        if (decimal_exponent <= 0) {
            *p++ = '0';
            if (precision > 0) {
                *p++ = '.';
                for (int i = decimal_exponent; i < 0; ++i)
                    *p++ = '0';
                while (*digits)
                    *p++ = *digits++;
            } else if (alternate) {
                *p++ = '.';
            }
        } else {
            for (int i = 0; i < decimal_exponent; ++i)
                *p++ = next_digit();
            if (precision > 0 || alternate)
                *p++ = '.';
            int after = 0;
            while (*digits) {
                *p++ = *digits++;
                ++after;
            }
            for (; after < precision; ++after)
                *p++ = '0';
        }
    } else {
        const char* digits = esl_ecvt(value, precision + 1, &decimal_exponent, &sign, area);
        *p++ = *digits ? *digits++ : '0';
        if (precision > 0 || alternate)
            *p++ = '.';
        while (*digits)
            *p++ = *digits++;
        *p++ = conversion;
        int e = decimal_exponent - 1;
        if (e < 0) {
            *p++ = '-';
            e = -e;
        } else {
            *p++ = '+';
        }
        if (e >= 100)
            *p++ = static_cast<char>('0' + e / 100);
        *p++ = static_cast<char>('0' + e / 10 % 10);
        *p++ = static_cast<char>('0' + e % 10);
    }
    *p = '\0';
    *negative = sign != 0;
    *length = static_cast<int>(p - buffer);
    return buffer;
}

char* esl_gcvt(double value, int precision, char* buffer, bool alternate)
{
    char area[ESL_CVT_AREA];
    int decimal_exponent = 0;
    int sign = 0;
    char* p = buffer;

    if (!std::isfinite(value)) {
        if (value < 0)
            *p++ = '-';
        non_finite(value, p);
        return buffer;
    }
    if (precision < 1)
        precision = 1;
    if (precision > ESL_CVT_MAX_DIGITS)
        precision = ESL_CVT_MAX_DIGITS;

    const char* digits = esl_ecvt(value, precision, &decimal_exponent, &sign, area);
    int ndigit = precision;
    if (sign)
        *p++ = '-';
    for (int i = ndigit - 1; i > 0 && digits[i] == '0'; --i)
        --ndigit;

    if ((decimal_exponent >= 0 && decimal_exponent - ndigit > 4) || decimal_exponent < -3) {
        int e = decimal_exponent - 1;
        *p++ = *digits++;
        *p++ = '.';
        for (int i = 1; i < ndigit; ++i)
            *p++ = *digits++;
        *p++ = 'e';
        if (e < 0) {
            e = -e;
            *p++ = '-';
        } else {
            *p++ = '+';
        }
        if (e >= 100)
            *p++ = static_cast<char>('0' + e / 100);
        if (e >= 10)
            *p++ = static_cast<char>('0' + e % 100 / 10);
        *p++ = static_cast<char>('0' + e % 10);
    } else {
        if (decimal_exponent <= 0) {
            if (*digits != '0')
                *p++ = '.';
            for (int i = decimal_exponent; i < 0; ++i)
                *p++ = '0';
        }
        for (int i = 1; i <= ndigit; ++i) {
            *p++ = *digits++;
            if (i == decimal_exponent)
                *p++ = '.';
        }
        if (ndigit < decimal_exponent) {
            for (int i = ndigit; i < decimal_exponent; ++i)
                *p++ = '0';
            *p++ = '.';
        }
    }
    if (p[-1] == '.' && !alternate)
        --p;
    *p = '\0';
    return buffer;
}
