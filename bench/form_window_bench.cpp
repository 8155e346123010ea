// Typing into a form on the phone's display.
//
// BM_FormDigitToScreen: a digit KeyEvent posted to the UI queue while a form
// window with a dialling field is shown: translated by the form (the kept
// translator, then a blank opened at the cursor), edited by the form's editKey
// and refreshed, until the display's cell shows the digit; p50 and p99 in
// microseconds. Compare with BM_KeyToScreen of window_draw_bench.cpp, where a
// plain window prints the key: the difference is the form library's share.
#include "core/qd_key_event.h"
#include "drivers/display.h"
#include "ui/dial_form.h"
#include "ui_bench_rig.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Made before the rig's terminal, which draws into it, and gone after it.
struct DisplayHolder {
    QD::NullDisplay display;
};

struct FormRig : DisplayHolder, benchui::UIRig {
    FormRig() : benchui::UIRig(&display) {
        on_ui([this] {
            form = new uitest::DialForm(ui->GetScreen());
            form->show();
        });
    }
    ~FormRig() { delete_shown(); }
    uitest::DialForm* form = nullptr;
};

void BM_FormDigitToScreen(benchmark::State& state) {
    FormRig rig;
    std::vector<double> us;
    char digit = '1';
    for (auto _ : state) {
        // An empty field with the cursor at its start, so each digit lands in
        // the field's first cell (column 2); the digits alternate so the cell
        // changes.
        rig.on_ui([&rig] {
            rig.form->setFieldText("", -1);
            rig.form->driveForm(rig.form->getForm(), REQ_BEG_FIELD);
        });
        digit = digit == '9' ? '1' : char(digit + 1);
        auto start = Clock::now();
        rig.ui->Post(new QD::KeyEvent(digit, BN_NONE));
        if (!benchui::wait_cell(rig.display, 2, 0, uint8_t(digit))) {
            state.SkipWithError("the display did not follow");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    benchui::report_percentiles(state, us);
}
BENCHMARK(BM_FormDigitToScreen)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace
