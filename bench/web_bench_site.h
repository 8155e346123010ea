// The web site of the benchmarks: a simulation root with the site's files and the
// UI manager's timer (one for the process), the settings with the password "1234",
// the server on a free port of 127.0.0.1 and a client logged in (its cookie).
#pragma once

#include "config/config_guards.h"
#include "sim/sim_path.h"
#include "esl/esl_object_manager.h"
#include "ui/ui_manager.h"
#include "web/web_start.h"
#include "web_bench_client.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace webbench {

class Site {
public:
    Site() {
        root_ = library();
        {
            general_info_WA general;
            general->password = "1234";
        }
        webServerSetPort(0);
        webServerFinished = 0;
        server_ = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
        for (int i = 0; i < 500 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Client login(webServerPort());
        std::string body = "form=Login&Save=Login&password=1234";
        std::string answer = login.request("POST /qd7config HTTP/1.1\r\nHost: b\r\nContent-Type: "
                                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
        size_t at = answer.find("qd7sid=");
        cookie_ = at == std::string::npos ? "" : answer.substr(at, 7 + 32);
    }
    ~Site() {
        // The next site's login starts a session of its own.
        if (!cookie_.empty())
            Client(webServerPort())
                .request("GET /qd7config?action=Logout HTTP/1.1\r\nHost: b\r\nCookie: " + cookie_ + "\r\n\r\n");
        webServerFinished = 1;
        server_.get();
    }
    uint16_t port() const { return webServerPort(); }
    const std::string& cookie() const { return cookie_; }
    std::filesystem::path web() const { return root_ / "prog" / "qd7web"; }

    // The simulation root with the site's files, the library and the UI manager's
    // timer: started once for the process (the UI manager is one object for the
    // process's life, so the sites of several benchmarks share it) and ended at exit.
    // Every benchmark that runs the web server starts it first, whichever runs alone.
    static std::filesystem::path library() {
        static const std::filesystem::path root = [] {
            std::filesystem::path dir =
                std::filesystem::temp_directory_path() / ("qd-bench-site-" + std::to_string(::getpid()));
            std::filesystem::create_directories(dir / "prog");
            qd::sim::set_root(dir.c_str());
            ESL_Object_Manager::initialize();
            std::filesystem::copy(QD_SOURCE_DIR "/src/web/qd7web", dir / "prog" / "qd7web",
                                  std::filesystem::copy_options::recursive);
            std::filesystem::current_path(dir / "prog");
            QD::UIManagerImpl::instance()->Initialize(nullptr);
            std::atexit([] {
                QD::UIManagerImpl::instance()->Shutdown();
                ESL_Object_Manager::finalize();
                const char* sim = std::getenv("QD_SIM_ROOT");
                if (sim) {
                    std::filesystem::current_path(std::filesystem::temp_directory_path());
                    std::filesystem::remove_all(sim);
                }
                qd::sim::set_root(nullptr);
            });
            return dir;
        }();
        return root;
    }

private:
    std::filesystem::path root_;
    std::future<int> server_;
    std::string cookie_;
};

// Requests per second of the site's page "/qd7config?<query>" for the client
// inside the session (range(0) 1) against a static file of the web folder that
// holds the page's bytes (range(0) 0: the server's floor); the page's size in
// the counter "bytes".
inline void page_against_static_file(benchmark::State& state, const Site& site, const std::string& query) {
    const bool page = state.range(0) == 1;
    Client client(site.port());
    std::string view = "GET /qd7config?" + query + " HTTP/1.1\r\nHost: b\r\nCookie: " + site.cookie() + "\r\n\r\n";
    std::string body = client.request(view);
    body = body.substr(body.find("\r\n\r\n") + 4);
    std::ofstream(site.web() / "same_size.html") << body;
    std::string file = "GET /same_size.html HTTP/1.1\r\nHost: b\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(client.request(page ? view : file));
    state.counters["req_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = double(body.size());
}

} // namespace webbench
