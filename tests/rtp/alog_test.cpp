// The audio capture log: markers before each run of frames on a driven clock,
// clearing, the TCP service with a real client on 127.0.0.1, and the choice
// between the capturing log and the one that does nothing.
// test-labels: unit
#include "rtp/alog.h"

#include "alog_client.h"

#include "config/config_fixture.h"
#include "core/program_options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = alogtest::Bytes;
using alogtest::Client;
using alogtest::take_client;

Bytes frame(int n, int seed) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>(seed + i);
    return b;
}

Bytes marker(uint32_t gap, uint32_t time) {
    Bytes m = {0x00, 0x12, 0x43, 0x56};
    for (uint32_t v : {gap, time})
        for (int s = 24; s >= 0; s -= 8)
            m.push_back(static_cast<unsigned char>(v >> s));
    m.push_back(0);
    return m;
}

Bytes drain(ALogImpl& log, int stream) {
    Bytes out(static_cast<size_t>(log.StreamSize(stream)));
    if (!out.empty()) {
        EXPECT_EQ(int32_t(out.size()), log.ReadStream(stream, out.data(), int32_t(out.size())));
    }
    return out;
}

void append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

class ALogTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        log_.reset(new ALogImpl(0, [this] { return now_.load(); }));
    }
    void TearDown() override {
        log_.reset();
        configtest::ConfigTest::TearDown();
    }
    std::atomic<uint32_t> now_{100000};
    std::unique_ptr<ALogImpl> log_;
};

TEST_F(ALogTest, AMarkerStartsEachRunOfFrames) {
    struct Case {
        const char* what;
        int64_t late;     // ms after the second frame was due
        int64_t gap;      // expected gap field, -1: no marker
    } cases[] = {
        {"on time", 0, -1},          {"31 ms late", 31, 31},  {"12 ms late", 12, 13},
        {"10 ms late", 10, -1},      {"11 ms late", 11, 11},  {"early", -7, -1},
        {"2^24 + 16 ms late", (int64_t(1) << 24) + 16, 17},
    };
    for (int stream : {int(ALogImpl::RX), int(ALogImpl::TX)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " stream " + std::to_string(stream));
            log_->Clear();
            auto write = [&](const Bytes& f) {
                if (stream == ALogImpl::RX)
                    log_->WriteRx(f.data(), int32_t(f.size()));
                else
                    log_->WriteTx(f.data(), int32_t(f.size()));
            };
            const uint32_t t0 = now_;
            Bytes first = frame(160, 1), second = frame(160, 2);
            write(first);
            now_ = uint32_t(t0 + 20 + c.late); // 160 bytes last 20 ms
            write(second);
            Bytes want = marker(0xFFFFFF, t0);
            append(want, first);
            if (c.gap >= 0)
                append(want, marker(uint32_t(c.gap), now_));
            append(want, second);
            EXPECT_EQ(want, drain(*log_, stream));
            EXPECT_EQ(0, log_->StreamSize(1 - stream));
            now_ = now_ + 1000;
        }
    }
}

TEST_F(ALogTest, SteadyFramesGetOneMarkerAndRecordsNone) {
    Bytes want = marker(0xFFFFFF, now_);
    for (int i = 0; i < 50; ++i) {
        Bytes f = frame(160, i);
        log_->WriteRx(f.data(), 160);
        append(want, f);
        now_ += 20;
    }
    EXPECT_EQ(want, drain(*log_, ALogImpl::RX));

    Bytes record = frame(12, 9);
    log_->Write(record.data(), 12);
    log_->Write(record.data(), 0);
    log_->Write(record.data(), -5);
    EXPECT_EQ(record, drain(*log_, ALogImpl::RECORDS));
}

TEST_F(ALogTest, ClearEmptiesEveryStreamAndTheNextFramesStartNewRuns) {
    Bytes f = frame(80, 3);
    log_->WriteRx(f.data(), 80);
    log_->WriteTx(f.data(), 80);
    log_->Write(f.data(), 12);
    now_ += 10;
    EXPECT_TRUE(alog_control(log_.get(), "clear"));
    for (int s = 0; s < ALogImpl::STREAMS; ++s)
        EXPECT_EQ(0, log_->StreamSize(s)) << s;
    log_->WriteRx(f.data(), 80);
    log_->WriteTx(f.data(), 80);
    Bytes want = marker(0xFFFFFF, now_);
    append(want, f);
    EXPECT_EQ(want, drain(*log_, ALogImpl::RX));
    EXPECT_EQ(want, drain(*log_, ALogImpl::TX));
}

TEST_F(ALogTest, ControlWordsSwitchTheLog) {
    EXPECT_TRUE(log_->IsEnabled());
    EXPECT_TRUE(alog_control(log_.get(), "off"));
    EXPECT_FALSE(log_->IsEnabled());
    EXPECT_TRUE(alog_control(log_.get(), "on"));
    EXPECT_TRUE(log_->IsEnabled());
    for (const char* word : {"", "ON", "clearx", "1"})
        EXPECT_FALSE(alog_control(log_.get(), word)) << word;
    EXPECT_TRUE(log_->IsEnabled());
    EXPECT_STREQ("Audio log control. [clear | off | on] [ch] (Note: at phone start it is clean and on", kALogHelp);
}

TEST_F(ALogTest, ServiceSendsTheAskedStreamAndLeavesLaterBytesForTheNextRequest) {
    EXPECT_EQ(-1, log_->Service()); // nobody waits
    Client client(log_->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(take_client(*log_));
    EXPECT_EQ(Bytes(10, 0), client.receive(10));

    // An empty stream: "0" and nothing after it; unknown bytes get nothing.
    client.send(2);
    Bytes zero(10, 0);
    zero[0] = '0';
    EXPECT_EQ(zero, client.receive(10));
    client.send(7);
    client.send(0);
    client.send(2);
    EXPECT_EQ(zero, client.receive(10));

    Bytes written;
    auto write_frame = [&](int i) {
        Bytes f = frame(160, i);
        log_->WriteRx(f.data(), 160);
        if (i == 0)
            append(written, marker(0xFFFFFF, now_));
        append(written, f);
        now_ += 20;
    };
    // More than the socket buffers hold, so the reply is still being sent while
    // the audio thread goes on writing.
    const int first_frames = 4000;
    for (int i = 0; i < first_frames; ++i)
        write_frame(i);
    client.send(1);
    long n = client.length();
    EXPECT_EQ(13 + first_frames * 160, n);
    std::thread writer([&] {
        for (int i = first_frames; i < first_frames + 200; ++i) {
            write_frame(i);
            if (i % 20 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Bytes got = client.receive(size_t(n));
    ASSERT_EQ(size_t(n), got.size());
    writer.join();
    client.send(1);
    long rest = client.length();
    EXPECT_EQ(200 * 160, rest);
    append(got, client.receive(size_t(rest)));
    EXPECT_EQ(written, got); // nothing lost, nothing twice, in order
    EXPECT_EQ(0, log_->StreamSize(ALogImpl::RX));
}

TEST_F(ALogTest, OneClientAtATimeAndASilentClientHoldsNobody) {
    Client first(log_->Port());
    ASSERT_TRUE(take_client(*log_));
    EXPECT_EQ(Bytes(10, 0), first.receive(10));

    Client second(log_->Port()); // waits in the backlog
    ASSERT_TRUE(second.connected());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(-1, log_->Service()); // returns at once while the first is served
    EXPECT_TRUE(second.quiet_for(50));

    first.close();
    ASSERT_TRUE(take_client(*log_));
    EXPECT_EQ(Bytes(10, 0), second.receive(10));
    second.send(3);
    EXPECT_EQ(0, second.length());
}

TEST_F(ALogTest, AClientLeavingInTheMiddleOfAReplyEndsOnlyThatReply) {
    Bytes big = frame(ALogImpl::kStreamBytes, 5);
    log_->Write(big.data(), int32_t(big.size()));
    {
        Client quitter(log_->Port());
        ASSERT_TRUE(take_client(*log_));
        EXPECT_EQ(10u, quitter.receive(10).size());
        quitter.send(3);
        EXPECT_EQ(ALogImpl::kStreamBytes, quitter.length());
        EXPECT_EQ(1000u, quitter.receive(1000).size());
    } // closed with most of the reply unread
    Client next(log_->Port());
    ASSERT_TRUE(take_client(*log_));
    EXPECT_EQ(Bytes(10, 0), next.receive(10));
    next.send(2);
    EXPECT_EQ(0, next.length());
}

// The process-wide choice, with the settings of a phone.
class ALogInstanceTest : public configtest::ConfigTest {
protected:
    void TearDown() override {
        set_unit_test_mode(false);
        configtest::ConfigTest::TearDown();
    }
    // Makes the default port the given one.
    static void use_port(uint16_t port) { g_instance_numbers[0] = uint16_t(port - 9900); }
    static uint16_t free_tcp_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    static bool can_bind(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
};

TEST_F(ALogInstanceTest, CaptureOnlyWithTestModeOrDebugSocketsOrUtm) {
    const uint16_t port = free_tcp_port();
    use_port(port);
    set_unit_test_mode(false);
    ALog* null_log = ALog::instance();
    EXPECT_FALSE(null_log->IsEnabled());
    null_log->SetEnabled(true);
    EXPECT_FALSE(null_log->IsEnabled());
    null_log->WriteRx("abc", 3);
    EXPECT_EQ(-1, null_log->Service());
    EXPECT_TRUE(can_bind(port)); // no port opened

    struct Case {
        const char* what;
        bool test_mode, debug_sockets, utm;
    } cases[] = {{"-t", true, false, false}, {"DEBUG_SOCKETS", false, true, false}, {"UTM", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_unit_test_mode(c.test_mode);
        {
            general_info_WA general;
            general->debug_sockets = c.debug_sockets;
            general->utm = c.utm;
        }
        ALog* log = ALog::instance();
        ASSERT_NE(null_log, log);
        EXPECT_TRUE(log->IsEnabled());
        EXPECT_EQ(port, static_cast<ALogImpl*>(log)->Port());
        EXPECT_FALSE(can_bind(port));
    }
    // Decided at every call.
    set_unit_test_mode(false);
    {
        general_info_WA general;
        general->debug_sockets = general->utm = false;
    }
    EXPECT_EQ(null_log, ALog::instance());
}

TEST_F(ALogInstanceTest, ATakenPortGivesOneErrorAndTheLogThatDoesNothing) {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(taken, 1));
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    use_port(ntohs(a.sin_port));
    set_unit_test_mode(true);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(ALog::instance()->IsEnabled());
    EXPECT_EQ(1, traced_count("Socket bind error code 98"));
    ::close(taken);
}

} // namespace
