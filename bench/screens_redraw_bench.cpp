// Redraws of the call screens on the phone's display, beside the bare curses
// floor of the same 28 characters on the same pseudo-terminal.
//
// BM_LineViewRedraw: updateView of a line view showing a connected call (both
// rows, the running time changing); BM_VolumeRedraw: display of the volume
// window (label and bar, the level changing); BM_BareRedraw: mvwaddstr of the
// two 14-character rows and wrefresh. Each iteration waits until the display
// shows the change; the counter "ratio" of the two screens is their time over
// the floor's (run all three together).
#include "core/qd_timer_clock.h"
#include "drivers/display.h"
#include "screens/volume_window.h"
#include "session/session.h"
#include "ui/curses_lock.h"
#include "ui/line_view.h"
#include "ui/screen.h"
#include "ui_bench_rig.h"

#include <benchmark/benchmark.h>

#define NCURSES_NOMACROS
#include <curses.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

class ConnectedCall : public QDbaseSession {
public:
    ConnectedCall() : QDbaseSession(1, 0) { party.SetNumber("5551234"); }
    int GetLineStatusCode() override { return 3; }
    number_entry GetLocalParty() override { return party; }
    timeval GetConnectTime() override { return connect; }
    number_entry party;
    timeval connect = {0, 0};
};

// Made before the rig's terminal, which draws into it, and gone after it.
struct DisplayHolder {
    QD::NullDisplay display;
};

struct Rig : DisplayHolder, benchui::UIRig {
    Rig() : benchui::UIRig(&display) {}
    ~Rig() { delete_shown(); }
    // Waits until the display's cell holds c.
    bool wait_cell(int x, int y, uint8_t c) {
        for (long spins = 0; spins < 20000000; ++spins) {
            if (display.CharAt(x, y) == c)
                return true;
            std::this_thread::yield();
        }
        return false;
    }
};

std::atomic<double> g_floor_ns{0};

void report(benchmark::State& state, double total_ns) {
    if (state.iterations() == 0)
        return;
    const double per = total_ns / double(state.iterations());
    if (g_floor_ns.load() > 0)
        state.counters["ratio"] = per / g_floor_ns.load();
}

void BM_BareRedraw(benchmark::State& state) {
    Rig rig;
    QD::Window* window = nullptr;
    rig.on_ui([&] {
        window = new QD::Window(rig.ui->GetScreen(), 0, 0, 14, 2);
        window->show();
    });
    WINDOW* w = static_cast<WINDOW*>(window->getCursesWindow());
    double total = 0;
    char c = 'a';
    for (auto _ : state) {
        c = c == 'z' ? 'a' : char(c + 1);
        std::string top = "1 5551234    " + std::string(1, c);
        const auto start = std::chrono::steady_clock::now();
        {
            QD::CursesGuard curses;
            ::mvwaddstr(w, 0, 0, top.c_str());
            ::mvwaddstr(w, 1, 0, "Conn    01:23 ");
            ::wrefresh(w);
        }
        if (!rig.wait_cell(13, 0, uint8_t(c))) {
            state.SkipWithError("the display did not follow");
            break;
        }
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    if (state.iterations() > 0)
        g_floor_ns = total / double(state.iterations());
}
BENCHMARK(BM_BareRedraw)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_LineViewRedraw(benchmark::State& state) {
    Rig rig;
    ConnectedCall call;
    QD::LineView* view = nullptr;
    rig.on_ui([&] {
        view = new QD::LineView(rig.ui->GetScreen());
        view->addSession(&call);
        view->show();
    });
    double total = 0;
    long seconds = 0;
    for (auto _ : state) {
        // One more second of call each time: the last digit of the time moves.
        ++seconds;
        time_after_ms(call.connect, 0);
        call.connect.tv_sec -= seconds;
        const char last = char('0' + seconds % 10);
        const auto start = std::chrono::steady_clock::now();
        rig.on_ui([&] { view->updateView(); });
        if (!rig.wait_cell(12, 1, uint8_t(last))) {
            state.SkipWithError("the display did not follow");
            break;
        }
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total);
}
BENCHMARK(BM_LineViewRedraw)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_VolumeRedraw(benchmark::State& state) {
    Rig rig;
    QD::VolumeWindow* volume = nullptr;
    rig.on_ui([&] {
        volume = new QD::VolumeWindow(rig.ui->GetScreen(), true, 0);
        volume->show();
    });
    double total = 0;
    int level = 0;
    for (auto _ : state) {
        level = level == 20 ? 0 : level + 1;
        const auto start = std::chrono::steady_clock::now();
        rig.on_ui([&] {
            volume->setLevel(level);
            volume->display();
        });
        const uint8_t last = uint8_t('0' + level % 10);
        if (!rig.wait_cell(12, 0, last)) {
            state.SkipWithError("the display did not follow");
            break;
        }
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, total);
}
BENCHMARK(BM_VolumeRedraw)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace
