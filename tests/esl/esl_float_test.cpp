// Floating conversions: the digit generator, the exponent, fixed and general forms,
// and the formatter's e, E, f, g and G conversions built on them.
#include "esl/esl_float.h"
#include "esl/esl_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string fmt(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = esl_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_LT(n, static_cast<int>(sizeof buffer));
    return buffer;
}

struct Case {
    std::string got;
    std::string want;
};

void check(const std::vector<Case>& cases)
{
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

} // namespace

TEST(EslFloat, ExponentForm)
{
    check({
        {fmt("%e", 1234.5), "1.234500e+03"},
        {fmt("%e", -1234.5), "-1.234500e+03"},
        {fmt("%E", 1234.5), "1.234500E+03"},
        {fmt("%e", 0.0), "0.000000e-01"},
        {fmt("%e", 1.0), "1.000000e+00"},
        {fmt("%.0e", 5.0), "5e+00"},
        {fmt("%#.0e", 5.0), "5.e+00"},
        {fmt("%.2e", 9.999), "1.00e+01"},
        {fmt("%.3e", 0.00012345), "1.234e-04"},  // the double lies just below 1.2345e-4
        {fmt("%.3e", 0.000123456), "1.235e-04"},
        {fmt("%e", 1e100), "1.000000e+100"},
        {fmt("%.2e", 1.5e-300), "1.50e-300"},
        {fmt("%12.2e|", 1234.5), "    1.23e+03|"},
        {fmt("%012.2e", -1234.5), "-0001.23e+03"},
    });
}

TEST(EslFloat, FixedForm)
{
    check({
        {fmt("%f", 1.5), "1.500000"},
        {fmt("%f", -1.5), "-1.500000"},
        {fmt("%+10f", -1.5), " -1.500000"},
        {fmt("%+10f", 1.5), " +1.500000"},
        {fmt("% f", 1.5), " 1.500000"},
        {fmt("%+.2f", 2.0), "+2.00"},
        {fmt("%08.2f", -3.5), "-0003.50"},
        {fmt("%-8.2f|", -3.5), "-3.50   |"},
        {fmt("%.1f", 0.05), "0.1"},
        {fmt("%.0f", 0.3), "0"},
        {fmt("%.0f", 0.7), "1"},
        {fmt("%.1f", 9.96), "10.0"},
        {fmt("%.1f", 0.96), "1.0"},
        {fmt("%.2f", 0.001), "0.00"},
        {fmt("%.2f", 0.0001), "0.00"},
        {fmt("%.2f", 0.007), "0.01"},
        {fmt("%.3f", 0.05), "0.050"},
        {fmt("%#.0f", 3.0), "3."},
        {fmt("%#.0f", 0.2), "0."},
        {fmt("%.0f", 3.0), "3"},
        {fmt("%f", 0.0), "0.000000"},
        {fmt("%.3f", 123.4567), "123.457"},
        {fmt("%f", 1e20), "100000000000000000000.000000"},
        {fmt("%.100f", 0.5), "0." + std::string("5") + std::string(77, '0')},
        {fmt("%.2f", 1e-300), "0.00"},
    });
}

TEST(EslFloat, GeneralForm)
{
    check({
        {fmt("%g", 0.5), ".5"},
        {fmt("%g", 0.25), ".25"},
        {fmt("%g", -0.25), "-.25"},
        {fmt("%g", 100000.0), "1.e+5"},
        {fmt("%g", 1e10), "1.e+10"},
        {fmt("%g", 1e100), "1.e+100"},
        {fmt("%g", 123456.0), "123456"},
        {fmt("%g", 1234567.0), "1234570"},
        {fmt("%g", 12345678.0), "12345700"},
        {fmt("%g", 0.0), "0"},
        {fmt("%g", 1.5), "1.5"},
        {fmt("%g", 0.0001), ".0001"},
        {fmt("%g", 0.00001), "1.e-5"},
        {fmt("%G", 0.00001), "1.E-5"},
        {fmt("%g", 1.5e-20), "1.5e-20"},
        {fmt("%#g", 2.0), "2."},
        {fmt("%#g", 1e10), "1.e+10"},
        {fmt("%#g", 0.0), "0."},
        {fmt("%.0g", 2.5), "3"},
        {fmt("%.3g", 3.14159), "3.14"},
        {fmt("%+g", 2.0), "+2"},
        {fmt("%6g|%-6g|", 1.5, 1.5), "   1.5|1.5   |"},
        {fmt("%06g", -1.5), "-001.5"},
    });
}

TEST(EslFloat, DigitGenerator)
{
    char area[ESL_CVT_AREA];
    int exponent = 0, sign = 0;
    EXPECT_STREQ(esl_ecvt(-1234.5, 3, &exponent, &sign, area), "123");
    EXPECT_EQ(exponent, 4);
    EXPECT_EQ(sign, 1);
    EXPECT_STREQ(esl_ecvt(9.99, 2, &exponent, &sign, area), "10");
    EXPECT_EQ(exponent, 2);
    EXPECT_EQ(sign, 0);
    EXPECT_STREQ(esl_fcvt(0.05, 1, &exponent, &sign, area), "1");
    EXPECT_EQ(exponent, 0);
    // The rounding position lies before the first digit: empty text, exponent -count.
    EXPECT_STREQ(esl_fcvt(0.0001, 2, &exponent, &sign, area), "");
    EXPECT_EQ(exponent, -2);
    EXPECT_STREQ(esl_fcvt(0.0, 3, &exponent, &sign, area), "000");
    EXPECT_EQ(exponent, 0);
    EXPECT_EQ(std::strlen(esl_ecvt(1.0 / 3, 200, &exponent, &sign, area)), 78u);
    EXPECT_EQ(std::strlen(esl_fcvt(12345.5, 200, &exponent, &sign, area)), 79u);
}

TEST(EslFloat, InfinitiesAndNanAreBounded)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check({
        {fmt("%f|%e|%g", inf, inf, inf), "inf|inf|inf"},
        {fmt("%f|%e|%g", -inf, -inf, -inf), "-inf|-inf|-inf"},
        {fmt("%05f|%#g", inf, nan), "  inf|nan"},
        {fmt("%f", nan), "nan"},
    });
}

TEST(EslFloat, ExtremeMagnitudesStayInsideTheBuffer)
{
    for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 1e79, 1e80,
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()}) {
        for (const char* f : {"%f", "%.78f", "%.200f", "%e", "%.200e", "%g", "%.200g", "%#.200G"}) {
            std::string s = fmt(f, v);
            EXPECT_FALSE(s.empty());
            EXPECT_EQ(s.find_first_not_of("0123456789.e+-E"), std::string::npos) << f << " " << s;
        }
    }
    std::string max_fixed = fmt("%.0f", std::numeric_limits<double>::max());
    EXPECT_EQ(max_fixed.size(), 309u);
    EXPECT_EQ(max_fixed.substr(0, 3), "179");
    EXPECT_EQ(fmt("%.2e", std::numeric_limits<double>::max()), "1.80e+308");
    EXPECT_EQ(fmt("%.2e", std::numeric_limits<double>::denorm_min()), "4.94e-324");
}

TEST(EslFloat, TextReadsBackCloseToTheValue)
{
    // The digits come from plain double arithmetic, so only closeness is checked:
    // the text read back lies within one unit of its last digit.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> power(-5, 14), precision(0, 9);
    for (int i = 0; i < 4000; ++i) {
        double v = mantissa(rng) * std::pow(10.0, power(rng)) * (i % 2 ? -1 : 1);
        int p = precision(rng);
        std::string f = fmt("%.*f", p, v);
        double back = std::strtod(f.c_str(), nullptr);
        EXPECT_LE(std::fabs(back - v), std::pow(10.0, -p) + 1e-13 * std::fabs(v)) << f << " " << v;
        std::string e = fmt("%.*e", p, v);
        back = std::strtod(e.c_str(), nullptr);
        double unit = std::pow(10.0, std::floor(std::log10(std::fabs(v))) - p);
        EXPECT_LE(std::fabs(back - v), unit + 1e-13 * std::fabs(v)) << e << " " << v;
        std::string g = fmt("%.*g", p + 1, v);
        back = std::strtod(g.c_str(), nullptr);
        unit = std::pow(10.0, std::floor(std::log10(std::fabs(v))) - p);
        EXPECT_LE(std::fabs(back - v), unit + 1e-13 * std::fabs(v)) << g << " " << v;
    }
}
