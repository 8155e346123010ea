// Application strings, text functions and the application's exceptions.
#include "core/qd_exception.h"
#include "core/qd_string.h"

#include "core/strings_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using StringTest = coretest::StringsTest;

std::vector<std::string> texts(const std::vector<QD::String>& list) {
    std::vector<std::string> out;
    for (const QD::String& s : list)
        out.push_back(s.c_str());
    return out;
}

TEST_F(StringTest, Substr) {
    const QD::String s("abcdef");
    const struct {
        size_t pos;
        int len;
        const char* want;
    } cases[] = {
        {2, 3, "cde"}, {2, 10, "cdef"}, {2, 4, "cdef"}, {6, 1, ""}, {6, -1, ""},
        {9, 2, ""},    {2, -1, "cdef"}, {0, 0, ""},     {0, -1, "abcdef"}, {5, 1, "f"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(s.substr(c.pos, c.len).c_str(), c.want) << c.pos << "," << c.len;
    EXPECT_STREQ(s.c_str(), "abcdef");
}

TEST_F(StringTest, Replace) {
    const struct {
        const char* text;
        const char* from;
        const char* to;
        int count;
        const char* want;
    } cases[] = {
        {"a-b-c", "-", "+", 1, "a+b-c"},
        {"a-b-c", "-", "+", -1, "a+b+c"},
        {"a-b-c", "-", "+", 5, "a+b+c"},
        {"a-b-c", "-", "+", 2, "a+b+c"},
        {"a-b-c", "-", "+", 0, "a-b-c"},
        {"line one\nline two\n", "\n", "\\n", -1, "line one\\nline two\\n"},
        {"a\\b\n", "\n", "\\n", -1, "a\\b\\n"},
        {"aaa", "aa", "b", -1, "ba"},
        {"a--b--", "--", "", -1, "ab"},
        {"abc", "x", "y", -1, "abc"},
        {"", "x", "y", -1, ""},
        {"abc", "abc", "a much longer text", -1, "a much longer text"},
        {"Abc abc", "abc", "X", -1, "Abc X"},
        // An empty search text matches nothing.
        {"abc", "", "x", -1, "abc"},
    };
    for (const auto& c : cases) {
        QD::String s(c.text);
        EXPECT_STREQ(s.replace(c.from, c.to, c.count).c_str(), c.want)
            << c.text << " " << c.from << " -> " << c.to << " x" << c.count;
        EXPECT_EQ(s.length(), std::strlen(c.want));
    }
}

TEST_F(StringTest, ReplaceLeavesSharersUnchanged) {
    QD::String a("a-b");
    QD::String b(a);
    b.replace("-", "+", -1);
    EXPECT_STREQ(a.c_str(), "a-b");
    EXPECT_STREQ(b.c_str(), "a+b");
}

char* failing_copy(const char*) {
    return nullptr;
}

TEST_F(StringTest, ReplaceReportsAFailedCopyAndChangesNothing) {
    QD::String s("a-b-c");
    char* (*saved)(const char*) = QD::detail::string_copy;
    QD::detail::string_copy = failing_copy;
    testing::internal::CaptureStderr();
    s.replace("-", "+", 1);
    const std::string err = testing::internal::GetCapturedStderr();
    QD::detail::string_copy = saved;
    EXPECT_EQ(err, "Failure in String::replace(-, +, 1)\n");
    EXPECT_STREQ(s.c_str(), "a-b-c");
}

TEST_F(StringTest, SplitString) {
    const struct {
        const char* text;
        const char* sep;
        int max;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b,,c", ",", 0, {"a", "b", "", "c"}},
        {"a,b,c", ",", 1, {"a", "b,c"}},
        {"a,b,c", ",", 2, {"a", "b", "c"}},
        {"a,b,c", ",", -1, {"a", "b", "c"}},
        {"abc", ",", 0, {"abc"}},
        {"", ",", 0, {""}},
        {"a,", ",", 0, {"a", ""}},
        {",a", ",", 0, {"", "a"}},
        {"a::b::", "::", 0, {"a", "b", ""}},
        {"SIP, UI", ",", 0, {"SIP", " UI"}},
        // An empty separator matches nothing.
        {"a,b", "", 0, {"a,b"}},
    };
    for (const auto& c : cases) {
        std::vector<QD::String> out{QD::String("left over")};
        const int n = split_string(c.text, out, c.sep, c.max);
        EXPECT_EQ(texts(out), c.want) << c.text << " at '" << c.sep << "' max " << c.max;
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.text;
    }
}

TEST_F(StringTest, Trim) {
    const struct {
        const char* text;
        const char* set;
        const char* both;
        const char* left;
        const char* right;
    } cases[] = {
        {" x y ", nullptr, "x y", "x y ", " x y"},
        {" x y ", "x ", "y", "y ", " x y"},
        {"", nullptr, "", "", ""},
        {"\t\r\n ab\r\n", nullptr, "ab", "ab\r\n", "\t\r\n ab"},
        {"xxx", "x", "", "", ""},
        {"abc", "", "abc", "abc", "abc"},
        {"--a-b--", "-", "a-b", "a-b--", "--a-b"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(trim(c.text, c.set).c_str(), c.both) << "'" << c.text << "'";
        EXPECT_STREQ(trim_left(c.text, c.set).c_str(), c.left) << "'" << c.text << "'";
        EXPECT_STREQ(trim_right(c.text, c.set).c_str(), c.right) << "'" << c.text << "'";
    }
}

TEST_F(StringTest, DtmfConversionsFollowTheTable) {
    const char chars[] = "0123456789*#ABCD";
    for (unsigned digit = 0; digit < 16; ++digit) {
        EXPECT_EQ(dtmf_digit_to_char(digit), chars[digit]);
        EXPECT_EQ(dtmf_char_to_digit(chars[digit]), static_cast<int>(digit));
    }
    EXPECT_EQ(dtmf_char_to_digit('#'), 11);
    EXPECT_EQ(dtmf_char_to_digit('D'), 15);
}

TEST_F(StringTest, DtmfConversionsRefuseOtherValues) {
    const struct {
        char c;
        const char* message;
    } chars[] = {{'d', "unknown dtmf 'd'"}, {'a', "unknown dtmf 'a'"}, {'E', "unknown dtmf 'E'"}, {' ', "unknown dtmf ' '"}};
    for (const auto& c : chars) {
        try {
            dtmf_char_to_digit(c.c);
            ADD_FAILURE() << "no exception for '" << c.c << "'";
        } catch (const ESL_Exception& e) {
            EXPECT_STREQ(e.message(), c.message);
        }
    }
    for (unsigned digit : {16u, 100u}) {
        try {
            dtmf_digit_to_char(digit);
            ADD_FAILURE() << "no exception for " << digit;
        } catch (const ESL_Exception& e) {
            EXPECT_EQ(std::string(e.message()), "unknown digit " + std::to_string(digit));
        }
    }
    EXPECT_THROW(dtmf_char_to_digit('\0'), ESL_Exception);
}

TEST_F(StringTest, KstrftimeReplacesTheAmPmConversion) {
    struct tm afternoon {};
    afternoon.tm_hour = 13;
    afternoon.tm_min = 5;
    struct tm morning {};
    morning.tm_hour = 10;
    morning.tm_min = 30;
    struct tm noon {};
    noon.tm_hour = 12;
    const struct {
        const char* format;
        const struct tm* tm;
        const char* want;
        size_t result;
    } cases[] = {
        {"%H%f", &afternoon, "13p", 4},
        {"%I:%M%f", &morning, "10:30a", 7},
        {"%f%f", &morning, "aa", 4},
        {"%H:%M %f", &noon, "12:00 p", 8},
        {"%H:%M", &morning, "10:30", 5},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(kstrftime(buf, sizeof buf, c.format, c.tm), c.result) << c.format;
        EXPECT_STREQ(buf, c.want) << c.format;
    }
    char small[3];
    EXPECT_EQ(kstrftime(small, sizeof small, "%H%f", &afternoon), 0u);
}

TEST_F(StringTest, GetEnv) {
    ::setenv("QD_TEST_VALUE", "set", 1);
    ::unsetenv("QD_TEST_UNSET");
    EXPECT_STREQ(get_env("QD_TEST_VALUE", "default").c_str(), "set");
    EXPECT_STREQ(get_env("QD_TEST_UNSET", "default").c_str(), "default");
    EXPECT_STREQ(get_env("QD_TEST_UNSET", nullptr).c_str(), "");
}

TEST_F(StringTest, StringLists) {
    std::vector<QD::String> list{QD::String("a"), QD::String("b"), QD::String("a"), QD::String("c")};
    EXPECT_TRUE(string_list_contains(list, "c"));
    EXPECT_FALSE(string_list_contains(list, "d"));
    EXPECT_EQ(texts(string_list_remove(list, "a", false)), (std::vector<std::string>{"b", "a", "c"}));
    list.insert(list.begin(), QD::String("a"));
    EXPECT_EQ(texts(string_list_remove(list, "a", true)), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(texts(string_list_remove(list, "x", true)), (std::vector<std::string>{"b", "c"}));
}

TEST_F(StringTest, Operators) {
    QD::String s("ab");
    EXPECT_TRUE(s == "ab");
    EXPECT_TRUE(s != "abc");
    EXPECT_FALSE(QD::String() != nullptr);
    EXPECT_STREQ((s + "c").c_str(), "abc");
    EXPECT_STREQ(("x" + s).c_str(), "xab");
    EXPECT_STREQ((s + s).c_str(), "abab");
    s += "c";
    s += QD::String("d");
    EXPECT_STREQ(s.c_str(), "abcd");
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(QD::String().c_str_or_null(), nullptr);
    EXPECT_STREQ(s.c_str_or_null(), "abcd");
    EXPECT_STREQ(QD::String("abcdef", 3, 0).c_str(), "abc");
    EXPECT_EQ(QD::String(nullptr).length(), 0u);
    EXPECT_STREQ(s.format("%d-%s", 7, "x").c_str(), "7-x");
    EXPECT_STREQ(QD::String(std::string(3000, 'y').c_str()).format("%s|%d", "50%", 3).c_str(), "50%|3");
}

TEST_F(StringTest, ExceptionsCarryAFormattedMessage) {
    static_assert(std::is_base_of<ESL_Exception, QD::QDException>::value, "");
    static_assert(std::is_base_of<QD::QDException, QD::UIException>::value, "");
    static_assert(std::is_base_of<QD::QDException, QD::RTPException>::value, "");
    static_assert(std::is_base_of<ESL_Exception, QD::SRTP_Exception>::value, "");
    static_assert(!std::is_base_of<QD::QDException, QD::SRTP_Exception>::value, "");

    try {
        throw QD::QDException("value %d of %s", 5, "x");
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ(e.message(), "value 5 of x");
    }
    try {
        throw QD::UIException("Cannot initialize screen.");
    } catch (const QD::QDException& e) {
        EXPECT_STREQ(e.message(), "Cannot initialize screen.");
    }
    try {
        throw QD::RTPException("GetRtpInfo(): invalid Id %d", 0);
    } catch (const QD::QDException& e) {
        EXPECT_STREQ(e.message(), "GetRtpInfo(): invalid Id 0");
    }
    try {
        throw QD::SRTP_Exception("SRTP_Context: srtp_alloc failed with code %d", -3);
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ(e.message(), "SRTP_Context: srtp_alloc failed with code -3");
    }
    EXPECT_STREQ(QD::QDException().message(), "");
}

} // namespace
