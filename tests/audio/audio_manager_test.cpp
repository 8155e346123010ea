// The audio manager's tone choices and the country tone table's names.
// test-labels: unit
#include "audio/audio_manager.h"

#include "config/config_providers.h"
#include "esl/esl_object_manager.h"

#include <gtest/gtest.h>

namespace {

class AudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ESL_Object_Manager::initialize(); }
    void TearDown() override { ESL_Object_Manager::finalize(); }
};

TEST_F(AudioManagerTest, AcceptsOnlyTheTonesTheGeneratorOffers) {
    AudioManager* audio = AudioManager::instance();
    EXPECT_EQ(audio, QD::GetConfigToneProvider());
    const struct {
        int value;
        bool ring, second, click;
    } cases[] = {{-1, false, false, false}, {0, true, true, true},   {3, true, true, true},
                 {4, true, true, false},    {5, false, true, false}, {6, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.ring, audio->SetRingType(AudioManager::RING_INTERNAL, c.value, nullptr, 0));
        EXPECT_EQ(c.ring, audio->SetRingType(AudioManager::RING_EXTERNAL, c.value, nullptr, 0));
        EXPECT_EQ(c.second, audio->SetSecondCallTone(c.value, nullptr, 0));
        EXPECT_EQ(c.click, audio->SetClick(c.value));
        EXPECT_EQ(c.click, audio->SetHoldTone(c.value));
    }
    EXPECT_FALSE(audio->SetRingType(2, 0, nullptr, 0));
    EXPECT_FALSE(audio->SetRingType(-1, 0, nullptr, 0));
    // Last accepted values stay installed.
    EXPECT_EQ(4, audio->RingType(AudioManager::RING_EXTERNAL));
    EXPECT_EQ(5, audio->SecondCallTone());
    EXPECT_EQ(3, audio->Click());

    const char wav[] = "RIFF";
    EXPECT_TRUE(audio->SetRingType(AudioManager::RING_EXTERNAL, 4, wav, 4));
    EXPECT_EQ(4u, audio->CustomRing(1).size());
    EXPECT_TRUE(audio->SetRingType(AudioManager::RING_EXTERNAL, 4, nullptr, 0)); // keeps the data
    EXPECT_EQ(4u, audio->CustomRing(1).size());
    EXPECT_TRUE(audio->CustomRing(0).empty());
}

TEST_F(AudioManagerTest, CountryTonesByTableRow) {
    AudioManager* audio = AudioManager::instance();
    EXPECT_EQ(32, audio->CountryTones());
    audio->SetCountryTones(9);
    EXPECT_EQ(9, audio->CountryTones());
    audio->SetCountryTones(69);
    EXPECT_EQ(9, audio->CountryTones());
    EXPECT_STREQ("Australia", get_country_name(0));
    EXPECT_STREQ("Germany", get_country_name(9));
    EXPECT_STREQ("USA", get_country_name(32));
    EXPECT_STREQ("Taiwan", get_country_name(68));
    EXPECT_STREQ("", get_country_name(69));
    EXPECT_STREQ("", get_country_name(-1));
}

} // namespace
