// The settings download "/qd7_flash.cfg" of about 60 KiB of settings, in requests
// per second for a client inside the session, against a static file of the same
// size served by the same server (the floor).
#include "config/config_guards.h"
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
    // The settings in use, about 60 KiB as the store writes them: an address book
    // of 100 entries with long names.
    {
        address_book_WA book;
        for (size_t i = 0; i < address_book_cfg::CAPACITY; ++i) {
            book->entries[i].name = QD::String(("Someone " + std::to_string(i) + " " + std::string(540, 'n')).c_str());
            book->entries[i].SetNumber(QD::String(std::to_string(1000 + i).c_str()));
        }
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
