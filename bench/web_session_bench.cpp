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
#include "web_bench_client.h"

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

class Site {
public:
    Site() {
        root_ = std::filesystem::temp_directory_path() / ("qd-bench-site-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "prog");
        ::setenv("QD_SIM_ROOT", root_.c_str(), 1);
        ESL_Object_Manager::initialize();
        {
            general_info_WA general;
            general->password = "1234";
        }
        std::filesystem::copy(QD_SOURCE_DIR "/src/web/qd7web", root_ / "prog" / "qd7web",
                              std::filesystem::copy_options::recursive);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(root_ / "prog");
        QD::UIManagerImpl::instance()->Initialize(nullptr);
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
        webServerFinished = 1;
        server_.get();
        QD::UIManagerImpl::instance()->Shutdown();
        std::filesystem::current_path(previous_);
        ESL_Object_Manager::finalize();
        ::unsetenv("QD_SIM_ROOT");
        std::filesystem::remove_all(root_);
    }
    uint16_t port() const { return webServerPort(); }
    const std::string& cookie() const { return cookie_; }
    std::filesystem::path web() const { return root_ / "prog" / "qd7web"; }

private:
    std::filesystem::path root_, previous_;
    std::future<int> server_;
    std::string cookie_;
};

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
