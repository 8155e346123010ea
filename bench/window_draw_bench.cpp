// Windows on the phone's display.
//
// BM_KeyToScreen: a KeyEvent posted to the UI queue, handled by the shown window,
// which prints the key and refreshes, until the display's cell shows it (through
// curses, the pseudo-terminal, the terminal's output thread and the ANSI driver);
// p50 and p99 in microseconds. BM_PutCharFloor: the display's own PutChar, the
// floor of that path.
// BM_RedrawAll / BM_RedrawOneCell: refresh(true) of a full 14 x 2 window against
// a one-cell change; the counter "cells" is what reached the display per refresh.
#include "core/qd_key_event.h"
#include "drivers/display.h"
#include "ui/screen.h"
#include "ui/window.h"
#include "ui_bench_rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Counts what reaches the display.
class CountingDisplay : public QD::NullDisplay {
public:
    bool PutChar(uint8_t ch) override {
        ++cells;
        return QD::NullDisplay::PutChar(ch);
    }
    std::atomic<long> cells{0};
};

class KeyWindow : public QD::Window {
public:
    explicit KeyWindow(QD::Screen* screen) : QD::Window(screen, 0, 0, 14, 2) {}
    bool handleEvent(QDEvent* event) override {
        if (auto* key = dynamic_cast<QD::KeyEvent*>(event)) {
            char text[2] = {char(key->GetTKey()), 0};
            print(0, 0, text);
            refresh(false);
            return true;
        }
        return false;
    }
};

// Made before the rig's terminal, which draws into it, and gone after it.
struct CountingDisplayHolder {
    CountingDisplay display;
};

// The rig with a window that prints the keys it gets.
struct Rig : CountingDisplayHolder, benchui::UIRig {
    Rig() : benchui::UIRig(&display) {
        window = new KeyWindow(ui->GetScreen());
        window->show();
    }
    ~Rig() { delete_shown(); }
    bool wait_cell(int x, int y, uint8_t c) { return benchui::wait_cell(display, x, y, c); }
    KeyWindow* window = nullptr;
};

void BM_KeyToScreen(benchmark::State& state) {
    Rig rig;
    std::vector<double> us;
    char key = 'a';
    for (auto _ : state) {
        key = key == 'z' ? 'a' : char(key + 1);
        auto start = Clock::now();
        rig.ui->Post(new QD::KeyEvent(key, BN_ONE));
        if (!rig.wait_cell(0, 0, uint8_t(key))) {
            state.SkipWithError("the display did not follow");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    benchui::report_percentiles(state, us);
}
BENCHMARK(BM_KeyToScreen)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_PutCharFloor(benchmark::State& state) {
    QD::NullDisplay display;
    uint8_t c = 'a';
    for (auto _ : state) {
        display.SetCursor(0, 0);
        display.PutChar(c);
        c = c == 'z' ? 'a' : uint8_t(c + 1);
    }
}
BENCHMARK(BM_PutCharFloor);

void redraw(benchmark::State& state, bool all) {
    Rig rig;
    rig.window->print(0, 0, "ABCDEFGHIJKLMN");
    rig.window->print(0, 1, "OPQRSTUVWXYZab");
    rig.window->refresh(true);
    rig.wait_cell(13, 1, 'b');
    char c = 'a';
    long cells = 0;
    for (auto _ : state) {
        c = c == 'z' ? 'a' : char(c + 1);
        char text[2] = {c, 0};
        rig.window->print(13, 1, text);
        long before = rig.display.cells.load();
        rig.window->refresh(all);
        if (!rig.wait_cell(13, 1, uint8_t(c))) {
            state.SkipWithError("the display did not follow");
            break;
        }
        cells += rig.display.cells.load() - before;
    }
    state.counters["cells"] = benchmark::Counter(double(cells), benchmark::Counter::kAvgIterations);
}

void BM_RedrawAll(benchmark::State& state) { redraw(state, true); }
void BM_RedrawOneCell(benchmark::State& state) { redraw(state, false); }
BENCHMARK(BM_RedrawAll)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawOneCell)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
