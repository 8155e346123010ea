// The UI on the phone's terminal for benchmarks: a private simulation root, the
// library, the embedded terminal over a display of the caller's choice and a
// running UI manager. The caller's windows must be gone before the rig: their
// curses windows belong to the manager's screen. wait_cell and report_percentiles
// serve the key-to-screen figures.
#pragma once

#include "core/qd_key_event.h"
#include "sim/sim_path.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "esl/esl_object_manager.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace benchui {

// Spins (bounded) until the display's cell shows c; false when it never did.
inline bool wait_cell(QD::Display& display, int x, int y, uint8_t c) {
    for (long spins = 0; spins < 20000000; ++spins) {
        if (display.CharAt(x, y) == c)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// The counters p50_us and p99_us of the measured microseconds (sorted here).
inline void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[(us.size() - 1) * 99 / 100];
}

struct UIRig {
    explicit UIRig(QD::Display* display) {
        char tmpl[] = "/tmp/qd_bench_ui_XXXXXX";
        root = ::mkdtemp(tmpl);
        qd::sim::set_root(root.c_str());
        ESL_Object_Manager::initialize();
        QD::UseTerminfoFolder(QD_BINARY_DIR "/terminfo");
        keypad.reset(new TKBD(false));
        term.reset(new QD::QD7Terminal("qd7", display, keypad.get()));
        ui.reset(new QD::UIManagerImpl);
        ui->Initialize(term.get());
    }
    ~UIRig() {
        ui->Shutdown();
        ui.reset();
        term->shutdown();
        term.reset();
        keypad.reset();
        ESL_Object_Manager::finalize();
        qd::sim::set_root(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Runs work on the UI thread and waits for it (at most 10 s).
    bool on_ui(std::function<void()> work) {
        struct Run : QD::NonDispatchEvent {
            explicit Run(std::function<void()> w) : work(std::move(w)) {}
            void execute() override {
                work();
                done.set_value();
            }
            std::function<void()> work;
            std::promise<void> done;
        };
        auto* event = new Run(std::move(work));
        std::future<void> done = event->done.get_future();
        ui->Post(event);
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // Takes the shown window off the display and deletes it, on the UI thread.
    void delete_shown() {
        on_ui([this] {
            QD::Window* shown = ui->GetActiveWindow();
            ui->SetActiveWindow(nullptr);
            delete shown;
        });
    }

    std::string root;
    std::unique_ptr<TKBD> keypad;
    std::unique_ptr<QD::QD7Terminal> term;
    std::unique_ptr<QD::UIManagerImpl> ui;
};

// Resident memory of this process in bytes.
inline long resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace benchui
