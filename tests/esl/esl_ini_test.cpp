// Ini section readers and loaded ini files.
#include "esl/esl_allocator.h"
#include "esl/esl_ini.h"
#include "esl/esl_string_list.h"
#include "esl_test_env.h"
#include "support/child.h"
#include "support/sim_root.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using qdtest::run_in_child;

namespace {

typedef std::vector<std::string> Strings;

class Ini : public esltest::Library_Test {
protected:
    void SetUp() override {
        Library_Test::SetUp();
        dir_ = qdtest::make_temp_dir("esl_ini");
    }
    void TearDown() override {
        qdtest::remove_tree(dir_);
        Library_Test::TearDown();
    }

    std::string file(const std::string& name, const std::string& text) const {
        std::string path = dir_ + "/" + name;
        qdtest::write_text_file(path, text);
        return path;
    }

    std::string dir_;
};

// The packed text split at its NULs, checking its shape on the way: entries
// ended by NULs, one more NUL at the returned length.
Strings unpack(const char* buf, size_t length) {
    Strings out;
    EXPECT_EQ(buf[length], 0);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (buf[i] == 0) {
            EXPECT_GT(i, start) << "empty entry inside the packed text";
            out.push_back(std::string(buf + start, i - start));
            start = i + 1;
        }
    }
    EXPECT_EQ(start, length) << "last entry without its NUL";
    return out;
}

Strings section_of(const std::string& text, const char* name, size_t size = 256) {
    std::vector<char> buf(size, '#');
    ini_buffer in = {text.data(), text.data() + text.size()};
    size_t n = ini_get_section(&in, name, buf.data(), size);
    EXPECT_LT(n, size);
    return unpack(buf.data(), n);
}

Strings entries(const ESL_Ini_Section* s) {
    Strings out;
    for (ESL_UINT32 i = 0; i < s->entries().size(); ++i)
        out.push_back(s->entries()[i].c_str());
    return out;
}

} // namespace

TEST_F(Ini, SectionTextRules) {
    struct Case {
        const char* what;
        std::string text;
        const char* name;
        Strings expected;
    } cases[] = {
        {"blanks around the key and after '=' go, trailing blanks stay",
         "[Net]\nEnablePCINet = 1 \n; comment\n", "Net", {"EnablePCINet=1 "}},
        {"empty key and no '=' are ignored, empty value kept", "[s]\n=value\nnoequals\na=\n", "s", {"a="}},
        {"tabs, further '=' kept", "[s]\n\t k \t= \t v=w \n", "s", {"k=v=w "}},
        {"blank inside a key stays", "[s]\na b = c\n", "s", {"a b=c"}},
        {"lower-case header", "[net]\nk=1\n", "Net", {"k=1"}},
        {"upper-case header", "[NET]\nk=1\n", "Net", {"k=1"}},
        {"indented header is not a header", " [Net]\nk=1\n", "Net", {}},
        {"indented header stays in the section above", "[a]\n [Net]\nk=1\n", "a", {"k=1"}},
        {"text after ']' ignored", "[Net] trailing = text\nk=1", "Net", {"k=1"}},
        {"blanks in a header name count", "[ Net ]\nk=1\n[Net]\nj=2\n", "Net", {"j=2"}},
        {"next header ends the section", "[a]\nk=1\n[b]\nj=2", "a", {"k=1"}},
        {"second section", "[a]\nk=1\n[b]\nj=2", "b", {"j=2"}},
        {"duplicate section: the first wins", "[a]\nk=1\n[A]\nk=2\n", "a", {"k=1"}},
        {"header without ']' ends the section above", "[a]\nk=1\n[b\nj=2\n", "a", {"k=1"}},
        {"header without ']' names nothing", "[a]\nk=1\n[b\nj=2\n", "b", {}},
        {"header without ']' does not hide the next line", "[Ne\n[Net]\nk=1\n", "Net", {"k=1"}},
        {"shorter header", "[a]\nk=1\n", "ab", {}},
        {"longer header", "[abc]\nk=1\n", "ab", {}},
        {"absent section", "[a]\nk=1\n", "b", {}},
        {"empty section", "[a]\n[b]\nk=1\n", "a", {}},
        {"lines above the first header", "k=1\n[a]\nj=2\n", "a", {"j=2"}},
        {"blank lines and LF", "[a]\n\nk=1\n\n\nj=2\n", "a", {"k=1", "j=2"}},
        {"CR LF", "[a]\r\n\r\nk=1\r\n\r\nj=2\r\n", "a", {"k=1", "j=2"}},
        {"lone CR", "[a]\rk=1\r\rj=2", "a", {"k=1", "j=2"}},
        {"bytes 0x80-0xFF pass", "[\xe4]\nk\xff=\x80\xe4\n", "\xe4", {"k\xff=\x80\xe4"}},
        {"NUL inside a line drops it", std::string("[a]\nk=\0x\nj=2\n", 13), "a", {"j=2"}},
        {"empty text", "", "a", {}},
        {"empty name matches []", "[]\nk=1\n", "", {"k=1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(section_of(c.text, c.name), c.expected) << c.what;
}

TEST_F(Ini, LinesThatDoNotFitAreDroppedWhole) {
    const std::string text = "[a]\naaaaa=bbbb\nc=dd\n";
    struct Case {
        size_t size;
        size_t length;
        Strings expected;
    } cases[] = {
        {16, 11, {"aaaaa=bbbb"}}, // "c=dd" would reach the last byte
        {17, 16, {"aaaaa=bbbb", "c=dd"}},
        {11, 5, {"c=dd"}}, // the first does not fit, a later shorter one does
        {12, 11, {"aaaaa=bbbb"}},
        {1, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(c.size + 8, '#');
        ini_buffer in = {text.data(), text.data() + text.size()};
        size_t n = ini_get_section(&in, "a", buf.data(), c.size);
        EXPECT_EQ(n, c.length) << c.size;
        EXPECT_EQ(unpack(buf.data(), n), c.expected) << c.size;
        EXPECT_EQ(std::string(buf.data() + c.size, 8), std::string(8, '#')) << c.size;
    }
    // A long line between short ones: only it goes.
    EXPECT_EQ(section_of("[a]\nk=1\nlong=" + std::string(40, 'x') + "\nj=2\n", "a", 16),
              (Strings{"k=1", "j=2"}));
}

TEST_F(Ini, SuccessiveReadsOnOneCursor) {
    const std::string text = "[a]\nk=1\n[b]\nj=2\n[c]\nm=3\n";
    ini_buffer in = {text.data(), text.data() + text.size()};
    char buf[64];
    EXPECT_EQ(unpack(buf, ini_get_section(&in, "a", buf, sizeof buf)), (Strings{"k=1"}));
    EXPECT_EQ(*in.cur_, '['); // the next header is left unread
    EXPECT_EQ(unpack(buf, ini_get_section(&in, "c", buf, sizeof buf)), (Strings{"m=3"}));
    EXPECT_EQ(ini_get_section(&in, "b", buf, sizeof buf), 0u); // already passed
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(in.cur_, in.end_);

    // The range form reads from the start every time.
    EXPECT_EQ(unpack(buf, ini_get_section(text.data(), text.data() + text.size(), "b", buf, sizeof buf)),
              (Strings{"j=2"}));

    // A C stream likewise continues where the last read stopped.
    std::string path = file("seq.ini", text);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(unpack(buf, ini_get_section(f, "B", buf, sizeof buf)), (Strings{"j=2"}));
    EXPECT_EQ(getc(f), '[');
    ungetc('[', f);
    EXPECT_EQ(ini_get_section(f, "a", buf, sizeof buf), 0u);
    rewind(f);
    EXPECT_EQ(unpack(buf, ini_get_section(f, "a", buf, sizeof buf)), (Strings{"k=1"}));
    fclose(f);
}

TEST_F(Ini, SectionNamesAndUnnamedSection) {
    const std::string text = "k=1\n j = 2\n[a]\nx=1\n[]\n[b\n[ c ]x\n[A]\n";
    char buf[64];
    ini_buffer in = {text.data(), text.data() + text.size()};
    EXPECT_EQ(unpack(buf, ini_get_unnamed_section(&in, buf, sizeof buf)), (Strings{"k=1", "j=2"}));
    EXPECT_EQ(*in.cur_, '[');
    in.cur_ = text.data();
    EXPECT_EQ(unpack(buf, ini_get_section_names(&in, buf, sizeof buf)), (Strings{"a", " c ", "A"}));

    // A name that would reach the last byte is skipped; shorter ones after it still fit.
    const std::string names = "[abcdef]\n[x]\n";
    struct Case {
        size_t size;
        Strings expected;
    } cases[] = {
        {7, {"x"}}, {8, {"abcdef"}}, {9, {"abcdef"}}, {10, {"abcdef", "x"}},
    };
    for (const Case& c : cases) {
        ini_buffer n = {names.data(), names.data() + names.size()};
        EXPECT_EQ(unpack(buf, ini_get_section_names(&n, buf, c.size)), c.expected) << c.size;
    }

    std::string path = file("names.ini", text);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(unpack(buf, ini_get_unnamed_section(f, buf, sizeof buf)), (Strings{"k=1", "j=2"}));
    EXPECT_EQ(unpack(buf, ini_get_section_names(f, buf, sizeof buf)), (Strings{"a", " c ", "A"}));
    fclose(f);
}

TEST_F(Ini, FileFromMemory) {
    const std::string text = "top=1\n[Net]\nIPv6 = 1\nEnablePCINet=0\n[System]\n[net]\nIPv6=2\n[Debug]\nenabled=1\n";
    ESL_Ini_File ini(text.data(), text.size());
    ASSERT_EQ(ini.count(), 3u);
    EXPECT_EQ(ini.section(0)->name(), "Net");
    EXPECT_EQ(ini.section(1)->name(), "System");
    EXPECT_EQ(ini.section(2)->name(), "Debug");
    EXPECT_EQ(entries(ini.section(0)), (Strings{"IPv6=1", "EnablePCINet=0"}));
    EXPECT_EQ(entries(ini.section(1)), Strings{});

    const ESL_Ini_Section* net = ini.find_section("NET");
    ASSERT_EQ(net, ini.section(0));
    EXPECT_EQ(std::string(esl_string_find_value(net->entries(), "ipv6").c_str()), "1");
    EXPECT_EQ(ini.find_section("Missing"), nullptr);
    EXPECT_EQ(ini.find_section(""), nullptr);

    ESL_Pointer_Vector<ESL_String> names;
    esl_add_string(names, "stale");
    ini.get_section_names(names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "Net");
    EXPECT_EQ(names[2], "Debug");

    // No header: no section at all from memory.
    const std::string bare = "k=1\nj=2\n";
    EXPECT_EQ(ESL_Ini_File(bare.data(), bare.size()).count(), 0u);
    EXPECT_EQ(ESL_Ini_File("", 0).count(), 0u);
    // The smallest section fits its own text.
    EXPECT_EQ(entries(ESL_Ini_File("[a]k=1", 6).section(0)), Strings{});
    EXPECT_EQ(entries(ESL_Ini_File("[a]\nk=1", 7).section(0)), (Strings{"k=1"}));
}

TEST_F(Ini, FileFromDisk) {
    ESL_Ini_File ini(file("config.ini", "[Net]\r\nIPv6=1\r\n[Net]\r\nIPv6=0\r\n[other]\r\nx=\xe4\r\n").c_str());
    ASSERT_EQ(ini.count(), 2u);
    EXPECT_EQ(entries(ini.find_section("net")), (Strings{"IPv6=1"}));
    EXPECT_EQ(entries(ini.find_section("OTHER")), (Strings{"x=\xe4"}));

    // Without headers the lines become one section named "".
    ESL_Ini_File bare(file("env.ini", "a = 1\nb=2\n").c_str());
    ASSERT_EQ(bare.count(), 1u);
    EXPECT_EQ(bare.section(0)->name(), "");
    EXPECT_EQ(entries(bare.section(0)), (Strings{"a=1", "b=2"}));
    EXPECT_EQ(bare.find_section(""), bare.section(0));

    // A single short line, with and without its line end.
    for (const char* t : {"a=1", "a=1\n", "a=\n"}) {
        ESL_Ini_File one(file("one.ini", t).c_str());
        ASSERT_EQ(one.count(), 1u) << t;
        EXPECT_EQ(entries(one.section(0)), (Strings{std::string(t, t[2] == '\n' ? 2 : 3)})) << t;
    }
    EXPECT_EQ(ESL_Ini_File(file("empty.ini", "").c_str()).count(), 0u);
    EXPECT_EQ(ESL_Ini_File(file("comments.ini", "; nothing\n\n").c_str()).count(), 0u);
    EXPECT_EQ(ESL_Ini_File((dir_ + "/missing.ini").c_str()).count(), 0u);
    EXPECT_EQ(ESL_Ini_File(dir_.c_str()).count(), 0u); // a folder reads as nothing
}

TEST_F(Ini, ScratchSize) {
    struct Case {
        long reported;
        size_t scratch;
    } cases[] = {
        {-1, 4096}, {0, 4096}, {1, 3}, {100, 102}, {1048574, 1048576}, {1048576, 1048576}, {10000000, 1048576},
    };
    for (const Case& c : cases)
        EXPECT_EQ(esl_ini_scratch_size(c.reported), c.scratch) << c.reported;
}

namespace {
size_t g_largest_allocation = 0;
void* recording_malloc(size_t size) {
    if (size > g_largest_allocation)
        g_largest_allocation = size;
    return malloc(size);
}
} // namespace

TEST_F(Ini, TenMegabyteFileReadsWithinOneMebibyte) {
    std::string text = "[first]\nk=1\n[big]\n";
    const std::string line = "key0123456789=" + std::string(100, 'v') + "\n";
    while (text.size() < 2 * 1048576)
        text += line;
    text += "[second]\nx=1\n[filler]\n";
    while (text.size() < 10 * 1048576)
        text += line;
    text += "[last]\ny=2\n";
    std::string path = file("big.ini", text);

    g_largest_allocation = 0;
    ESL_Malloc_Allocator::Allocation_Function old = ESL_Malloc_Allocator::set_allocation_function(recording_malloc);
    {
        ESL_Ini_File ini(path.c_str());
        ESL_Malloc_Allocator::set_allocation_function(old);
        ASSERT_EQ(ini.count(), 5u);
        EXPECT_EQ(entries(ini.find_section("first")), (Strings{"k=1"}));
        EXPECT_EQ(entries(ini.find_section("second")), (Strings{"x=1"}));
        EXPECT_EQ(entries(ini.find_section("last")), (Strings{"y=2"}));
        // Only what fits the scratch buffer is kept of a section larger than it.
        size_t kept = ini.find_section("big")->entries().size();
        EXPECT_GT(kept, 1000u);
        EXPECT_LT(kept * line.size(), 1048576u);
    }
    ESL_Malloc_Allocator::set_allocation_function(old);
    EXPECT_LE(g_largest_allocation, 1048576u);
    EXPECT_GT(g_largest_allocation, 0u);
}

TEST_F(Ini, CursorMisuseIsAnAssertionFailure) {
    auto r = run_in_child([] {
        const char text[] = "abc";
        ini_buffer in = {text + 2, text + 1};
        buffer_stream s(&in);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'buf_->cur_ <= buf_->end_'"), std::string::npos) << r.err;

    r = run_in_child([] {
        const char text[] = "abc";
        ini_buffer in = {text, text + 3};
        buffer_stream s(&in);
        s.get();
        s.unget('x');
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: '*buf_->cur_ == (char)ch'"), std::string::npos) << r.err;
}

// Random bytes (biased toward the characters the reader cares about) through every
// reader with every small buffer size: the output keeps its shape, stays in bounds,
// and nothing crashes under the sanitizers.
TEST_F(Ini, FuzzReaders) {
    std::mt19937 rng(20240611);
    const char special[] = "[]= \t\r\n\0aA";
    for (int round = 0; round < 4000; ++round) {
        std::string text(rng() % 200, '\0');
        for (char& c : text)
            c = (rng() % 3 == 0) ? char(rng() % 256) : special[rng() % (sizeof special - 1)];
        size_t size = 1 + rng() % 64;
        std::vector<char> buf(size + 1, '#');
        const char* names[] = {"a", "A", "", "a ]", "\xe4"};
        const char* name = names[rng() % 5];

        ini_buffer in = {text.data(), text.data() + text.size()};
        size_t n = ini_get_section(&in, name, buf.data(), size);
        ASSERT_LT(n, size);
        ASSERT_EQ(buf[size], '#');
        unpack(buf.data(), n);
        // Entries always hold '=' after a non-empty key.
        ESL_Pointer_Vector<ESL_String> list;
        esl_split_multi_string(list, buf.data(), n + 1);
        for (ESL_UINT32 i = 0; i < list.size(); ++i) {
            const char* eq = strchr(list[i].c_str(), '=');
            ASSERT_NE(eq, nullptr);
            ASSERT_NE(eq, list[i].c_str());
        }
        n = ini_get_section(&in, name, buf.data(), size); // again, from where it stopped
        ASSERT_LT(n, size);

        in.cur_ = text.data();
        n = ini_get_section_names(&in, buf.data(), size);
        ASSERT_LT(n, size);
        ASSERT_EQ(buf[size], '#');
        unpack(buf.data(), n);

        in.cur_ = text.data();
        n = ini_get_unnamed_section(&in, buf.data(), size);
        ASSERT_LT(n, size);
        ASSERT_EQ(buf[size], '#');
        unpack(buf.data(), n);

        ESL_Ini_File ini(text.data(), text.size());
        for (ESL_UINT32 i = 0; i < ini.count(); ++i)
            ASSERT_EQ(ini.find_section(ini.section(i)->name().c_str()), ini.section(i));
        if (::testing::Test::HasFailure())
            FAIL() << "round " << round;
    }
}
