// The phone display's terminal path.
//
// BM_AnsiPutChar: bytes of a typical screen update per second through the ANSI
// driver's put_char onto the display buffer, against a plain memcpy of the same
// bytes (the floor); the counter "allocs" must stay 0.
// BM_CursesRefreshToDisplay: a full 14 x 2 screen redrawn by curses with the
// description "qd7", through the pseudo-terminal, the terminal's output thread
// and the driver, until the display's last cell shows it; time per refresh.
#include "alloc_counter.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "esl/esl_object_manager.h"
#include "ui/ansi_driver.h"
#include "ui/terminal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <curses.h>
#include <memory>
#include <string>
#include <thread>

namespace {

const std::string& screen_bytes() {
    static const std::string bytes =
        "\033[H\033[2J\033[1;1HLine 1 ready\033[2;1H12:30 Tue 15\033[1;5H\033[K\033[2;3HX\033[1;14Hz\r\n";
    return bytes;
}

void BM_AnsiPutChar(benchmark::State& state) {
    ESL_Object_Manager::initialize();
    {
        QD::NullDisplay display;
        QD::AnsiDriver driver(nullptr, &display);
        const std::string& bytes = screen_bytes();
        const uint64_t allocs_before = qd_bench_allocations();
        for (auto _ : state) {
            for (unsigned char c : bytes)
                driver.put_char(c);
        }
        state.counters["allocs"] = double(qd_bench_allocations() - allocs_before);
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    }
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_AnsiPutChar);

void BM_MemcpyFloor(benchmark::State& state) {
    const std::string& bytes = screen_bytes();
    char target[256];
    for (auto _ : state) {
        std::memcpy(target, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpyFloor);

void BM_CursesRefreshToDisplay(benchmark::State& state) {
    ESL_Object_Manager::initialize();
    QD::UseTerminfoFolder(QD_BINARY_DIR "/terminfo");
    {
        QD::NullDisplay display;
        TKBD keypad(false);
        QD::QD7Terminal term("qd7", &display, &keypad);
        SCREEN* screen = newterm(term.termName(), term.outputFile(), term.inputFile());
        if (!screen) {
            state.SkipWithError("no terminal description qd7");
        } else {
            set_term(screen);
            raw();
            noecho();
            char mark = 'a';
            for (auto _ : state) {
                mark = mark == 'z' ? 'a' : char(mark + 1);
                std::string line(14, mark);
                mvaddstr(0, 0, line.c_str());
                mvaddstr(1, 0, line.c_str());
                refresh();
                // Bounded: a lost refresh ends the run rather than hanging it.
                int spins = 0;
                while (display.CharAt(13, 1) != uint8_t(mark) && ++spins < 2000000)
                    std::this_thread::yield();
                if (spins >= 2000000) {
                    state.SkipWithError("the display did not follow");
                    break;
                }
            }
            endwin();
            delscreen(screen);
        }
        term.shutdown();
    }
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_CursesRefreshToDisplay)->Unit(benchmark::kMicrosecond);

} // namespace
