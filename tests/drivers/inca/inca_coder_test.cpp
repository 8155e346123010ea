// The DSP's coder channels on the emulated DSP: voice packets out and in, the
// channel's register fields, the first-time activations, device errors, and real
// audio through the emulator's coders in loopback.
// test-labels: unit
#include "dsp_fixture.h"

#include "drivers/inca/inca_coder.h"
#include "esl/esl_exception.h"
#include "support/audio_signal.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

using qd::dsp::DspRequest;

class IncaCoderTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        coder.reset(new IncaCoder(cmd.get(), 0));
    }
    void TearDown() override {
        coder->CloseVoiceDevice();
        coder.reset();
        dsptest::DspTest::TearDown();
    }
    // Word 1 of channel 0's block in the emulator (data words 0 and 1).
    uint32_t word1() const { return uint32_t(emu->data_word(0x40, 0)) << 16 | emu->data_word(0x40, 1); }
    uint32_t word2() const { return uint32_t(emu->data_word(0x40, 2)) << 16 | emu->data_word(0x40, 3); }
    static uint32_t packet_word(const std::vector<uint8_t>& p, size_t i) {
        uint32_t w = 0;
        if (p.size() >= 4 * i + 4)
            std::memcpy(&w, p.data() + 4 * i, 4);
        return w;
    }
    static std::vector<uint8_t> packet(uint32_t w0, uint32_t w1, uint32_t w2, std::vector<uint8_t> payload) {
        std::vector<uint8_t> p(12);
        std::memcpy(p.data(), &w0, 4);
        std::memcpy(p.data() + 4, &w1, 4);
        std::memcpy(p.data() + 8, &w2, 4);
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }

    std::unique_ptr<IncaCoder> coder;
};

TEST_F(IncaCoderTest, WrittenFramesGoOutInTheVoicePacketLayout) {
    start();
    coder->Init();
    struct Row {
        int32_t codec, length;
        size_t sent; // bytes the device took, 0: nothing
        uint32_t w0, w2;
        uint32_t ts_step;
        int32_t result;
        const char* logged;
    };
    const Row rows[] = {
        {3, 160, 172, 0x84000054, 0xA0030000, 160, 160, "first time Write"},
        {2, 80, 92, 0x8400002C, 0x50020000, 80, 80, nullptr},
        {4, 10, 24, 0x8400400A, 0xA0040000, 160, 10, nullptr},
        {4, 2, 16, 0x84004006, 0xA0040000, 160, 2, nullptr},
        {4, 4, 16, 0x84000006, 0xA0040000, 160, 4, nullptr},
        {4, 12, 24, 0x8400000A, 0xA0040000, 160, 12, nullptr},
        {4, 20, 32, 0x8400000E, 0xA0040000, 160, 20, nullptr},
        {3, 0, 12, 0x84000004, 0xA0030000, 160, 0, nullptr},
        {3, -1, 0, 0, 0, 0, 0, nullptr},
        {4, 7, 12, 0x84000004, 0xA0040000, 160, 0, "[DIAG] WriteAudioPacket: wrong packet size: 7, decodec=4"},
        {3, 100, 0, 0, 0, 0, 0, "[ERR] WriteAudioPacket: wrong packet size=100, decoder=3"},
        {0, 160, 0, 0, 0, 0, 0, nullptr},
        {1, 160, 0, 0, 0, 0, 0, "[ERR] WriteAudioPacket: CodecType not specified."},
        {5, 160, 0, 0, 0, 0, 0, "[ERR] WriteAudioPacket: CodecType not specified."},
    };
    uint8_t payload[160];
    for (int i = 0; i < 160; ++i)
        payload[i] = static_cast<uint8_t>(i + 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.codec) + "/" + std::to_string(r.length));
        coder->SetDecoderCodecType(r.codec);
        const uint32_t ts = coder->Timestamp();
        auto taken = [this] { return emu->counters(0).written + emu->counters(0).dropped_off; };
        const size_t before = taken();
        EXPECT_EQ(r.result, coder->WriteAudioPacket(payload, r.length));
        EXPECT_EQ(ts + r.ts_step, coder->Timestamp());
        if (r.logged) {
            EXPECT_TRUE(traced(r.logged));
        }
        if (r.sent == 0) {
            EXPECT_EQ(before, taken());
            continue;
        }
        ASSERT_EQ(before + 1, taken());
        const std::vector<uint8_t> p = emu->last_written(0);
        ASSERT_EQ(r.sent, p.size());
        EXPECT_EQ(r.w0, packet_word(p, 0));
        EXPECT_EQ(ts, packet_word(p, 1)); // the time stamp before the frame
        EXPECT_EQ(r.w2, packet_word(p, 2));
        if (r.codec == 4 && r.result > 0) {
            EXPECT_EQ(payload[1], p[12]); // G.729 goes out swapped in pairs
            EXPECT_EQ(payload[0], p[13]);
        } else if (r.result > 0) {
            EXPECT_EQ(0, std::memcmp(payload, p.data() + 12, size_t(r.result)));
        }
        emu->step(2); // play it out: the decoder's queue stays open
    }
    EXPECT_EQ(0u, emu->counters(0).refused);
    EXPECT_EQ(0, traced_count("WriteAudioPacket: wrong packet size=-1"));
}

TEST_F(IncaCoderTest, TheFirstWriteSwitchesTheDecoderOnAndInitArmsItAgain) {
    start();
    coder->Init();
    const uint8_t frame[160] = {};
    EXPECT_EQ(160, coder->WriteAudioPacket(frame, 160));
    EXPECT_EQ(1u, emu->counters(0).dropped_off); // the decoder was still off for this one
    EXPECT_EQ(0xA0008000u, word1() & 0xA1008000u);
    EXPECT_EQ(160, coder->WriteAudioPacket(frame, 160));
    EXPECT_EQ(1u, emu->counters(0).written);
    EXPECT_EQ(1, traced_count("[INFO] *********************************************first time Write"));
    coder->Init();
    EXPECT_EQ(160, coder->WriteAudioPacket(frame, 160));
    EXPECT_EQ(2, traced_count("first time Write"));
}

TEST_F(IncaCoderTest, ReadFramesAreCheckedAgainstTheExpectedSize) {
    start();
    // Encoder stopped: nothing is asked of the device, not even an open.
    uint8_t out[200];
    EXPECT_EQ(0, coder->ReadAudioPacket(out, sizeof out, 0));
    EXPECT_FALSE(traced("first time Read"));

    coder->Init();
    EXPECT_EQ(0, coder->ReadAudioPacket(out, sizeof out, 1)); // nothing coded yet: the wait runs out
    EXPECT_TRUE(traced("[INFO] *********************************************first time Read"));
    EXPECT_EQ(3u, (word1() >> 16) & 0xF); // the encoder runs anyway

    EXPECT_EQ(0, coder->ReadAudioPacket(out, 100, 0));
    EXPECT_TRUE(traced("[ERR] ReadAudioPacket: maxSize < packetSize (100 < 160)"));

    std::vector<uint8_t> voice(160, 0x55);
    struct Row {
        const char* what;
        std::vector<uint8_t> packet;
        int32_t result;
    };
    const Row rows[] = {
        {"whole", packet(0x84000054, 0, 0xA0030000, voice), 160},
        {"count for 80", packet(0x8400002C, 0, 0xA0030000, std::vector<uint8_t>(80, 1)), 0},
        {"pad that disagrees", packet(0x84004054, 0, 0xA0030000, voice), 0},
        {"shorter than its header", packet(0x84000054, 0, 0xA0030000, std::vector<uint8_t>(40, 1)), 0},
        {"header only", packet(0x84000054, 0, 0xA0030000, {}), 0},
        {"less than a header", std::vector<uint8_t>(7, 0x84), 0},
    };
    for (const Row& r : rows) {
        emu->inject_packet(0, r.packet);
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(r.result, coder->ReadAudioPacket(out, sizeof out, 0)) << r.what;
        if (r.result > 0) {
            EXPECT_EQ(0, std::memcmp(out, voice.data(), voice.size()));
        }
    }

    // G.729 comes back in its own byte order.
    coder->SetEncoderCodecType(4);
    emu->inject_packet(0, packet(0x8400000E, 0, 0xA0040000, {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15,
                                                               18, 17, 20, 19}));
    ASSERT_EQ(20, coder->ReadAudioPacket(out, sizeof out, 0));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(i + 1, out[i]);
    EXPECT_EQ(0, traced_count("[ERR] ReadAudioPacket: CodecType"));
}

TEST_F(IncaCoderTest, RegisterFieldsOfTheChannel) {
    start();
    struct Pin {
        int32_t pin;
        int32_t result;
        uint32_t field;
    };
    for (const Pin& p : {Pin{1, 0, 0x7C00}, Pin{2, 0, 0x3E0}, Pin{3, 0, 0x1F}, Pin{0, -1, 0}, Pin{4, -1, 0}}) {
        const size_t writes = emu->count(DspRequest::Write);
        EXPECT_EQ(p.result, coder->ConnectInputPin(p.pin, 31)) << p.pin;
        if (p.result == 0) {
            EXPECT_EQ(p.field, word1() & p.field) << p.pin;
        } else {
            EXPECT_EQ(writes, emu->count(DspRequest::Write));
        }
    }

    coder->SetEncoderCodecType(4);
    EXPECT_EQ(0, coder->ActivateEncoder());
    coder->SetEncoderCodecType(3);
    emu->clear_log();
    EXPECT_EQ(0, coder->ActivateEncoder());
    std::vector<uint32_t> codecs; // the codec field of each write of the block
    for (const auto& e : emu->log())
        if (e.request == DspRequest::Write && e.bytes.size() == 12)
            codecs.push_back((packet_word(e.bytes, 1) >> 16) & 0xF);
    EXPECT_EQ((std::vector<uint32_t>{0, 3}), codecs); // stopped, then started afresh

    EXPECT_EQ(0, coder->SetEncoderPacketDurationMS(10));
    EXPECT_EQ(1u, (word1() >> 20) & 0x7);
    EXPECT_EQ(0, coder->SetEncoderPacketDurationMS(20));
    EXPECT_EQ(2u, (word1() >> 20) & 0x7);
    const size_t writes = emu->count(DspRequest::Write);
    EXPECT_EQ(-1, coder->SetEncoderPacketDurationMS(30));
    EXPECT_TRUE(traced("[ERR] SetEncoderPacketDurationMS: illegal packet time: 30"));
    EXPECT_EQ(writes, emu->count(DspRequest::Write));

    EXPECT_EQ(0, coder->SetSilenceCompression(true));
    EXPECT_EQ(0x800000u, word1() & 0x800000u);

    struct Gain {
        double db;
        uint32_t reg;
    };
    for (const Gain& g : {Gain{20, 0x8000}, Gain{12.04, 0x8000}, Gain{0, 8193}, Gain{-20, 819}, Gain{-1000, 0},
                          Gain{NAN, 0}, Gain{INFINITY, 0x8000}}) {
        EXPECT_EQ(0, coder->SetIFG(g.db, true)) << g.db;
        EXPECT_EQ(g.reg, word2() >> 16) << g.db;
        EXPECT_EQ(0, coder->SetIFG(g.db, false)) << g.db;
        EXPECT_EQ(g.reg, word2() & 0xFFFF) << g.db;
    }
    EXPECT_TRUE(traced("SetIFGPCMToDSP: set value to 12.040000db, reg value [8000]"));
    EXPECT_TRUE(traced("SetIFGDSPToPCM: set value to 0.000000db, reg value [2001]"));

    uint32_t h[3];
    EXPECT_EQ(0, coder->MakeHeader(6, 30, 7, h));
    EXPECT_EQ((std::vector<uint32_t>{0x8400000E, 7, 0xF0060000}), std::vector<uint32_t>(h, h + 3));
    EXPECT_EQ(0, coder->MakeHeader(7, 30, 9, h));
    EXPECT_EQ((std::vector<uint32_t>{0x84000010, 9, 0xF0070000}), std::vector<uint32_t>(h, h + 3));
    EXPECT_EQ(0, coder->MakeHeader(3, 10, 1, h));
    EXPECT_EQ(0x50030000u, h[2]);
    EXPECT_EQ(-1, coder->MakeHeader(6, 20, 0, h));
    EXPECT_TRUE(traced("[ERR] MakeHeader: illegal packet time: 20"));
    EXPECT_EQ(-1, coder->MakeHeader(5, 20, 0, h));
    EXPECT_TRUE(traced("[ERR] MakeHeader: wrong encoding type: 5"));
}

TEST_F(IncaCoderTest, DeviceErrors) {
    start();
    coder->Init();
    IncaCoder second(cmd.get(), 1);
    second.Init();
    emu->fail_next(DspRequest::VoiceOpen, ENODEV);
    uint8_t out[200];
    std::string thrown;
    try {
        second.ReadAudioPacket(out, sizeof out, 0);
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ("Cannot open device /dev/oakvoice1, 'No such device'", thrown);
    EXPECT_TRUE(traced("[ERR] ReadVoiceMailbox: open(/dev/oakvoice1) failed, errno=19(No such device)"));

    // Refused packets are lost; the next one goes out.
    const uint8_t frame[160] = {};
    ASSERT_EQ(160, coder->WriteAudioPacket(frame, 160)); // opens, switches the decoder on
    emu->fail_next(DspRequest::VoiceWrite, EINVAL);
    uint32_t ts = coder->Timestamp();
    EXPECT_EQ(0, coder->WriteAudioPacket(frame, 160));
    EXPECT_TRUE(traced("[ERR] WriteVoiceMailbox: write(/dev/oakvoice0) failed, err=22(Invalid argument)"));
    EXPECT_TRUE(traced("[ERR] WriteAudioPacket: error writing voice device"));
    EXPECT_EQ(ts + 160, coder->Timestamp());
    EXPECT_EQ(160, coder->WriteAudioPacket(frame, 160));

    // A decoder that plays nothing (the clock stands still) fills up: time-out.
    for (int i = 0; i < 6; ++i)
        coder->WriteAudioPacket(frame, 160);
    ts = coder->Timestamp();
    EXPECT_EQ(0, coder->WriteAudioPacket(frame, 160));
    EXPECT_TRUE(traced("[ERR] WriteVoiceMailbox: timeout"));
    EXPECT_EQ(ts + 160, coder->Timestamp()); // the time stamp has moved all the same
    emu->step(2);
    EXPECT_EQ(160, coder->WriteAudioPacket(frame, 160));

    // Closed, the next read opens the device again.
    coder->CloseVoiceDevice();
    emu->inject_packet(0, packet(0x84000054, 0, 0xA0030000, std::vector<uint8_t>(160, 3)));
    EXPECT_EQ(160, coder->ReadAudioPacket(out, sizeof out, 0));
}

struct LoopCase {
    const char* name;
    int32_t codec;
    double tolerance_db;
};

class IncaCoderLoopTest : public IncaCoderTest, public ::testing::WithParamInterface<LoopCase> {};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// Frames of a tone coded by the test (sox for G.711, bcg729 for G.729).
std::vector<std::vector<uint8_t>> coded_frames(const std::string& dir, int32_t codec, const std::vector<int16_t>& pcm) {
    std::vector<std::vector<uint8_t>> frames;
    if (codec == 4) {
        bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
            std::vector<uint8_t> f(20);
            uint8_t n = 0;
            bcg729Encoder(enc, &pcm[at], f.data(), &n);
            bcg729Encoder(enc, &pcm[at + 80], f.data() + 10, &n);
            frames.push_back(f);
        }
        closeBcg729EncoderChannel(enc);
        return frames;
    }
    std::vector<uint8_t> codes = qdtest::g711_encode(dir, codec == 3 ? "u-law" : "a-law", pcm);
    for (size_t at = 0; at + 160 <= codes.size(); at += 160)
        frames.emplace_back(codes.begin() + at, codes.begin() + at + 160);
    return frames;
}

std::vector<int16_t> decoded(const std::string& dir, int32_t codec, const std::vector<uint8_t>& bytes) {
    if (codec != 4)
        return qdtest::g711_decode(dir, codec == 3 ? "u-law" : "a-law", bytes);
    std::vector<int16_t> pcm(bytes.size() / 10 * 80);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    for (size_t f = 0; f * 10 < bytes.size(); ++f)
        bcg729Decoder(dec, &bytes[f * 10], 10, 0, 0, 0, &pcm[f * 80]);
    closeBcg729DecoderChannel(dec);
    return pcm;
}

TEST_P(IncaCoderLoopTest, AToneComesBackFromTheEncoderAtItsLevel) {
    const LoopCase& c = GetParam();
    start();
    coder->Init();
    coder->SetEncoderCodecType(c.codec);
    coder->SetDecoderCodecType(c.codec);
    emu->set_loopback(0, true);
    const std::vector<int16_t> pcm = qdtest::tone(1000, -10, 8000); // 1 s
    const std::vector<std::vector<uint8_t>> frames = coded_frames(root(), c.codec, pcm);
    ASSERT_EQ(50u, frames.size());

    uint8_t out[160];
    EXPECT_EQ(0, coder->ReadAudioPacket(out, sizeof out, 0)); // starts the encoder
    std::vector<uint8_t> back;
    for (const std::vector<uint8_t>& f : frames) {
        ASSERT_EQ(int32_t(f.size()), coder->WriteAudioPacket(f.data(), int32_t(f.size())));
        emu->step(2);
        int32_t n = coder->ReadAudioPacket(out, sizeof out, 0);
        back.insert(back.end(), out, out + n);
    }
    std::vector<int16_t> heard = decoded(root(), c.codec, back);
    ASSERT_GE(heard.size(), 6000u);
    // Past the start (the first frame went to a decoder still off, G.729 settles).
    std::vector<int16_t> steady(heard.begin() + 1600, heard.end());
    EXPECT_NEAR(-10.0, qdtest::level_dbm0(steady, 1000), c.tolerance_db);
    EXPECT_LT(qdtest::level_dbm0(steady, 1500), -40.0); // a tone, not noise
}

INSTANTIATE_TEST_SUITE_P(Codecs, IncaCoderLoopTest,
                         ::testing::Values(LoopCase{"ulaw", 3, 0.5}, LoopCase{"alaw", 2, 0.5},
                                           LoopCase{"g729", 4, 3.0}),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

} // namespace
