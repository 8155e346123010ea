// The user audio page with the sound server's file list already held: requests
// per second of the page for a client inside the session against a static file
// of the same size (the floor), and what 1000 further views leave allocated.
#include "config/config_guards.h"
#include "web/web_audio_settings.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <list>
#include <string>

namespace {

using webbench::Client;
using webbench::Site;

// Twenty ring files held as a fetch would leave them; internal ring custom.
void hold_ring_list() {
    clearRingFileList();
    ringFileList = new std::list<QD::String>;
    for (int i = 0; i < 20; ++i)
        ringFileList->push_back(QD::String(("ring" + std::to_string(i) + ".wav").c_str()));
    audio_info_WA audio;
    audio->distinctive_ring = true;
    audio->int_cust_ring = "ring7.wav";
}

void BM_AudioPageWithHeldListAgainstStaticFile(benchmark::State& state) {
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    hold_ring_list();
    webbench::page_against_static_file(state, site, "action=USettings_Audio");
    clearRingFileList();
}
BENCHMARK(BM_AudioPageWithHeldListAgainstStaticFile)->Arg(1)->Arg(0)->UseRealTime();

// Heap bytes in use after 1000 views beyond those after the first 100 (0 when the
// views leave nothing behind).
void BM_AudioPageHeapGrowthOver1000Views(benchmark::State& state) {
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    hold_ring_list();
    Client client(site.port());
    std::string view = "GET /qd7config?action=USettings_Audio HTTP/1.1\r\nHost: b\r\nCookie: " + site.cookie() +
                       "\r\n\r\n";
    double growth = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            client.request(view);
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 1000; ++i)
            client.request(view);
        growth = double(mallinfo2().uordblks) - double(before);
    }
    state.counters["heap_growth_bytes"] = growth;
    clearRingFileList();
}
BENCHMARK(BM_AudioPageHeapGrowthOver1000Views)->Iterations(1)->UseRealTime();

} // namespace
