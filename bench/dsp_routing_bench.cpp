// Switching the phone's DSP between the handset and speaker paths on the simulated
// DSP: time per switch, and the DSP requests sent and the register writes the
// cache spared (counters).
#include "drivers/tov_inca_dsp_mgr.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "esl/esl_object_manager.h"

#include "dsp_bench_folder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

static void BM_DspConnectHandsetSpeaker(benchmark::State& state) {
    DspBenchFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        auto emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::Stepped);
        emu->attach();
        TovIncaDspMgr* mgr = TovIncaDspMgr::instance();
        mgr->Initialize();
        mgr->Connect(TovIncaDspMgr::HANDSET);
        size_t written_before = 0;
        for (int b = 0; b < qd::dsp::DspEmulator::BLOCKS; ++b)
            written_before += emu->writes_of(b);
        emu->clear_log();
        size_t switches = 0;
        for (auto _ : state) {
            mgr->Connect(switches % 2 == 0 ? TovIncaDspMgr::SPEAKER : TovIncaDspMgr::HANDSET);
            ++switches;
        }
        size_t sent = 0;
        for (int b = 0; b < qd::dsp::DspEmulator::BLOCKS; ++b)
            sent += emu->writes_of(b);
        sent -= written_before;
        const size_t reads = emu->count(qd::dsp::DspRequest::Read);
        state.counters["writes_per_switch"] = double(sent) / double(switches ? switches : 1);
        state.counters["reads_per_switch"] = double(reads) / double(switches ? switches : 1);
        mgr->Shutdown();
        emu->detach();
    }
}
BENCHMARK(BM_DspConnectHandsetSpeaker)->Unit(benchmark::kMicrosecond);
