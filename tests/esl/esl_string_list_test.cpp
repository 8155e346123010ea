// String lists: strings held in the slots of a pointer vector.
#include "esl/esl_string_list.h"
#include "esl_test_env.h"
#include "support/child.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using qdtest::run_in_child;

namespace {

typedef ESL_Pointer_Vector<ESL_String> List;

class StringList : public esltest::Library_Test {};

void fill(List& list, const std::vector<std::string>& items) {
    esl_clear_strings(list);
    for (const std::string& s : items)
        esl_add_string(list, s.c_str());
}

std::vector<std::string> items(const List& list) {
    std::vector<std::string> out;
    for (ESL_UINT32 i = 0; i < list.size(); ++i)
        out.push_back(std::string(list[i].c_str(), list[i].length()));
    return out;
}

typedef std::vector<std::string> Strings;

} // namespace

TEST_F(StringList, AddCopyRemoveFindAndCompare) {
    List a, b;
    EXPECT_EQ(esl_add_string(a, "one"), 0u);
    EXPECT_EQ(esl_add_string(a, ESL_String("two")), 1u);
    EXPECT_EQ(esl_add_string(a, static_cast<const char*>(nullptr)), 2u);
    EXPECT_EQ(items(a), (Strings{"one", "two", ""}));

    // Adding a list's own string while the list grows.
    for (int i = 0; i < 40; ++i)
        esl_add_string(a, a[0]);
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(a[42], "one");

    fill(a, {"a", "b", "c"});
    EXPECT_EQ(esl_find_string(a, "b"), 1);
    EXPECT_EQ(esl_find_string(a, "B"), -1);
    EXPECT_EQ(esl_find_string(a, "x"), -1);

    esl_add_string(b, "z");
    esl_copy_strings(b, a); // appends, does not clear
    EXPECT_EQ(items(b), (Strings{"z", "a", "b", "c"}));
    esl_copy_strings(b, b);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b[7], "c");

    esl_remove_string_at(b, 0);
    EXPECT_EQ(items(b), (Strings{"a", "b", "c", "z", "a", "b", "c"}));
    esl_remove_string_at(b, 6);
    esl_remove_string_at(b, 3);
    EXPECT_EQ(items(b), (Strings{"a", "b", "c", "a", "b"}));

    List c;
    esl_copy_strings(c, a);
    EXPECT_TRUE(esl_strings_equal(a, c));
    esl_add_string(c, "d");
    EXPECT_FALSE(esl_strings_equal(a, c));
    esl_remove_string_at(c, 3);
    esl_remove_string_at(c, 2);
    esl_add_string(c, "C");
    EXPECT_FALSE(esl_strings_equal(a, c));

    esl_clear_strings(c);
    EXPECT_EQ(c.size(), 0u);
    esl_add_string(c, "again");
    EXPECT_EQ(items(c), (Strings{"again"}));
    // Strings still in a list go with it; a leak would show at the end of the test.
}

TEST_F(StringList, SplitMultiString) {
    struct Case {
        std::string bytes;
        Strings expected;
    } cases[] = {
        {std::string("a=1\0b=2\0\0c=3\0", 13), {"a=1", "b=2"}},
        {std::string("a=1\0b=2", 7), {"a=1"}},
        {std::string("\0a=1\0", 5), {}},
        {std::string("", 0), {}},
        {std::string("x\0y\0z\0\0", 7), {"x", "y", "z"}},
        {std::string("\xe4\xff\0", 3), {"\xe4\xff"}},
    };
    List list;
    esl_add_string(list, "stale");
    for (const Case& c : cases) {
        esl_split_multi_string(list, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(items(list), c.expected);
    }
    // The length bounds the walk, whatever follows.
    esl_split_multi_string(list, "ab\0cd\0", 3);
    EXPECT_EQ(items(list), (Strings{"ab"}));
}

TEST_F(StringList, PackAndSizeOfTheMultiString) {
    List list;
    fill(list, {"ab", "", "cd"});
    EXPECT_EQ(esl_multi_string_size(list), 7u);
    fill(list, {});
    EXPECT_EQ(esl_multi_string_size(list), 1u);

    struct Case {
        Strings in;
        size_t size;
        std::string expected; // every byte written, final NUL included
    } cases[] = {
        {{"ab", "cd"}, 5, std::string("ab\0\0\0", 5)},
        {{"ab", "cd"}, 7, std::string("ab\0cd\0\0", 7)},
        {{"ab", "cd"}, 6, std::string("ab\0c\0\0", 6)},
        {{"abcdef"}, 4, std::string("ab\0\0", 4)},
        {{"ab"}, 1, std::string("\0", 1)},
        {{}, 3, std::string("\0", 1)},
        {{"ab", "", "cd"}, 16, std::string("ab\0\0cd\0\0", 8)}, // the empty string ends the list
    };
    for (const Case& c : cases) {
        fill(list, c.in);
        std::string buf(c.size + 4, '#');
        char* end = esl_pack_multi_string(list, &buf[0], c.size);
        ASSERT_EQ(size_t(end - buf.data()) + 1, c.expected.size()) << c.size;
        EXPECT_EQ(buf.substr(0, c.expected.size()), c.expected) << c.size;
        EXPECT_EQ(buf.substr(c.size), std::string(4, '#')); // nothing beyond size
    }

    // Packing then splitting gives the list back.
    fill(list, {"k=v", "key=value with blanks", "x="});
    std::string buf(esl_multi_string_size(list), '#');
    char* end = esl_pack_multi_string(list, &buf[0], buf.size());
    EXPECT_EQ(end, &buf[buf.size() - 1]);
    List back;
    esl_split_multi_string(back, buf.data(), buf.size());
    EXPECT_TRUE(esl_strings_equal(list, back));
}

TEST_F(StringList, KeysAndValues) {
    List list;
    fill(list, {"a=b=c", "plain", "=x", "enabled =1", "enabledx=1", "enabled=1", "Enabled=2"});
    EXPECT_EQ(std::string(esl_string_key_at(list, 0).c_str()), "a");
    EXPECT_EQ(std::string(esl_string_value_at(list, 0).c_str()), "b=c");
    EXPECT_EQ(std::string(esl_string_key_at(list, 1).c_str()), "plain");
    EXPECT_TRUE(esl_string_value_at(list, 1).empty());
    EXPECT_TRUE(esl_string_key_at(list, 2).empty());
    EXPECT_EQ(std::string(esl_string_value_at(list, 2).c_str()), "x");

    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"Enabled", "1"}, // not "enabled " (8 characters) nor "enabledx"
        {"ENABLED", "1"},
        {"A", "b=c"},
        {"plain", ""},   // no '=': never matches
        {"", "x"},       // the entry with an empty key
        {"enable", ""},
        {"missing", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(esl_string_find_value(list, c.key).c_str()), c.value) << c.key;

    esl_set_key_value(list, "ENABLED", "7");
    EXPECT_EQ(list[5], "ENABLED=7");
    EXPECT_EQ(list[6], "Enabled=2");
    esl_set_key_value(list, "new", "");
    EXPECT_EQ(list.size(), 8u);
    EXPECT_EQ(list[7], "new=");
    esl_add_key_value(list, "new", "second");
    EXPECT_EQ(list[8], "new=second");
    EXPECT_EQ(std::string(esl_string_find_value(list, "new").c_str()), "");
}

TEST_F(StringList, IndexBeyondSizeIsAnAssertionFailure) {
    auto r = run_in_child([] {
        List list;
        esl_add_string(list, "a");
        esl_remove_string_at(list, 1);
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'index < size_'"), std::string::npos) << r.err;
}

TEST_F(StringList, SortByKey) {
    struct Case {
        Strings in, expected;
    } cases[] = {
        {{"b=1", "abc", "a=2", "ab=3"}, {"a=2", "ab=3", "abc", "b=1"}},
        // Shorter key first on an equal prefix, whatever the values say.
        {{"ab=1", "a=zz"}, {"a=zz", "ab=1"}},
        // Bytes compare unsigned; case matters.
        {{"\xe4=1", "z=1", "Z=1"}, {"Z=1", "z=1", "\xe4=1"}},
        {{"only"}, {"only"}},
        {{}, {}},
    };
    List list;
    for (const Case& c : cases) {
        fill(list, c.in);
        esl_sort_by_key(list);
        EXPECT_EQ(items(list), c.expected);
    }
}

TEST_F(StringList, JoinLines) {
    List list;
    EXPECT_TRUE(esl_join_lines(list).empty());
    fill(list, {"a", "", "bc"});
    ESL_String joined = esl_join_lines(list);
    EXPECT_EQ(std::string(joined.c_str(), joined.length()), "a\r\n\r\nbc\r\n");
}

TEST_F(StringList, LoadLines) {
    std::string dir = qdtest::make_temp_dir("esl_lines");
    struct Case {
        std::string text;
        Strings expected;
    } cases[] = {
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\r\n", {"a"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\r\n\r\n", {"", ""}},
        {"a\n\rb", {"a", "", "b"}}, // LF then CR: two line ends
        {"", {}},
        {"x=\xe4\xff", {"x=\xe4\xff"}},
    };
    List list;
    for (const Case& c : cases) {
        std::string path = dir + "/lines.txt";
        qdtest::write_text_file(path, c.text);
        esl_add_string(list, "stale");
        ASSERT_TRUE(esl_load_lines(list, path.c_str()));
        EXPECT_EQ(items(list), c.expected);
    }
    fill(list, {"kept"});
    EXPECT_FALSE(esl_load_lines(list, (dir + "/missing.txt").c_str()));
    EXPECT_EQ(items(list), (Strings{"kept"}));
    qdtest::remove_tree(dir);
}
