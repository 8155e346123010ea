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
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using webbench::Client;
using webbench::Site;


void BM_MainMenuLoggedInAgainstStaticFile(benchmark::State& state) {
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    const bool page = state.range(0) == 1;
    Client client(site.port());
    std::string menu = "GET /qd7config?action=main HTTP/1.1\r\nHost: b\r\nCookie: " + site.cookie() + "\r\n\r\n";
    // The static file: the page's bytes as a file of the web folder.
    std::string body = client.request(menu);
    body = body.substr(body.find("\r\n\r\n") + 4);
    std::ofstream(site.web() / "same_size.html") << body;
    std::string file = "GET /same_size.html HTTP/1.1\r\nHost: b\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(client.request(page ? menu : file));
    state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(body.size());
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
