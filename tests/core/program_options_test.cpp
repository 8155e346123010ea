// test-labels: unit
// The saved command line: exact option lookup with its value, and the instance
// numbers and names derived from the first arguments.
#include "core/program_options.h"

#include "support/strings_environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const bool strings_environment = qdtest::add_strings_environment();

struct Args {
    explicit Args(std::vector<const char*> list) {
        for (const char* a : list)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        SetProgramArguments(static_cast<int>(argv.size()) - 1, argv.data());
    }
    std::vector<char*> argv;
};

TEST(GetOption, MatchesWholeArgumentsOnlyAndTakesTheNextAsValue) {
    Args args({"qd7", "-embeddedX", "-e1", "-rt", "9000", "-hip", "-t"});
    struct Case {
        const char* option;
        bool found;
        const char* value; // after the lookup, from "old"
    };
    const Case cases[] = {
        {"-embedded", false, "old"}, {"-e", false, "old"},   {"-rt", true, "9000"}, {"-hip", true, "-t"},
        {"-t", true, "old"},         {"qd7", true, "-embeddedX"}, {"rt", false, "old"}, {"-RT", false, "old"},
        {"", false, "old"},
    };
    for (const Case& c : cases) {
        QD::String value("old");
        EXPECT_EQ(c.found, GetOption(c.option, &value)) << c.option;
        EXPECT_STREQ(c.value, value.c_str()) << c.option;
        EXPECT_EQ(c.found, GetOption(c.option)) << c.option;
    }
}

TEST(GetOption, OptionGivenTwiceTakesTheFirstValue) {
    Args args({"qd7", "-tip", "10.0.0.1", "-tip", "10.0.0.2"});
    QD::String value;
    EXPECT_TRUE(GetOption("-tip", &value));
    EXPECT_STREQ("10.0.0.1", value.c_str());
}

TEST(InstanceNumbers, FromTheFirstTwoArgumentsThatAreNotOptions) {
    struct Case {
        std::vector<const char*> args;
        int first, second;
    };
    const Case cases[] = {
        {{"qd7"}, 0, 0},           {{"qd7", "3"}, 3, 3},          {{"qd7", "3", "5"}, 3, 5},
        {{"qd7", "-e", "3"}, 0, 0}, {{"qd7", "3", "-e"}, 3, 3},    {{"qd7", "0"}, 0, 0},
        {{"qd7", "-5"}, 0, 0},     {{"qd7", "abc", "4"}, 0, 4},   {{"qd7", "12x"}, 12, 12},
        {{"qd7", "65535"}, 65535, 65535}, {{"qd7", "65536", "2"}, 0, 2}, {{"qd7", "99999999999999999999"}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        uint16_t out[2] = {77, 77};
        ParseInstanceNumbers(static_cast<int>(argv.size()), argv.data(), out);
        EXPECT_EQ(c.first, out[0]) << c.args.size() << " " << c.args.back();
        EXPECT_EQ(c.second, out[1]) << c.args.size() << " " << c.args.back();
    }
}

TEST(InstanceNumbers, NameTheLogFileAndTheInstanceName) {
    {
        Args args({"qd7", "2"});
        SetInstanceNumbers();
        EXPECT_STREQ("qd7_2.log", g_log_file_name);
        SetInstanceName("TOVB1");
        EXPECT_STREQ("TOVB1_2", g_instance_name);
        // A long model name is cut to the buffer.
        SetInstanceName("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
        EXPECT_EQ(31u, std::strlen(g_instance_name));
    }
    {
        Args args({"qd7", "-5"});
        SetInstanceNumbers();
        EXPECT_STREQ("qd7.log", g_log_file_name);
        SetInstanceName("TOVB1");
        EXPECT_STREQ("TOVB1", g_instance_name);
    }
    EXPECT_STREQ("QD7", GetDeviceName());
    EXPECT_EQ(28, GetDeviceType());
}

} // namespace
