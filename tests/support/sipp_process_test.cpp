// test-labels: peer netns
// The SIPp fixture's ports: SIPp binds its video RTP port two above the media
// port it is given, and the fixture gives it a run of ports no other program
// gets. Each case runs in a network namespace of its own, where it takes many
// ports as the programs of a busy machine would, without touching the host's.
#include "support/netns.h"
#include "support/sipp_process.h"

#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::SippPorts;
using qdtest::SippProcess;

// Sockets bound on every address to the ports keep(port) chooses between first
// and last; closed with the object.
class TakenPorts {
public:
    template <class Keep>
    TakenPorts(unsigned first, unsigned last, Keep keep)
    {
        for (unsigned p = first; p <= last; ++p) {
            if (!keep(p))
                continue;
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(uint16_t(p));
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                failed_ = true;
                if (fd >= 0)
                    close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
    }
    ~TakenPorts()
    {
        for (int fd : fds_)
            close(fd);
    }
    bool ok() const { return !failed_ && !fds_.empty(); }

private:
    std::vector<int> fds_;
    bool failed_ = false;
};

// The local UDP ports bound in this namespace.
std::set<unsigned> bound_udp_ports()
{
    std::set<unsigned> out;
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);
    while (std::getline(udp, line)) {
        unsigned port = 0;
        const size_t colon = line.find(':', line.find(':') + 1);
        if (colon != std::string::npos && sscanf(line.c_str() + colon + 1, "%x", &port) == 1)
            out.insert(port);
    }
    return out;
}

// Waits (bounded) until SIPp has bound both of its media RTP ports, or has ended
// (as it does when one is taken): whether it bound them and still runs.
bool binds_its_media(SippProcess& sipp)
{
    const unsigned audio = sipp.media_port(), video = audio + 2;
    for (int i = 0; i < 500; ++i) {
        if (sipp.wait(0) != -1)
            return false;
        const std::set<unsigned> bound = bound_udp_ports();
        if (bound.count(audio) && bound.count(video))
            return sipp.wait(0) == -1;
        usleep(20000);
    }
    return false;
}

// SIPp answering calls on a port the kernel hands out, so that the runs of
// ports these tests count are the SIPp processes' alone (free_port() holds one).
std::vector<std::string> uas_args()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return {"-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(ntohs(a.sin_port)), "-nostdin"};
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Half of the ports the kernel hands out are held by other programs, laid out so
// that any free one has a held one two above it: SIPp still binds its media.
TEST(SippProcess, MediaPortsAreFreeWhileOtherProgramsHoldTheKernelsPorts) {
    if (access(qdtest::kSippPath, X_OK) != 0)
        GTEST_SKIP() << "no " << qdtest::kSippPath;
    QD_RUN_IN_NETNS([&] {
        unsigned lo = 0;
        unsigned hi = 0;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
        ASSERT_LT(lo, hi);
        TakenPorts others(lo, hi, [](unsigned p) { return p % 4 >= 2; });
        ASSERT_TRUE(others.ok());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const std::string out = "/tmp/sipp_ports_" + std::to_string(getpid()) + ".out";
            {
                SippProcess sipp(uas_args(), out);
                ASSERT_TRUE(sipp.started());
                ASSERT_NE(0, sipp.media_port());
                EXPECT_TRUE(binds_its_media(sipp)) << "media " << sipp.media_port() << ":\n" << read_text(out);
            }
            unlink(out.c_str());
        }
    });
}

// Where the fixture chooses, a run with one port taken is passed over, and two
// fixtures at once get different runs; with none left, the fixture starts no SIPp.
TEST(SippProcess, ARunWithAPortTakenIsPassedOverAndARunGoesToOneFixture) {
    if (access(qdtest::kSippPath, X_OK) != 0)
        GTEST_SKIP() << "no " << qdtest::kSippPath;
    QD_RUN_IN_NETNS([&] {
        uint16_t first = 0;
        uint16_t last = 0;
        SippPorts::owned_range(&first, &last);
        ASSERT_GE(unsigned(last) - first + 1, 3u * SippPorts::kRun);
        // Runs 0 and 2 free; in run 1 only the video RTP port is taken.
        const unsigned free_a = first;
        const unsigned partial = first + SippPorts::kRun;
        const unsigned free_b = first + 2 * SippPorts::kRun;
        auto in_run = [](unsigned p, unsigned run) { return p >= run && p < run + SippPorts::kRun; };
        TakenPorts others(first, last, [&](unsigned p) {
            if (in_run(p, free_a) || in_run(p, free_b))
                return false;
            return !in_run(p, partial) || p == partial + 2;
        });
        ASSERT_TRUE(others.ok());
        SippProcess one(uas_args());
        SippProcess two(uas_args());
        ASSERT_TRUE(one.started());
        ASSERT_TRUE(two.started());
        EXPECT_EQ((std::set<unsigned>{free_a, free_b}), (std::set<unsigned>{one.media_port(), two.media_port()}));
        EXPECT_TRUE(binds_its_media(one)) << one.media_port();
        EXPECT_TRUE(binds_its_media(two)) << two.media_port();
        SippProcess none(uas_args());
        EXPECT_FALSE(none.started());
        EXPECT_EQ(0, none.media_port());
    });
}

} // namespace
