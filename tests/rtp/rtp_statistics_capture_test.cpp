// The jitter and loss of a line's record against tshark's analysis of the same
// stream: a python sender on loopback (in a network namespace of the test) with a
// seeded schedule of lost and delayed packets feeds line 1 while tshark captures.
// test-labels: peer netns slow
#include "rtp/rtp_info.h"

#include "rtp/rtp_manager.h"
#include "rtp_manager_fixture.h"
#include "support/netns.h"
#include "support/peer_child.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::RtpManagerTest;

constexpr const char* kTshark = "/usr/bin/tshark";

// 300 packets of PCMU, 20 ms apart, from 127.0.0.1:40000, after a second; of
// packets 3 to 299 one in 25 is left out and one in 4 comes 20 or 40 ms late
// (never before the one ahead of it). Prints the sequence numbers left out.
const char* const kSender = R"(
import random, socket, struct, time
rng = random.Random(7)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 40000))
start = time.monotonic() + 1.0
last = start
lost = []
for seq in range(1, 301):
    due = start + 0.02 * seq
    if 2 < seq < 300 and rng.random() < 0.04:
        lost.append(seq)
        continue
    if rng.random() < 0.25:
        due += rng.choice((0.02, 0.04))
    due = max(due, last)
    last = due
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    header = struct.pack("!BBHII", 0x80, 0, seq, 160 * seq, 0x51C0FFEE)
    s.sendto(header + b"\xff" * 160, ("127.0.0.1", 33000))
print(" ".join(str(seq) for seq in lost))
)";

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    return out;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// tshark's row of the stream: its lost packets and maximum jitter (ms).
bool stream_row(const std::string& analysis, int* lost, double* max_jitter) {
    std::istringstream lines(analysis);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("0x51C0FFEE") == std::string::npos && line.find("0x51c0ffee") == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string src, sport, dst, dport, ssrc, payload, pkts, lost_text, percent;
        double min_delta, mean_delta, max_delta, min_jitter, mean_jitter;
        words >> src >> sport >> dst >> dport >> ssrc >> payload;
        // The payload's name may be two words ("g711U" or "ITU-T G.711 PCMU").
        while (words >> pkts && pkts.find_first_not_of("0123456789") != std::string::npos) {
        }
        words >> lost_text >> percent >> min_delta >> mean_delta >> max_delta >> min_jitter >> mean_jitter >>
            *max_jitter;
        *lost = std::atoi(lost_text.c_str());
        return bool(words);
    }
    return false;
}

class RtpStatisticsCaptureTest : public RtpManagerTest {};

TEST_F(RtpStatisticsCaptureTest, JitterAndLossAgreeWithTshark) {
    if (::access(kTshark, X_OK) != 0) {
        if (std::getenv("CI"))
            FAIL() << kTshark << " is not installed";
        GTEST_SKIP() << kTshark << " is not installed";
    }
    const std::string capture = path("/rtp.pcap");
    const std::string tshark_log = path("/tshark.log");
    const std::string script = path("/sender.py");
    std::ofstream(script) << kSender;
    auto body = [&] {
        QD::KoRTPManager m;
        start(m);
        m.SetDestination(0, loopback(40000), 0, 1, 2, 3, 0x51C0FFEE, nullptr, nullptr, 101, false);

        const pid_t tshark =
            qdtest::spawn_peer({kTshark, "-i", "lo", "-f", "udp dst port 33000", "-w", capture}, tshark_log);
        ASSERT_GT(tshark, 0);
        const bool capturing =
            qdtest::wait_until([&] { return file_text(tshark_log).find("Capturing on") != std::string::npos; }, 20000);

        std::vector<int> left_out_seqs;
        if (capturing) {
            std::istringstream words(run("python3 " + script));
            for (int seq; words >> seq;)
                left_out_seqs.push_back(seq);
        }
        const int left_out = int(left_out_seqs.size());
        ASSERT_TRUE(qdtest::wait_until([&] { return m.GetRtpInfo(0).received_ + left_out >= 299; }, 10000))
            << m.GetRtpInfo(0).received_;
        const RtpInfo r = m.GetRtpInfo(0);
        ::kill(tshark, SIGINT);
        int status = 0;
        ::waitpid(tshark, &status, 0);
        ASSERT_TRUE(capturing) << file_text(tshark_log);
        m.Shutdown();

        const std::string analysis =
            run(std::string(kTshark) + " -r " + capture + " -q -d udp.port==33000,rtp -z rtp,streams 2>&1");
        int lost = -1;
        double max_jitter_ms = -1;
        ASSERT_TRUE(stream_row(analysis, &lost, &max_jitter_ms)) << analysis;
        // A busy host may start the capture a few packets late, or stop it before
        // the last: tshark counts only the losses between the first and the last
        // packet it saw.
        std::istringstream captured(
            run(std::string(kTshark) + " -r " + capture + " -d udp.port==33000,rtp -T fields -e rtp.seq 2>/dev/null"));
        int first_captured = -1, last_captured = -1;
        for (int seq; captured >> seq;) {
            if (first_captured < 0)
                first_captured = seq;
            last_captured = seq;
        }
        int lost_after_first = 0;
        for (int seq : left_out_seqs)
            lost_after_first += seq > first_captured && seq < last_captured ? 1 : 0;
        EXPECT_GT(left_out, 0);
        EXPECT_EQ(lost_after_first, lost) << analysis << " captured " << first_captured << " to " << last_captured;
        EXPECT_EQ(left_out, r.lost_);
        // Both estimate RFC 3550 jitter, tshark from the capture's arrival times,
        // ours from arrivals counted in the receive thread's 20 ms periods: a
        // packet seen one period off moves the estimate by 160 / 16 units
        // (1.25 ms), and a busy host makes that happen more than once.
        EXPECT_NEAR(max_jitter_ms, r.max_jitter_ / 8.0, 1.25 + 0.25 * max_jitter_ms)
            << analysis << " ours " << r.max_jitter_;
        EXPECT_GT(r.max_jitter_, 0u);
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
