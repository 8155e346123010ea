// Call-log lists and the address book: trimming, number normalisation, lookups
// and their sections of the settings text.
// test-labels: unit
#include "config/config_guards.h"

#include "cfg_keys_fixture.h"
#include "config_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using configtest::FixedClock;
using configtest::MapKeys;
using configtest::TextSink;

class NumberListsTest : public configtest::ConfigTest {};

number_entry make_entry(const char* number, const char* name = "", long seconds = 0) {
    number_entry e;
    e.SetNumber(number);
    e.name = name;
    e.call_time.tv_sec = seconds;
    e.call_time.tv_usec = 0;
    return e;
}

std::vector<std::string> numbers_of(const number_list_cfg& list) {
    std::vector<std::string> out;
    for (const number_entry& e : list.GetList())
        out.push_back(e.GetNumber().c_str());
    return out;
}

TEST_F(NumberListsTest, NewEntryGetsTheTimeServiceClockAndNoCallKind) {
    FixedClock clock(1700000000, 250);
    number_entry e;
    EXPECT_EQ(1700000000, e.call_time.tv_sec);
    EXPECT_EQ(250, e.call_time.tv_usec);
    EXPECT_EQ(5, e.ctype);
    EXPECT_TRUE(e.GetNumber().empty());
}

TEST_F(NumberListsTest, AddKeepsTheNewest32NewestFirst) {
    number_list_cfg list;
    for (int i = 1; i <= 32; ++i)
        list.Add(make_entry(std::to_string(i).c_str()));
    ASSERT_EQ(32u, list.entries.size());
    list.Add(make_entry("33"));
    ASSERT_EQ(32u, list.entries.size());
    EXPECT_EQ("33", numbers_of(list).front());
    EXPECT_EQ("2", numbers_of(list).back()); // "1" was the oldest
    list.Add(make_entry("33"));              // duplicates are not looked for
    EXPECT_EQ("33", numbers_of(list)[1]);
}

TEST_F(NumberListsTest, NormalizeKeepsTheDigitsOfNumbersOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"sip:2001@pbx", "2001"},
        {"tel:+49 (30) 1234", "4930" "1234"},
        {"+1 (555) 123-4567", "15551234567"},
        {"555.123.4567", "5551234567"},
        {"ab@x", ""},
        {"12a3", ""},
        {"sip:", ""},
        {"SIP:2001@pbx", ""}, // the prefix is lower case only; "S" is no digit
        {"sel:77", "77"},     // any of s/t, i/e, p/l before ":"
        {"", ""},
        {"2001@", "2001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, std::string(number_entry::Normalize(c.first).c_str())) << c.first;
    number_entry e;
    e.SetNumber("sip:2001@pbx");
    EXPECT_EQ("sip:2001@pbx", std::string(e.GetNumber().c_str()));
    EXPECT_EQ("2001", std::string(e.GetNormalizedNumber().c_str()));
}

TEST_F(NumberListsTest, BookLookupsByNumberAndByStoredText) {
    address_book_cfg book;
    book.entries[0] = make_entry("2001", "Voice mail");
    book.entries[3] = make_entry("+1 (555) 123-4567", "Punctuated");
    book.entries[4] = make_entry("2001", "Plain");
    book.entries[7] = make_entry("sip:alice@pbx", "Alice"); // no normalised number
    book.entries[8] = make_entry("5550001", "");            // number without name still counts
    struct Find_Case {
        const char* query;
        int entry, name;
    };
    const Find_Case cases[] = {
        {"15551234567", 3, -1},
        {"+1 (555) 123-4567", 3, 3},
        {"sip:15551234567@gw", 3, -1},
        {"2001", 4, 4}, // never slot 0
        {"sip:alice@pbx", -1, 7},
        {"5550001", 8, 8},
        {"", -1, -1},
        {"999", -1, -1},
    };
    for (const Find_Case& c : cases) {
        SCOPED_TRACE(c.query);
        number_entry found;
        EXPECT_EQ(c.entry, book.FindEntry(found, c.query));
        if (c.entry > 0) {
            EXPECT_TRUE(found == book.entries[size_t(c.entry)]);
        }
        EXPECT_EQ(c.name, book.FindName(found, c.query));
    }

    // A book entry stored plain is found with a punctuated query, too.
    address_book_cfg plain;
    plain.entries[5] = make_entry("15551234567", "Plain");
    number_entry found;
    EXPECT_EQ(5, plain.FindEntry(found, "+1 (555) 123-4567"));

    EXPECT_TRUE(plain.IsEmpty(1));
    EXPECT_FALSE(plain.IsEmpty(5));
    EXPECT_FALSE(plain.IsEmpty(-1));
    EXPECT_FALSE(plain.IsEmpty(100));
    EXPECT_EQ(100, plain.capacity());
}

TEST_F(NumberListsTest, ListSectionKeepsTheLast32AndWritesFromTheOldest) {
    FixedClock clock(1234567);
    MapKeys keys;
    keys.Set("COUNT", "40");
    for (int n = 1; n <= 40; ++n) {
        char key[32];
        std::snprintf(key, sizeof key, "NUMBER%02d", n);
        keys.Set(key, std::to_string(1000 + n));
        std::snprintf(key, sizeof key, "NAME%02d", n);
        keys.Set(key, "n" + std::to_string(n));
        if (n != 40) {
            std::snprintf(key, sizeof key, "CTYPE%02d", n);
            keys.Set(key, "0");
        }
        if (n != 39) {
            std::snprintf(key, sizeof key, "CALL_TIME%02d", n);
            keys.Set(key, std::to_string(100 * n));
        }
    }
    number_list_cfg received;
    received.Load(keys, 1);
    ASSERT_EQ(32u, received.entries.size());
    const number_entry& newest = received.entries.front();
    EXPECT_EQ("1040", std::string(newest.GetNumber().c_str()));
    EXPECT_EQ("1040", std::string(newest.GetNormalizedNumber().c_str()));
    EXPECT_EQ("n40", std::string(newest.name.c_str()));
    EXPECT_EQ(1, newest.ctype);                                   // the list's default
    EXPECT_EQ(1234567, std::next(received.entries.begin())->call_time.tv_sec); // 39: load time
    EXPECT_EQ("1009", std::string(received.entries.back().GetNumber().c_str()));
    EXPECT_EQ(0, received.entries.back().ctype);

    TextSink out;
    received.Write(out, "RECVED_NUMBERS");
    EXPECT_EQ(0u, out.text.find("\n[RECVED_NUMBERS]\nCOUNT=32\nNUMBER01=1009\nNAME01=n9\nCTYPE01=0\nCALL_TIME01=900\n"));
    EXPECT_NE(std::string::npos, out.text.find("NUMBER32=1040\nNAME32=n40\nCTYPE32=1\nCALL_TIME32=4000\n"));

    number_list_cfg again;
    again.Load(out.Keys(), 2);
    EXPECT_TRUE(again == received);

    TextSink empty;
    number_list_cfg().Write(empty, "DIALED_NUMBERS");
    EXPECT_EQ("", empty.text);
}

TEST_F(NumberListsTest, ListSectionWithAbsurdCountsStaysBounded) {
    const char* counts[] = {"-5", "0", "2147483647", "junk"};
    for (const char* count : counts) {
        number_list_cfg list;
        list.Load(MapKeys{{"COUNT", count}, {"NUMBER2147483647", "7"}}, 2);
        EXPECT_LE(list.entries.size(), 32u) << count;
    }
    number_list_cfg huge;
    huge.Load(MapKeys{{"COUNT", "2147483647"}}, 2);
    EXPECT_EQ(32u, huge.entries.size());
    EXPECT_EQ(2, huge.entries.front().ctype);
}

TEST_F(NumberListsTest, AddressBookBringsBackTheVoiceMailEntry) {
    address_book_cfg book;
    book.Load(MapKeys());
    EXPECT_EQ("Voice mail", std::string(book.entries[0].name.c_str()));
    EXPECT_EQ("*86", std::string(book.entries[0].GetNumber().c_str()));
    EXPECT_EQ("", std::string(book.entries[0].GetNormalizedNumber().c_str())); // "*" is no digit

    book.entries[12] = make_entry("sip:2001@pbx", "Bob");
    TextSink out;
    book.Write(out);
    EXPECT_EQ("\n[ADDRESS_BOOK]\nNAME00=Voice mail\nNUMBER00=*86\nNAME12=Bob\nNUMBER12=sip:2001@pbx\n", out.text);

    address_book_cfg again;
    again.Load(out.Keys());
    EXPECT_EQ("2001", std::string(again.entries[12].GetNormalizedNumber().c_str()));

    // Emptied, slot 0 leaves the text and comes back at the next load.
    book.entries[0] = make_entry("", "");
    TextSink emptied;
    book.Write(emptied);
    EXPECT_EQ("\n[ADDRESS_BOOK]\nNAME12=Bob\nNUMBER12=sip:2001@pbx\n", emptied.text);
    address_book_cfg reloaded;
    reloaded.Load(emptied.Keys());
    EXPECT_EQ("Voice mail", std::string(reloaded.entries[0].name.c_str()));
    EXPECT_EQ("*86", std::string(reloaded.entries[0].GetNumber().c_str()));
    EXPECT_EQ("Bob", std::string(reloaded.entries[12].name.c_str()));
}

TEST_F(NumberListsTest, ListAndBookWritesMarkTheirOwnAreas) {
    clear_flags();
    {
        recved_numbers_WA list;
        list->Add(make_entry("1"));
    }
    EXPECT_TRUE(manager()->IsModified(1));
    EXPECT_FALSE(manager()->IsModified(0));
    clear_flags();
    {
        address_book_WA book;
        book->entries[2].SetNumber("55");
    }
    EXPECT_TRUE(manager()->IsModified(0));
    EXPECT_FALSE(manager()->IsModified(1));
    EXPECT_EQ("", raised_reboot_flags());
}

} // namespace
