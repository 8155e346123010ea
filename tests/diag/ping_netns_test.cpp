// test-labels: netns root peer
// The ping self test in a network namespace of the test, on a screen that
// records what is shown and answers the key waits from a script: echo requests
// to loopback answered by the kernel (their bytes as tshark dissects them), a
// host nobody answers, an unknown name, a thread without CAP_NET_RAW, the texts
// through the locale, the round trip rounded up on an injected clock, replies of
// a test responder that are cut short, of another type or of another identifier.
// Calls stay blocked from start to end of the test.
#include "diag/ping.h"

#include "core/call_blocking.h"
#include "core/qd_locale.h"
#include "drivers/self_test_ui.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/sim_root.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <cstring>
#include <deque>
#include <fstream>
#include <linux/capability.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Shown {
    int column;
    int row;
    std::string text;
};

// Records prints and clears; each key wait takes the next scripted key (0: none).
// A wait without limit takes the next key too, or 13 once the script is empty.
class RecordingScreen : public QD::SelfTestUI {
public:
    explicit RecordingScreen(std::deque<int> keys) : keys_(std::move(keys)) {}
    void print(int column, int row, const char* format, ...) override {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(lock_);
        shown.push_back({column, row, text});
        if (on_print)
            on_print(column, row, text);
    }
    void clear() override {
        std::lock_guard<std::mutex> guard(lock_);
        shown.push_back({-1, -1, "<clear>"});
    }
    int32_t getKey(int32_t timeout_ms) override {
        std::lock_guard<std::mutex> guard(lock_);
        blocked_at_wait.push_back(QD::GetCallBlocker() && blocked);
        waits.push_back(timeout_ms);
        if (keys_.empty())
            return timeout_ms < 0 ? 13 : 0;
        const int key = keys_.front();
        keys_.pop_front();
        return key;
    }
    void putKey(int32_t) override {}
    bool isStopping() override { return false; }

    // Index of the first line at the position with the text, or -1.
    int find(int column, int row, const std::string& text) const {
        for (size_t i = 0; i < shown.size(); ++i)
            if (shown[i].column == column && shown[i].row == row && shown[i].text == text)
                return static_cast<int>(i);
        return -1;
    }
    int count_text(const std::string& text) const {
        int n = 0;
        for (const Shown& s : shown)
            n += s.text == text;
        return n;
    }
    std::string dump() const {
        std::ostringstream out;
        for (const Shown& s : shown)
            out << "(" << s.column << "," << s.row << ") \"" << s.text << "\"\n";
        return out.str();
    }

    std::vector<Shown> shown;
    std::vector<int32_t> waits;
    std::vector<bool> blocked_at_wait;
    std::function<void(int, int, const char*)> on_print;
    static std::atomic<bool> blocked;

private:
    std::mutex lock_;
    std::deque<int> keys_;
};
std::atomic<bool> RecordingScreen::blocked{false};

class FlagBlocker : public QD::CallBlocker {
public:
    void BlockCalls() override {
        ++blocks;
        RecordingScreen::blocked = true;
    }
    void UnblockCalls() override {
        ++unblocks;
        RecordingScreen::blocked = false;
    }
    int blocks = 0;
    int unblocks = 0;
};

// A catalogue of the test: a few of the texts translated.
class TestLocale : public QD::Locale {
public:
    const char* lookup(const char* msgid) override {
        static const std::map<std::string, std::string> texts = {
            {"Ping", "Pinging"}, {"Error %d", "Fault %d"}, {"Sent %2d. Rcvd %2d", "Out %2d In %2d"}};
        auto it = texts.find(msgid);
        return it == texts.end() ? msgid : it->second.c_str();
    }
};

// tshark capturing ICMP on lo into a file; ready once it showed a probe datagram.
class IcmpCapture {
public:
    explicit IcmpCapture(const std::string& dir) : file_(dir + "/icmp.pcapng"), log_(dir + "/tshark.log") {
        pid_ = qdtest::spawn_peer({"/usr/bin/tshark", "-i", "lo", "-l", "-P", "-w", file_, "-f", "icmp or udp port 9",
                                   "-T", "fields", "-e", "frame.protocols"},
                                  log_);
        int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(9);
        ready_ = qdtest::wait_peer_ready(pid_, 60000, [&] {
            ::sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return qdtest::read_text_file(log_).find("udp") != std::string::npos;
        });
        ::close(probe);
    }
    ~IcmpCapture() { qdtest::stop_peer(pid_); }
    bool ready() const { return ready_; }
    // Waits (bounded) until n ICMP packets other than the probes' port
    // unreachable answers were seen, stops, reads the fields.
    std::vector<std::string> finish(int n, const std::string& fields) {
        qdtest::wait_peer_ready(pid_, 20000, [&] {
            std::istringstream lines(qdtest::read_text_file(log_));
            int icmp = 0;
            for (std::string line; std::getline(lines, line);)
                icmp += line.find("icmp") != std::string::npos && line.find("udp") == std::string::npos;
            return icmp >= n;
        });
        qdtest::stop_peer(pid_);
        std::vector<std::string> out;
        FILE* p = ::popen(("/usr/bin/tshark -r " + file_ + " -Y 'icmp.type == 0 || icmp.type == 8' -T fields -E separator=@ " + fields +
                           " 2>/dev/null")
                              .c_str(),
                          "r");
        if (!p)
            return out;
        char line[1024];
        while (fgets(line, sizeof line, p)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            out.push_back(l);
        }
        ::pclose(p);
        return out;
    }

private:
    std::string file_, log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class PingTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        previous_ = QD::SetCallBlocker(&blocker_);
    }
    void TearDown() override {
        QD::SetCallBlocker(previous_);
        QD::SetPingClock(nullptr);
        qdtest::TracedSimRootTest::TearDown();
    }
    // The screen was left with calls unblocked, and every key wait had them blocked.
    void expect_blocked_throughout(const RecordingScreen& screen) {
        EXPECT_EQ(1, blocker_.blocks);
        EXPECT_EQ(1, blocker_.unblocks);
        EXPECT_FALSE(RecordingScreen::blocked);
        for (bool blocked : screen.blocked_at_wait)
            EXPECT_TRUE(blocked);
    }

    FlagBlocker blocker_;
    QD::CallBlocker* previous_ = nullptr;
};

bool has_tshark() { return ::access("/usr/bin/tshark", X_OK) == 0; }

TEST_F(PingTest, LoopbackRepliesCountedAndOnTheWire) {
    if (!has_tshark())
        GTEST_SKIP() << "tshark is not installed";
    auto body = [&] {
        IcmpCapture capture(path(""));
        ASSERT_TRUE(capture.ready());
        // Three requests, the third answered by Return; then a second ping of one.
        RecordingScreen first({0, 0, 13, 13});
        Ping(&first, "127.0.0.1");
        SCOPED_TRACE(first.dump());
        EXPECT_EQ(-1, first.find(0, 1, "Resolving"));
        EXPECT_EQ("<clear>", first.shown.at(0).text);
        EXPECT_LT(0, first.find(0, 0, "\x8A" "127.0.0.1"));
        const int one = first.find(0, 1, "01:             ");
        const int two = first.find(0, 1, "02:             ");
        const int three = first.find(0, 1, "03:             ");
        ASSERT_TRUE(one > 0 && two > one && three > two);
        EXPECT_EQ(-1, first.find(0, 1, "04:             "));
        int replies = 0, stats = 0;
        for (const Shown& s : first.shown) {
            replies += s.column == 4 && s.row == 1 && s.text.rfind("reply = ", 0) == 0 &&
                       s.text.size() == std::string("reply =   1 ms").size();
            stats += s.column == 0 && s.row == 2 && s.text.size() == std::string("000 / 000 / 000").size() &&
                     s.text[3] == ' ' && s.text[4] == '/' && s.text[10] == '/';
        }
        EXPECT_EQ(3, replies);
        EXPECT_EQ(3, stats);
        EXPECT_EQ(0, first.count_text(" time-out      "));
        EXPECT_EQ("Sent  3. Rcvd  3", first.shown.back().text);
        EXPECT_EQ((std::vector<int32_t>{200, 200, 200, -1}), first.waits);

        RecordingScreen second({13, 13});
        Ping(&second, "127.0.0.1");
        EXPECT_EQ("Sent  1. Rcvd  1", second.shown.back().text) << second.dump();

        const std::vector<std::string> packets =
            capture.finish(8, "-e icmp.type -e icmp.code -e icmp.checksum.status -e icmp.ident -e icmp.seq "
                              "-e data.data -e ip.len");
        std::vector<std::string> requests;
        const std::string ident = std::to_string(::getpid() & 0xFFFF);
        for (const std::string& p : packets)
            if (p.rfind("8@", 0) == 0)
                requests.push_back(p);
        ASSERT_EQ(4u, requests.size()) << testing::PrintToString(packets);
        for (size_t i = 0; i < requests.size(); ++i) {
            std::vector<std::string> f;
            std::istringstream split(requests[i]);
            for (std::string field; std::getline(split, field, '@');)
                f.push_back(field);
            ASSERT_GE(f.size(), 5u) << requests[i];
            EXPECT_EQ("0", f[1]);
            EXPECT_EQ("1", f[2]) << "checksum good";
            EXPECT_EQ(ident, f[3]);
            // Big and little endian forms of the sequence: "n/m"? tshark gives
            // the number in network order first.
            EXPECT_EQ(std::to_string(i), f[4]) << requests[i];
            // 24 data bytes behind the header: the time, four zero bytes, 8..23.
            EXPECT_NE(std::string::npos, requests[i].find("000000000809" "0a0b0c0d0e0f1011121314151617"))
                << requests[i];
        }
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(PingTest, SilentHostTimesOutAndEscapeEnds) {
    auto body = [&] {
        RecordingScreen screen({27});
        Ping(&screen, "10.77.0.99");
        SCOPED_TRACE(screen.dump());
        EXPECT_LT(0, screen.find(4, 1, " time-out      "));
        EXPECT_EQ(-1, screen.find(0, 1, "02:             "));
        EXPECT_EQ("Sent  1. Rcvd  0", screen.shown.back().text);
        expect_blocked_throughout(screen);
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(PingTest, UnknownNameShowsTheHostAndWaits) {
    auto body = [&] {
        // The test's resolver: a hosts file lookup only, nothing on the network.
        RecordingScreen screen({});
        Ping(&screen, "no.such.host");
        SCOPED_TRACE(screen.dump());
        const int resolving = screen.find(0, 1, "Resolving");
        EXPECT_LT(0, resolving);
        EXPECT_EQ(0, screen.find(0, 0, "Ping") - 1);
        const int unknown = screen.find(0, 1, "Unknown host");
        EXPECT_GT(unknown, resolving);
        EXPECT_EQ("<clear>", screen.shown.at(static_cast<size_t>(unknown - 3)).text);
        EXPECT_EQ(2u, static_cast<size_t>(std::count_if(screen.shown.begin(), screen.shown.end(),
                                                       [](const Shown& s) {
                                                           return s.column == 0 && s.row == 2 &&
                                                                  s.text == "no.such.host";
                                                       })));
        EXPECT_EQ((std::vector<int32_t>{-1}), screen.waits);
        expect_blocked_throughout(screen);
    };
    QD_RUN_IN_NETNS(body);
}

TEST_F(PingTest, WithoutTheRawCapabilityErrorTwoInTheLocale) {
    auto body = [&] {
        // This thread loses CAP_NET_RAW from every set; the process stays root.
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(0, ::syscall(SYS_capget, &header, caps));
        const unsigned word = CAP_NET_RAW / 32;
        const uint32_t bit = 1u << (CAP_NET_RAW % 32);
        caps[word].effective &= ~bit;
        caps[word].permitted &= ~bit;
        caps[word].inheritable &= ~bit;
        ASSERT_EQ(0, ::syscall(SYS_capset, &header, caps));
        ASSERT_EQ(0u, ::geteuid());

        TestLocale locale;
        RecordingScreen screen({});
        Ping(&screen, "127.0.0.1");
        SCOPED_TRACE(screen.dump());
        ASSERT_GE(screen.shown.size(), 4u);
        const size_t n = screen.shown.size();
        EXPECT_EQ("<clear>", screen.shown[n - 4].text);
        EXPECT_EQ("Pinging", screen.shown[n - 3].text);
        EXPECT_EQ(2, screen.shown[n - 2].row);
        EXPECT_EQ("127.0.0.1", screen.shown[n - 2].text);
        EXPECT_EQ("Fault 2", screen.shown[n - 1].text);
        EXPECT_EQ(1, screen.shown[n - 1].row);
        expect_blocked_throughout(screen);
        EXPECT_TRUE(traced("cannot open the ICMP socket"));
    };
    QD_RUN_IN_NETNS(body);
}

// The injected clock: the time of the send once a request number is shown,
// that time plus the round trip on every later read.
std::atomic<uint32_t> g_trip{0};
std::atomic<int> g_reads_since_mark{-1};
uint32_t scripted_clock() {
    constexpr uint32_t kSend = 0xFFFFFF00u; // the round trip crosses the wrap
    const int reads = g_reads_since_mark.load() < 0 ? -1 : g_reads_since_mark++;
    return reads <= 0 ? kSend : kSend + g_trip.load();
}

TEST_F(PingTest, RoundTripsAreRoundedUpToMilliseconds) {
    auto body = [&] {
        const struct {
            uint32_t trip_us;
            const char* reply;
            const char* stats;
        } cases[] = {{1, "reply =   1 ms", "001 / 001 / 001"},
                     {1000, "reply =   1 ms", "001 / 001 / 001"},
                     {1001, "reply =   2 ms", "002 / 002 / 002"},
                     {250000, "reply = 250 ms", "250 / 250 / 250"}};
        QD::SetPingClock(scripted_clock);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.trip_us);
            g_trip = c.trip_us;
            g_reads_since_mark = -1;
            RecordingScreen screen({13});
            screen.on_print = [](int, int row, const char* text) {
                if (row == 1 && std::strcmp(text, "01:             ") == 0)
                    g_reads_since_mark = 0;
            };
            Ping(&screen, "127.0.0.1");
            EXPECT_LT(0, screen.find(4, 1, c.reply)) << screen.dump();
            EXPECT_LT(0, screen.find(0, 2, c.stats)) << screen.dump();
        }
    };
    QD_RUN_IN_NETNS(body);
}

// Answers each echo request on loopback with the packets of a list, sent raw
// with their own IP header; the kernel's own replies are off in this namespace.
class Responder {
public:
    using Reply = std::vector<uint8_t> (*)(const uint8_t* request);
    explicit Responder(std::vector<Reply> replies) : replies_(std::move(replies)) {
        std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
        in_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        out_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(in_);
        ::close(out_);
    }

private:
    void run() {
        for (int i = 0; i < 500 && !stop_; ++i) {
            pollfd p = {in_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uint8_t packet[256];
            const ssize_t got = ::recv(in_, packet, sizeof packet, 0);
            if (got < 28 || packet[20] != 8)
                continue;
            for (Reply reply : replies_) {
                std::vector<uint8_t> bytes = reply(packet + 20);
                if (bytes.empty())
                    continue;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::sendto(out_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
    }

    std::vector<Reply> replies_;
    int in_ = -1, out_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An IP header of the given length (options as no-operations) before the ICMP bytes.
std::vector<uint8_t> ip_packet(int header_words, const std::vector<uint8_t>& icmp) {
    std::vector<uint8_t> p(static_cast<size_t>(header_words * 4), 1);
    p[0] = static_cast<uint8_t>(0x40 | header_words);
    p[1] = 0;
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    std::fill(p.begin() + 2, p.begin() + 8, 0);
    std::fill(p.begin() + 10, p.begin() + 20, 0);
    p[12] = 127, p[15] = 1, p[16] = 127, p[19] = 1;
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

// The request made a reply: type 0, with the rest as the request had it.
std::vector<uint8_t> echoed(const uint8_t* request, size_t size) {
    std::vector<uint8_t> icmp(request, request + size);
    icmp[0] = 0;
    return icmp;
}

TEST_F(PingTest, RepliesThatAreShortForeignOrOfAnotherTypeAreIgnored) {
    auto body = [&] {
        static std::atomic<int> request{0};
        Responder responder({[](const uint8_t* req) {
            // First request: three false answers only; later ones: a true one.
            if (request++ > 0)
                return ip_packet(5, echoed(req, 32));
            return std::vector<uint8_t>();
        },
                             [](const uint8_t* req) {
                                 if (request > 1)
                                     return std::vector<uint8_t>();
                                 // Header of 6 words: 32 bytes hold the type and identifier
                                 // but not the send time behind them.
                                 return ip_packet(6, echoed(req, 8));
                             },
                             [](const uint8_t* req) {
                                 if (request > 1)
                                     return std::vector<uint8_t>();
                                 std::vector<uint8_t> other = echoed(req, 32);
                                 other[0] = 3; // destination unreachable
                                 return ip_packet(5, other);
                             },
                             [](const uint8_t* req) {
                                 if (request > 1)
                                     return std::vector<uint8_t>();
                                 std::vector<uint8_t> foreign = echoed(req, 32);
                                 foreign[4] ^= 0x5A;
                                 return ip_packet(5, foreign);
                             }});
        RecordingScreen screen({0, 13});
        Ping(&screen, "127.0.0.1");
        SCOPED_TRACE(screen.dump());
        const int timeout = screen.find(4, 1, " time-out      ");
        EXPECT_GT(timeout, screen.find(0, 1, "01:             "));
        EXPECT_GT(screen.find(0, 1, "02:             "), timeout);
        EXPECT_EQ("Sent  2. Rcvd  1", screen.shown.back().text);
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
