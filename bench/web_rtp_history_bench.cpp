// The RTP history page with a full history (101 records): requests per second of
// the page for a client inside the session against a static file of the same
// size (the floor of the server).
#include "rtp/rtp_info.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <string>

namespace {

using webbench::Site;

void fill_history() {
    QD::RTP_Monitor* monitor = QD::RTP_Monitor::instance();
    monitor->ClearHistory();
    for (uint32_t i = 0; i < QD::RTP_Monitor::kHistoryLimit; ++i) {
        RtpInfo r;
        r.line_ = uint16_t(1 + i % 2);
        r.sent_ = 1000 + i;
        r.received_ = 990 + i;
        r.jitter_ = i;
        r.lost_ = -int32_t(i % 3);
        r.local_port_ = 20000 + 2 * i;
        r.remote_addr_.sin_family = AF_INET;
        r.remote_addr_.sin_port = htons(uint16_t(30000 + 2 * i));
        r.remote_addr_.sin_addr.s_addr = htonl(0x0A000001 + i);
        r.tv_start.tv_sec = 1700000000 + 60 * i;
        r.tv_ts.tv_sec = 1700000030 + 60 * i;
        monitor->AddRecord(r);
    }
}

void BM_RtpHistoryPageAgainstStaticFile(benchmark::State& state) {
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    fill_history();
    webbench::page_against_static_file(state, site, "action=Info_Logs_RTPhist");
    QD::RTP_Monitor::instance()->ClearHistory();
}
BENCHMARK(BM_RtpHistoryPageAgainstStaticFile)->Arg(1)->Arg(0)->UseRealTime();

} // namespace
