// The simulated DSP itself: its G.711 against sox's, the voice packets it refuses,
// and its real-time frame clock.
// test-labels: unit
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_g711.h"
#include "dsp/oak_ioctl.h"
#include "sim/device_file.h"
#include "support/audio_signal.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using qd::dsp::DspEmulator;

class DspEmulatorTest : public qdtest::SimRootTest {};

TEST_F(DspEmulatorTest, G711CodesEverySampleAsSoxDoes) {
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c)
        codes[c] = static_cast<uint8_t>(c);
    struct Law {
        const char* name;
        uint8_t (*encode)(int16_t);
        int16_t (*decode)(uint8_t);
        int step; // the law's input resolution: sox rounds finer bits, G.711 cuts them
    };
    for (const Law& law : {Law{"u-law", qd::dsp::ulaw_encode, qd::dsp::ulaw_decode, 4},
                           Law{"a-law", qd::dsp::alaw_encode, qd::dsp::alaw_decode, 8}}) {
        std::vector<int16_t> all;
        for (int v = -32768; v <= 32767; v += law.step)
            all.push_back(static_cast<int16_t>(v));
        const std::vector<uint8_t> ref = qdtest::g711_encode(root(), law.name, all);
        ASSERT_EQ(all.size(), ref.size()) << law.name;
        int mismatches = 0;
        for (size_t i = 0; i < all.size(); ++i)
            if (law.encode(all[i]) != ref[i] && ++mismatches < 5)
                ADD_FAILURE() << law.name << " encodes " << all[i] << " as " << int(law.encode(all[i])) << ", sox "
                              << int(ref[i]);
        EXPECT_EQ(0, mismatches);
        const std::vector<int16_t> back = qdtest::g711_decode(root(), law.name, codes);
        ASSERT_EQ(256u, back.size());
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(back[c], law.decode(static_cast<uint8_t>(c))) << law.name << " code " << c;
    }
}

class DspVoiceTest : public DspEmulatorTest {
protected:
    void SetUp() override {
        DspEmulatorTest::SetUp();
        emu = std::make_shared<DspEmulator>(DspEmulator::Clock::Stepped);
        emu->attach();
        emu->set_state(qd::dsp::DspState::Running);
        cmd_fd = qd::dev::open("/dev/oakcmd", O_RDWR);
        voice_fd = qd::dev::open("/dev/oakvoice0", O_RDONLY);
        ASSERT_GE(cmd_fd, 0);
        ASSERT_GE(voice_fd, 0);
    }
    void TearDown() override {
        qd::dev::close(voice_fd);
        qd::dev::close(cmd_fd);
        emu->detach();
        DspEmulatorTest::TearDown();
    }
    // Word 1 of channel 0's block.
    void set_channel(uint32_t word1) {
        uint32_t c[3] = {0x06004004, word1, 0};
        oak::Transfer t = {reinterpret_cast<uintptr_t>(c), 0, 12, 0, 0};
        ASSERT_EQ(0, qd::dev::ioctl(cmd_fd, oak::OAK_IOC_WRITE, &t));
    }
    int write_packet(const std::vector<uint8_t>& p) {
        oak::Transfer t = {reinterpret_cast<uintptr_t>(p.data()), 0, uint32_t(p.size()), 0, 0};
        return qd::dev::ioctl(voice_fd, oak::OAK_IOC_VOICE_WRITE, &t);
    }
    static std::vector<uint8_t> packet(uint32_t w0, uint32_t w2, size_t payload) {
        std::vector<uint8_t> p(12 + payload, 0xD5);
        uint32_t w1 = 0;
        std::memcpy(p.data(), &w0, 4);
        std::memcpy(p.data() + 4, &w1, 4);
        std::memcpy(p.data() + 8, &w2, 4);
        return p;
    }

    std::shared_ptr<DspEmulator> emu;
    int cmd_fd = -1, voice_fd = -1;
};

TEST_F(DspVoiceTest, PacketsAreCheckedBeforeTheDecoderTakesThem) {
    set_channel(0xA0008000); // decoder on
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool taken;
    };
    const Row rows[] = {
        {"u-law 20 ms", packet(0x84000054, 0xA0030000, 160), true},
        {"A-law 10 ms", packet(0x8400002C, 0x50020000, 80), true},
        {"G.729 with pad", packet(0x8400400A, 0xA0040000, 12), true},
        {"header only", packet(0x84000004, 0xA0030000, 0), true},
        {"not 0x84", packet(0x85000054, 0xA0030000, 160), false},
        {"count beyond the bytes", packet(0x84000055, 0xA0030000, 160), false},
        {"pad of 1", packet(0x84002054, 0xA0030000, 160), false},
        {"100 samples", packet(0x84000054, 0x64030000, 160), false},
        {"codec 5", packet(0x84000054, 0xA0050000, 160), false},
        {"payload not the samples'", packet(0x8400002C, 0xA0030000, 80), false},
        {"shorter than a header", std::vector<uint8_t>(8, 0x84), false},
        {"longer than any frame", packet(0x8400008C, 0xF0030000, 272), false},
    };
    for (const Row& r : rows) {
        const qd::dsp::VoiceCounters before = emu->counters(0);
        int res = write_packet(r.bytes);
        const qd::dsp::VoiceCounters after = emu->counters(0);
        if (r.taken) {
            EXPECT_EQ(0, res) << r.what;
            EXPECT_EQ(before.written + 1, after.written) << r.what;
        } else {
            EXPECT_EQ(-1, res) << r.what;
            EXPECT_EQ(EINVAL, errno) << r.what;
            EXPECT_EQ(before.refused + 1, after.refused) << r.what;
        }
        emu->step(3);
    }
    // With the decoder off, packets are taken and dropped.
    set_channel(0x20008000);
    EXPECT_EQ(0, write_packet(packet(0x84000054, 0xA0030000, 160)));
    EXPECT_EQ(1u, emu->counters(0).dropped_off);
}

TEST_F(DspVoiceTest, TheEncoderQueueKeepsTheNewestFour) {
    set_channel(0x00230000); // u-law, 20 ms
    emu->step(12);           // six packets coded
    EXPECT_EQ(6u, emu->counters(0).encoded);
    EXPECT_EQ(2u, emu->counters(0).encoder_dropped);
    uint8_t buf[200];
    uint32_t stamps[5] = {};
    int n = 0;
    while (n < 5 && qd::dev::poll(voice_fd, POLLIN, 0) > 0) {
        oak::Transfer t = {0, reinterpret_cast<uintptr_t>(buf), 0, sizeof buf, 1};
        ASSERT_EQ(172, qd::dev::ioctl(voice_fd, oak::OAK_IOC_READ, &t));
        std::memcpy(&stamps[n++], buf + 4, 4);
    }
    EXPECT_EQ(4, n);
    EXPECT_EQ((std::vector<uint32_t>{320, 480, 640, 800}), std::vector<uint32_t>(stamps, stamps + 4));
}

// The state letter of a thread of this process ('S' asleep, 'R' running).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// A reader waiting for a packet is woken by the packet, not by every clock step
// (the idle audio thread's wait would otherwise end at each 10 ms step).
TEST_F(DspVoiceTest, AReaderWaitingForAPacketSleepsThroughStepsThatCodeNone) {
    std::atomic<pid_t> tid{0};
    std::atomic<long> switches{-1};
    int ready = 0;
    std::thread reader([&] {
        struct rusage before, after;
        ::getrusage(RUSAGE_THREAD, &before);
        tid = static_cast<pid_t>(::gettid());
        ready = qd::dev::poll(voice_fd, POLLIN, 60000);
        ::getrusage(RUSAGE_THREAD, &after);
        switches = after.ru_nvcsw - before.ru_nvcsw;
    });
    // Each step finds the reader asleep (bounded waits of 10 s).
    auto asleep = [&] {
        for (int i = 0; i < 10000; ++i) {
            if (tid.load() != 0 && thread_state(tid.load()) == 'S')
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    int steps = 0;
    while (steps < 10 && asleep()) {
        emu->step(1); // the encoder is off: no packet
        ++steps;
    }
    emu->inject_packet(0, std::vector<uint8_t>(172, 0));
    reader.join();
    EXPECT_EQ(10, steps);
    EXPECT_EQ(POLLIN, ready);
    // The packet's wake-up, and at most one more for the emulator's lock; ten
    // more when every step woke the reader.
    EXPECT_LE(switches.load(), 3);
}

TEST_F(DspEmulatorTest, TheRealTimeClockCodesWithoutATest) {
    auto emu = std::make_shared<DspEmulator>(DspEmulator::Clock::RealTime);
    emu->attach();
    emu->set_state(qd::dsp::DspState::Running);
    int cmd = qd::dev::open("/dev/oakcmd", O_RDWR);
    int voice = qd::dev::open("/dev/oakvoice1", O_RDONLY);
    ASSERT_GE(cmd, 0);
    ASSERT_GE(voice, 0);
    uint32_t c[3] = {0x06004104, 0x00130000, 0}; // u-law, 10 ms
    oak::Transfer t = {reinterpret_cast<uintptr_t>(c), 0, 12, 0, 0};
    ASSERT_EQ(0, qd::dev::ioctl(cmd, oak::OAK_IOC_WRITE, &t));
    EXPECT_GT(qd::dev::poll(voice, POLLIN, 5000), 0); // a packet within a generous bound
    qd::dev::close(voice);
    qd::dev::close(cmd);
    emu->detach(); // stops and joins the clock
    const size_t coded = emu->counters(1).encoded;
    EXPECT_GE(coded, 1u);
}

} // namespace
