// Debug groups and their trace lines: the enabled test, the prefix the format
// bits choose, hex dumps, and lines of several threads on one device.
#include "esl/esl_debug_group.h"

#include "debug_test_support.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_sys_basics.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace esltest;
using Calls = std::vector<std::string>;

namespace {

const char kRecordIni[] = "[Debug_Manager]\nenabled = 1\nlog_device = record\n";

class TraceTest : public DebugLibraryTest {
protected:
    void SetUp() override {
        DebugLibraryTest::SetUp();
        start(kRecordIni);
        recorded().clear();
    }
    static Calls take() {
        Calls c = recorded();
        recorded().clear();
        return c;
    }
};

void call_vprint(ESL_Debug_Group& g, int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    g.vprint(level, fmt, args);
    va_end(args);
}

void call_vdump(ESL_Debug_Group& g, int level, const void* data, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    g.vdump(level, data, size, fmt, args);
    va_end(args);
}

std::string hex_tid() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%03lx", static_cast<unsigned long>(::pthread_self()));
    return buf;
}

} // namespace

TEST_F(TraceTest, DefaultFormatWritesThreadMillisecondsAndGroupBeforeTheText) {
    ESL_Debug_Group sock("sock", true, 1, ESL_Debug_Group::DEFAULT_FORMAT);
    uint32_t before = get_time_ms() - manager()->get_time_base();
    sock.print(1, "hello %d\n", 5);
    uint32_t after = get_time_ms() - manager()->get_time_base();

    Calls c = take();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], "lock 1");
    EXPECT_EQ(c[2], "hello 5\n");
    EXPECT_EQ(c[3], "unlock");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(c[1], m, std::regex(R"(\{(0x[0-9a-f]{3,})\} \[(\d+)\.(\d{3})\] \[sock\] )"))) << c[1];
    EXPECT_EQ(m[1].str(), hex_tid());
    uint32_t ms = static_cast<uint32_t>(std::stoul(m[2].str()) * 1000 + std::stoul(m[3].str()));
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
}

TEST_F(TraceTest, FormatBitsChooseThePrefixPieces) {
    const char* months = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";
    struct Case {
        unsigned format;
        std::string prefix; // regular expression
    } cases[] = {
        {0, ""},
        {ESL_Debug_Group::CPU, ""},
        {ESL_Debug_Group::TID, R"(\{0x[0-9a-f]{3,}\} )"},
        {ESL_Debug_Group::TNAME, R"(\{\} )"},
        {ESL_Debug_Group::TID | ESL_Debug_Group::TNAME, R"(\{, 0x[0-9a-f]{3,}\} )"},
        {ESL_Debug_Group::LEVEL, "3 "},
        {ESL_Debug_Group::GNAME, R"(\[sock\] )"},
        {ESL_Debug_Group::TIME, std::string(R"(\[)") + months + R"( \d\d \d\d:\d\d:\d\d\.\d{3}\] )"},
        {ESL_Debug_Group::MS_TIME | ESL_Debug_Group::TIME, R"(\[\d+\.\d{3}\] )"},
        {0x7f, R"(\{, 0x[0-9a-f]{3,}\} \[\d+\.\d{3}\] 3 \[sock\] )"},
    };
    for (const Case& k : cases) {
        ESL_Debug_Group sock("sock", true, 5, k.format);
        sock.print(3, "text\n");
        Calls c = take();
        ASSERT_EQ(c.size(), 4u) << k.format;
        EXPECT_TRUE(std::regex_match(c[1], std::regex(k.prefix))) << k.format << ": '" << c[1] << "'";
        EXPECT_EQ(c[2], "text\n");
    }
}

TEST_F(TraceTest, TimeShowsTheLocalDateAndGlobalTimeTheRawClock) {
    ESL_Debug_Group sock("sock", true, 1, ESL_Debug_Group::TIME);
    sock.print(0, "x");
    time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char month_day[16];
    std::strftime(month_day, sizeof month_day, "[%b %d ", &local);
    Calls c = take();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[1].substr(0, 8), month_day); // stable unless the test runs across midnight

    manager()->set_global_time(true);
    ESL_Debug_Group ms("ms", true, 1, ESL_Debug_Group::MS_TIME);
    uint32_t before = get_time_ms();
    ms.print(0, "x");
    uint32_t after = get_time_ms();
    c = take();
    ASSERT_EQ(c.size(), 4u);
    unsigned long sec = 0, milli = 0;
    ASSERT_EQ(std::sscanf(c[1].c_str(), "[%lu.%lu] ", &sec, &milli), 2) << c[1];
    uint32_t raw = static_cast<uint32_t>(sec * 1000 + milli);
    // Unsigned distances, so a wrap of the clock between the reads does no harm.
    EXPECT_LE(raw - before, after - before);
}

TEST_F(TraceTest, IsEnabledComparesTheLevelSigned) {
    struct Case {
        bool enabled;
        int max_level;
        int level;
        bool expected;
    } cases[] = {
        {true, -1, 0, false}, {true, 0, 0, true},  {true, 0, 1, false},  {true, 7, 6, true},
        {false, 5, 0, false}, {true, 1, -1, true}, {true, -5, -4, false},
    };
    for (const Case& k : cases) {
        ESL_Debug_Group g("g", k.enabled, k.max_level, 0);
        EXPECT_EQ(g.is_enabled(k.level), k.expected) << k.enabled << " " << k.max_level << " " << k.level;
    }
}

TEST_F(TraceTest, LevelsAboveDumpAreWritten) {
    ESL_Debug_Group g("g", true, 7, 0);
    ASSERT_TRUE(g.is_enabled(6));
    g.print(6, "six\n");
    EXPECT_EQ(take(), (Calls{"lock 6", "", "six\n", "unlock"}));
}

TEST_F(TraceTest, PrintAndDumpLeaveTheTestToTheCallerTheVFormsTest) {
    ESL_Debug_Group off("off", false, 1, 0);
    call_vprint(off, 0, "v\n");
    call_vdump(off, 0, "ab", 2, "vd\n");
    EXPECT_TRUE(take().empty());
    off.print(0, "p\n");
    EXPECT_EQ(take(), (Calls{"lock 0", "", "p\n", "unlock"}));

    ESL_Debug_Group on("on", true, 1, 0);
    call_vprint(on, 1, "v%d\n", 1);
    call_vprint(on, 2, "too high\n");
    EXPECT_EQ(take(), (Calls{"lock 1", "", "v1\n", "unlock"}));
}

TEST_F(TraceTest, ADisabledDeviceSwallowsLinesAndDumps) {
    ESL_Debug_Group g("g", true, 5, ESL_Debug_Group::DEFAULT_FORMAT);
    manager()->enable(false);
    EXPECT_FALSE(manager()->is_enabled());
    g.print(0, "line\n");
    g.dump(0, "abc", 3, "dump\n");
    EXPECT_TRUE(take().empty());
    manager()->enable(true);
    g.print(0, "line\n");
    EXPECT_EQ(take().size(), 4u);
}

TEST_F(TraceTest, HexDumpRowsShowOffsetBytesAndCharacters) {
    ESL_Debug_Group g("g", true, 5, 0);
    unsigned char data[32];
    for (int i = 0; i < 32; ++i)
        data[i] = static_cast<unsigned char>(0x31 + i); // '1'... ; row 1 is 0x41..0x50
    g.dump(2, data, sizeof data, "title %s\n", "x");
    Calls c = take();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0], "lock 2");
    EXPECT_EQ(c[1], "");
    EXPECT_EQ(c[2], "title x\n");
    EXPECT_EQ(c[3], "   0000: 31 32 33 34 35 36 37 38-39 3A 3B 3C 3D 3E 3F 40   123456789:;<=>?@\n");
    EXPECT_EQ(c[4], "   0010: 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50   ABCDEFGHIJKLMNOP\n");
    EXPECT_EQ(c[5], "unlock");
}

TEST_F(TraceTest, HexDumpShortRowsLineUpAndOddBytesShowAsDots) {
    ESL_Debug_Group g("g", true, 5, 0);
    unsigned char data[17];
    for (int i = 0; i < 16; ++i)
        data[i] = static_cast<unsigned char>(i * 17); // 0x00, 0x11, ... 0xFF
    data[16] = 'Q';
    g.dump(0, data, sizeof data, "t\n");
    Calls c = take();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[3], "   0000: 00 11 22 33 44 55 66 77-88 99 AA BB CC DD EE FF   ..\"3DUfw........\n");
    EXPECT_EQ(c[4], "   0010: 51" + std::string(48, ' ') + "Q\n");
    EXPECT_EQ(c[3].find("..\""), c[4].find('Q'));

    unsigned char nine[9] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    g.dump(0, nine, sizeof nine, "t\n");
    c = take();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[3], "   0000: 61 62 63 64 65 66 67 68-69" + std::string(24, ' ') + "abcdefghi\n");

    g.dump(0, data, 0, "empty %d\n", 0);
    EXPECT_EQ(take(), (Calls{"lock 0", "", "empty 0\n", "unlock"}));
}

TEST_F(TraceTest, HexDumpOffsetsPast64KiBKeepTheirRows) {
    ESL_Debug_Group g("g", true, 5, 0);
    std::vector<unsigned char> data(0x10011, 'z');
    g.dump(0, data.data(), data.size(), "big\n");
    Calls c = take();
    ASSERT_EQ(c.size(), 3u + 0x1002 + 1);
    EXPECT_EQ(c[3 + 0xFFF], "   FFF0: 7A 7A 7A 7A 7A 7A 7A 7A-7A 7A 7A 7A 7A 7A 7A 7A   zzzzzzzzzzzzzzzz\n");
    EXPECT_EQ(c[3 + 0x1000], "   10000: 7A 7A 7A 7A 7A 7A 7A 7A-7A 7A 7A 7A 7A 7A 7A 7A   zzzzzzzzzzzzzzzz\n");
    EXPECT_EQ(c[3 + 0x1001], "   10010: 7A" + std::string(48, ' ') + "z\n");
}

TEST_F(TraceTest, ALongPrefixIsCutAndTheTextIsNot) {
    static const char name[] =
        "a_group_name_that_is_far_longer_than_any_real_one_and_longer_than_the_prefix_buffer_"
        "of_the_manager_can_take";
    ESL_Debug_Group g(name, true, 1, ESL_Debug_Group::GNAME);
    std::string text(3000, 't');
    g.print(0, "%s\n", text.c_str());
    Calls c = take();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[1], ("[" + std::string(name)).substr(0, 98));
    EXPECT_EQ(c[2].size(), 3001u);
}

// A real file device shared by two threads: every line arrives whole.
class TraceFileTest : public DebugLibraryTest {};

TEST_F(TraceFileTest, LinesOfTwoThreadsNeverInterleave) {
    std::string trace = root() + "/trace.log";
    start(("[Debug_Manager]\nenabled = 1\nlog_device = " + trace + "\n").c_str());
    const int kLines = 300;
    {
        ESL_Debug_Group sock("sock", true, 1, ESL_Debug_Group::DEFAULT_FORMAT);
        std::string body(700, 'x'); // longer than the formatter's stream buffer
        auto writer = [&](int id) {
            for (int i = 0; i < kLines; ++i)
                if (sock.is_enabled(1))
                    sock.print(1, "T%d %s %d\n", id, body.c_str(), i);
        };
        std::thread a(writer, 1), b(writer, 2);
        a.join();
        b.join();
    }
    stop();

    std::string text = qdtest::read_text_file(trace);
    std::regex line(R"(\{0x[0-9a-f]{3,}\} \[\d+\.\d{3}\] \[sock\] T([12]) x{700} (\d+))");
    int count[3] = {0, 0, 0};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string l = text.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
        int id = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), count[id]); // each thread's lines in order
        ++count[id];
        pos = end + 1;
    }
    EXPECT_EQ(count[1], kLines);
    EXPECT_EQ(count[2], kLines);
}
