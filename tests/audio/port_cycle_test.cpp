// The port cycle: the order of reads and writes, which frame each destination
// gets from its source and codec, frame counts and the end of timed sources,
// missing callbacks, bad digits, no allocation per cycle, and source changes from
// other threads while the cycle runs.
// test-labels: unit
#include "audio/audio_manager.h"

#include "audio/recording_audio_manager.h"
#include "audio/tone_generator.h"
#include "rtp/count_allocations.h"
#include "support/rtp_sender.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using audiotest::Notify;
using audiotest::RecordingManager;
using Frame = std::vector<uint8_t>;

// What a write callback was given.
struct Written {
    int32_t port;
    Frame data; // empty when no data came
    int32_t length;
    Frame header;
};

// A manager whose ports record every call: port p reads a frame of bytes p with
// payload type 96 + p in its header (a length of its own choosing), and keeps what
// it is written.
class PortCycleTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("am", {true, 5, 35}, true);
        audio = new RecordingManager();
        for (int32_t p = 0; p < AP_TOTAL; ++p) {
            read_length[p] = 160;
            setup(p, true, true);
        }
    }
    void TearDown() override {
        delete audio;
        qdtest::TracedSimRootTest::TearDown();
    }

    void setup(int32_t p, bool with_read, bool with_write) {
        AudioPortRead read;
        AudioPortWrite write;
        if (with_read)
            read = [this, p](int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header) {
                EXPECT_EQ(p, id);
                EXPECT_EQ(160, capacity);
                calls.push_back("R" + std::to_string(p));
                std::memset(buffer, int(p + reads[p]), 160);
                std::memset(header, 0, 12);
                header[1] = uint8_t(0x80 | (96 + p)); // with the marker bit
                ++reads[p];
                return read_length[p];
            };
        if (with_write)
            write = [this, p](int32_t id, const uint8_t* data, int32_t length, const uint8_t* header) {
                EXPECT_EQ(p, id);
                calls.push_back("W" + std::to_string(p));
                Written w{p, data ? Frame(data, data + (length > 0 ? length : 0)) : Frame(), length,
                          Frame(header, header + 12)};
                if (data && length == 0)
                    w.data = Frame{};
                written.push_back(w);
                return 1;
            };
        audio->port(p).Setup(p, read, write, nullptr, p);
    }
    // What port p was written in the last cycle.
    std::vector<Written> writes_of(int32_t p) {
        std::vector<Written> out;
        for (const auto& w : written)
            if (w.port == p)
                out.push_back(w);
        return out;
    }
    void cycle() {
        calls.clear();
        written.clear();
        audio->ProcessPorts();
    }
    static Frame tone(int32_t id, int32_t n) {
        Frame f(160);
        ToneGenerator::instance()->GetTone(id, n, f.data());
        return f;
    }
    static Frame pseudo_digit(char c, int32_t n) {
        Frame f(160);
        ToneGenerator::instance()->GetPseudoDtmfTone(c, n, f.data());
        return f;
    }

    RecordingManager* audio = nullptr;
    std::vector<std::string> calls;
    std::vector<Written> written;
    int32_t read_length[AP_TOTAL];
    int reads[AP_TOTAL] = {};
};

TEST_F(PortCycleTest, ReadsAndWritesInTheCyclesOrder) {
    for (int32_t p = ANALOG; p <= RTP_PAGE; ++p)
        ASSERT_TRUE(audio->Connect(TONE, 2, p, 0));
    cycle();
    EXPECT_EQ((std::vector<std::string>{"R0", "R1", "R6", "R7", "R8", "W2", "W3", "R4", "W0", "W1", "W4", "R2",
                                        "R3", "W6", "W7"}),
              calls);
}

TEST_F(PortCycleTest, FrameOfEachSource) {
    // Idle ports: silence to the analog path and the mixers, an empty frame with
    // the zero header to the RTP ports, nothing to the others.
    cycle();
    const Frame silence(160, 0xFF), zero_header(12, 0);
    for (int32_t p : {ANALOG, MIXER0, MIXER1}) {
        ASSERT_EQ(1u, writes_of(p).size()) << p;
        EXPECT_EQ(silence, writes_of(p)[0].data) << p;
        EXPECT_EQ(zero_header, writes_of(p)[0].header) << p;
    }
    for (int32_t p : {RTP0, RTP1}) {
        ASSERT_EQ(1u, writes_of(p).size()) << p;
        EXPECT_EQ(0, writes_of(p)[0].length) << p;
        EXPECT_EQ(zero_header, writes_of(p)[0].header) << p;
    }
    EXPECT_TRUE(writes_of(MEM).empty());
    EXPECT_TRUE(writes_of(MIXER_ANALOG).empty());

    // RTP0 to the analog path in the same cycle, with its header and the payload
    // type in the debug line; MIXER0's frame reaches it one cycle late.
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    ASSERT_TRUE(audio->Connect(MIXER0, 0, MIXER_ANALOG, 0));
    cycle();
    ASSERT_EQ(1u, writes_of(ANALOG).size());
    EXPECT_EQ(Frame(160, uint8_t(RTP0 + reads[RTP0] - 1)), writes_of(ANALOG)[0].data);
    EXPECT_EQ(uint8_t(0x80 | 102), writes_of(ANALOG)[0].header[1]);
    EXPECT_TRUE(traced("Write port 0 from 6 0 payload=102 len=160"));
    ASSERT_EQ(1u, writes_of(MIXER_ANALOG).size());
    EXPECT_EQ(Frame(160, uint8_t(MIXER0 + reads[MIXER0] - 2)), writes_of(MIXER_ANALOG)[0].data);

    // Codec 0 passes no audio: an RTP destination gets length 0, an analog one fed
    // by RTP an empty frame with the header, others nothing.
    audio->codec = [](int32_t, int32_t) { return 0; };
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 0));
    ASSERT_TRUE(audio->Connect(TONE, 2, MEM, 0));
    cycle();
    ASSERT_EQ(1u, writes_of(RTP0).size());
    EXPECT_EQ(0, writes_of(RTP0)[0].length);
    ASSERT_EQ(1u, writes_of(ANALOG).size());
    EXPECT_EQ(0, writes_of(ANALOG)[0].length);
    EXPECT_EQ(uint8_t(0x80 | 102), writes_of(ANALOG)[0].header[1]);
    EXPECT_TRUE(writes_of(MEM).empty());
    EXPECT_TRUE(writes_of(MIXER0).empty()); // idle, codec 0

    // An RTP read of 0 bytes: the RTP destination gets length 0 with the header,
    // the analog path an empty frame.
    audio->codec = nullptr;
    read_length[RTP0] = 0;
    read_length[RTP1] = 0;
    ASSERT_TRUE(audio->Connect(RTP0, 1, RTP0, 0)); // RTP1 to RTP0
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    cycle();
    ASSERT_EQ(1u, writes_of(RTP0).size());
    EXPECT_EQ(0, writes_of(RTP0)[0].length);
    EXPECT_EQ(uint8_t(0x80 | 103), writes_of(RTP0)[0].header[1]);
    ASSERT_EQ(1u, writes_of(ANALOG).size());
    EXPECT_EQ(0, writes_of(ANALOG)[0].length);
}

TEST_F(PortCycleTest, TonesAndDigitsByTheirFrameCounts) {
    const struct {
        int32_t src, line;
        std::function<Frame(int32_t)> frame;
    } sources[] = {
        {TONE, 5, [](int32_t n) { return tone(5, n); }},
        {DTMF, '5', [](int32_t n) {
             Frame f(160);
             ToneGenerator::instance()->GetDtmfTone('5', n, f.data());
             return f;
         }},
        {PSEUDO_DTMF, '#', [](int32_t n) { return pseudo_digit('#', n); }},
    };
    for (const auto& s : sources) {
        ASSERT_TRUE(audio->Connect(s.src, s.line, ANALOG, 0));
        for (int32_t n = 0; n < 30; ++n) {
            cycle();
            ASSERT_EQ(1u, writes_of(ANALOG).size());
            EXPECT_EQ(s.frame(n), writes_of(ANALOG)[0].data) << s.src << " frame " << n;
            EXPECT_EQ(n + 1, audio->GetSource(ANALOG).frames);
        }
    }
}

TEST_F(PortCycleTest, TimedSourcesPlayTheirFramesThenTheSourceBefore) {
    const struct {
        int32_t src, line, time;
        int frames; // written from the timed source
    } cases[] = {{PSEUDO_DTMF, '#', 100, 5}, {TONE, 2, 60, 3}, {TONE, 2, 30, 2}, {TONE, 2, 20, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
        ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, c.src, c.line, c.time));
        for (int n = 0; n < c.frames; ++n) {
            cycle();
            const Frame want = c.src == TONE ? tone(c.line, n) : pseudo_digit(char(c.line), n);
            ASSERT_EQ(1u, writes_of(ANALOG).size());
            EXPECT_EQ(want, writes_of(ANALOG)[0].data) << n;
        }
        EXPECT_EQ(RTP0, audio->GetSource(ANALOG).port);
        cycle();
        EXPECT_EQ(Frame(160, uint8_t(RTP0 + reads[RTP0] - 1)), writes_of(ANALOG)[0].data);
    }
}

TEST_F(PortCycleTest, MissingCallbacksAreLoggedEachCycle) {
    setup(RTP1, false, false);
    ASSERT_TRUE(audio->Connect(RTP0, 1, ANALOG, 0));
    cycle(); // RTP1 keeps its empty frame
    cycle();
    EXPECT_EQ(2, traced_count("Unitialized Read call Port=7 Id=7"));
    EXPECT_EQ(2, traced_count("Unitialized Write call Port 7 Id 7"));
    ASSERT_EQ(1u, writes_of(ANALOG).size());
    EXPECT_EQ(0, writes_of(ANALOG)[0].length); // empty frame after RTP1
    const PortInfo info = audio->GetPortInfo(RTP1);
    EXPECT_EQ(0, info.payload);
    EXPECT_EQ(20, info.ptime);
    audio->port(RTP0).Setup(
        RTP0, nullptr, nullptr, [](int32_t id, PortInfo* out) { out->payload = 8 + id; }, 3);
    EXPECT_EQ(11, audio->GetPortInfo(RTP0).payload);
    EXPECT_EQ(20, audio->GetPortInfo(RTP0).ptime);
}

TEST_F(PortCycleTest, ANonDigitPlaysSilence) {
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    ASSERT_TRUE(audio->ReplaceSrcByDst(ANALOG, 0, DTMF, 'x', 100));
    for (int n = 0; n < 5; ++n) {
        cycle();
        ASSERT_EQ(1u, writes_of(ANALOG).size());
        EXPECT_EQ(Frame(160, 0xFF), writes_of(ANALOG)[0].data);
    }
    EXPECT_EQ(1, traced_count("unknown dtmf 'x'"));
    cycle();
    EXPECT_EQ(RTP0, audio->GetSource(ANALOG).port);
}

TEST_F(PortCycleTest, PortsOutsideTheMatrixEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(audio->Read(13), "port >= 0 && port < AP_TOTAL");
    EXPECT_DEATH(audio->Write(AP_TOTAL), "port >= 0 && port < AP_TOTAL");
    EXPECT_DEATH(audio->Read(-1), "port >= 0 && port < AP_TOTAL");
}

TEST_F(PortCycleTest, NoAllocationPerCycle) {
    ESL_Debug_Manager::instance()->set_group_config("am", {true, 1, 35}, true);
    // Callbacks that copy their frame and allocate nothing themselves.
    uint8_t sink[160];
    for (int32_t p = 0; p < AP_TOTAL; ++p)
        audio->port(p).Setup(
            p,
            [](int32_t id, uint8_t* buffer, int32_t, uint8_t* header) {
                std::memset(buffer, id, 160);
                std::memset(header, 0, 12);
                return 160;
            },
            [&sink](int32_t, const uint8_t* data, int32_t length, const uint8_t*) {
                if (data && length > 0)
                    std::memcpy(sink, data, size_t(length));
                return 1;
            },
            nullptr, p);
    ASSERT_TRUE(audio->Connect(RTP0, 0, ANALOG, 0));
    ASSERT_TRUE(audio->Connect(ANALOG, 0, RTP0, 0));
    ASSERT_TRUE(audio->Connect(TONE, 2, MIXER0, 0));
    ASSERT_TRUE(audio->Connect(DTMF, '1', MIXER1, 0));
    ASSERT_TRUE(audio->Connect(PSEUDO_DTMF, '2', RTP1, 0));
    ASSERT_TRUE(audio->Connect(RTP0, 1, MEM, 0));
    audio->ProcessPorts();
    const long before = alloctest::allocations();
    for (int i = 0; i < 100; ++i)
        audio->ProcessPorts();
    EXPECT_EQ(before, alloctest::allocations());
}

// Four threads change sources at random, timed ones among them, while another runs
// the cycle every millisecond: every timed source ends at most once (each carries
// a tone id of its own), and after the changes all of them end.
TEST_F(PortCycleTest, SourceChangesWhileTheCycleRuns) {
    ESL_Debug_Manager::instance()->set_group_config("am", {true, 1, 35}, true);
    audio->recording_ = false;
    std::mutex ends_mutex;
    std::map<int32_t, int> ends; // timed tone id -> ends seen
    std::atomic<std::thread::id> cycle_thread{};
    audio->on_notify = [&](const Notify& n) {
        if (std::this_thread::get_id() != cycle_thread.load() || n.old_src != TONE || n.old_line < 1000)
            return;
        std::lock_guard<std::mutex> g(ends_mutex);
        ++ends[n.old_line];
    };
    std::atomic<bool> stop{false};
    std::atomic<int32_t> next_id{1000};
    std::thread cycler([&] {
        cycle_thread = std::this_thread::get_id();
        while (!stop.load()) {
            audio->ProcessPorts();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Timed sources go to ports the cycle writes (it counts their frames): a source
    // replaced on MIXER_TONE or RTP_PAGE, which the cycle never writes, stays
    // timed, and changes that connect a source there are among the random ones.
    const int32_t written_ports[] = {ANALOG, MEM, MIXER0, MIXER1, MIXER_ANALOG, RTP0, RTP1};
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t)
        changers.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) * 104729u + 7u);
            auto pick = [&](int n) { return int32_t(rng() % unsigned(n)); };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
                const int32_t a = written_ports[pick(7)], b = pick(9);
                switch (pick(7)) {
                case 0: audio->Connect(a, 0, b, 0); break;
                case 1: audio->DiscDst(a, 0); break;
                case 2: audio->DiscSrc(a, 0); break;
                case 3: audio->ReplaceSrcByDst(a, 0, TONE, next_id++, 20 + pick(4) * 20); break;
                case 4: audio->ReplaceSrc(a, 0, TONE, next_id++, 20 + pick(4) * 20); break;
                case 5: audio->ReplaceSrcByDst(a, 0, DTMF, pick(2) ? '9' : 'z', 40); break;
                default: audio->ReplaceSrcByDst(ANALOG, 0, RTP0, 2, 0), audio->DiscRtpSrc(2); break;
                }
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    for (auto& t : changers)
        t.join();
    // Quiet: the cycle ends every timed tone left on the ports it writes; what is
    // left of a page's hour, and the timed sources of the ports it never writes, are
    // dropped.
    const bool ended = qdtest::wait_until([&] {
        for (int32_t p : written_ports)
            if (audio->GetPlayTime(p) != 0 && audio->GetPlayTime(p) <= 100)
                return false;
        return true;
    }, 10000);
    stop = true;
    cycler.join();
    ASSERT_TRUE(ended);
    audio->DiscRtpSrc(2);
    for (int32_t p = 0; p < TONE; ++p)
        if (audio->GetPlayTime(p) != 0)
            audio->DiscDst(p, 0);
    for (int32_t p = 0; p < TONE; ++p)
        EXPECT_EQ(0, audio->GetPlayTime(p)) << p;
    EXPECT_EQ(0, audio->level());
    std::lock_guard<std::mutex> g(ends_mutex);
    EXPECT_FALSE(ends.empty());
    for (const auto& e : ends)
        EXPECT_EQ(1, e.second) << "tone " << e.first;
}

} // namespace
