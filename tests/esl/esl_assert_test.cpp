// Assertion reports, stack traces, atomics and explicit static storage.
#include "esl/esl_assert.h"
#include "esl/esl_atomic.h"
#include "esl/esl_types.h"
#include "esl/esl_uninitialized.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using qdtest::ChildOptions;
using qdtest::run_in_child;

namespace {

// Splits text into lines (each without its '\n'); the last element is what follows
// the last '\n'.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool is_frame_line(const std::string& line)
{
    static const std::regex frame("0x[0-9a-f]{8,16}");
    return std::regex_match(line, frame);
}

int g_zero = 0;

} // namespace

static_assert(sizeof(ESL_UINT32) == 4 && ESL_UINT32(-1) > 0, "ESL_UINT32 is 32-bit unsigned");

TEST(EslAssert, ReportOnPlainStreamHasNoEscapesThenFramesThenAborts)
{
    auto r = run_in_child([] { ESL_ASSERT(g_zero == 1); });
    ASSERT_TRUE(r.aborted()) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos);
    auto lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 5u) << r.err;
    EXPECT_EQ(lines[0], "Assertion failed:");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("line ([0-9]+), file '(.*)'"))) << lines[1];
    EXPECT_GT(std::stoi(m[1].str()), 0);
    EXPECT_NE(m[2].str().find("esl_assert_test.cpp"), std::string::npos);
    EXPECT_EQ(lines[2], "Condition: 'g_zero == 1'");
    for (size_t i = 3; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(is_frame_line(lines[i])) << "line " << i << ": " << lines[i];
    EXPECT_EQ(lines.back(), "");
}

TEST(EslAssert, ReportOnTerminalIsColouredAndResetTwice)
{
    ChildOptions o;
    o.stderr_on_pty = true;
    auto r = run_in_child([] { ESL_ASSERT(g_zero == 2); }, o);
    ASSERT_TRUE(r.aborted()) << r.err;
    // The pty may turn "\n" into "\r\n".
    std::string err = std::regex_replace(r.err, std::regex("\r\n"), "\n");
    const std::string red = "\033[01;31m", yellow = "\033[01;33m", reset = "\033[0m";
    std::string head = red + "Assertion failed:\nline " + yellow;
    ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
    std::smatch m;
    std::string pattern = "^[^\\n]*\\n"                       // first line
                          "line \\x1b\\[01;33m[0-9]+\\x1b\\[01;31m, file \\x1b\\[01;33m'[^']*esl_assert_test\\.cpp'"
                          "\\x1b\\[01;31m\\nCondition: \\x1b\\[01;33m'g_zero == 2'\\x1b\\[0m\\n\\x1b\\[0m0x";
    EXPECT_TRUE(std::regex_search(err, m, std::regex(pattern))) << err;
}

TEST(EslAssert, PassingAssertionDoesNothing)
{
    auto r = run_in_child([] { ESL_ASSERT(g_zero == 0); });
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.err, "");
}

TEST(EslAssert, StackTraceHasHeadingFramesAndRule)
{
    auto r = run_in_child([] { esl_print_stack_trace(); });
    ASSERT_TRUE(r.ok()) << r.err;
    auto lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines.front(), "Stack trace:");
    EXPECT_EQ(lines[lines.size() - 2], std::string(80, '-'));
    EXPECT_EQ(lines.back(), "");
    for (size_t i = 1; i + 2 < lines.size(); ++i)
        EXPECT_TRUE(is_frame_line(lines[i])) << lines[i];
}

TEST(EslAtomic, IncrementDecrementReadWrite)
{
    std::int32_t word = 0;
    EXPECT_EQ(esl_atomic_increment(&word), 1);
    EXPECT_EQ(esl_atomic_decrement(&word), 0);
    EXPECT_EQ(esl_atomic_decrement(&word), -1);
    esl_atomic_write(&word, 0x7fffffff);
    EXPECT_EQ(esl_atomic_read(&word), 0x7fffffff);
}

TEST(EslAtomic, MisalignedWordIsAnAssertion)
{
    for (int op = 0; op < 2; ++op) {
        auto r = run_in_child([op] {
            alignas(8) static unsigned char raw[16];
            auto* p = reinterpret_cast<std::int32_t*>(raw + 1);
            if (op == 0)
                esl_atomic_increment(p);
            else
                esl_atomic_decrement(p);
        });
        ASSERT_TRUE(r.aborted());
        EXPECT_NE(r.err.find("Condition: '!((long)p & 3)'\n"), std::string::npos) << r.err;
    }
}

TEST(EslAtomic, ConcurrentCountsAreExact)
{
    std::int32_t count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&count, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t % 2)
                    esl_atomic_decrement(&count);
                else
                    esl_atomic_increment(&count), esl_atomic_increment(&count);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(esl_atomic_read(&count), 2 * 20000 * 2 - 2 * 20000);
}

TEST(EslAtomic, PublishedWordCarriesEarlierWrites)
{
    // A reader that sees the flag must see the payload written before it.
    for (int round = 0; round < 200; ++round) {
        int payload = 0;
        std::int32_t ready = 0;
        std::thread writer([&] {
            payload = round + 1;
            esl_atomic_write(&ready, 1);
        });
        while (esl_atomic_read(&ready) == 0) {
        }
        EXPECT_EQ(payload, round + 1);
        writer.join();
    }
}

namespace {

struct Tracked {
    static int live;
    int a, b;
    Tracked(int x, int y) : a(x), b(y) { ++live; }
    ~Tracked() { --live; }
};
int Tracked::live = 0;

struct alignas(64) Wide {
    char c;
};

ESL_Uninitialized<Tracked> g_tracked;

} // namespace

TEST(EslUninitialized, ConstructsAndDestroysExplicitly)
{
    EXPECT_EQ(Tracked::live, 0);
    Tracked* t = g_tracked.construct(3, 4);
    EXPECT_EQ(t, g_tracked.get());
    EXPECT_EQ(Tracked::live, 1);
    EXPECT_EQ(g_tracked->a + (*g_tracked).b, 7);
    g_tracked.destroy();
    EXPECT_EQ(Tracked::live, 0);

    static ESL_Uninitialized<Wide> wide;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
}
