// Media streams against baresip on loopback, each test inside a network namespace of
// its own: the test places the call with a raw INVITE, drives the stream in real
// time as the RTP manager does, and checks what each side heard: baresip's 440 Hz in
// our frames, our 1004 Hz in baresip's decode dump, a digit, both sides' RTCP,
// symmetric RTP, a peer that stops for a while, random datagrams and a peer that
// never answers.
// test-labels: peer netns slow
#include "rtp/rtp_session.h"

#include "config/config_fixture.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "support/baresip_process.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/recording_notify.h"
#include "support/rtp_stream_drive.h"
#include "support/tone_measure.h"
#include "support/tshark_capture.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kBaresipSip = 5071;
constexpr uint16_t kCallerSip = 5062;
// Our RTP (RTCP one above) and the first of the pool's encrypted pairs: below
// the kernel's range for port 0 (32768 to 60999 in a new namespace), where
// baresip's own sockets (its DNS client's) and the test's stranger are bound.
// One of them on a port of the pool made the pool throw before the call.
constexpr uint16_t kOurRtp = 23000;
constexpr uint16_t kOurEncryptedRtp = 24000;
constexpr uint16_t kOurPagingRtp = 3771;
constexpr double kOurTone = 1004.0;
constexpr double kTheirTone = 440.0;

// Our side of the SIP dialog: a UDP socket on 127.0.0.1:5062 that sends the INVITE,
// the ACK and the BYE by hand and reads baresip's answers within bounds.
class RawCaller {
public:
    RawCaller() : socket_(kCallerSip) {}
    bool ok() const { return socket_.ok(); }

    // INVITE offering payload (0 PCMU, 8 PCMA) and telephone-event 101 on our RTP
    // port; true with baresip's media port once its 200 came (within timeout_ms),
    // then ACKed.
    bool invite(uint16_t to, int payload, int timeout_ms, uint16_t* media_port) {
        to_ = to;
        const char* codec = payload == 8 ? "PCMA" : "PCMU";
        const std::string sdp = "v=0\r\no=qd 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio " + std::to_string(kOurRtp) + " RTP/AVP " + std::to_string(payload) +
                                " 101\r\na=rtpmap:" + std::to_string(payload) + " " + codec +
                                "/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                                "a=ptime:20\r\na=sendrecv\r\n";
        if (!socket_.send_to(to_, request("INVITE", 1, "z9hG4bK-qd-invite",
                                          "Content-Type: application/sdp\r\n", sdp)))
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string answer;
        while (std::chrono::steady_clock::now() < end) {
            std::string got;
            if (!socket_.receive(&got, 100))
                continue;
            if (got.rfind("SIP/2.0 ", 0) == 0 && got.find("CSeq: 1 INVITE") != std::string::npos) {
                const int status = std::atoi(got.c_str() + 8);
                if (status >= 300) {
                    last_answer_ = got;
                    return false;
                }
                if (status >= 200) {
                    answer = got;
                    break;
                }
            }
        }
        last_answer_ = answer;
        if (answer.empty())
            return false;
        std::smatch m;
        if (std::regex_search(answer, m, std::regex("\r\nTo:[^\r\n]*;tag=([^;\r\n]+)")))
            to_tag_ = m[1];
        if (!std::regex_search(answer, m, std::regex("\r\nm=audio ([0-9]+) ")))
            return false;
        *media_port = uint16_t(std::atoi(m[1].str().c_str()));
        return socket_.send_to(to_, request("ACK", 1, "z9hG4bK-qd-ack", "", ""));
    }
    // BYE; true when its 200 came within timeout_ms.
    bool bye(int timeout_ms) {
        if (!socket_.send_to(to_, request("BYE", 2, "z9hG4bK-qd-bye", "", "")))
            return false;
        for (int i = 0; i < timeout_ms / 100; ++i) {
            std::string got;
            if (socket_.receive(&got, 100) && got.rfind("SIP/2.0 200", 0) == 0 &&
                got.find("CSeq: 2 BYE") != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::string request(const std::string& method, int cseq, const std::string& branch, const std::string& extra,
                        const std::string& body) const {
        const std::string target = "sip:bob@127.0.0.1:" + std::to_string(to_);
        return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(kCallerSip) +
               ";branch=" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1:" +
               std::to_string(kCallerSip) + ">;tag=qd-from\r\nTo: <" + target + ">" +
               (to_tag_.empty() ? "" : ";tag=" + to_tag_) + "\r\nCall-ID: qd-call@127.0.0.1\r\nCSeq: " +
               std::to_string(cseq) + " " + method + "\r\nContact: <sip:alice@127.0.0.1:" +
               std::to_string(kCallerSip) + ">\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

public:
    // The final answer to the INVITE ("" when none came).
    const std::string& last_answer() const { return last_answer_; }

private:
    qdtest::UdpListener socket_;
    std::string last_answer_;
    uint16_t to_ = 0;
    std::string to_tag_;
};

// How one call goes.
struct CallPlan {
    int payload = 0;           // 0 PCMU, 8 PCMA
    int seconds = 4;           // of stream after the answer
    int policy = 0;            // symmetric RTP policy
    int signalled_offset = 0;  // added to baresip's port as the signalled destination
    // Called once per 10 ms slot (slot count from the stream's start) before the
    // slot's work; may start a digit or disturb the peer.
    std::function<void(int slot, RTP_Session&)> at_slot;
    // The stream also ends once its seconds have passed, with slots left: a
    // process that lags behind its slots streams on past them.
    bool end_by_clock = false;
};

// What our side saw of one call.
struct CallSeen {
    uint16_t peer_port = 0;
    std::vector<std::vector<int16_t>> frames; // decoded, in order; empty: a miss
    uint32_t read_misses = 0;
    RTP_Receiver_Stats stats;
    sockaddr_in destination{};      // of our RTP at the end
    sockaddr_in rtcp_destination{}; // of our RTCP at the end
};

class RtpBaresipTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("rtp", {true, 2, 35}, true);
        ESL_Debug_Manager::instance()->set_group_config("rtcp", {true, 2, 35}, true);
    }

    // Skips (or, with CI set, fails) when a peer program is missing.
    bool peers_missing(bool tshark = false) {
        if (access(qdtest::kBaresipPath, X_OK) == 0 && (!tshark || access(qdtest::kTsharkPath, X_OK) == 0))
            return false;
        if (getenv("CI"))
            ADD_FAILURE() << "baresip or tshark is missing (scripts/debian-packages.txt)";
        return true;
    }

    static qdtest::BaresipOptions far_phone() {
        qdtest::BaresipOptions o;
        o.port = kBaresipSip;
        o.user = "bob";
        o.net_interface = "127.0.0.1";
        o.rtp_ports = "10000-10099";
        o.audio_source = "ausine," + std::to_string(int(kTheirTone));
        o.audio_player = "alsa,null";
        o.modules = {"ausine", "alsa", "sndfile", "rtcpsummary"};
        o.dump_folder = "D";
        o.extra_config = "ausrc_srate\t\t48000\nausrc_channels\t\t2\n"; // all its sine source makes
        return o;
    }

    // Whether no port of first..last is one the kernel may give a socket bound
    // to port 0 in this namespace.
    static bool outside_port_zero_range(uint16_t first, uint16_t last) {
        unsigned low = 0, high = 0;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
        return low > 0 && (last < low || first > high);
    }

    // Places the call on baresip, drives our stream for the plan's seconds as the
    // RTP manager does (every 10 ms: drain RTP, tick, drain RTCP; every 20 ms a
    // frame of our tone or a digit step, and a frame read) and hangs up.
    void call(qdtest::BaresipProcess& peer, const CallPlan& plan, CallSeen* seen) {
        RawCaller caller;
        ASSERT_TRUE(caller.ok());
        ASSERT_TRUE(caller.invite(peer.port(), plan.payload, 10000, &seen->peer_port))
            << caller.last_answer() << "\n" << peer.log();
        for (uint16_t base : {kOurRtp, kOurEncryptedRtp})
            ASSERT_TRUE(outside_port_zero_range(base, uint16_t(base + 2 * QD::KoRTPSocketPool::kPairs - 1))) << base;
        std::unique_ptr<QD::KoRTPSocketPool> pool;
        std::unique_ptr<RTP_Session> stream;
        try {
            pool = std::make_unique<QD::KoRTPSocketPool>(kOurRtp, kOurEncryptedRtp, kOurPagingRtp, INADDR_LOOPBACK);
            stream = std::make_unique<RTP_Session>(
                kOurRtp, RTP_Endpoint{INADDR_LOOPBACK, uint16_t(seen->peer_port + plan.signalled_offset)}, plan.payload,
                &heard_, 1, 0x00C0FFEE, 0, 0, nullptr, nullptr, pool.get(), false, 0, 0, 101, false);
        } catch (const ESL_Exception& e) {
            FAIL() << "our stream: " << e.message();
        }
        RTP_Session& session = *stream;
        session.SetSymmetricPolicy(plan.policy);
        size_t phase = 0;
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        const timespec start = due;
        for (int slot = 0; slot < plan.seconds * 100; ++slot) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (plan.end_by_clock && now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 >= plan.seconds)
                break;
            if (plan.at_slot)
                plan.at_slot(slot, session);
            qdtest::drain_stream(session, true);
            session.Tick();
            qdtest::drain_stream(session, false);
            if (slot % 2 == 0) {
                if (session.IsDtmfActive()) {
                    session.SendDtmfStep();
                } else {
                    uint8_t frame[160];
                    for (uint8_t& x : frame) {
                        const int v = int(std::lround(8000.0 * std::sin(2.0 * M_PI * kOurTone * double(phase++) / 8000.0)));
                        x = plan.payload == 8 ? linear_to_alaw(v) : linear_to_ulaw(v);
                    }
                    uint8_t header[12] = {0x80, uint8_t(plan.payload)};
                    EXPECT_EQ(1, session.Write(frame, sizeof frame, header));
                }
                uint8_t got[400], header[12];
                const int n = session.Read(got, sizeof got, header);
                seen->frames.push_back(n > 0 ? qdtest::spandsp_decode(got, size_t(n), plan.payload == 8 ? 1 : 0)
                                             : std::vector<int16_t>());
            }
            due.tv_nsec += 10000000;
            if (due.tv_nsec >= 1000000000) {
                due.tv_nsec -= 1000000000;
                ++due.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        }
        seen->read_misses = session.ReadMisses();
        seen->stats = session.Receiver().GetStats();
        seen->destination = session.Sender().Destination();
        seen->rtcp_destination = session.Rtcp().GetDestination();
        EXPECT_TRUE(caller.bye(5000)) << peer.log();
    }

    // Blocks of 10 frames read in a row (200 ms, whole periods of both tones); how
    // many there are and how many hold the tone with every other bin 40 dB lower.
    static void tone_blocks(const std::vector<std::vector<int16_t>>& frames, size_t from, size_t to, double tone,
                            int* blocks, int* clean) {
        *blocks = *clean = 0;
        std::vector<int16_t> block;
        for (size_t i = from; i < to && i < frames.size(); ++i) {
            if (frames[i].size() != 160) {
                block.clear();
                continue;
            }
            block.insert(block.end(), frames[i].begin(), frames[i].end());
            if (block.size() < 1600)
                continue;
            ++*blocks;
            *clean += tone_is_clean(block, tone);
            block.clear();
        }
    }
    static bool tone_is_clean(const std::vector<int16_t>& samples, double tone) {
        if (qdtest::sine_amplitude(samples, tone) < 500.0)
            return false;
        for (double other : {300.0, 440.0, 700.0, 1004.0, 1500.0, 2000.0, 3000.0})
            if (other != tone && qdtest::power_ratio_db(samples, other, tone) > -40.0)
                return false;
        return true;
    }

    // Once baresip has written its summary of the ended call: its decode dump holds
    // our tone cleanly in at least 90% of its blocks of 2000 samples (250 ms) from
    // the second second on, and in at least min_blocks of them.
    static void expect_our_tone_in_dump(const qdtest::BaresipProcess& peer, int min_blocks) {
        ASSERT_TRUE(peer.wait_log("EX=BareSip;", 5000)) << peer.log();
        std::string why;
        const std::vector<int16_t> samples = peer.decode_dump(&why);
        ASSERT_FALSE(samples.empty()) << why;
        int blocks = 0, clean = 0;
        for (size_t at = 8000; at + 2000 <= samples.size(); at += 2000) {
            ++blocks;
            clean += tone_is_clean(std::vector<int16_t>(samples.begin() + long(at), samples.begin() + long(at + 2000)),
                                   kOurTone);
        }
        EXPECT_GE(blocks, min_blocks);
        EXPECT_GE(clean * 10, blocks * 9) << clean << " of " << blocks << " blocks hold a clean 1004 Hz";
    }
    // The same for baresip's tone in the frames we read, from frame from on, in
    // blocks of 10 frames read in a row.
    static void expect_their_tone_in_frames(const CallSeen& seen, size_t from, int min_blocks) {
        int blocks = 0, clean = 0;
        tone_blocks(seen.frames, from, seen.frames.size(), kTheirTone, &blocks, &clean);
        EXPECT_GE(blocks, min_blocks);
        EXPECT_GE(clean * 10, blocks * 9) << clean << " of " << blocks << " blocks hold a clean 440 Hz";
    }

    qdtest::RecordingNotify heard_;
};

// PCMU both ways for 14 s with a digit: baresip's tone in our frames, ours in its
// dump, the digit's event once in its log; its RTCP (SR and SDES) parses here
// without a drop line, and its summary at the hang-up shows the loss and delay our
// reports gave it.
TEST_F(RtpBaresipTest, VoiceDigitAndReportsBothWaysInPcmu) {
    if (peers_missing())
        GTEST_SKIP() << "baresip is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        qdtest::BaresipProcess peer(far_phone());
        ASSERT_TRUE(peer.start()) << peer.log();
        CallPlan plan;
        plan.seconds = 14;
        plan.at_slot = [](int slot, RTP_Session& s) {
            if (slot == 300)
                s.StartDtmf(5);
        };
        CallSeen seen;
        ASSERT_NO_FATAL_FAILURE(call(peer, plan, &seen));
        expect_their_tone_in_frames(seen, 50, 20);
        EXPECT_EQ(seen.stats.expected, seen.stats.received);
        expect_our_tone_in_dump(peer, 20);

        EXPECT_EQ(1, peer.count_log("received event: '5' (end=0)")) << peer.log();

        EXPECT_TRUE(traced("[ SR ] SRC ")) << trace_text();
        EXPECT_TRUE(traced("[ SDES ]"));
        EXPECT_FALSE(traced("RTCP packet dropped"));
        std::smatch m;
        const std::string log = peer.log();
        ASSERT_TRUE(std::regex_search(log, m, std::regex("EX=BareSip;[^\n]*PL=([0-9-]+),([0-9-]+);[^\n]*DL=([0-9.]+);")))
            << log;
        EXPECT_EQ("0", m[2].str()) << m[0];
        EXPECT_LT(std::atof(m[3].str().c_str()), 20.0) << m[0];
    };
    QD_RUN_IN_NETNS(body);
}

// PCMA both ways in a call too short for our first report: the tones as above, and
// baresip's summary says it collected no RTCP. The stream ends by the clock: one
// that lagged behind its slots under load lasted past our first report.
TEST_F(RtpBaresipTest, VoiceBothWaysInPcmaAndNoReportsFromAShortCall) {
    if (peers_missing())
        GTEST_SKIP() << "baresip is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        qdtest::BaresipProcess peer(far_phone());
        ASSERT_TRUE(peer.start()) << peer.log();
        CallPlan plan;
        plan.payload = 8;
        plan.seconds = 2;
        plan.end_by_clock = true;
        CallSeen seen;
        ASSERT_NO_FATAL_FAILURE(call(peer, plan, &seen));
        expect_their_tone_in_frames(seen, 25, 4);
        expect_our_tone_in_dump(peer, 2);
        EXPECT_EQ(1, peer.count_log("EX=BareSip;ERROR=No RTCP stats collected;")) << peer.log();
    };
    QD_RUN_IN_NETNS(body);
}

// Symmetric RTP. Policy 1 with a signalled port 50 above baresip's: from its first
// packet on our voice goes to its real port. Policy 2: nothing of ours is on the
// wire before its first packet.
TEST_F(RtpBaresipTest, SymmetricRtpTakesThePeersRealPort) {
    if (peers_missing(true))
        GTEST_SKIP() << "baresip or tshark is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        {
            qdtest::BaresipProcess peer(far_phone());
            ASSERT_TRUE(peer.start()) << peer.log();
            CallPlan plan;
            plan.policy = 1;
            plan.signalled_offset = 50;
            plan.seconds = 4;
            CallSeen seen;
            ASSERT_NO_FATAL_FAILURE(call(peer, plan, &seen));
            const std::string change = ">>> RecvRtp change from 127.0.0.1:" + std::to_string(seen.peer_port + 50) +
                                       " to 127.0.0.1:" + std::to_string(seen.peer_port) + " policy=1";
            EXPECT_EQ(1, traced_count(change)) << trace_text();
            EXPECT_EQ(1, traced_count(">>> RecvRtp change"));
            EXPECT_EQ(seen.peer_port, ntohs(seen.destination.sin_port));
            expect_our_tone_in_dump(peer, 6);
        }
        {
            qdtest::TsharkCapture capture(kOurRtp, kOurRtp + 1);
            ASSERT_TRUE(capture.ready()) << capture.log();
            qdtest::BaresipProcess peer(far_phone());
            ASSERT_TRUE(peer.start()) << peer.log();
            CallPlan plan;
            plan.policy = 2;
            plan.seconds = 3;
            CallSeen seen;
            ASSERT_NO_FATAL_FAILURE(call(peer, plan, &seen));
            ASSERT_TRUE(capture.finish(100)) << capture.log();
            const std::vector<std::string> rows = capture.read_lines("-T fields -e udp.srcport -e udp.dstport");
            const std::string theirs_first = std::to_string(seen.peer_port) + "\t" + std::to_string(kOurRtp);
            const std::string ours = std::to_string(kOurRtp) + "\t";
            size_t first_theirs = rows.size(), first_ours = rows.size();
            for (size_t i = 0; i < rows.size(); ++i) {
                if (first_theirs == rows.size() && rows[i] == theirs_first)
                    first_theirs = i;
                if (first_ours == rows.size() && rows[i].rfind(ours, 0) == 0)
                    first_ours = i;
            }
            ASSERT_LT(first_theirs, rows.size());
            ASSERT_LT(first_ours, rows.size());
            EXPECT_GT(first_ours, first_theirs);
            // Both streams whole as tshark reads them.
            const std::string streams = capture.read("-d udp.port==" + std::to_string(kOurRtp) +
                                                     ",rtp -d rtp.pt==101,rtpevent -q -z rtp,streams");
            int found = 0;
            std::istringstream table(streams);
            for (std::string line; std::getline(table, line);) {
                if (line.find(" 0x") == std::string::npos)
                    continue;
                ++found;
                EXPECT_NE(std::string::npos, line.find(" 0 (0.0%)")) << line;
            }
            EXPECT_EQ(2, found) << streams;
        }
    };
    QD_RUN_IN_NETNS(body);
}

// Bad input during a call: baresip stopped for 2 s (our reads miss, the stream is
// reported gone and back, voice resumes), and ten datagrams of random bytes to
// each of our ports, read and refused while voice and destinations stay.
TEST_F(RtpBaresipTest, AStoppedPeerAndRandomDatagramsLeaveTheStreamWhole) {
    if (peers_missing())
        GTEST_SKIP() << "baresip is not installed (scripts/debian-packages.txt)";
    auto body = [&] {
        qdtest::BaresipProcess peer(far_phone());
        ASSERT_TRUE(peer.start()) << peer.log();
        qdtest::UdpListener stranger;
        ASSERT_TRUE(stranger.ok());
        std::mt19937 random(7); // the same bytes on every run
        uint32_t misses_before_stop = 0, misses_after_stop = 0;
        CallPlan plan;
        plan.seconds = 9;
        plan.at_slot = [&](int slot, RTP_Session& s) {
            if (slot == 200) {
                misses_before_stop = s.ReadMisses();
                kill(peer.pid(), SIGSTOP);
            } else if (slot == 400) {
                kill(peer.pid(), SIGCONT);
                misses_after_stop = s.ReadMisses();
            } else if (slot >= 600 && slot < 620) {
                std::string bytes(size_t(20 + random() % 180), '\0');
                for (char& c : bytes)
                    c = char(random());
                EXPECT_TRUE(stranger.send_to(uint16_t(kOurRtp + slot % 2), bytes));
            }
        };
        CallSeen seen;
        ASSERT_NO_FATAL_FAILURE(call(peer, plan, &seen));
        EXPECT_GE(misses_after_stop - misses_before_stop, 50u);
        EXPECT_EQ((std::vector<bool>{true, false, true}), heard_.streams);
        expect_their_tone_in_frames(seen, 250, 8); // after the stop
        // Each random RTP datagram is refused with a line: dropped with the
        // stranger's address, or (when it happens to read as RTP) refused for its
        // payload type or its sequence number. The RTCP parser reads what it can of
        // each (a padded packet is skipped whole, an unknown type named); whatever
        // it drops is the stranger's.
        const std::string from = "[from: 127.0.0.1:" + std::to_string(stranger.port()) + "]";
        const int rtp_drops = traced_count(from) - traced_count("RTCP packet dropped: ");
        EXPECT_EQ(rtp_drops, traced_count("RTP packet dropped: "));
        EXPECT_EQ(10, rtp_drops + traced_count("unexpected payload: ") +
                          traced_count("the sequence number made a very large jump"))
            << trace_text();
        EXPECT_EQ(seen.peer_port, ntohs(seen.destination.sin_port));
        EXPECT_EQ(seen.peer_port + 1, ntohs(seen.rtcp_destination.sin_port));
        EXPECT_EQ(0, traced_count(">>> RecvRtp change"));
    };
    QD_RUN_IN_NETNS(body);
}

// A peer that never answers the INVITE ends the call set-up by its time-out.
TEST_F(RtpBaresipTest, AnUnansweredInviteEndsByItsTimeOut) {
    auto body = [&] {
        qdtest::UdpListener silent;
        ASSERT_TRUE(silent.ok());
        RawCaller caller;
        ASSERT_TRUE(caller.ok());
        uint16_t port = 0;
        EXPECT_FALSE(caller.invite(silent.port(), 0, 1000, &port));
        EXPECT_EQ(0, port);
        std::string got;
        ASSERT_TRUE(silent.receive(&got, 1000));
        EXPECT_EQ(0u, got.rfind("INVITE sip:bob@127.0.0.1:", 0)) << got;
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
