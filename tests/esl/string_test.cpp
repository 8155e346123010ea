#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_allocator.h"
#include "esl/esl_exception.h"
#include "esl/esl_string.h"
#include "esl_test_env.h"
#include "support/child.h"
#include "support/sim_root.h"

// Friend of ESL_String: the descriptor behind a string.
struct ESL_String_Inspector {
    static const ESL_String_Data* data(const ESL_String& s) { return s.data_; }
    static const ESL_String_Data* empty() { return &ESL_String::null_string_descriptor_; }
};

namespace {

using esltest::recorded_codes;
using esltest::recorded_ops;

const ESL_String_Data* desc(const ESL_String& s)
{
    return ESL_String_Inspector::data(s);
}
bool shares_empty(const ESL_String& s)
{
    return desc(s) == ESL_String_Inspector::empty();
}
std::uint32_t capacity(const ESL_String& s)
{
    return desc(s)->capacity_;
}
std::int32_t refs(const ESL_String& s)
{
    return desc(s)->ref_count_;
}

// Sizes of the text blocks the hook saw handed out (fresh or from the cache).
std::vector<size_t> taken_text_sizes()
{
    std::vector<size_t> sizes;
    for (const esltest::Block_Op& o : recorded_ops())
        if ((o.op == ESL_String_Manager::op_heap_take || o.op == ESL_String_Manager::op_cache_take) &&
            o.size != sizeof(ESL_String_Data))
            sizes.push_back(o.size);
    return sizes;
}

class String_Test : public esltest::Library_Test {};

TEST_F(String_Test, EmptyStringsShareOneDescriptorAndAllocateNothing)
{
    {
        ESL_String a;
        ESL_String b("");
        ESL_String c(static_cast<const char*>(nullptr));
        ESL_String d("abc", 0, 0);
        ESL_String e(a);
        e = "";
        for (const ESL_String* s : {&a, &b, &c, &d, &e}) {
            EXPECT_TRUE(shares_empty(*s));
            EXPECT_TRUE(s->empty());
            EXPECT_STREQ(s->c_str(), "");
        }
        a.reset();
        a.clear();
        a.trim();
        EXPECT_TRUE(shares_empty(a));
    }
    EXPECT_TRUE(recorded_ops().empty());
    EXPECT_EQ(ESL_String_Inspector::empty()->ref_count_, 2);
}

TEST_F(String_Test, CapacityIsTheLargerOfLengthAndMinimumWithItsLowBitsSet)
{
    struct Case {
        const char* text;
        size_t min_capacity;
        std::uint32_t capacity;
    } cases[] = {
        {"a", 0, 3}, {"abcde", 0, 7}, {"abcdefgh", 0, 11}, {"abc", 63, 63}, {"", 1, 3}, {"abcd", 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        recorded_ops().clear();
        ESL_String s(c.text, c.min_capacity);
        EXPECT_EQ(capacity(s), c.capacity);
        EXPECT_EQ(s.length(), std::strlen(c.text));
        EXPECT_STREQ(s.c_str(), c.text);
        EXPECT_EQ(taken_text_sizes(), std::vector<size_t>{c.capacity + 1u});
    }
    for (int cap : {0, 1, 4, 8, 63}) {
        SCOPED_TRACE(cap);
        ESL_String s(cap);
        EXPECT_FALSE(shares_empty(s));
        EXPECT_EQ(capacity(s), static_cast<std::uint32_t>(cap | 3));
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(refs(s), 1);
    }
}

TEST_F(String_Test, AppendingPastTheCapacityReallocatesExactly)
{
    ESL_String s("abc");
    EXPECT_EQ(capacity(s), 3u);
    s += 'd';
    EXPECT_EQ(capacity(s), 7u);
    EXPECT_STREQ(s.c_str(), "abcd");
    s += "efg";
    EXPECT_EQ(capacity(s), 7u);
    s += ESL_String("h");
    EXPECT_EQ(capacity(s), 11u);
    EXPECT_STREQ(s.c_str(), "abcdefgh");
    s += "";
    s += static_cast<const char*>(nullptr);
    s += ESL_String();
    EXPECT_STREQ(s.c_str(), "abcdefgh");
    s.append("xyz", 2);
    EXPECT_STREQ(s.c_str(), "abcdefghxy");
    EXPECT_EQ(s.length(), 10u);
}

TEST_F(String_Test, AppendingItsOwnTextWorks)
{
    ESL_String s("abc");
    s += s;
    EXPECT_STREQ(s.c_str(), "abcabc");
    s.append(s.c_str() + 1, 2);
    EXPECT_STREQ(s.c_str(), "abcabcbc");
    ESL_String t(s);
    t += t;
    EXPECT_STREQ(t.c_str(), "abcabcbcabcabcbc");
    EXPECT_STREQ(s.c_str(), "abcabcbc");
}

TEST_F(String_Test, CopiesShareUntilOneIsChanged)
{
    ESL_String a("abc");
    ESL_String b;
    b = a;
    EXPECT_EQ(desc(a), desc(b));
    EXPECT_EQ(refs(a), 2);
    b[0] = 'X';
    EXPECT_STREQ(a.c_str(), "abc");
    EXPECT_STREQ(b.c_str(), "Xbc");
    EXPECT_NE(desc(a), desc(b));
    EXPECT_EQ(refs(a), 1);
    EXPECT_EQ(refs(b), 1);
    b = b;
    EXPECT_STREQ(b.c_str(), "Xbc");
    EXPECT_EQ(refs(b), 1);
}

TEST_F(String_Test, AssignCopiesInPlaceOnlyIntoAPrivateBlockThatFits)
{
    ESL_String s("abcdefg");
    const ESL_String_Data* d = desc(s);
    recorded_ops().clear();
    s = "xyz";
    EXPECT_EQ(desc(s), d);
    EXPECT_TRUE(recorded_ops().empty());
    EXPECT_STREQ(s.c_str(), "xyz");
    s = s.c_str() + 1;
    EXPECT_STREQ(s.c_str(), "yz");
    s.assign("12345678", 8);
    EXPECT_EQ(capacity(s), 11u);
    EXPECT_STREQ(s.c_str(), "12345678");

    ESL_String shared(s);
    s = "ab";
    EXPECT_NE(desc(s), desc(shared));
    EXPECT_STREQ(shared.c_str(), "12345678");
    EXPECT_STREQ(s.c_str(), "ab");

    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(shares_empty(s));
}

TEST_F(String_Test, ResetKeepsAPrivateBlockAndClearSharesTheEmptyOne)
{
    ESL_String s("hello");
    const ESL_String_Data* d = desc(s);
    s.reset();
    EXPECT_EQ(desc(s), d);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(capacity(s), 7u);

    s = "hello";
    ESL_String other(s);
    s.reset();
    EXPECT_NE(desc(s), desc(other));
    EXPECT_EQ(capacity(s), 7u);
    EXPECT_STREQ(other.c_str(), "hello");

    s.clear();
    EXPECT_TRUE(shares_empty(s));

    ESL_String empty;
    recorded_ops().clear();
    empty.reserve(0);
    EXPECT_EQ(taken_text_sizes(), std::vector<size_t>{4});
    empty.unshare();
    EXPECT_EQ(refs(empty), 1);
}

TEST_F(String_Test, FormatGrowsByDoubling)
{
    struct Case {
        size_t length;
        std::uint32_t capacity;
    } cases[] = {{0, 63}, {10, 63}, {63, 63}, {64, 127}, {100, 127}, {200, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string expected(c.length, 'x');
        ESL_String s;
        s.format("%s", expected.c_str());
        EXPECT_EQ(capacity(s), c.capacity);
        EXPECT_EQ(s.length(), c.length);
        EXPECT_EQ(std::string(s.c_str()), expected);
    }
}

TEST_F(String_Test, FormatReplacesTheText)
{
    ESL_String s("previous text that is long");
    std::uint32_t cap = capacity(s);
    ESL_String sharer(s);
    s.format("%d-%s-%pa", 42, "x", 0xC0A8010Au);
    EXPECT_STREQ(s.c_str(), "42-x-192.168.1.10");
    EXPECT_EQ(capacity(s), cap);
    EXPECT_STREQ(sharer.c_str(), "previous text that is long");
    s.format("%s", "");
    EXPECT_TRUE(s.empty());
}

TEST_F(String_Test, TrimRemovesBlanksFromBothEnds)
{
    struct Case {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"  ab  ", "ab"},   {"ab", "ab"},       {"\t\r\n a b\x01", "a b"},
        {"abc\xE4", "abc"}, {"\x80x\xFF", "x"}, {"      ", ""},
        {" !", "!"},        {"x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ESL_String s(c.text);
        const ESL_String_Data* d = desc(s);
        EXPECT_STREQ(s.trim().c_str(), c.trimmed);
        EXPECT_EQ(s.length(), std::strlen(c.trimmed));
        EXPECT_EQ(desc(s), d) << "an unshared string trims in place";
    }
}

TEST_F(String_Test, TrimOfASharedStringLeavesTheSharersAlone)
{
    ESL_String blanks("    ");
    ESL_String b(blanks);
    b.trim();
    EXPECT_TRUE(shares_empty(b));
    EXPECT_STREQ(blanks.c_str(), "    ");
    EXPECT_EQ(refs(blanks), 1);

    ESL_String word(" word ");
    ESL_String w(word);
    w.trim();
    EXPECT_STREQ(w.c_str(), "word");
    EXPECT_STREQ(word.c_str(), " word ");
    EXPECT_EQ(capacity(w), 7u);
}

TEST_F(String_Test, CaseChangesDoNotReachASharer)
{
    ESL_String a("a1b");
    ESL_String sharer(a);
    EXPECT_STREQ(a.to_upper().c_str(), "A1B");
    EXPECT_STREQ(sharer.c_str(), "a1b");
    ESL_String m("MiXeD \xC4Z");
    EXPECT_STREQ(m.to_lower().c_str(), "mixed \xC4z");
}

TEST_F(String_Test, ComparisonsFollowTheText)
{
    ESL_String abc("abc");
    EXPECT_TRUE(abc == ESL_String("abc"));
    EXPECT_FALSE(abc != ESL_String("abc"));
    EXPECT_TRUE(abc != ESL_String("abd"));
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE(abc != "ab");
    EXPECT_LT(abc.compare("abd"), 0);
    EXPECT_GT(abc.compare(nullptr), 0);
    EXPECT_EQ(ESL_String().compare(nullptr), 0);
    // Equal up to an embedded NUL but of different lengths.
    EXPECT_FALSE(ESL_String("ab\0c", 4, 0) == ESL_String("ab"));
    std::string_view view = abc;
    EXPECT_EQ(view, "abc");
    EXPECT_STREQ(static_cast<const char*>(abc), "abc");
}

TEST_F(String_Test, IndexOutsideTheTextIsAnAssertionFailure)
{
    for (long idx : {3L, 4L, -1L}) {
        SCOPED_TRACE(idx);
        qdtest::ChildResult r = qdtest::run_in_child([idx] {
            ESL_String s("abc");
            s[idx] = 'x';
        });
        EXPECT_TRUE(r.aborted());
        EXPECT_NE(r.err.find("Condition: 'idx < data_->length_'"), std::string::npos) << r.err;
    }
    ESL_String s("abc");
    s[2L] = 'C';
    s[0] = 'A';
    EXPECT_STREQ(s.c_str(), "AbC");
}

TEST_F(String_Test, OutOfMemoryLeavesTheStringAsItWas)
{
    ESL_String s("abc");
    const ESL_String_Data* d = desc(s);
    qdtest::ChildResult r = qdtest::run_in_child([&] {
        ESL_Malloc_Allocator::set_allocation_function([](size_t) -> void* { return nullptr; });
        bool thrown = false;
        try {
            s += "defghijklmnop";
        } catch (const ESL_Exception& e) {
            thrown = true;
            EXPECT_STREQ(e.message(), "");
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(desc(s), d);
        EXPECT_STREQ(s.c_str(), "abc");
        try {
            ESL_String f;
            f.format("%s", std::string(100, 'y').c_str());
        } catch (const ESL_Out_Of_Memory&) {
        }
        ESL_Malloc_Allocator::set_allocation_function(nullptr);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.err.find("ESL_Malloc_Allocator, allocation of"), std::string::npos);
}

TEST_F(String_Test, CopiesMayBeDroppedOnManyThreadsAtOnce)
{
    ESL_String shared("shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 2000; ++i) {
                ESL_String copy(shared);
                ESL_String other;
                other = copy;
                if (i % 100 == 0)
                    other += "!";
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(refs(shared), 1);
    EXPECT_STREQ(shared.c_str(), "shared text");
}

class Load_File_Test : public qdtest::SimRootTest {
protected:
    void SetUp() override
    {
        qdtest::SimRootTest::SetUp();
        esl_init_sync_objects();
        ESL_String_Manager::start();
    }
    void TearDown() override
    {
        ESL_String_Manager::stop();
        esl_fini_sync_objects();
        qdtest::SimRootTest::TearDown();
    }
};

TEST_F(Load_File_Test, ReadsWholeFilesUpToAnEmbeddedNul)
{
    write_file("/etc/one.txt", "line 1\nline 2\n");
    write_file("/etc/nul.bin", std::string("ab\0cd", 5));
    write_file("/etc/empty", "");
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {{"/etc/one.txt", "line 1\nline 2\n"}, {"/etc/nul.bin", "ab"}, {"/etc/empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ESL_String s("old text");
        EXPECT_TRUE(s.load_file(c.path));
        EXPECT_STREQ(s.c_str(), c.text);
        EXPECT_EQ(s.length(), std::strlen(c.text));
    }
    ESL_String direct;
    EXPECT_TRUE(direct.load_file(path("/etc/one.txt").c_str()));
    EXPECT_STREQ(direct.c_str(), "line 1\nline 2\n");
}

TEST_F(Load_File_Test, UnreadableFilesGiveFalseAndAnEmptyString)
{
    make_dirs("/etc/folder");
    for (const char* p : {"/etc/missing", "/etc/folder"}) {
        SCOPED_TRACE(p);
        ESL_String s("old text");
        ESL_String sharer(s);
        EXPECT_FALSE(s.load_file(p));
        EXPECT_TRUE(s.empty());
        EXPECT_STREQ(sharer.c_str(), "old text");
    }
}

TEST_F(Load_File_Test, KernelFilesOfReportedSizeZeroAreReadUpTo4096Bytes)
{
    // Not provided by the simulation root: the host's own proc file is read. The
    // memory map of a test process is longer than 4096 bytes.
    ESL_String s;
    ASSERT_TRUE(s.load_file("/proc/self/maps"));
    EXPECT_GT(s.length(), 0u);
    EXPECT_LE(s.length(), 4096u);
    ESL_String status;
    ASSERT_TRUE(status.load_file("/proc/self/status"));
    EXPECT_EQ(std::strncmp(status.c_str(), "Name:", 5), 0);
}

TEST(String_Functions_Test, HashIsTimesFivePlusTheSignedByte)
{
    struct Case {
        const char* text;
        ESL_UINT32 hash;
    } cases[] = {{"", 0}, {"a", 97}, {"ab", 97 * 5 + 98}, {"\xE4", 0xFFFFFFE4u}, {"a\xE4", 97 * 5 - 28}};
    for (const Case& c : cases)
        EXPECT_EQ(esl_string_hash(c.text), c.hash) << c.text;
}

TEST(String_Functions_Test, BoundedCopiesAlwaysEndInNul)
{
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    EXPECT_STREQ(esl_copy_bounded(dst, "abcdefghij", 10, sizeof dst), "abcdefg");
    EXPECT_STREQ(esl_copy_bounded(dst, "abcdefghij", 3, sizeof dst), "abc");
    EXPECT_STREQ(esl_copy_bounded(dst, "abc", 3, 1), "");
    std::memset(dst, '#', sizeof dst);
    EXPECT_STREQ(esl_safe_strncpy(dst, "abcdefghij", sizeof dst), "abcdefg");
    EXPECT_STREQ(esl_safe_strncpy(dst, "xy", sizeof dst), "xy");
    dst[0] = '#';
    esl_safe_strncpy(dst, "xy", 0);
    EXPECT_EQ(dst[0], '#');

    qdtest::ChildResult r = qdtest::run_in_child([] {
        char d[4];
        esl_copy_bounded(d, "abc", 3, 0);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'max_size'"), std::string::npos) << r.err;
}

class Exception_Test : public esltest::Library_Test {};

TEST_F(Exception_Test, MessageIsFormattedAndSharedByCopies)
{
    try {
        throw ESL_Exception("%d", 5);
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ(e.message(), "5");
        ESL_Exception copy(e);
        EXPECT_EQ(copy.message(), e.message());
    }
    EXPECT_STREQ(ESL_Exception().message(), "");
    EXPECT_STREQ(ESL_Exception("%s failed: %pa", "bind", 0x7F000001u).message(), "bind failed: 127.0.0.1");
}

TEST_F(Exception_Test, OutOfMemoryIsAnExceptionWithoutMessageThatAllocatesNothing)
{
    recorded_ops().clear();
    try {
        throw ESL_Out_Of_Memory();
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ(e.message(), "");
    }
    EXPECT_TRUE(recorded_ops().empty());
}

}  // namespace
