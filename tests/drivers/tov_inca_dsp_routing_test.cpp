// The phone's DSP routing on the emulated DSP: the programs of the handset,
// speaker and ringer paths, volumes, the microphone, the channel routing, the
// debug commands, and real audio through the emulator's signal path.
// test-labels: unit
#include "inca/dsp_fixture.h"

#include "config/config_guards.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "support/shell_terminal.h"
#include "support/audio_signal.h"

#include <cstdio>
#include <unistd.h>

namespace {

using qd::dsp::DspRequest;
using qd::dsp::DspSink;

class DspRoutingTest : public dsptest::DspTest {
protected:
    void SetUp() override {
        dsptest::DspTest::SetUp();
        install_image();
    }
    void TearDown() override {
        mgr()->Shutdown();
        dsptest::DspTest::TearDown();
    }
    static TovIncaDspMgr* mgr() { return TovIncaDspMgr::instance(); }
    void init() {
        ASSERT_EQ(0, mgr()->Initialize());
        emu->clear_log();
    }
    // 32-bit word w of a block; a pin field of it.
    uint32_t word(int block, int w) const {
        return uint32_t(emu->data_word(block, 2 * (w - 1))) << 16 | emu->data_word(block, 2 * (w - 1) + 1);
    }
    uint32_t field(int block, int w, uint32_t mask) const { return (word(block, w) & mask) >> __builtin_ctz(mask); }
    bool on(int block) const { return (word(block, 1) & 0x80000000u) != 0; }
    size_t data_writes() const {
        size_t n = 0;
        for (const auto& e : emu->log())
            n += e.request == DspRequest::Write && e.bytes.size() > 4 && !e.error;
        return n;
    }
};

TEST_F(DspRoutingTest, InitializeLeavesTheRingerWithAllRoutingOn) {
    init();
    EXPECT_EQ(TovIncaDspMgr::RINGER, mgr()->Codec());
    EXPECT_EQ(10, mgr()->Volume());
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(mgr()->IsConnected(i)) << i;
    EXPECT_FALSE(mgr()->IsConnected(6));
    EXPECT_FALSE(mgr()->IsConnected(-1));
    for (int ch = 0; ch < 2; ++ch) {
        const qd::dsp::VoiceCounters c = emu->counters(ch);
        EXPECT_EQ(1u, c.written + c.dropped_off) << ch;
        const std::vector<uint8_t> frame = emu->last_written(ch);
        ASSERT_EQ(172u, frame.size());
        EXPECT_EQ(std::vector<uint8_t>(160, 0xFF), std::vector<uint8_t>(frame.begin() + 12, frame.end()));
    }
    {
        dsp_config_RA dsp;
        EXPECT_EQ("17", std::string(dsp->GetValue("2.skp_lgax").c_str()));
    }
    mgr()->Connect(TovIncaDspMgr::RINGER);
    EXPECT_TRUE(traced("[INFO] Connect: new_codec=3  old_codec=3 - ignored"));
    EXPECT_EQ(0u, emu->count(DspRequest::Any));
}

TEST_F(DspRoutingTest, ProgramsOfTheThreePaths) {
    // Handset, from the initialised state.
    init();
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    EXPECT_EQ(0x03B00000u, word(0x01, 1) & 0xF3BF0007u); // preset A
    EXPECT_EQ(4u, field(0x01, 1, 0xF0));                // microphone 18 dB
    EXPECT_EQ(1u, field(0x02, 1, 0x00F00000));          // out C 2.5 dB
    EXPECT_EQ(0u, field(0x02, 1, 0x0F000000));          // out D off
    EXPECT_EQ(8193u, field(0x00, 2, 0x7FFF0000));       // IFG1 0 dB
    EXPECT_EQ(16347u, field(0x00, 2, 0x7FFF));          // IFG2 6 dB
    EXPECT_EQ(12u, field(0x6A, 1, 0x1F));               // summation input 3 <- 12
    EXPECT_EQ(25u, field(0x6A, 2, 0xFF00));             // at 20 dB
    EXPECT_EQ(0x7F5F, emu->data_word(0xC1, 0));         // equaliser 0 from profile 0
    EXPECT_EQ(11u, field(0x00, 1, 0x7C00));
    EXPECT_EQ(19u, field(0x68, 1, 0x3E0));
    for (int block : {0x6A, 0x61, 0x60, 0x66, 0x68})
        EXPECT_TRUE(on(block)) << block;
    EXPECT_FALSE(on(0x67));

    // Speaker.
    mgr()->Shutdown();
    init();
    mgr()->Connect(TovIncaDspMgr::SPEAKER);
    EXPECT_EQ(0x03830002u, word(0x01, 1) & 0xF3BF0007u); // preset C
    EXPECT_EQ(5u, field(0x01, 1, 0xF0));
    EXPECT_EQ(0x01000000u, word(0x02, 1));              // out D 1, A, B, C 0
    EXPECT_EQ(9192u, field(0x00, 2, 0x7FFF));
    EXPECT_EQ(32617u, field(0x40, 2, 0xFFFF));          // DSP to PCM 12 dB, both channels
    EXPECT_EQ(32617u, field(0x41, 2, 0xFFFF));
    EXPECT_EQ(0x1010, emu->data_word(0xD6, 8));
    EXPECT_EQ(0x72B7, emu->data_word(0xD6, 9));
    EXPECT_EQ(16384, emu->data_word(0xD5, 0));
    EXPECT_EQ(24577, emu->data_word(0xD4, 0));
    EXPECT_EQ(10362, emu->data_word(0xD4, 1));
    EXPECT_EQ(0u, field(0x67, 1, 0x3E0)); // the microphone flag of the speaker reads false
    EXPECT_EQ(13u, field(0x66, 1, 0x3E00000));
    EXPECT_TRUE(on(0x67));
    EXPECT_EQ(0x8000u, word(0x00, 1) & 0x8000u); // path flag

    // Ringer, from a handset start.
    mgr()->Shutdown();
    init();
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    mgr()->Connect(TovIncaDspMgr::RINGER);
    EXPECT_EQ(13u, field(0x00, 1, 0x7C00));
    EXPECT_EQ(0x38000u, word(0x00, 1) & 0xE0078000u);
    for (int block : {0x66, 0x67, 0x68, 0x60, 0x61})
        EXPECT_FALSE(on(block)) << block;
    EXPECT_TRUE(on(0x6A));
}

TEST_F(DspRoutingTest, VolumeSteps) {
    init();
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    EXPECT_EQ(0, mgr()->SetVolume(10));
    EXPECT_EQ(40u, field(0x6A, 2, 0xFF000000)); // 16 dB from the installed list
    EXPECT_EQ(40u, field(0x6A, 2, 0x00FF0000));
    EXPECT_EQ(0, mgr()->SetVolume(0));
    EXPECT_FALSE(on(0x6A));

    mgr()->Connect(TovIncaDspMgr::SPEAKER);
    EXPECT_EQ(0, mgr()->SetVolume(10));
    EXPECT_TRUE(on(0x6A));
    std::vector<uint16_t> d0 = {emu->data_word(0xD0, 8), emu->data_word(0xD0, 11), emu->data_word(0xD0, 14),
                                emu->data_word(0xD0, 16)};
    EXPECT_EQ((std::vector<uint16_t>{0x030C, 0xF332, 0x0F15, 0x0E72}), d0);
    std::vector<uint16_t> d3;
    for (int i = 0; i < 5; ++i)
        d3.push_back(emu->data_word(0xD3, i));
    EXPECT_EQ((std::vector<uint16_t>{3061, 6122, 29254, 29254, 32767}), d3);

    mgr()->Connect(TovIncaDspMgr::RINGER);
    struct Step {
        int32_t step;
        uint32_t value;
    };
    for (const Step& s : {Step{5, 45}, Step{20, 254}, Step{-3, 18}, Step{40, 254}}) {
        EXPECT_EQ(0, mgr()->SetVolume(s.step));
        EXPECT_EQ(s.value, field(0x6A, 2, 0xFF000000)) << s.step;
        EXPECT_EQ(s.value, field(0x6A, 2, 0x00FF0000)) << s.step;
    }
    EXPECT_EQ(0, mgr()->SetVolume(0));
    EXPECT_FALSE(on(0x6A));
    EXPECT_EQ(0, mgr()->Volume());
}

TEST_F(DspRoutingTest, Microphone) {
    init();
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    mgr()->set_mic_on(true, TovIncaDspMgr::HANDSET);
    EXPECT_EQ(16u, field(0x68, 1, 0x3E00000));
    mgr()->set_mic_on(false, TovIncaDspMgr::NONE); // the current codec, and all four flags
    EXPECT_EQ(0u, field(0x68, 1, 0x3E00000));
    mgr()->set_mic_on(true, TovIncaDspMgr::NONE);
    for (int c : {0, 1, 3})
        EXPECT_TRUE(mgr()->get_mic_on(c)) << c;
    EXPECT_FALSE(mgr()->get_mic_on(TovIncaDspMgr::SPEAKER));

    mgr()->Connect(TovIncaDspMgr::SPEAKER);
    mgr()->set_mic_on(true, TovIncaDspMgr::SPEAKER);
    EXPECT_EQ(0u, field(0x67, 1, 0x3E0));
    EXPECT_FALSE(mgr()->get_mic_on(TovIncaDspMgr::NONE));

    // The handset's flag waits for its Connect.
    const size_t writes = data_writes();
    mgr()->set_mic_on(false, TovIncaDspMgr::HANDSET);
    EXPECT_EQ(writes, data_writes());
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    EXPECT_EQ(0u, field(0x68, 1, 0x3E00000));

    // Codecs the phone does not have: the flag is kept, nothing else.
    for (int32_t c : {1, 5, -1}) {
        emu->clear_log();
        mgr()->set_mic_on(true, c);
        mgr()->Connect(c);
        EXPECT_EQ(0, mgr()->SetVolume(3));
        EXPECT_EQ(TovIncaDspMgr::HANDSET, mgr()->Codec()) << c;
        EXPECT_TRUE(traced("[WARN] Connect: codec " + std::to_string(c) + " not supported"));
    }
    EXPECT_TRUE(mgr()->get_mic_on(1));
    EXPECT_FALSE(mgr()->get_mic_on(5));
}

TEST_F(DspRoutingTest, ChannelRouting) {
    init();
    for (int32_t ch : {2, -1}) {
        EXPECT_FALSE(mgr()->ConnectDecoderToSum(ch, false));
        EXPECT_FALSE(mgr()->ConnectInputToEncoder(ch, false));
        EXPECT_FALSE(mgr()->ConnectDecoderToPeerEncoder(ch, false));
    }
    EXPECT_TRUE(mgr()->ConnectDecoderToSum(0, true)); // unchanged
    EXPECT_EQ(0u, emu->count(DspRequest::Any));
    EXPECT_FALSE(mgr()->ConnectDecoderToSum(1, false));
    EXPECT_EQ(0u, field(0x6A, 1, 0x3E0));
    EXPECT_FALSE(mgr()->IsConnected(3));
    EXPECT_FALSE(mgr()->ConnectDecoderToPeerEncoder(0, false));
    EXPECT_EQ(0u, field(0x41, 1, 0x3E0));
    EXPECT_TRUE(mgr()->ConnectDecoderToPeerEncoder(1, true));
    EXPECT_EQ(30u, field(0x40, 1, 0x3E0));

    // Handset, ringer, handset: flags and coder inputs stay as routed.
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    mgr()->ConnectInputToEncoder(0, false);
    mgr()->ConnectInputToEncoder(0, true);
    EXPECT_EQ(18u, field(0x40, 1, 0x7C00));
    mgr()->Connect(TovIncaDspMgr::RINGER);
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    EXPECT_EQ(18u, field(0x40, 1, 0x7C00));
    EXPECT_TRUE(mgr()->IsConnected(0));
    EXPECT_FALSE(mgr()->IsConnected(3));

    // All blocks off in order; the hybrid canceller stays as it was.
    emu->clear_log();
    IncaRegCache::Clear(); // every block is read again: the order shows in the log
    mgr()->ActivateBlocks(false);
    std::vector<int> blocks;
    for (const auto& e : emu->log())
        if (e.request == DspRequest::Write && e.bytes.size() > 4)
            blocks.push_back(e.bytes[1]);
    EXPECT_EQ((std::vector<int>{0x6A, 0x67, 0x00, 0x66, 0x60, 0x61}), blocks);
    EXPECT_TRUE(on(0x68));
}

// ------------------------------------------------------------ shell commands

using qdtest::TerminalOutput;

void run(std::vector<std::string> words) { qdtest::run_shell_command(std::move(words)); }

TEST_F(DspRoutingTest, DebugCommands) {
    TerminalOutput terminal;
    init();
    std::vector<std::vector<uint8_t>> first;
    for (int b = 0; b < 256; ++b)
        first.push_back(emu->block_image(b));

    mgr()->Connect(TovIncaDspMgr::SPEAKER);
    run({"dsp_get_param", "skp_att", "10"});
    EXPECT_EQ("done: 12  12.000000\n", terminal.take());

    run({"dsp_reinit"});
    EXPECT_EQ("done: 0\n", terminal.take());
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(first[b], emu->block_image(b)) << "block " << b; // the same DSP as after the first start

    emu->clear_log();
    run({"dsp_cmd"});
    EXPECT_NE(std::string::npos, terminal.take().find("Send dsp command. dsp_cmd <byte hex dump>"));
    run({"dsp_cmd", "86", "00", "40", "04"});
    EXPECT_EQ("done, res=0\n", terminal.take());
    ASSERT_EQ(1u, emu->count(DspRequest::Write));
    EXPECT_EQ(4u, emu->log()[0].length);
    EXPECT_EQ(0, emu->log()[0].error); // a read request of block 0x40 in the phone's byte order
    for (std::vector<std::string> bad : {std::vector<std::string>{"dsp_cmd", "860"},
                                         std::vector<std::string>{"dsp_cmd", "g1"},
                                         std::vector<std::string>{"dsp_cmd", "86", "0x"}}) {
        run(bad);
        EXPECT_NE(std::string::npos, terminal.take().find("Send dsp command."));
    }
    std::vector<std::string> long_cmd(514, "00");
    long_cmd[0] = "dsp_cmd";
    run(long_cmd);
    EXPECT_NE(std::string::npos, terminal.take().find("Send dsp command."));
    EXPECT_EQ(1u, emu->count(DspRequest::Write)); // nothing more sent

    run({"dsp_close"});
    EXPECT_EQ("done\n", terminal.take());
    EXPECT_FALSE(mgr()->GetCmd()->IsOpen());
}

// ------------------------------------------------------------ real audio

class DspAudioTest : public DspRoutingTest {
protected:
    // One second of a 1 kHz u-law tone at -10 dBm0 written to a decoder while the
    // clock runs; the sinks' last second.
    void play(int channel, double dbm0 = -10) {
        const std::vector<uint8_t> codes = qdtest::g711_encode(root(), "u-law", qdtest::tone(1000, dbm0, 8000));
        ASSERT_EQ(8000u, codes.size());
        emu->clear_outputs();
        for (size_t at = 0; at < codes.size(); at += 160) {
            ASSERT_EQ(160, mgr()->GetCoder(channel)->WriteAudioPacket(&codes[at], 160));
            emu->step(2);
        }
    }
    // The mic tone for one second of clock.
    void listen() {
        emu->clear_outputs();
        emu->step(100);
    }
    double level(DspSink sink, double hz = 1000) { return qdtest::level_dbm0(emu->sink_output(sink, 8000), hz); }
};

TEST_F(DspAudioTest, TheDecoderIsHeardOnThePathOfTheCodec) {
    init();
    struct Row {
        int32_t codec;
        DspSink heard, silent;
    };
    for (const Row& r : {Row{TovIncaDspMgr::HANDSET, DspSink::Earpiece, DspSink::Loudspeaker},
                         Row{TovIncaDspMgr::SPEAKER, DspSink::Loudspeaker, DspSink::Earpiece},
                         Row{TovIncaDspMgr::RINGER, DspSink::Loudspeaker, DspSink::Earpiece}}) {
        mgr()->Connect(r.codec);
        mgr()->SetVolume(20);
        play(0);
        EXPECT_GT(level(r.heard), -14.0) << r.codec;
        EXPECT_LT(level(r.silent), -60.0) << r.codec;
    }
    // Ringer from step 20 to step 5: 15 dB quieter.
    const double loud = level(DspSink::Loudspeaker);
    mgr()->SetVolume(5);
    play(0);
    EXPECT_NEAR(-15.0, level(DspSink::Loudspeaker) - loud, 0.2);
}

TEST_F(DspAudioTest, TheMicrophoneReachesTheEncoderOnlyWhereItShould) {
    init();
    emu->set_mic_tones({{1000, -10}});
    struct Row {
        int32_t codec;
        bool mic_on;
        bool heard;
    };
    for (const Row& r : {Row{TovIncaDspMgr::HANDSET, true, true}, Row{TovIncaDspMgr::HANDSET, false, false},
                         Row{TovIncaDspMgr::SPEAKER, false, true}, Row{TovIncaDspMgr::RINGER, true, false}}) {
        mgr()->Connect(r.codec);
        mgr()->set_mic_on(r.mic_on, TovIncaDspMgr::NONE);
        mgr()->ConnectInputToEncoder(0, false); // as the switching does after a codec change
        mgr()->ConnectInputToEncoder(0, true);
        listen();
        if (r.heard) {
            EXPECT_NEAR(-10.0, level(DspSink::Encoder0), 1.0) << r.codec << " " << r.mic_on;
        } else {
            EXPECT_LT(level(DspSink::Encoder0), -60.0) << r.codec << " " << r.mic_on;
        }
    }
}

// The start routes everything on the ringer path, whose encoder inputs stay open:
// the first call on the handset or speaker path asks for the input that its flag
// already holds, and the microphone is connected all the same.
TEST_F(DspAudioTest, TheFirstCallAfterTheStartSendsTheMicrophone) {
    for (int32_t path : {TovIncaDspMgr::HANDSET, TovIncaDspMgr::SPEAKER}) {
        if (path != TovIncaDspMgr::HANDSET)
            mgr()->Shutdown(); // a new start
        init();
        emu->set_mic_tones({{1000, -10}});
        ASSERT_TRUE(mgr()->IsConnected(0));
        mgr()->Connect(path);
        mgr()->set_mic_on(true, TovIncaDspMgr::NONE);
        EXPECT_TRUE(mgr()->ConnectInputToEncoder(0, true));
        EXPECT_EQ(18u, field(0x40, 1, 0x7C00)) << path;
        listen();
        EXPECT_NEAR(-10.0, level(DspSink::Encoder0), 1.0) << path;
        // Asked again, nothing is written.
        emu->clear_log();
        mgr()->ConnectInputToEncoder(0, true);
        EXPECT_EQ(0u, emu->count(DspRequest::Write)) << path;
    }
}

TEST_F(DspAudioTest, AConferenceSendsTheOtherCallToTheEncoder) {
    init();
    mgr()->Connect(TovIncaDspMgr::HANDSET);
    play(1);
    EXPECT_GT(level(DspSink::Encoder0), -14.0);
    mgr()->ConnectDecoderToPeerEncoder(1, false);
    play(1);
    EXPECT_LT(level(DspSink::Encoder0), -60.0);
}

} // namespace
