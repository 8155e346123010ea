// The tone generator: frames by tone id and counter, the setters of the ring,
// second-call, click, hold and test tones, country tones, gain, digits measured
// with libspandsp's DTMF receiver and Goertzel filter, and setters racing readers.
// test-labels: unit
#include "audio/am_log.h"
#include "audio/tone_generator.h"

#include "core/g711.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"

#include "support/tone_measure.h"
#include "support/traced_sim_root.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

// The generator in a folder holding the phone's WAV/ files (the working directory).
class ToneGeneratorTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        old_cwd_ = cwd;
        const std::string cmd = "cp -r '" QD_SOURCE_DIR "/data/WAV' '" + root() + "/WAV'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        ASSERT_EQ(0, ::chdir(root().c_str()));
    }
    void TearDown() override {
        delete gen_;
        if (!old_cwd_.empty())
            (void)::chdir(old_cwd_.c_str());
        qdtest::TracedSimRootTest::TearDown();
    }
    ToneGenerator& gen() {
        if (!gen_)
            gen_ = new ToneGenerator();
        return *gen_;
    }
    Frame frame(int32_t id, int32_t n) {
        Frame f(160);
        gen().GetTone(id, n, f.data());
        return f;
    }
    // Decoded samples of frames [from, from + count) of a tone.
    std::vector<int16_t> samples(int32_t id, int32_t from, int32_t count) {
        std::vector<uint8_t> all;
        for (int32_t n = from; n < from + count; ++n) {
            const Frame f = frame(id, n);
            all.insert(all.end(), f.begin(), f.end());
        }
        return qdtest::spandsp_decode(all);
    }
    static bool silent(const Frame& f) { return f == Frame(160, 0xFF); }
    void am_level(int level) {
        ESL_Debug_Group_Config c = AmTraceGroup::instance().config();
        c.max_level = level;
        ESL_Debug_Manager::instance()->set_group_config("am", c, false);
    }
    std::vector<uint8_t> file_bytes(const char* name) {
        const std::string text = qdtest::read_text_file(root() + "/WAV/" + name);
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    ToneGenerator* gen_ = nullptr;
    std::string old_cwd_;
};

TEST_F(ToneGeneratorTest, FramesByIdAndCounter) {
    for (int32_t id : {11, 13, 14, -1, 4})
        for (int32_t n : {0, 7, 1000})
            EXPECT_TRUE(silent(frame(id, n))) << id << " " << n;
    // USA busy: 25 frames of tone, 25 of silence.
    for (int32_t n = 0; n < 100; ++n)
        ASSERT_EQ(n % 50 >= 25, silent(frame(5, n))) << n;
    EXPECT_EQ(frame(5, 0), frame(5, 50));
    // Ring type 0: the whole file, 4000 ms of silence, the file again.
    const int32_t play = gen().GetPlayTime(0);
    ASSERT_GT(play, 0);
    const int32_t file_frames = play / 20, pause_frames = 4000 / 20;
    const std::vector<uint8_t> ring = file_bytes("US_digital_ring_no_silence.wav");
    for (int32_t n = 0; n < file_frames; ++n)
        ASSERT_EQ(0, std::memcmp(frame(0, n).data(), ring.data() + 46 + 160 * n, 160)) << n;
    for (int32_t n = file_frames; n < file_frames + pause_frames; ++n)
        ASSERT_TRUE(silent(frame(0, n))) << n;
    EXPECT_EQ(frame(0, 0), frame(0, file_frames + pause_frames));
    EXPECT_EQ(play, int32_t((ring.size() - 46) / 8));
    EXPECT_EQ(0, gen().GetPlayTime(14));
    EXPECT_EQ(0, gen().GetPlayTime(-1));
    EXPECT_EQ(0, gen().GetPlayTime(11));
}

// A sound that ends inside a frame: the frame ends in silence, and nothing past
// the sound is read (ASan).
TEST_F(ToneGeneratorTest, ASoundEndingInsideAFrameEndsInSilence) {
    ToneSlot sound;
    const std::vector<uint8_t> bytes(240, 0x80);
    sound.buffer.SetData(bytes.data(), 240, 0);
    gen().InstallTone(7, sound);
    EXPECT_EQ(Frame(160, 0x80), frame(7, 0));
    Frame last(160, 0xFF);
    std::fill(last.begin(), last.begin() + 80, 0x80);
    EXPECT_EQ(last, frame(7, 1));
}

TEST_F(ToneGeneratorTest, SettersRefuseWrongIdsAndTypes) {
    gen();
    const Frame ring0 = frame(0, 0), second = frame(7, 0);
    struct Case {
        const char* what;
        std::function<bool()> call;
        bool result;
        std::string trace; // "" none
    };
    const std::vector<Case> cases = {
        {"ring id 2", [&] { return gen().SetRingType(2, 0, nullptr, 0); }, false, "SetRingType Failed, Wrong tone 2 "},
        {"ring type 5", [&] { return gen().SetRingType(0, 5, nullptr, 0); }, false, "SetRingType Failed, Wrong type 5 "},
        {"second type 6", [&] { return gen().SetSecondCallTone(6, nullptr, 0); }, false,
         "SetSecondCallTone Failed, Wrong type 6 "},
        {"click 4", [&] { return gen().SetClick(4); }, false, "SetClick Failed, Wrong type 4 "},
        {"click -1", [&] { return gen().SetClick(-1); }, false, "SetClick Failed, Wrong type -1 "},
        {"hold 9", [&] { return gen().SetHoldTone(9); }, false, "SetHoldTone Failed, Wrong type 9 "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.call()) << c.what;
        EXPECT_EQ(1, traced_count(c.trace)) << c.what << "\n" << trace_text();
    }
    EXPECT_EQ(ring0, frame(0, 0));
    EXPECT_EQ(second, frame(7, 0));

    ASSERT_TRUE(gen().SetClick(1));
    EXPECT_FALSE(silent(frame(8, 0)));
    EXPECT_TRUE(gen().SetClick(0));
    EXPECT_TRUE(silent(frame(8, 0)));
    EXPECT_TRUE(gen().SetSecondCallTone(5, nullptr, 0));
    EXPECT_TRUE(silent(frame(7, 0)));
    EXPECT_EQ(0, gen().GetPlayTime(7));
    ASSERT_TRUE(gen().SetHoldTone(3));
    EXPECT_GT(gen().GetPlayTime(10), 0);

    // A missing file: false, "Load Error", the tone silent.
    ASSERT_EQ(0, std::remove((root() + "/WAV/chime1.wav").c_str()));
    EXPECT_FALSE(gen().SetSecondCallTone(3, nullptr, 0));
    EXPECT_TRUE(traced("Load Error: can not open file WAV/chime1.wav"));
    EXPECT_TRUE(silent(frame(7, 0)));
}

TEST_F(ToneGeneratorTest, CustomRingsAreKeptForLaterSelection) {
    EXPECT_TRUE(gen().SetRingType(0, 4, nullptr, 0));
    EXPECT_TRUE(silent(frame(0, 0))); // no custom image yet

    std::vector<uint8_t> image = qdtest::wav(7, 1, 8000, 8, 1600);
    ASSERT_TRUE(gen().SetRingType(1, 4, image.data(), int32_t(image.size())));
    const Frame custom = frame(1, 3);
    EXPECT_EQ(0, std::memcmp(custom.data(), image.data() + 44 + 480, 160));
    ASSERT_TRUE(gen().SetRingType(1, 0, nullptr, 0));
    EXPECT_NE(custom, frame(1, 3));
    image.assign(image.size(), 0); // the generator keeps its own copy
    ASSERT_TRUE(gen().SetRingType(1, 4, nullptr, 0));
    EXPECT_EQ(custom, frame(1, 3));
    EXPECT_EQ(200, gen().GetPlayTime(1));

    // InstallTone fills the custom slot too; CopyTone takes a deep copy.
    ToneSlot copy;
    gen().CopyTone(5, copy);
    ASSERT_FALSE(copy.buffer.empty());
    gen().InstallTone(0, copy);
    EXPECT_EQ(frame(5, 3), frame(0, 3));
    ASSERT_TRUE(gen().SetRingType(0, 1, nullptr, 0));
    ASSERT_TRUE(gen().SetRingType(0, 4, nullptr, 0));
    EXPECT_EQ(frame(5, 3), frame(0, 3));
    gen().InstallTone(99, copy);
    gen().CopyTone(-1, copy);
    EXPECT_TRUE(traced("InstallTone: unknown tone 99"));
}

TEST_F(ToneGeneratorTest, CountryTonesAndTheSpecialDialTone) {
    EXPECT_EQ(600, gen().GetSpecialDialToneLength());
    ASSERT_TRUE(gen().SetCountryTones(25));
    EXPECT_EQ(4800, gen().GetSpecialDialToneLength());
    ASSERT_TRUE(gen().SetCountryTones(31));
    EXPECT_EQ(600, gen().GetSpecialDialToneLength());
    // UK busy: 400 Hz, 375 ms on, 375 ms off (frames of 20 ms: 0..18 on, 19..37 off).
    const std::vector<int16_t> on = samples(5, 0, 18);
    EXPECT_NEAR(5797, qdtest::sine_amplitude(on, 400), 3 * qdtest::ulaw_step_at(5797));
    EXPECT_FALSE(silent(frame(5, 18)));
    for (int32_t n = 19; n < 37; ++n)
        EXPECT_TRUE(silent(frame(5, n))) << n;
    EXPECT_FALSE(silent(frame(5, 38)));
    EXPECT_FALSE(gen().SetCountryTones(69));
    EXPECT_FALSE(gen().SetCountryTones(-1));
    EXPECT_TRUE(traced("SetCountryTones: country 69"));

    ASSERT_TRUE(gen().SetCountryTones(32));
    // USA special dial tone: 350 + 440 Hz, 100 ms on, 100 ms off.
    for (int32_t n = 0; n < 20; ++n)
        ASSERT_EQ(n % 10 >= 5, silent(frame(12, n))) << n;
    const std::vector<int16_t> special = samples(12, 0, 5);
    EXPECT_GT(qdtest::power_ratio_db(special, 350, 600), 20);
    EXPECT_GT(qdtest::power_ratio_db(special, 440, 600), 20);
    // USA dial tone: both lines at -3 dB.
    const std::vector<int16_t> dial = samples(2, 0, 50);
    EXPECT_NEAR(5797, qdtest::sine_amplitude(dial, 350), qdtest::ulaw_step_at(5797));
    EXPECT_NEAR(5797, qdtest::sine_amplitude(dial, 440), qdtest::ulaw_step_at(5797));
}

TEST_F(ToneGeneratorTest, GainOfTheTestTone) {
    // A quiet test tone file: 440 Hz at peak 4000.
    std::vector<uint8_t> image = qdtest::wav(7, 1, 8000, 8, 8000);
    QD::generate_single_tone(image.data() + 44, 440, 8000, 4000, QD::G711_ULAW, 0);
    const std::string file = root() + "/quiet.wav";
    qdtest::write_text_file(file, std::string(image.begin(), image.end()));
    ASSERT_TRUE(gen().SetTestToneFile(file.c_str()));
    const Frame before = frame(9, 2);
    gen().Gain(9, 0);
    EXPECT_EQ(before, frame(9, 2));
    gen().Gain(9, 4);
    EXPECT_TRUE(traced("Gain: Invalid value 4"));
    EXPECT_EQ(before, frame(9, 2));
    gen().Gain(9, 6);
    const Frame after = frame(9, 2);
    for (size_t i = 0; i < 160; ++i) {
        const int want = 4 * QD::g711_to_linear(before[i], 0);
        ASSERT_NEAR(want, QD::g711_to_linear(after[i], 0), qdtest::ulaw_step_at(want)) << i;
    }
    ASSERT_TRUE(gen().SetTestToneFrequency(440));
    EXPECT_NEAR(16383, qdtest::sine_amplitude(samples(9, 0, 50), 440), qdtest::ulaw_step_at(16383));
    gen().Gain(14, 3);
    EXPECT_TRUE(traced("Gain: unknown tone 14"));
}

TEST_F(ToneGeneratorTest, DigitsDecodeAndHaveTheirLevels) {
    am_level(2);
    gen();
    EXPECT_TRUE(traced("DTMF ampl: 7201, 9073"));
    Frame f(160);
    try {
        gen().GetDtmfTone('x', 0, f.data());
        ADD_FAILURE() << "no exception";
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ("unknown dtmf 'x'", e.message());
    }
    EXPECT_THROW(gen().GetPseudoDtmfTone('x', 0, f.data()), ESL_Exception);

    // The 16 digits, 100 ms each with 100 ms of silence between, through a DTMF receiver.
    const char digits[] = "0123456789*#ABCD";
    std::vector<int16_t> audio, pseudo_audio;
    for (const char* c = digits; *c; ++c) {
        for (int32_t n = 0; n < 5; ++n) {
            gen().GetDtmfTone(*c, n, f.data());
            const std::vector<int16_t> s = qdtest::spandsp_decode(f);
            audio.insert(audio.end(), s.begin(), s.end());
            gen().GetPseudoDtmfTone(*c, n, f.data());
            const std::vector<int16_t> p = qdtest::spandsp_decode(f);
            pseudo_audio.insert(pseudo_audio.end(), p.begin(), p.end());
        }
        audio.insert(audio.end(), 800, 0);
        pseudo_audio.insert(pseudo_audio.end(), 800, 0);
    }
    auto receive = [](const std::vector<int16_t>& a) {
        dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
        dtmf_rx(rx, a.data(), int(a.size()));
        char got[64] = {};
        dtmf_rx_get(rx, got, sizeof got - 1);
        dtmf_rx_free(rx);
        return std::string(got);
    };
    EXPECT_EQ("0123456789*#ABCD", receive(audio));
    EXPECT_EQ("", receive(pseudo_audio));

    // Levels over one second of each digit.
    struct Pair {
        char c;
        int low, high, pseudo_low, pseudo_high;
    };
    for (const Pair& p : {Pair{'1', 697, 1209, 747, 1259}, Pair{'9', 852, 1477, 902, 1497},
                          Pair{'#', 941, 1477, 991, 1497}, Pair{'D', 941, 1633, 991, 1683}}) {
        std::vector<uint8_t> d, q;
        for (int32_t n = 0; n < 50; ++n) {
            gen().GetDtmfTone(p.c, n, f.data());
            d.insert(d.end(), f.begin(), f.end());
            gen().GetPseudoDtmfTone(p.c, n, f.data());
            q.insert(q.end(), f.begin(), f.end());
        }
        const std::vector<int16_t> ds = qdtest::spandsp_decode(d), qs = qdtest::spandsp_decode(q);
        EXPECT_NEAR(7201, qdtest::sine_amplitude(ds, p.low), qdtest::ulaw_step_at(7201)) << p.c;
        EXPECT_NEAR(9073, qdtest::sine_amplitude(ds, p.high), qdtest::ulaw_step_at(9073)) << p.c;
        EXPECT_NEAR(5797, qdtest::sine_amplitude(qs, p.pseudo_low), qdtest::ulaw_step_at(5797)) << p.c;
        EXPECT_NEAR(5797, qdtest::sine_amplitude(qs, p.pseudo_high), qdtest::ulaw_step_at(5797)) << p.c;
    }
}

TEST_F(ToneGeneratorTest, SettersRacingReadersNeverMixTwoSounds) {
    gen();
    std::vector<uint8_t> image = qdtest::wav(7, 1, 8000, 8, 1600);
    for (size_t i = 44; i < image.size(); ++i)
        image[i] = uint8_t(0x10 + (i - 44) / 160);
    // Every frame a reader may see of ids 0, 8 and 10: the frames of each sound they
    // may hold, and silence.
    std::set<Frame> valid = {Frame(160, 0xFF)};
    auto add_file = [&](const char* name) {
        const std::vector<uint8_t> b = file_bytes(name);
        for (size_t at = 46; at + 160 <= b.size(); at += 160)
            valid.insert(Frame(b.begin() + long(at), b.begin() + long(at + 160)));
    };
    for (const char* name : {"US_digital_ring_no_silence.wav", "click.wav", "short_beep.wav", "bleep.wav"})
        add_file(name);
    for (size_t at = 44; at < image.size(); at += 160)
        valid.insert(Frame(image.begin() + long(at), image.begin() + long(at + 160)));

    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, foreign{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i)
            gen().SetRingType(0, i % 2 ? 4 : 0, i % 2 ? image.data() : nullptr, int32_t(image.size()));
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i)
            gen().SetClick(i % 4);
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i)
            gen().SetHoldTone(3 - i % 4);
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            gen().SetTestToneFrequency(i % 2 ? 440 : 1000);
            gen().Gain(9, i % 3 ? 3 : -3);
        }
    });
    threads.emplace_back([&] {
        Frame f(160);
        for (int32_t n = 0; !stop; ++n) {
            for (int32_t id = -1; id <= 14; ++id) {
                gen().GetTone(id, n, f.data());
                ++frames;
                if ((id == 0 || id == 8 || id == 10) && !valid.count(f))
                    ++foreign;
            }
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GT(frames.load(), 0);
    EXPECT_EQ(0, foreign.load());
}

} // namespace
