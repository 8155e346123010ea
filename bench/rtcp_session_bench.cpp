// One compound report per iteration: built and sent by one RTCP part over loopback,
// read back and parsed by another, as a regression guard in ns per report.
// "allocs" counts the heap allocations of the measured reports.
#include "alloc_counter.h"
#include "esl/esl_object_manager.h"
#include "rtp/rtcp_session.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void BM_RtcpReportBuildAndParse(benchmark::State& state) {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
    int sink = socket(AF_INET, SOCK_DGRAM, 0), out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t n = sizeof at;
    getsockname(sink, reinterpret_cast<sockaddr*>(&at), &n);
    {
        RTCP_Session sender(out, RTP_Endpoint{INADDR_LOOPBACK, uint16_t(ntohs(at.sin_port) - 1)}, nullptr, nullptr);
        RTCP_Session peer(-1, RTP_Endpoint{}, nullptr, nullptr);
        RTCP_Report_Input report;
        report.remote_ssrc = 0x55667788;
        RTCP_Sender_Input sent{8000, 50, 8000};
        uint8_t datagram[2048];
        const uint64_t before = qd_bench_allocations();
        for (auto _ : state) {
            report.expected += 250;
            report.received += 249;
            sender.SendReports(RTCP_Session::Now(), report, 0x1122AABB, sent);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int got = int(recvfrom(sink, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &len));
            benchmark::DoNotOptimize(peer.Receive(datagram, got, &from));
        }
        state.counters["allocs"] = double(qd_bench_allocations() - before);
    }
    close(sink);
    close(out);
}
BENCHMARK(BM_RtcpReportBuildAndParse);

} // namespace
