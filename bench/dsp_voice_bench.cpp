// One voice frame through a coder channel of the simulated DSP: written to the
// decoder, played out, coded again in loopback and read back (u-law, 20 ms).
// The driver's frame path uses stack buffers only; what the emulator allocates is
// its own.
#include "drivers/inca/inca_cmd.h"
#include "drivers/inca/inca_coder.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "esl/esl_object_manager.h"

#include "dsp_bench_folder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

static void BM_DspVoiceFrameRoundTrip(benchmark::State& state) {
    DspBenchFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        auto emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::Stepped);
        emu->attach();
        IncaCmd cmd;
        cmd.initialize();
        IncaCoder coder(&cmd, 0);
        coder.Init();
        emu->set_loopback(0, true);
        uint8_t frame[160], out[160];
        for (int i = 0; i < 160; ++i)
            frame[i] = static_cast<uint8_t>(i);
        coder.ReadAudioPacket(out, sizeof out, 0); // starts the encoder
        coder.WriteAudioPacket(frame, 160);        // switches the decoder on
        for (auto _ : state) {
            coder.WriteAudioPacket(frame, 160);
            emu->step(2);
            benchmark::DoNotOptimize(coder.ReadAudioPacket(out, sizeof out, 0));
        }
        state.SetItemsProcessed(state.iterations());
        coder.CloseVoiceDevice();
        cmd.Shutdown();
        emu->detach();
    }
}
BENCHMARK(BM_DspVoiceFrameRoundTrip);
