// The DSP command channel on the emulated DSP: firmware load, raw transfers and
// their failures, the register cache and read-modify-write.
// test-labels: unit
#include "dsp_fixture.h"

#include "dsp/oak_ioctl.h"
#include "esl/esl_exception.h"

#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using qd::dsp::DspRequest;
using qd::dsp::DspState;

class IncaCmdTest : public dsptest::DspTest {};

TEST_F(IncaCmdTest, InitializeResetsRestartsAndDownloadsTheImage) {
    const std::vector<uint8_t> image = qd::dsp::default_image();
    install_image(image);
    EXPECT_EQ(0, cmd->initialize());
    const uint64_t returned = qd::dsp::monotonic_ms();

    std::vector<qd::dsp::DspLogEntry> log = emu->log();
    std::vector<DspRequest> kinds;
    for (const auto& e : log)
        kinds.push_back(e.request);
    ASSERT_EQ((std::vector<DspRequest>{DspRequest::Open, DspRequest::Reset, DspRequest::Restart, DspRequest::Download}),
              kinds);
    EXPECT_GE(log[2].time_ms - log[1].time_ms, 1000u);
    EXPECT_EQ(image.size(), log[3].length);
    EXPECT_EQ(0, log[3].error);
    EXPECT_GE(returned - log[3].time_ms, 100u); // the settling pause after the download
    EXPECT_EQ(DspState::Running, emu->state());

    const std::string trace = trace_text();
    size_t at = 0;
    const std::vector<std::string> lines = {"initialize: start", "DownloadFirmware: start",
                                            "Downloading " + std::to_string(image.size()) + " bytes to dsp...\n",
                                            "DownloadFirmware: done", "Initialize: done 0"};
    for (const std::string& line : lines) {
        at = trace.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << trace;
    }
}

struct FailureCase {
    const char* name;
    // Prepares the failure; the channel is open when `opened` is set.
    bool opened;
    std::function<void(dsptest::DspTest*, qd::dsp::DspEmulator&)> arrange;
    // The operation: its result, or the exception's text as thrown.
    std::function<int32_t(IncaCmd&)> act;
    int32_t result;
    const char* thrown; // null: nothing thrown
    const char* logged;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class IncaCmdFailureTest : public dsptest::DspTest, public ::testing::WithParamInterface<FailureCase> {
public:
    void arrange_case(const FailureCase& c) { c.arrange(this, *emu); }
    void image(const std::vector<uint8_t>& bytes) { install_image(bytes); }
    void link_image(const char* target) { ASSERT_EQ(0, ::symlink(target, path("/inca_dsp.bin").c_str())); }
};

std::vector<uint8_t> corrupted_image() {
    std::vector<uint8_t> image = qd::dsp::default_image();
    image[image.size() / 2] ^= 0x40;
    return image;
}

std::vector<uint8_t> truncated_image() {
    std::vector<uint8_t> image = qd::dsp::default_image();
    image.resize(image.size() - 100);
    return image;
}

const uint32_t kWrite12[3] = {0x06006704, 0x11112222, 0x33334444};

const FailureCase kFailures[] = {
    {"NoDevice", false, [](dsptest::DspTest*, qd::dsp::DspEmulator& e) { e.detach(); },
     [](IncaCmd& c) { return c.initialize(); }, 0, "Can't open /dev/oakcmd",
     "[ERR] open_oakcmd: open() failed, err=2(No such file or directory)"},
    {"OpenRefused", false, [](dsptest::DspTest*, qd::dsp::DspEmulator& e) { e.fail_next(DspRequest::Open, EBUSY); },
     [](IncaCmd& c) { return c.initialize(); }, 0, "Can't open /dev/oakcmd",
     "[ERR] open_oakcmd: open() failed, err=16(Device or resource busy)"},
    {"NoImage", false, [](dsptest::DspTest*, qd::dsp::DspEmulator&) {}, [](IncaCmd& c) { return c.initialize(); }, 0,
     "open(inca_dsp.bin) failed:  No such file or directory", "DownloadFirmware: start"},
    {"ImageCorrupted", false,
     [](dsptest::DspTest* t, qd::dsp::DspEmulator&) {
         static_cast<IncaCmdFailureTest*>(t)->image(corrupted_image());
     },
     [](IncaCmd& c) { return c.initialize(); }, -1, nullptr,
     "[ERR] DownloadFirmware: ioctl() failed, err=22(Invalid argument)"},
    {"ImageTruncated", false,
     [](dsptest::DspTest* t, qd::dsp::DspEmulator&) {
         static_cast<IncaCmdFailureTest*>(t)->image(truncated_image());
     },
     [](IncaCmd& c) { return c.initialize(); }, -1, nullptr,
     "[ERR] DownloadFirmware: ioctl() failed, err=22(Invalid argument)"},
    // A kernel attribute announces a page and delivers a few bytes.
    {"ImageShortRead", false,
     [](dsptest::DspTest* t, qd::dsp::DspEmulator&) {
         static_cast<IncaCmdFailureTest*>(t)->link_image("/sys/kernel/uevent_seqnum");
     },
     [](IncaCmd& c) { return c.initialize(); }, 0, "read() failed:  Input/output error", "Downloading 4096 bytes"},
    {"Write", true, [](dsptest::DspTest*, qd::dsp::DspEmulator& e) { e.fail_next(DspRequest::Write, EIO); },
     [](IncaCmd& c) { return c.WriteCmd(kWrite12, 12); }, -1, nullptr,
     "[ERR] WriteCmd: write failed, err=5(Input/output error)"},
    {"Read", true, [](dsptest::DspTest*, qd::dsp::DspEmulator& e) { e.fail_next(DspRequest::Read, EIO); },
     [](IncaCmd& c) {
         uint32_t buf[3];
         return c.ReadCmd(buf, 12, 0);
     },
     -1, nullptr, "[ERR] ReadCmd: ioctl() failed, err=5(Input/output error)"},
    {"Reset", true, [](dsptest::DspTest*, qd::dsp::DspEmulator& e) { e.fail_next(DspRequest::Reset, EIO); },
     [](IncaCmd& c) { return c.Reset(); }, -1, nullptr, "[ERR] Reset: ioctl() failed, err=5(Input/output error)"},
    {"Restart", true, [](dsptest::DspTest*, qd::dsp::DspEmulator& e) { e.fail_next(DspRequest::Restart, EIO); },
     [](IncaCmd& c) { return c.Restart(); }, -1, nullptr, "[ERR] Restart: ioctl() failed, err=5(Input/output error)"},
    // Commands the DSP does not take: a length that is not 4 + 2N, one above 512
    // bytes, an unknown class.
    {"OddLength", true, [](dsptest::DspTest*, qd::dsp::DspEmulator&) {},
     [](IncaCmd& c) { return c.WriteCmd(kWrite12, 10); }, -1, nullptr,
     "[ERR] WriteCmd: write failed, err=22(Invalid argument)"},
    {"Overlong", true, [](dsptest::DspTest*, qd::dsp::DspEmulator&) {},
     [](IncaCmd& c) {
         static uint32_t big[132] = {0x060067FF};
         return c.WriteCmd(big, 4 + 2 * 0xFF);
     },
     -1, nullptr, "[ERR] WriteCmd: write failed, err=22(Invalid argument)"},
    {"UnknownClass", true, [](dsptest::DspTest*, qd::dsp::DspEmulator&) {},
     [](IncaCmd& c) {
         static const uint32_t odd[3] = {0x12006704, 1, 2};
         return c.WriteCmd(odd, 12);
     },
     -1, nullptr, "[ERR] WriteCmd: write failed, err=22(Invalid argument)"},
};

TEST_P(IncaCmdFailureTest, FailsWithItsLineAndResult) {
    const FailureCase& c = GetParam();
    if (c.opened)
        start();
    arrange_case(c);
    std::string thrown;
    int32_t result = 0;
    try {
        result = c.act(*cmd);
    } catch (const ESL_Exception& e) {
        thrown = e.message();
    }
    EXPECT_EQ(c.thrown ? c.thrown : "", thrown);
    if (!c.thrown) {
        EXPECT_EQ(c.result, result);
    }
    EXPECT_TRUE(traced(c.logged)) << trace_text();
    // Nothing a refused command carried reached a register.
    EXPECT_EQ(0u, emu->writes_of(0x67));
    if (!c.opened && c.result == -1) {
        EXPECT_EQ(DspState::Boot, emu->state()); // a refused image leaves the DSP waiting for one
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IncaCmdFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST_F(IncaCmdTest, UnchangedWritesAndKnownReadsStayInTheCache) {
    start();
    std::vector<uint32_t> w = command(0x86006704, {1, 2, 3, 4});
    ASSERT_EQ(0, cmd->WriteRegister(w.data()));
    EXPECT_EQ(0x06006704u, w[0]); // made a write command in place
    w = command(0x86006704, {1, 2, 3, 4});
    ASSERT_EQ(0, cmd->WriteRegister(w.data()));
    EXPECT_EQ(1u, emu->count(DspRequest::Write));
    EXPECT_TRUE(traced("WriteRegister: cache upd  0x06006704 0x67  12"));
    EXPECT_TRUE(traced("WriteRegister: cache hit  0x06006704 0x67  12"));
    EXPECT_EQ(3, emu->data_word(0x67, 2));

    uint32_t r[3] = {};
    ASSERT_EQ(0, cmd->ReadRegister(0x6704, r));
    EXPECT_EQ(0x06006704u, r[0]);
    EXPECT_EQ(0x00010002u, r[1]);
    EXPECT_EQ(0x00030004u, r[2]);
    EXPECT_TRUE(traced("ReadRegister : cache hit  0x86006704 0x67  12"));
    EXPECT_EQ(1u, emu->count(DspRequest::Write)); // nothing asked of the DSP
    EXPECT_EQ(0u, emu->count(DspRequest::Read));

    // A block never seen is read from the DSP once, then known.
    uint32_t r2[3] = {};
    ASSERT_EQ(0, cmd->ReadRegister(0x86006804, r2));
    ASSERT_EQ(0, cmd->ReadRegister(0x86006804, r2));
    EXPECT_EQ(1u, emu->count(DspRequest::Read));
    EXPECT_EQ(0x86006804u, r2[0]);
    EXPECT_TRUE(traced("ReadRegister : cache miss 0x86006804 0x68  12"));
}

TEST_F(IncaCmdTest, OnlyBlocksOfFortyBytesAreCached) {
    start();
    std::vector<uint16_t> data18(18, 0x1234), data19(19, 0x1234);
    for (int round = 0; round < 2; ++round) {
        std::vector<uint32_t> a = command(0x8600C112, data18);
        std::vector<uint32_t> b = command(0x8600C213, data19);
        ASSERT_EQ(0, cmd->WriteRegister(a.data()));
        ASSERT_EQ(0, cmd->WriteRegister(b.data()));
    }
    EXPECT_EQ(1u, emu->writes_of(0xC1));
    EXPECT_EQ(2u, emu->writes_of(0xC2));
    uint32_t buf[IncaCmd::MAX_CMD_BYTES / 4];
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, cmd->ReadRegister(0xC112, buf));
        ASSERT_EQ(0, cmd->ReadRegister(0xC213, buf));
    }
    EXPECT_EQ(2u, emu->count(DspRequest::Read)); // only the longer block, every time
}

TEST_F(IncaCmdTest, ResetDownloadAndFailedWritesForgetTheCache) {
    start();
    auto write = [this] {
        std::vector<uint32_t> w = command(0x86006704, {7, 7, 7, 7});
        return cmd->WriteRegister(w.data());
    };
    ASSERT_EQ(0, write());
    ASSERT_EQ(0, cmd->Reset()); // the DSP is back at its reset values
    emu->set_state(DspState::Running);
    ASSERT_EQ(0, write());
    EXPECT_EQ(2u, emu->writes_of(0x67));

    emu->fail_next(DspRequest::Write, EIO);
    uint32_t other[3] = {0x06006704, 1, 1};
    EXPECT_EQ(-1, cmd->WriteRegister(other));
    EXPECT_TRUE(traced("[ERR] WriteRegister: WriteCmd failed"));
    ASSERT_EQ(0, write()); // the DSP still holds 7s, but the cache no longer claims it
    EXPECT_EQ(3u, emu->writes_of(0x67));

    ASSERT_EQ(0, cmd->DownloadFirmware());
    ASSERT_EQ(0, write());
    EXPECT_EQ(4u, emu->writes_of(0x67)); // a new program starts at its reset values
    EXPECT_EQ(7, emu->data_word(0x67, 3));
}

TEST_F(IncaCmdTest, ModifyRegisterChecksItsArgumentsAndPlacesTheValue) {
    start();
    struct Row {
        uint32_t id;
        int32_t word;
        uint32_t mask, value;
        bool shift;
        int32_t result;
        uint32_t word1; // word 1 of block 0x40 afterwards
        const char* logged;
    };
    const Row rows[] = {
        {0x86004004, 0, 0xFF, 1, true, -1, 0, "[ERR] Error: wrong word number 0 while expected cmd length is 3"},
        {0x86004004, 3, 0xFF, 1, true, -1, 0, "[ERR] Error: wrong word number 3 while expected cmd length is 3"},
        {0x86004001, 2, 0xFF, 1, true, -1, 0, "[ERR] Error: wrong word number 2 while expected cmd length is 1"},
        {0x86004004, 1, 0, 5, true, -1, 0, "[ERR] Error: wrong mask: 0x0"},
        {0x86004004, 1, 0x1F, 33, true, 0, 0x1, nullptr},            // cut by the field
        {0x86004004, 1, 0x7C00, 16, true, 0, 0x4001, nullptr},       // shifted into its field
        {0x86004004, 1, 0xA1008000, 0xA0008000, false, 0, 0xA000C001, nullptr}, // already in place
        {0x86004004, 1, 0, 0xFFFF, false, 0, 0xA000C001, nullptr},   // written back unchanged
    };
    for (const Row& r : rows) {
        size_t writes = emu->count(DspRequest::Write);
        EXPECT_EQ(r.result, cmd->ModifyRegister(r.id, r.word, r.mask, r.value, r.shift)) << r.word << " " << r.mask;
        if (r.logged) {
            EXPECT_TRUE(traced(r.logged)) << r.logged;
        }
        if (r.result < 0) {
            EXPECT_EQ(writes, emu->count(DspRequest::Write));
        } else {
            EXPECT_EQ(uint32_t(emu->data_word(0x40, 0)) << 16 | emu->data_word(0x40, 1), r.word1);
        }
    }
    EXPECT_TRUE(traced("WriteRegister: cache hit  0x06004004 0x40  12")); // mask 0: nothing new to send

    // A read that fails is the result; nothing is written.
    emu->fail_next(DspRequest::Read, EIO);
    size_t writes = emu->writes_of(0x41);
    EXPECT_EQ(-1, cmd->ModifyRegister(0x86004104, 1, 0x1F, 3, true));
    EXPECT_EQ(writes, emu->writes_of(0x41));
}

TEST_F(IncaCmdTest, LateOrShortAnswersFailTheRead) {
    start();
    uint32_t buf[3];
    emu->delay_answers(300);
    const uint64_t t0 = qd::dsp::monotonic_ms();
    EXPECT_EQ(-1, cmd->ReadRegister(0x86006704, buf));
    std::vector<qd::dsp::DspLogEntry> log = emu->log();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(DspRequest::Read, log[1].request);
    EXPECT_GE(log[1].time_ms - t0, 200u); // asked anyway once the wait ran out
    EXPECT_TRUE(traced("[ERR] ReadRegister: ReadCmd failed. got=0 expected=12"));

    emu->delay_answers(0);
    emu->shorten_next_answer(6);
    EXPECT_EQ(-1, cmd->ReadRegister(0x86006704, buf));
    EXPECT_TRUE(traced("[ERR] ReadRegister: ReadCmd failed. got=6 expected=12"));
    emu->drop_next_answer();
    EXPECT_EQ(-1, cmd->ReadRegister(0x86006704, buf));
    EXPECT_EQ(2, traced_count("got=0 expected=12"));
    // The stale answer of the late read is not taken for a later one.
    EXPECT_EQ(0, cmd->ReadRegister(0x86006704, buf));
    EXPECT_EQ(0x86006704u, buf[0]);
}

TEST_F(IncaCmdTest, ShutdownOfAClosedChannelOnlyLogs) {
    cmd->Shutdown();
    EXPECT_EQ(2, traced_count("[INFO]")) << trace_text();
    EXPECT_EQ(0, traced_count("[ERR]"));
    EXPECT_TRUE(traced("[INFO] Shutdown: start"));
    EXPECT_TRUE(traced("[INFO] Shutdown: done"));
    EXPECT_EQ(0u, emu->count(DspRequest::Any));
}

TEST_F(IncaCmdTest, ConcurrentReadModifyWritesKeepEveryField) {
    start();
    ESL_Debug_Manager::instance()->set_group_config("inca_cmd", {true, 1, 35}, true);
    const uint32_t masks[4] = {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &masks] {
            for (uint32_t i = 0; i < 1000; ++i)
                ASSERT_EQ(0, cmd->ModifyRegister(0x86006A04, 2, masks[t], (i + 1u + t) & 0xFF, true));
        });
    for (std::thread& t : threads)
        t.join();
    uint32_t buf[3];
    ASSERT_EQ(0, cmd->ReadRegister(0x6A04, buf));
    EXPECT_EQ(0xE8E9EAEBu, buf[2]); // (1000 + t) & 0xFF in field t
    EXPECT_EQ(0xE8E9u, emu->data_word(0x6A, 2));
    EXPECT_EQ(0xEAEBu, emu->data_word(0x6A, 3));
}

} // namespace
