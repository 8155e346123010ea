// The logged-in site: requests per second of the main menu page for a client
// inside the session, against a static file of the same size served by the
// same server (the floor), and the cost of the session check of one request.
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"
#include "web/web_dispatch.h"
#include "web/web_start.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

using webbench::Site;


void BM_MainMenuLoggedInAgainstStaticFile(benchmark::State& state) {
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    webbench::page_against_static_file(state, site, "action=main");
}
BENCHMARK(BM_MainMenuLoggedInAgainstStaticFile)->Arg(1)->Arg(0)->UseRealTime();

void BM_SessionCheck(benchmark::State& state) {
    ESL_Object_Manager::initialize();
    UserMode mode;
    mode.beginSession();
    QD::String wrong("0123456789abcdef0123456789abcdef");
    for (auto _ : state)
        benchmark::DoNotOptimize(mode.isSessionId(wrong));
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_SessionCheck);

} // namespace
