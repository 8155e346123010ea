// The console terminal's key path: a key typed on the terminal (a pseudo-terminal
// standing in for the user's) until its QD::KeyEvent is posted to the UI, through
// the relay, curses's wgetch and the key thread. Reported as p50 and p99 in
// microseconds beside the 60 ms pause the key thread makes after each key, the
// ceiling of the path.
#include "core/qd_key_event.h"
#include "sim/sim_path.h"
#include "core/ui_event_sink.h"
#include "esl/esl_object_manager.h"
#include "ui/screen.h"
#include "ui/terminal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class KeyClock : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool) override {
        if (dynamic_cast<QD::KeyEvent*>(event))
            arrived = Clock::now().time_since_epoch().count();
        event->release();
    }
    std::atomic<int64_t> arrived{0};
};

void BM_ConsoleKeyToEvent(benchmark::State& state) {
    char dir[] = "/tmp/qd-bench-console-XXXXXX";
    std::string root = ::mkdtemp(dir) ? dir : "/tmp";
    qd::sim::set_root(root.c_str());
    ESL_Object_Manager::initialize();
    std::vector<int64_t> latencies;
    {
        int master = -1, slave = -1;
        struct termios raw;
        ::cfmakeraw(&raw);
        struct winsize size = {10, 40, 0, 0};
        if (::openpty(&master, &slave, nullptr, &raw, &size) != 0) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        // What the screen writes is drained, as a user's terminal would.
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            char buffer[1024];
            while (!stop) {
                pollfd p = {master, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1 && ::read(master, buffer, sizeof buffer) <= 0)
                    break;
            }
        });
        KeyClock clock;
        QD::UIEventSink* before = QD::SetUIEventSink(&clock);
        {
            QD::StdTerminal terminal("xterm", slave, slave);
            QD::Screen screen(&terminal);
            for (auto _ : state) {
                for (int i = 0; i < 50; ++i) {
                    clock.arrived = 0;
                    const int64_t typed = Clock::now().time_since_epoch().count();
                    if (::write(master, "5", 1) != 1)
                        break;
                    for (int w = 0; w < 2000 && clock.arrived.load() == 0; ++w)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    if (clock.arrived.load() != 0)
                        latencies.push_back(clock.arrived.load() - typed);
                    // Past the key thread's pause before the next key.
                    std::this_thread::sleep_for(std::chrono::milliseconds(70));
                }
            }
        }
        QD::SetUIEventSink(before);
        stop = true;
        drain.join();
        ::close(master);
        ::close(slave);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))] / 1000.0;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["ceiling_us"] = QD::StdTerminal::KEY_PAUSE_MS * 1000.0;
    state.counters["keys"] = static_cast<double>(latencies.size());
    ESL_Object_Manager::finalize();
    qd::sim::set_root(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_ConsoleKeyToEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
