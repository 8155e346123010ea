// Deferred deletion of UI windows.
//
// BM_DeletionAfterLastRelease: a UI window with a window timer is shown over
// another and closed, its timer expiring meanwhile; the time from its last
// reference given back to its deletion by the garbage collector, p50 and max in
// ms (the floor is the collector's 100 ms pass).
// BM_ShowCloseCyclesResident: show/close cycles of such windows, 10 000 per
// run, the collector's queue emptied every 500; the resident size before and
// after ("rss_growth_kb" must stay near 0).
#include "ui/garbage_collector.h"
#include "ui/ui_window.h"
#include "ui/window_timer.h"
#include "ui_bench_rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Times {
    std::atomic<int64_t> released_ns{0};
    std::atomic<int64_t> deleted_ns{0};
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class TimedWindow : public QD::UIWindow {
public:
    TimedWindow(QD::Screen* screen, Times* times) : QD::UIWindow(screen, 0, 0, 14, 2), timer(this), times(times) {}
    ~TimedWindow() override {
        if (times)
            times->deleted_ns = now_ns();
    }
    bool handleEvent(QDEvent* event) override { return event == &timer; }
    void releaseRef() override {
        QD::UIWindow::releaseRef();
        if (times && refCount() < 1)
            times->released_ns = now_ns();
    }
    QD::WindowTimer timer;
    Times* times;
};

struct Rig : benchui::UIRig {
    Rig() : benchui::UIRig(&display) {
        on_ui([this] {
            auto* base = new QD::UIWindow(ui->GetScreen(), 0, 0, 14, 2);
            base->show();
        });
    }
    ~Rig() { delete_shown(); }
    void cycle(Times* times, int timer_ms) {
        QD::Screen* screen = ui->GetScreen();
        ui->Post(new struct Cycle(screen, times, timer_ms));
    }
    struct Cycle : QD::NonDispatchEvent {
        Cycle(QD::Screen* s, Times* t, int ms) : screen(s), times(t), ms(ms) {}
        void execute() override {
            auto* w = new TimedWindow(screen, times);
            w->showAlt();
            w->timer.Start(ms);
            w->close();
        }
        QD::Screen* screen;
        Times* times;
        int ms;
    };
    static QD::NullDisplay display;
};
QD::NullDisplay Rig::display;

void BM_DeletionAfterLastRelease(benchmark::State& state) {
    Rig rig;
    std::vector<double> ms;
    for (auto _ : state) {
        Times times;
        rig.cycle(&times, 5);
        auto limit = Clock::now() + std::chrono::seconds(5);
        while (times.deleted_ns.load() == 0 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (times.deleted_ns.load() == 0) {
            state.SkipWithError("the window was not deleted");
            break;
        }
        ms.push_back(double(times.deleted_ns - times.released_ns) / 1e6);
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
}
BENCHMARK(BM_DeletionAfterLastRelease)->Iterations(30)->Unit(benchmark::kMillisecond);

// Waits (at most 60 s) until the collector has deleted every closed window.
bool collector_drained() {
    QD::GarbageCollector* gc = QD::GarbageCollector::existing();
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (gc && gc->queued() > 0) {
        if (Clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void BM_ShowCloseCyclesResident(benchmark::State& state) {
    Rig rig;
    constexpr int kCycles = 10000;
    long first = 0, last = 0;
    for (auto _ : state) {
        // Every 500 cycles the UI thread and then the collector catch up, so
        // the closed windows do not pile up faster than a slow machine's
        // collector deletes them (each deletion walks the curses windows).
        bool drained = true;
        for (int i = 0; i < kCycles && drained; ++i) {
            rig.cycle(nullptr, i % 4);
            if (i % 500 == 499) {
                rig.on_ui([] {});
                drained = collector_drained();
            }
        }
        rig.on_ui([] {});
        if (!drained || !collector_drained()) {
            state.SkipWithError("the collector did not delete the closed windows");
            break;
        }
        last = benchui::resident_bytes();
        if (first == 0)
            first = last;
    }
    state.counters["rss_first_kb"] = double(first) / 1024;
    state.counters["rss_growth_kb"] = double(last - first) / 1024;
}
BENCHMARK(BM_ShowCloseCyclesResident)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace
