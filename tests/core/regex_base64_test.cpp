#include "core/base64.h"
#include "core/qd_regex.h"

#include "support/strings_environment.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const bool strings_environment = qdtest::add_strings_environment();

std::string str(const QD::String& s) { return std::string(s.c_str(), s.length()); }

} // namespace

TEST(RegEx, MatchFindAndMatchText) {
    QD::RegEx b("b+", REG_EXTENDED);
    int length = -5;
    EXPECT_EQ(1, b.find("abbbc", &length));
    EXPECT_EQ(3, length);
    EXPECT_EQ(1, b.find("abbbc", nullptr));
    length = -5;
    EXPECT_EQ(-1, b.find("xyz", &length));
    EXPECT_EQ(-5, length);
    EXPECT_EQ("bbb", str(b.match_text("abbbc")));
    EXPECT_EQ("", str(b.match_text("ac")));

    QD::RegEx start("^b", REG_EXTENDED);
    EXPECT_FALSE(start.match("abc", 0));
    EXPECT_TRUE(start.match("abc", 1)); // the offset is the start of the text
    EXPECT_FALSE(start.match("abc", 3));
    EXPECT_FALSE(start.match("abc", 4)); // outside the text
    EXPECT_FALSE(start.match("abc", -1));
    EXPECT_FALSE(start.match(nullptr, 0));

    QD::RegExIgnoreCase console("console");
    EXPECT_TRUE(console.match("root=/dev/nfs CONSOLE=ttyS0", 0));
    EXPECT_FALSE(QD::RegEx("console", REG_EXTENDED).match("CONSOLE", 0));

    QD::RegEx lines("^ro$", REG_EXTENDED | REG_ICASE | REG_NEWLINE);
    EXPECT_TRUE(lines.match("rw\nRO\n", 0));
}

// REG_NOSUB makes the C library skip the match slots; every question that reports
// positions must still answer from a real match.
TEST(RegEx, PositionsAreReportedWithNoSub) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        int at, length;
    } cases[] = {
        {"a", REG_EXTENDED | REG_NOSUB, "a", 0, 1},
        {"a", REG_NOSUB, "xa", 1, 1},
        {"b+", REG_EXTENDED | REG_NOSUB | REG_ICASE, "aBbc", 1, 2},
        {"(x)(y)?", REG_EXTENDED | REG_NOSUB, "zzx", 2, 1},
        {"q", REG_EXTENDED | REG_NOSUB, "abc", -1, 0},
    };
    for (const Case& c : cases) {
        QD::RegEx re(c.pattern, c.flags);
        SCOPED_TRACE(c.pattern);
        int length = 0;
        EXPECT_EQ(c.at, re.find(c.text, &length));
        EXPECT_EQ(c.length, length);
        EXPECT_EQ(c.at >= 0, re.match(c.text, 0));
        EXPECT_EQ(c.at >= 0 ? std::string(c.text + c.at, static_cast<size_t>(c.length)) : std::string(),
                  str(re.match_text(c.text)));
        std::vector<QD::String> groups;
        EXPECT_EQ(c.at >= 0 ? 1 : 0, re.match_groups(c.text, groups, 1));
        QD::String text(c.text);
        EXPECT_EQ(c.at >= 0 ? 1 : 0, re.replace(text, "", 0, 1));
        EXPECT_EQ(std::strlen(c.text) - static_cast<size_t>(c.length), text.length());
    }
}

TEST(RegEx, APatternThatDoesNotCompileMatchesNothing) {
    for (const char* pattern : {"(ab", "a{2", "[z-a]", static_cast<const char*>(nullptr)}) {
        QD::RegEx bad(pattern, REG_EXTENDED);
        QD::RegExIgnoreCase bad_case(pattern);
        for (const char* text : {"", "ab", "(ab", "a{2"}) {
            EXPECT_FALSE(bad.match(text, 0));
            EXPECT_FALSE(bad_case.match(text, 0));
        }
        int length = 7;
        EXPECT_EQ(-1, bad.find("(ab", &length));
        EXPECT_EQ(7, length);
        EXPECT_EQ("", str(bad.match_text("(ab")));
        std::vector<QD::String> out{QD::String("kept")};
        EXPECT_EQ(0, bad.match_groups("(ab", out, 4));
        EXPECT_EQ(1u, out.size());
        QD::String text("(ab");
        EXPECT_EQ(0, bad.replace(text, "x", 0, 5));
        EXPECT_EQ("(ab", str(text));
    }
}

TEST(RegEx, MatchGroupsStopAtTheFirstGroupNotTakingPart) {
    struct Case {
        const char* pattern;
        const char* text;
        int max;
        std::vector<std::string> groups;
    } cases[] = {
        {"(a)|(b)", "b", 8, {"b"}},
        {"(a)|(b)", "a", 8, {"a", "a"}},
        {"([0-9]+)-([0-9]+)", "x 12-345 y", 8, {"12-345", "12", "345"}},
        {"([0-9]+)-([0-9]+)", "x 12-345 y", 2, {"12-345", "12"}},
        {"([0-9]+)-([0-9]+)", "x 12-345 y", 0, {}},
        {"([0-9]+)", "none", 8, {}},
        {"(x)?(y)", "y", 8, {"y"}},
    };
    for (const Case& c : cases) {
        QD::RegEx re(c.pattern, REG_EXTENDED);
        std::vector<QD::String> out{QD::String("old")};
        int n = re.match_groups(c.text, out, c.max);
        EXPECT_EQ(static_cast<int>(c.groups.size()), n) << c.pattern << " on " << c.text;
        ASSERT_EQ(c.groups.size(), out.size()) << c.pattern << " on " << c.text;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(c.groups[i], str(out[i]));
    }
}

TEST(RegEx, TheMeminfoPatternGivesSevenResults) {
    QD::RegEx mem("Mem:[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)[[:space:]]+"
                  "([[:digit:]]+)[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)",
                  REG_EXTENDED);
    std::vector<QD::String> out;
    EXPECT_EQ(7, mem.match_groups("        total:    used:    free:\nMem:  100 60 40 0 5 20\nSwap: 0 0 0\n", out, 64));
    EXPECT_EQ("40", str(out[3]));
    EXPECT_EQ("20", str(out[6]));
}

TEST(RegEx, ReplaceRoundsSearchFromTheStart) {
    struct Case {
        const char* pattern;
        const char* text;
        const char* with;
        int group, max;
        int found;
        const char* result;
    } cases[] = {
        {"x", "xxx", "y", 0, 2, 2, "yyx"},
        {"x", "xxx", "xx", 0, 3, 3, "xxxxxx"},
        {"x", "abc", "y", 0, 3, 0, "abc"},
        {"a(b)c", "abcabc", "B", 1, 5, 2, "aBcaBc"},
        {"a(b)?c", "acxac", "B", 1, 3, 3, "acxac"}, // matches without the group count
        {"a(b)", "ab", "B", 4, 3, 3, "ab"},          // a group the pattern does not have
        {"x", "xxx", "y", -1, 3, 0, "xxx"},
        {"x", "xxx", "y", 0, 0, 0, "xxx"},
        {"x*", "ab", "-", 0, 3, 3, "---ab"},
    };
    for (const Case& c : cases) {
        QD::RegEx re(c.pattern, REG_EXTENDED);
        QD::String text(c.text);
        EXPECT_EQ(c.found, re.replace(text, c.with, c.group, c.max)) << c.pattern << " in " << c.text;
        EXPECT_EQ(c.result, str(text)) << c.pattern << " in " << c.text;
    }
}

TEST(RegEx, LargeTextsStayBounded) {
    std::string big(1 << 20, 'a');
    big[big.size() / 2] = 'b';
    QD::RegEx b("b(a+)$", REG_EXTENDED);
    std::vector<QD::String> out;
    EXPECT_EQ(2, b.match_groups(big.c_str(), out, 4));
    EXPECT_EQ(big.size() / 2 - 1, out[1].length());
    QD::String text(big.c_str());
    EXPECT_EQ(10, QD::RegEx("a", REG_EXTENDED).replace(text, "aa", 0, 10));
    EXPECT_EQ(big.size() + 10, text.length());
}

TEST(Base64, EncodesGroupsWithPaddingAndLineBreaks) {
    struct Case {
        std::string data;
        unsigned line;
        std::string text;
    } cases[] = {
        {"Man", 0, "TWFu"},
        {"M", 0, "TQ=="},
        {"Ma", 0, "TWE="},
        {"", 0, ""},
        {"", 8, ""},
        {"ManMan", 8, "TWFuTWFu\n"},
        {"ManMan", 11, "TWFuTWFu\n"},
        {"ManManM", 8, "TWFuTWFu\nTQ==\n"},
        {"ManMa", 2, "TWFuTWE="},
        {"ManMa", 16000, "TWFuTWE=\n"},
        {std::string("\x00\xff\xfe", 3), 0, "AP/+"},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof out);
        ASSERT_EQ(0, base64_encode(c.data.data(), c.data.size(), out, sizeof out, c.line)) << c.text;
        EXPECT_EQ(c.text, std::string(out)) << c.line;
        // Exactly the needed room works; one byte less (no room for the NUL) does not.
        EXPECT_EQ(0, base64_encode(c.data.data(), c.data.size(), out, c.text.size() + 1, c.line));
        EXPECT_EQ(12, base64_encode(c.data.data(), c.data.size(), out, c.text.size(), c.line)) << c.text;
    }
    char out[4];
    EXPECT_EQ(12, base64_encode("Man", 3, out, 3, 0));
    EXPECT_EQ(12, base64_encode("ManMan", 6, out, 4, 4)); // no room for the LF
}

TEST(Base64, DecodesAndRefusesBadInput) {
    struct Case {
        const char* text;
        size_t room;
        int result;
        std::string data;
    } cases[] = {
        {"TWFu", 16, 3, "Man"},
        {"TQ==", 16, 1, "M"},
        {"TQ", 16, 1, "M"},
        {"TWE=", 16, 2, "Ma"},
        {"TW\nFu", 16, 3, "Man"},
        {"TW\r\nFu\r\n", 16, 3, "Man"},
        {"TWFuTWFu\nTQ==\n", 16, 7, "ManManM"},
        {"", 16, 0, ""},
        {"\n", 16, 0, ""},
        {"T", 16, 0, ""},
        {"====", 16, 0, ""},
        {"TQ==TWFu", 16, 1, "M"},
        {"AP/+", 16, 3, std::string("\x00\xff\xfe", 3)},
        {"TW Fu", 16, -22, ""},
        {"TW\tFu", 16, -22, ""},
        {"TW-u", 16, -22, ""},
        {"TWFu\xc3\xa9", 16, -22, ""},
        {"\x80", 16, -22, ""},
        {"TWFu", 2, -12, ""},
        {"TWFu", 3, 3, "Man"},
        {"TWFuTQ", 3, -12, ""},
    };
    for (const Case& c : cases) {
        unsigned char out[20];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(c.result, base64_decode(c.text, out, c.room)) << c.text;
        if (c.result >= 0) {
            EXPECT_EQ(c.data, std::string(reinterpret_cast<char*>(out), static_cast<size_t>(c.result))) << c.text;
        }
        for (size_t i = c.room; i < sizeof out; ++i)
            ASSERT_EQ(0xAA, out[i]) << "written past the room: " << c.text;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    std::string data;
    for (int n = 0; n < 100; ++n) {
        char text[200];
        ASSERT_EQ(0, base64_encode(data.data(), data.size(), text, sizeof text, n % 3 ? 76 : 0)) << n;
        unsigned char back[100];
        ASSERT_EQ(n, base64_decode(text, back, sizeof back)) << text;
        EXPECT_EQ(data, std::string(reinterpret_cast<char*>(back), static_cast<size_t>(n)));
        data.push_back(static_cast<char>(n * 37 + 11));
    }
}
