// WAV files exchanged with sox: files sox writes read as the phone reads its sound
// files, and files the phone records pass sox's own reader.
// test-labels: unit
#include "audio/wav.h"
#include "core/g711.h"

#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs a command and returns what it wrote on standard output and standard error.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

class WavSoxTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        if (std::system("command -v sox >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed (scripts/install-deps)";
        dir_ = qdtest::make_temp_dir("wavsox");
    }
    void TearDown() override {
        if (!dir_.empty())
            qdtest::remove_tree(dir_);
        qdtest::TracedSimRootTest::TearDown();
    }
    std::string dir_;
};

TEST_F(WavSoxTest, FilesFromSoxReadWithTheirFormatAndLength) {
    struct Case {
        const char* encoding;
        int32_t format; // 0: refused
        std::string error;
    };
    const Case cases[] = {{"-e u-law", 7, ""},
                          {"-e a-law", 6, ""},
                          {"-e signed -b 16", 0, "unable to use law format tag 1"}};
    for (const Case& c : cases) {
        const std::string file = dir_ + "/t.wav";
        const std::string out = run("sox -n -r 8000 -c 1 " + std::string(c.encoding) + " '" + file +
                                    "' synth 1 sine 1000");
        ASSERT_TRUE(out.empty()) << out;
        try {
            WavReader reader(file.c_str());
            EXPECT_EQ(c.format, reader.format()) << c.encoding;
            EXPECT_EQ(8000u, reader.length()) << c.encoding;
            std::vector<uint8_t> all(8000);
            EXPECT_EQ(8000u, reader.Read(all.data(), 9000)) << c.encoding;
        } catch (const ESL_Exception& e) {
            EXPECT_EQ(c.error, e.message()) << c.encoding;
        }
    }
}

TEST_F(WavSoxTest, RecordedFilePassesSoxAndKeepsItsFrequency) {
    const std::string file = dir_ + "/rec.wav";
    {
        std::vector<uint8_t> tone(8000);
        QD::generate_tone(tone.data(), 1000, tone.size(), 0, QD::G711_ULAW, 0);
        WavWriter writer(file.c_str(), WAV_ULAW, 8);
        for (size_t at = 0; at < tone.size(); at += 160)
            ASSERT_EQ(160, writer.Write(tone.data() + at, 160));
        writer.Close();
    }
    const std::string info = run("soxi '" + file + "'");
    EXPECT_NE(std::string::npos, info.find("Sample Rate    : 8000")) << info;
    EXPECT_NE(std::string::npos, info.find("Channels       : 1")) << info;
    EXPECT_NE(std::string::npos, info.find("u-law")) << info;
    EXPECT_NE(std::string::npos, info.find("8000 samples")) << info;

    const std::string stat = run("sox '" + file + "' -n stat");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stat, m, std::regex("Rough\\s+frequency:\\s+([0-9]+)"))) << stat;
    EXPECT_NEAR(1000, std::stoi(m[1]), 50) << stat;
}

} // namespace
