// The remote terminal's log path: 1 MB of log lines written to standard error
// (the relay's pipe) while a client reads them, and while a client stalls (it
// never reads: the relay drops it rather than wait), against writing the same
// lines to /dev/null, the floor. Reported as MB/s of the writer, the ratio to
// the floor, and the history's size afterwards (at most 500 lines).
#include "config/config_guards.h"
#include "sim/sim_path.h"
#include "esl/esl_object_manager.h"
#include "ui/remote_terminal.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 1 << 20;

// Writes 1 MB of 100-byte lines to fd; seconds taken.
double write_lines(int fd) {
    std::string line(99, 'x');
    line += '\n';
    const auto start = Clock::now();
    for (size_t done = 0; done < kTotal; done += line.size())
        if (::write(fd, line.data(), line.size()) < 0)
            break;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A logged-in client; reading: it drains what comes, else it never reads.
int client_for(QD::RTerminal* rt, bool reading, std::atomic<bool>& stop, std::thread& reader) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    if (!reading)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(rt->ListeningPort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fd;
    std::string password;
    {
        general_info_RA general;
        password = general->password.c_str();
    }
    password += "\n";
    char prompt[16];
    (void)::recv(fd, prompt, sizeof prompt, 0);
    (void)::send(fd, password.data(), password.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 200 && !rt->HasClient(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (reading)
        reader = std::thread([fd, &stop] {
            char buffer[4096];
            while (!stop) {
                pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                    break;
            }
        });
    return fd;
}

void run(benchmark::State& state, bool reading) {
    char dir[] = "/tmp/qd-bench-rterm-XXXXXX";
    std::string root = ::mkdtemp(dir) ? dir : "/tmp";
    qd::sim::set_root(root.c_str());
    ESL_Object_Manager::initialize();
    // The relay's copy for the saved standard error goes nowhere.
    const int own = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    double seconds = 0, floor = 0;
    size_t history = 0;
    {
        QD::RTerminal* rt = QD::RTerminal::instance();
        rt->Init(0, INADDR_LOOPBACK, true);
        std::atomic<bool> stop{false};
        std::thread reader;
        const int client = client_for(rt, reading, stop, reader);
        for (auto _ : state)
            seconds = write_lines(STDERR_FILENO);
        QD::RTerminal::DrainCapturedOutput(5000);
        history = rt->HistorySize();
        stop = true;
        if (reader.joinable())
            reader.join();
        ::close(client);
        rt->Shutdown();
        floor = write_lines(null);
    }
    ::dup2(own, STDERR_FILENO);
    ::close(own);
    ::close(null);
    const double mb = static_cast<double>(kTotal) / (1 << 20);
    state.counters["MB_per_s"] = seconds > 0 ? mb / seconds : 0;
    state.counters["floor_MB_per_s"] = floor > 0 ? mb / floor : 0;
    state.counters["ratio_to_floor"] = floor > 0 ? seconds / floor : 0;
    state.counters["history_lines"] = static_cast<double>(history);
    ESL_Object_Manager::finalize();
    qd::sim::set_root(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void BM_RemoteTerminalLogReadingClient(benchmark::State& state) { run(state, true); }
void BM_RemoteTerminalLogStalledClient(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_RemoteTerminalLogReadingClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteTerminalLogStalledClient)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
