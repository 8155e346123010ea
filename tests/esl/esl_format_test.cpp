// The formatter: conversions, placement, %p letters, the registry and the front ends.
#include "esl/esl_format.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using qdtest::run_in_child;

namespace {

std::string fmt(const char* format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = esl_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_LT(n, static_cast<int>(sizeof buffer));
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer));
    return buffer;
}

struct Case {
    std::string got;
    const char* want;
};

void check(const std::vector<Case>& cases)
{
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

const unsigned char v4_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
const unsigned char v4_compatible[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char any6[16] = {};
const unsigned char two6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const unsigned char doc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
const unsigned char late_run6[16] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char one_colon6[16] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const unsigned char single_zero6[16] = {0, 1, 0, 2, 0, 0, 0, 4, 0xab, 0xcd, 0, 6, 0, 7, 0, 8};
const unsigned char link6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};

} // namespace

TEST(EslFormat, BoundedFrontEndCutsAndTerminates)
{
    char b[8];
    std::memset(b, 'x', sizeof b);
    EXPECT_EQ(esl_snprintf(b, 8, "%s", "abcdefghij"), 8);
    EXPECT_STREQ(b, "abcdefg");
    EXPECT_EQ(esl_snprintf(b, 8, "%s", "abcdefg"), 7);
    EXPECT_STREQ(b, "abcdefg");
    EXPECT_EQ(esl_snprintf(b, 8, "%s", "abcdefgh"), 8);
    EXPECT_STREQ(b, "abcdefg");
    std::memset(b, 'x', sizeof b);
    EXPECT_EQ(esl_snprintf(b, 0, "%s", "abc"), 0);
    EXPECT_EQ(b[0], 'x');
    EXPECT_EQ(esl_snprintf(b, 1, "%d", 12345), 1);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(esl_snprintf(b, 8, "%5d|%5d", 1, 2), 8);
    EXPECT_STREQ(b, "    1| ");
}

TEST(EslFormat, IntegerConversions)
{
    check({
        {fmt("%5d", 42), "   42"},
        {fmt("%-5d|", 42), "42   |"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%+d", 5), "+5"},
        {fmt("% d", 5), " 5"},
        {fmt("% d", -5), "-5"},
        {fmt("%+ d", 5), "+5"},
        {fmt("%.3d", 7), "007"},
        {fmt("%.3d", -7), "-007"},
        {fmt("%.0d", 0), "0"},
        {fmt("%6.3d", 7), "   007"},
        {fmt("%hd", 65535), "-1"},
        {fmt("%hu", 65537), "1"},
        {fmt("%hx", 0x12345), "2345"},
        {fmt("%lld", 5L), "%ld"},
        {fmt("%d %i", INT_MIN, INT_MAX), "-2147483648 2147483647"},
        {fmt("%u", 4294967295u), "4294967295"},
        {fmt("%ld", LONG_MIN), "-9223372036854775808"},
        {fmt("%lu", ULONG_MAX), "18446744073709551615"},
        {fmt("%qd", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {fmt("%qd %d", -5LL, 9), "-5 9"},
        {fmt("%qu", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
        {fmt("%qx", 0x123456789abcdefULL), "123456789abcdef"},
        {fmt("%#o", 8), "010"},
        {fmt("%#o", 0), "0"},
        {fmt("%#.3o", 8), "010"},
        {fmt("%o", 0xffffffffu), "37777777777"},
        {fmt("%#x", 255), "0xff"},
        {fmt("%#X", 255), "0XFF"},
        {fmt("%#x", 0), "0"},
        {fmt("%#08x", 255), "00000xff"},
        {fmt("%08X", 0xbeef), "0000BEEF"},
        {fmt("%-05d", 42), "42000"},
        {fmt("%*d", 4, 7), "   7"},
        {fmt("%*d|", -4, 7), "7   |"},
        {fmt("%.*d", -3, 7), "7"},
        {fmt("%.*d", 4, 7), "0007"},
        {fmt("%c%c", 'o', 0x100 + 'k'), "ok"},
        {fmt("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
        {fmt("%03c", 'a'), "  a"},
    });
}

TEST(EslFormat, StringsPercentAndUnknownConversions)
{
    const char* null_text = nullptr;
    const char unterminated[3] = {'a', 'b', 'c'};
    check({
        {fmt("%.2s", "abc"), "ab"},
        {fmt("%.*s|", -1, "abc"), "|"},
        {fmt("%.2s", unterminated), "ab"},
        {fmt("%s", null_text), "(null)"},
        {fmt("%.2s", null_text), "(null)"},
        {fmt("%8s|%-8s|", "ab", "cd"), "      ab|cd      |"},
        {fmt("%08s", "ab"), "      ab"},
        {fmt("%5%"), "    %"},
        {fmt("%-3%|"), "%  |"},
        {fmt("%y"), "%y"},
        {fmt("%4y"), "  %y"},
        {fmt("%y%d", 3), "%y3"},
        {fmt("abc%"), "abc"},
        {fmt("abc%-5"), "abc"},
        {fmt("abc%l"), "abc"},
        {fmt("a%%b"), "a%b"},
    });
}

TEST(EslFormat, PointerLetters)
{
    check({
        {fmt("%pa", 0xC0A8010Au), "192.168.1.10"},
        {fmt("%15pa", 0xC0A8010Au), "   192.168.1.10"},
        {fmt("%-15pa|", 0xC0A8010Au), "192.168.1.10   |"},
        {fmt("%015pa", 0xC0A8010Au), "   192.168.1.10"},
        {fmt("%.3pa", 0xC0A8010Au), "192"},
        {fmt("%pa", 0u), "0.0.0.0"},
        {fmt("%pA", htonl(0xC0A8010Au)), "192.168.1.10"},
        {fmt("%pp", reinterpret_cast<void*>(0x1234)), "1234"},
        {fmt("%pp", static_cast<void*>(nullptr)), "0"},
        {fmt("%pp", reinterpret_cast<void*>(0xffffffffffffffffULL)), "ffffffffffffffff"},
        {fmt("%pB", v4_mapped), "::ffff:10.0.0.1"},
        {fmt("%pb", v4_mapped), "10.0.0.1"},
        {fmt("%pB", v4_compatible), "::10.0.0.1"},
        {fmt("%pb", v4_compatible), "::10.0.0.1"},
        {fmt("%pB", loopback6), "::1"},
        {fmt("%pB", any6), "::"},
        {fmt("%pB", two6), "::0.0.0.2"},
        {fmt("%pB", doc6), "2001:db8::1:0:0:1"},
        {fmt("%pb", late_run6), "1:0:0:1::1"},
        {fmt("%pB", one_colon6), "1::"},
        {fmt("%pB", single_zero6), "1:2:0:4:abcd:6:7:8"},
        {fmt("%pB", link6), "fe80::21a:2bff:fe3c:4d5e"},
        {fmt("%pB", static_cast<const unsigned char*>(nullptr)), "(null)"},
        {fmt("%pZ|%d", reinterpret_cast<void*>(1), 7), "bogus %p|7"},
        {fmt("%p5%d", reinterpret_cast<void*>(1), 8), "bogus %p8"},
        {fmt("%10pZ|", reinterpret_cast<void*>(1)), "  bogus %p|"},
        {fmt("ab%p"), "ab"},
    });
}

TEST(EslFormat, CountStoresOfEachSize)
{
    int n = -1;
    short h = -1;
    long l = -1;
    long long q = -1;
    EXPECT_EQ(fmt("abc%n%hnde%ln%qnf", &n, &h, &l, &q), "abcdef");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(l, 5);
    EXPECT_EQ(q, 5);
}

namespace {

// A growing window: the flush callback hands out a larger block each time.
struct Growing {
    esl_format_buffer window;
    std::vector<char>* blocks;
    size_t used;
    int flushes;
};

int grow(esl_format_buffer* b)
{
    Growing* g = reinterpret_cast<Growing*>(b);
    g->used = static_cast<size_t>(g->window.next - g->blocks->data());
    g->blocks->resize(g->blocks->size() * 2);
    g->window.next = g->blocks->data() + g->used;
    g->window.end = g->blocks->data() + g->blocks->size();
    ++g->flushes;
    return 0;
}

int run_engine(esl_format_flush flush, esl_format_buffer* b, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = esl_vformat(flush, b, format, args);
    va_end(args);
    return n;
}

int refuse(esl_format_buffer*)
{
    return 1;
}

int no_room(esl_format_buffer*)
{
    return 0;
}

} // namespace

TEST(EslFormat, EngineFlushContract)
{
    // An output that exactly fills the window never calls the callback.
    char area[5];
    esl_format_buffer b{area, area + 5};
    EXPECT_EQ(run_engine(refuse, &b, "%s", "abcde"), 5);
    EXPECT_EQ(b.next, area + 5);
    EXPECT_EQ(std::string(area, 5), "abcde");

    // One more character: the callback refuses, the engine returns -1 and the window
    // keeps what was written.
    b = {area, area + 5};
    EXPECT_EQ(run_engine(refuse, &b, "%s", "abcdef"), -1);
    EXPECT_EQ(b.next, area + 5);
    b = {area, area + 2};
    EXPECT_EQ(run_engine(nullptr, &b, "xyz"), -1);
    EXPECT_EQ(std::string(area, 2), "xy");

    // A callback that claims success without making room cannot overrun the window.
    b = {area, area + 2};
    EXPECT_EQ(run_engine(no_room, &b, "xyz"), -1);

    std::vector<char> blocks(4);
    Growing g{{blocks.data(), blocks.data() + blocks.size()}, &blocks, 0, 0};
    std::string want(1000, 'q');
    EXPECT_EQ(run_engine(grow, &g.window, "%s-%d", want.c_str(), 12), 1003);
    EXPECT_EQ(std::string(blocks.data(), g.window.next), want + "-12");
    EXPECT_GT(g.flushes, 3);
}

TEST(EslFormat, NullFormatIsAnAssertion)
{
    auto r = run_in_child([] {
        char b[4];
        const char* none = nullptr;
        esl_snprintf(b, sizeof b, none);
    });
    ASSERT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'format'"), std::string::npos) << r.err;
}

namespace {

char* mac_like(const void* argument, char* work, int* length)
{
    *length = esl_snprintf(work, static_cast<size_t>(*length), "<%d>", *static_cast<const int*>(argument));
    return work;
}

char* second_handler(const void*, char* work, int* length)
{
    std::strcpy(work, "second");
    *length = 6;
    return work;
}

char* static_text(const void*, char*, int* length)
{
    static char text[] = "static";
    *length = 6;
    return text;
}

} // namespace

TEST(EslFormat, RegistryKeepsFirstHandlerAndReportsErrors)
{
    auto r = run_in_child([] {
        int v = 42;
        std::string before = fmt("%pM", &v);
        esl_register_format_extension('M', mac_like);
        esl_register_format_extension('M', second_handler);
        esl_register_format_extension('1', second_handler);
        esl_register_format_extension('z', static_text);
        esl_register_format_extension('a', second_handler);
        std::printf("%s|%s|%s|%s|%s|%s", before.c_str(), fmt("%pM", &v).c_str(), fmt("%6pM|%.2pM", &v, &v).c_str(),
                    fmt("%pz", &v).c_str(), fmt("%pa", 0x01020304u).c_str(), fmt("%pM%d", &v, 5).c_str());
    });
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "bogus %p|<42>|  <42>|<4|static|1.2.3.4|<42>5");
    EXPECT_EQ(r.err, "Extension 'M' already registered\nAttempt to register bogus 49 vformatter extension\n");
}

TEST(EslFormat, StreamFrontEndWritesLongOutputWhole)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += static_cast<char>('a' + i % 26);
    int n = esl_fprintf(f, "<%s|%s|%5d>", long_text.c_str(), long_text.c_str(), 7);
    std::string want = "<" + long_text + "|" + long_text + "|    7>";
    EXPECT_EQ(n, static_cast<int>(want.size()));
    std::rewind(f);
    char got[2048] = {};
    size_t read = std::fread(got, 1, sizeof got, f);
    std::fclose(f);
    EXPECT_EQ(std::string(got, read), want);
}

TEST(EslFormat, StreamFrontEndNeverInterleavesOneCall)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IOFBF, 64);  // small stream buffer: many writes per call
    const int lines = 300;
    std::vector<std::thread> threads;
    for (char c : {'A', 'B', 'C'})
        threads.emplace_back([f, c] {
            std::string body(1500, c);
            for (int i = 0; i < lines; ++i)
                esl_fprintf(f, "%s%c\n", body.c_str(), c);
        });
    for (auto& t : threads)
        t.join();
    std::rewind(f);
    std::vector<char> line(4096);
    int count = 0;
    while (std::fgets(line.data(), static_cast<int>(line.size()), f)) {
        std::string s(line.data());
        ASSERT_EQ(s.size(), 1502u);
        EXPECT_EQ(s.find_first_not_of(s[0]), 1501u) << "mixed line " << count;
        ++count;
    }
    std::fclose(f);
    EXPECT_EQ(count, 3 * lines);
}

TEST(EslFormat, DiagnosticPrintGoesToStandardError)
{
    auto r = run_in_child([] { esl_printf("ESL %s %d\n", "check", 3); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.err, "ESL check 3\n");
    EXPECT_EQ(r.out, "");
}
