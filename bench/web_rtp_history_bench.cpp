// The RTP history page with a full history (101 records): requests per second of
// the page for a client inside the session against a static file of the same
// size (the floor of the server).
#include "rtp/rtp_info.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <fstream>
#include <string>

namespace {

using webbench::Client;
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
    const bool page = state.range(0) == 1;
    Client client(site.port());
    std::string view = "GET /qd7config?action=Info_Logs_RTPhist HTTP/1.1\r\nHost: b\r\nCookie: " + site.cookie() +
                       "\r\n\r\n";
    std::string body = client.request(view);
    body = body.substr(body.find("\r\n\r\n") + 4);
    std::ofstream(site.web() / "same_size.html") << body;
    std::string file = "GET /same_size.html HTTP/1.1\r\nHost: b\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(client.request(page ? view : file));
    state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(body.size());
    QD::RTP_Monitor::instance()->ClearHistory();
}
BENCHMARK(BM_RtpHistoryPageAgainstStaticFile)->Arg(1)->Arg(0)->UseRealTime();

} // namespace
