// The free-form section and the model's flags.
// test-labels: unit
#include "config/config_info.h"
#include "config/config_section.h"
#include "esl/esl_string_list.h"

#include "config_fixture.h"
#include "support/strings_environment.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using SettingsModelTest = qdtest::StringsTest;

void parse(config_section& section, std::initializer_list<const char*> lines) {
    ESL_Pointer_Vector<ESL_String> list;
    for (const char* line : lines)
        esl_add_string(list, line);
    section.Parse(list);
}

// The items as "key=value" in map order.
std::vector<std::string> items(const config_section& section) {
    std::vector<std::string> out;
    for (const auto& item : section.items())
        out.push_back(std::string(item.first.c_str()) + "=" + item.second.c_str());
    return out;
}

TEST_F(SettingsModelTest, ParseTakesLinesWithExactlyOneEqualsSign) {
    config_section s("TEST", 0);
    parse(s, {"no equals sign", "a=b=c", "key =v", "Alpha= one ", "ALPHA=two", "beta=", "Zeta=z"});
    // Greatest to smallest without regard to case; the first spelling of a key stays.
    EXPECT_EQ((std::vector<std::string>{"Zeta=z", "key =v", "beta=", "Alpha=two"}), items(s));
    EXPECT_EQ("v", std::string(s.GetValue("key ").c_str()));
    EXPECT_EQ("", std::string(s.GetValue("key").c_str()));
    EXPECT_EQ("two", std::string(s.GetValue("alpha").c_str()));

    // A later parse adds and replaces, never removes.
    parse(s, {"zeta=last"});
    EXPECT_EQ((std::vector<std::string>{"Zeta=last", "key =v", "beta=", "Alpha=two"}), items(s));
}

TEST_F(SettingsModelTest, GettersTrimAndConvert) {
    config_section s("TEST", 0);
    s.SetString("n", " 12 ");
    s.SetString("letters", "a1");
    s.SetString("blank", "   ");
    s.SetString("neg", "-7x");
    s.SetString("text", " hello ");
    const struct {
        const char* key;
        int def;
        int want;
    } ints[] = {{"n", 5, 12}, {"letters", 5, 0}, {"blank", 5, 5}, {"absent", 5, 5}, {"neg", 5, -7}};
    for (const auto& c : ints) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.want, s.GetInt(c.key, c.def));
    }
    EXPECT_STREQ("hello", s.GetString("text", "def").c_str());
    EXPECT_STREQ("def", s.GetString("blank", "def").c_str());
    EXPECT_STREQ("def", s.GetString("absent", "def").c_str());
    EXPECT_STREQ("", s.GetValue("absent").c_str());

    // SetString stores the text unchanged and keeps the spelling of an existing key.
    s.SetString("TEXT", " raw ");
    EXPECT_EQ(" raw ", std::string(s.items().begin()->second.c_str()));
    EXPECT_EQ("text", std::string(s.items().begin()->first.c_str()));
}

TEST_F(SettingsModelTest, AssignmentCopiesItemsOnlyAndTextFollowsMapOrder) {
    config_section a("FIRST", 0), b("SECOND", 1);
    parse(a, {"m=2", "Z=1", "a=3"});
    b.set_reboot_flag();
    b = a;
    EXPECT_STREQ("SECOND", b.GetName().c_str());
    EXPECT_EQ(1, b.save_area());
    EXPECT_TRUE(b.reboot_flag());
    EXPECT_TRUE(a.equals(b));
    EXPECT_STREQ("\n[SECOND]\nZ=1\nm=2\na=3\n", b.to_text().c_str());

    b.SetString("a", "4");
    EXPECT_FALSE(a.equals(b));
    b.SetString("a", "3");
    b.SetString("extra", "");
    EXPECT_FALSE(a.equals(b));

    config_section empty("E", 0);
    EXPECT_STREQ("\n[E]\n", empty.to_text().c_str());
}

TEST_F(SettingsModelTest, DspSectionNeverChangesAndIsNeverWritten) {
    dsp_cfg dsp, other;
    parse(dsp, {"1.gain=5"});
    EXPECT_TRUE(dsp.equals(other));
    EXPECT_TRUE(dsp == other);
    EXPECT_STREQ("", dsp.to_text().c_str());
    EXPECT_STREQ("DSP", dsp.GetName().c_str());
    EXPECT_EQ(0, dsp.save_area());
}

using SettingsInfoTest = configtest::ConfigTest;

TEST_F(SettingsInfoTest, ModifiedFlagsExistForTheTwoSaveAreasOnly) {
    QDConfigInfo& info = *manager();
    EXPECT_FALSE(info.IsModified(0));
    EXPECT_FALSE(info.IsModified(1));
    EXPECT_FALSE(info.IsFactoryReset());
    info.SetModified(true, -1);
    EXPECT_FALSE(info.IsModified(-1));
    EXPECT_FALSE(info.IsModified(0));
    EXPECT_FALSE(info.IsModified(1));
    info.SetModified(true, 1);
    EXPECT_TRUE(info.IsModified(1));
    EXPECT_FALSE(info.IsModified(0));
    info.SetModified(false, 1);
    EXPECT_FALSE(info.IsModified(1));
    info.SetFactoryReset(true);
    EXPECT_TRUE(info.IsFactoryReset());

    // Save areas of the sections as the records give them.
    const std::pair<const _config_section*, int> areas[] = {
        {&info.hw_config, 0},     {&info.vlan_config, 0},    {&info.dsp_config, 0},     {&info.net_config, 0},
        {&info.sip_config, 0},    {&info.audio_info, 0},     {&info.general_info, 0},   {&info.country_info, -1},
        {&info.locations, -1},    {&info.dialed_numbers, 1}, {&info.recved_numbers, 1}, {&info.address_book, 0},
        {&info.misc_config, 1}};
    for (const auto& a : areas)
        EXPECT_EQ(a.second, a.first->save_area());
}

} // namespace
