// test-labels: unit peer
// The sounds of the start-up: custom rings fetched from a real HTTP server on
// loopback (address forming, size limits, bad files, a server that never
// answers) and the power-up sound streamed into the memory port's ring buffer,
// which a thread of the test empties as the audio device would.
#include "app/qd7phone.h"
#include "sim/sim_path.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "phone_test_support.h"
#include "support/http_server.h"
#include "support/wav_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::wav;

class PhoneTonesTest : public phonetest::PhoneTest {
protected:
    void before_library_start() override {
        PhoneTest::before_library_start();
        qd::sim::set_exe_path(path("/bin/qd7").c_str());
    }
    void SetUp() override {
        PhoneTest::SetUp();
        make_dirs("/srv/tones");
        make_dirs("/bin");
        // The phone's sound files (the fall-back rings load them).
        ASSERT_EQ(0, std::system(("cp -r '" QD_SOURCE_DIR "/data/WAV' '" + path("/bin/WAV") + "'").c_str()));
        AudioManager::instance();
        phone = QD7phone::instance();
        // The program works in its own folder, where the sounds are.
        ASSERT_EQ(0, ::chdir(path("/bin").c_str()));
    }
    void TearDown() override {
        ::chdir("/");
        PhoneTest::TearDown();
        qd::sim::set_exe_path(nullptr);
    }

    void serve(const std::string& name, const std::vector<uint8_t>& image) const {
        write_file("/srv/tones/" + name, std::string(image.begin(), image.end()));
    }

    // The three rows' selectors and names as the settings hold them.
    struct Rings {
        int32_t external, internal, second;
        std::string external_name, internal_name, second_name;
    };
    static void set_rings(const std::string& url, const Rings& r) {
        audio_info_WA audio;
        audio->sound_url = url.c_str();
        audio->SetExtRingTone(r.external);
        audio->SetIntRingTone(r.internal);
        audio->SetRingTone2(r.second);
        audio->ext_cust_ring = r.external_name.c_str();
        audio->int_cust_ring = r.internal_name.c_str();
        audio->cust_ring2 = r.second_name.c_str();
    }
    static Rings rings() {
        audio_info_RA audio;
        return {audio->GetExtRingTone(), audio->GetIntRingTone(), audio->GetRingTone2(),
                audio->ext_cust_ring.c_str(), audio->int_cust_ring.c_str(), audio->cust_ring2.c_str()};
    }

    QD7phone* phone = nullptr;
};

TEST_F(PhoneTonesTest, CustomRingsAreFetchedAndInstalledOrFallBackToTheFirstTone) {
    qdtest::HttpFolderServer server(path("/srv"), path("/http.log"));
    ASSERT_TRUE(server.running());
    serve("ext.wav", wav(7, 1, 8000, 8, 4000));
    serve("int.wav", wav(7, 1, 8000, 8, 2000));
    serve("second.wav", wav(7, 1, 8000, 8, 1000));
    serve("second_big.wav", wav(7, 1, 8000, 8, 9000 - 44)); // 9000 bytes
    serve("bad.wav", std::vector<uint8_t>(500, 'x'));
    serve("linear.wav", wav(1, 1, 8000, 16, 1000));
    struct Case {
        const char* what;
        std::string base;
        Rings before;
        int32_t external, internal, second; // selectors afterwards
        const char* log;                    // a line the run writes
    };
    const std::string tones = server.url() + "/tones";
    const Case cases[] = {
        {"base ending in /", tones + "/", {4, 4, 4, "ext.wav", "int.wav", "second.wav"}, 4, 4, 4,
         "Download complete(success)"},
        {"9000-byte second-call tone", tones, {0, 0, 4, "", "", "second_big.wav"}, 0, 0, 0,
         "Download failed(error 2)"},
        {"not a WAV image", tones, {4, 0, 0, "bad.wav", "", ""}, 0, 0, 0,
         "Download failed(bad.wav has bad file format)"},
        {"16-bit linear", tones, {0, 4, 0, "", "linear.wav", ""}, 0, 0, 0,
         "Download failed(linear.wav has bad file format)"},
        {"missing file", tones, {4, 0, 0, "missing.wav", "", ""}, 0, 0, 0, "Download failed(error 2)"},
        {"no file name", tones, {4, 0, 0, "", "", ""}, 0, 0, 0, nullptr},
        {"no base address", "", {0, 0, 4, "", "", "second.wav"}, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        set_rings(c.base, c.before);
        phone->DownloadCustomTones();
        Rings after = rings();
        EXPECT_EQ(c.external, after.external) << c.what;
        EXPECT_EQ(c.internal, after.internal) << c.what;
        EXPECT_EQ(c.second, after.second) << c.what;
        if (c.log) {
            EXPECT_TRUE(traced(c.log)) << c.what << "\n" << trace_text();
        }
    }
    // The address is the base and the name with one '/' between them.
    const std::string http_log = read_file("/http.log");
    EXPECT_TRUE(traced("Downloading " + tones + "/ext.wav...")) << trace_text();
    EXPECT_NE(std::string::npos, http_log.find("\"GET /tones/ext.wav ")) << http_log;
    EXPECT_EQ(std::string::npos, http_log.find("tones//")) << http_log;
    // What was installed is what the server held: selected again without an image,
    // the custom sounds play with their lengths in whole frames (4000, 2000 and 960
    // bytes).
    AudioManager* audio = AudioManager::instance();
    ASSERT_TRUE(audio->SetRingType(AudioManager::RING_EXTERNAL, AudioManager::TONE_CUSTOM, nullptr, 0));
    ASSERT_TRUE(audio->SetRingType(AudioManager::RING_INTERNAL, AudioManager::TONE_CUSTOM, nullptr, 0));
    ASSERT_TRUE(audio->SetSecondCallTone(AudioManager::TONE_CUSTOM, nullptr, 0));
    ToneGenerator* generator = ToneGenerator::instance();
    EXPECT_EQ(500, generator->GetPlayTime(AudioManager::RING_EXTERNAL));
    EXPECT_EQ(240, generator->GetPlayTime(AudioManager::RING_INTERNAL));
    EXPECT_EQ(120, generator->GetPlayTime(7));
}

TEST_F(PhoneTonesTest, ServerThatNeverAnswersTimesOutAfterTwentySeconds) {
    qdtest::SilentHttpServer server;
    set_rings(server.url(), {4, 0, 0, "ext.wav", "", ""});
    const auto begin = std::chrono::steady_clock::now();
    phone->DownloadCustomTones();
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GT(waited, std::chrono::seconds(20));
    EXPECT_TRUE(traced("Timed out")) << trace_text();
    EXPECT_TRUE(traced("Download failed(error 2)")) << trace_text();
    EXPECT_EQ(0, rings().external);
}

// Empties the memory port's ring as the audio device does, counting the bytes.
class RingDrainer {
public:
    RingDrainer() : thread_([this] { run(); }) {}
    ~RingDrainer() {
        stop_ = true;
        thread_.join();
    }
    int taken() const { return taken_.load(); }

private:
    void run() {
        QD::RingBuffer<unsigned char>& ring = *AudioManager::instance()->play_ring();
        unsigned char frame[80];
        while (!stop_) {
            int n = ring.read(frame, sizeof frame);
            taken_ += n;
            ring.lock();
            ring.notify_all();
            ring.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

TEST_F(PhoneTonesTest, PowerUpSoundIsStreamedThroughTheMemoryPort) {
    write_file("/bin/WAV/bleep.wav", std::string(1, 'x')); // not a WAV file
    std::vector<uint8_t> ring_file = wav(7, 1, 8000, 8, 12345);
    write_file("/bin/WAV/zring.wav", std::string(ring_file.begin(), ring_file.end()));
    struct Case {
        int32_t tone;
        int played; // bytes that reach the ring
        const char* log;
    };
    const Case cases[] = {
        {0, 0, nullptr},
        {5, 0, nullptr},
        {3, 8000, nullptr},
        {1, 12345, nullptr},
        {2, 0, "invalid format: file=WAV/bleep.wav fmt=0"},
    };
    for (const Case& c : cases) {
        {
            audio_info_WA audio;
            audio->startup_tone = c.tone;
        }
        AudioManager::instance()->Connect(IDLE, 0, ANALOG, 0);
        int before;
        {
            RingDrainer drainer;
            phone->PlayPowerUpSound();
            // What is left in the ring (less than a portion) is played afterwards.
            EXPECT_TRUE(phonetest::eventually([&] { return AudioManager::instance()->play_ring()->size() == 0; }));
            before = drainer.taken();
        }
        EXPECT_EQ(c.played, before) << c.tone;
        EXPECT_EQ(c.played > 0 ? MEM : IDLE, AudioManager::instance()->GetSource(ANALOG).port) << c.tone;
        // The memory port plays for the sound's length (no port cycle runs here).
        if (c.played > 0) {
            EXPECT_EQ(c.played / 8, AudioManager::instance()->GetPlayTime(ANALOG)) << c.tone;
        }
        if (c.log) {
            EXPECT_TRUE(traced(c.log)) << trace_text();
        }
    }
    // A ring file of another sample format plays nothing.
    std::vector<uint8_t> linear = wav(1, 1, 8000, 16, 1000);
    write_file("/bin/WAV/zring.wav", std::string(linear.begin(), linear.end()));
    {
        audio_info_WA audio;
        audio->startup_tone = 1;
    }
    RingDrainer drainer;
    phone->PlayPowerUpSound();
    EXPECT_TRUE(traced("invalid format: file=WAV/zring.wav fmt=1")) << trace_text();
    EXPECT_EQ(0, drainer.taken());
}

TEST_F(PhoneTonesTest, PowerUpSoundEndsWhenNothingTakesItOut) {
    {
        audio_info_WA audio;
        audio->startup_tone = 3;
    }
    phone->PlayPowerUpSound();
    EXPECT_TRUE(traced("Power-up sound: the audio device takes no data, sound ended")) << trace_text();
}

} // namespace
