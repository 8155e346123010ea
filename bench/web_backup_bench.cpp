// The settings download "/qd7_flash.cfg" of a 60 KiB settings text, in requests
// per second for a client inside the session, against a static file of the same
// size served by the same server (the floor).
#include "config/config_manager.h"
#include "esl/esl_singleton.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using webbench::Client;
using webbench::Site;

void BM_SettingsDownloadAgainstStaticFile(benchmark::State& state) {
    const bool download = state.range(0) == 1;
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    std::string text = "\n[GENERAL_INFO]\nLANGUAGE=English\n";
    for (int n = 0; text.size() < 60 * 1024; ++n)
        text += "\n[ADDRESS_BOOK" + std::to_string(n) + "]\nNAME00=Someone " + std::to_string(n) +
                "\nNUMBER00=" + std::to_string(1000 + n) + "\n";
    text += "\n[QD7_CONFIG]\nSERIAL_NO=00AABBCCDDEE\n";
    QDConfigManager* store = ESL_Singleton<QDConfigManager>::instance();
    if (store->SaveConfig(text.c_str(), int(text.size()) + 1, 0) != int(text.size()) + 1) {
        state.SkipWithError("the text was not stored");
        return;
    }
    Client client(site.port());
    const std::string get_download = "GET /qd7_flash.cfg HTTP/1.1\r\nHost: b\r\nCookie: " + site.cookie() + "\r\n\r\n";
    std::string body = client.request(get_download);
    body = body.substr(body.find("\r\n\r\n") + 4);
    std::ofstream(site.web() / "same_size.cfg") << body;
    const std::string get_file = "GET /same_size.cfg HTTP/1.1\r\nHost: b\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(client.request(download ? get_download : get_file));
    state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(body.size());
}
BENCHMARK(BM_SettingsDownloadAgainstStaticFile)->Arg(1)->Arg(0)->UseRealTime();

} // namespace
