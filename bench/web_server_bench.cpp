// The web server stand-in: requests per second of a static 4 KiB file through
// the server and the site's handlers, against the same bytes answered from
// memory by a bare libmicrohttpd daemon (the library without our layer; the
// target is at least 0.7 of it); and the memory of idle keep-alive connections
// (RSS with 16 of them minus RSS with none, per connection; target below 64 KiB).
#include "web/web_start.h"
#include "web_bench_client.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kFile(4096, 'x');

using webbench::Client;

// The library calls first when the request's head is in, then again for its
// body: a response queued at the first call closes the connection after it
// ("Connection: close"), so the keep-alive client's next request would fail.
MHD_Result from_memory(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                       size_t*, void** request_state) {
    static int head_seen;
    if (*request_state == nullptr) {
        *request_state = &head_seen;
        return MHD_YES;
    }
    MHD_Response* response = MHD_create_response_from_buffer(kFile.size(), const_cast<char*>(kFile.data()),
                                                             MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, "Content-Type", "text/css");
    MHD_Result result = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return result;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The site's server on a free port, serving a folder with the 4 KiB file.
class SiteServer {
public:
    SiteServer() {
        webbench::Site::library(); // the server's library, whichever benchmark runs first
        dir_ = std::filesystem::temp_directory_path() / ("qd-bench-web-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "qd7web");
        std::ofstream(dir_ / "qd7web" / "file.css") << kFile;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        webServerSetPort(0);
        webServerFinished = 0;
        server_ = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
        for (int i = 0; i < 500 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SiteServer() {
        webServerFinished = 1;
        server_.get();
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    uint16_t port() const { return webServerPort(); }

private:
    std::filesystem::path dir_, previous_;
    std::future<int> server_;
};

void BM_StaticFileThroughTheSite(benchmark::State& state) {
    SiteServer site;
    Client client(site.port());
    for (auto _ : state)
        if (!client.get("/file.css"))
            state.SkipWithError("request failed");
    state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StaticFileThroughTheSite)->UseRealTime();

void BM_StaticFileBareLibrary(benchmark::State& state) {
    MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &from_memory, nullptr,
                                          MHD_OPTION_END);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    Client client(info ? info->port : 0);
    for (auto _ : state)
        if (!client.get("/file.css"))
            state.SkipWithError("request failed");
    state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    MHD_stop_daemon(daemon);
}
BENCHMARK(BM_StaticFileBareLibrary)->UseRealTime();

void BM_IdleConnectionMemory(benchmark::State& state) {
    SiteServer site;
    for (auto _ : state) {
        long before = rss_kib();
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 16; ++i) {
            idle.emplace_back(new Client(site.port()));
            idle.back()->get("/file.css");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long after = rss_kib();
        state.counters["kib_per_connection"] = double(after - before) / 16.0;
    }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1);

} // namespace
