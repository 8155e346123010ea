// The audio manager's switching and the FIR filters of the analog paths.
// - A release of the change lock that leaves everything as it was: one compare of
//   the two codec tables.
// - A full switch on the simulated DSP (a call's connections made and dropped in
//   turn), with the DSP register commands sent per switch (counter).
// - FIR filtering of a 160-byte G.711 frame with 15 and 40 taps, beside a plain
//   multiply-add loop over the decoded samples (floor) and libspandsp's fir16
//   (peer).
#include "audio/audio_switch_devices.h"
#include "audio/fir_filter.h"
#include "audio/tov_audio_manager.h"
#include "core/g711.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "dsp/dsp_emulator.h"

#include "dsp_bench_folder.h"

#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <random>
#include <thread>
#include <vector>

namespace {

// The phone's devices with RTP lines of its own (u-law, nothing carried).
class BenchLines : public PhoneAudioDevices {
public:
    BenchLines() : previous_(AudioSwitchDevices::install(this)) {}
    ~BenchLines() override { AudioSwitchDevices::install(previous_); }
    int RtpRead(int32_t, uint8_t*, int, uint8_t*) override { return 0; }
    int RtpWrite(int32_t, const uint8_t*, int length, const uint8_t*) override { return length; }
    int32_t RtpSendPayload(int32_t) override { return 0; }

private:
    AudioSwitchDevices* previous_;
};

std::vector<int32_t> path_taps(int n) {
    std::mt19937 random(3);
    std::vector<int32_t> taps(static_cast<size_t>(n));
    for (int32_t& t : taps)
        t = int32_t(random() % 20000) - 10000;
    return taps;
}

std::vector<uint8_t> noise_frame() {
    std::mt19937 random(5);
    std::vector<uint8_t> frame(160);
    for (uint8_t& b : frame)
        b = uint8_t(random());
    return frame;
}

} // namespace

static void BM_NeedSwitchUnchanged(benchmark::State& state) {
    DspBenchFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        TovAudioManager audio;
        for (auto _ : state) {
            AudioManager::Lock lock(&audio);
        }
    }
}
BENCHMARK(BM_NeedSwitchUnchanged);

static void BM_FullSwitchOnSimulatedDsp(benchmark::State& state) {
    DspBenchFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        auto emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::Stepped);
        emu->attach();
        TovIncaDspMgr* dsp = TovIncaDspMgr::instance();
        dsp->Initialize();
        dsp->Connect(TovIncaDspMgr::HANDSET);
        BenchLines lines;
        {
            TovAudioManager audio;
            audio.Initialize();
            emu->clear_log();
            size_t before = 0;
            for (int b = 0; b < qd::dsp::DspEmulator::BLOCKS; ++b)
                before += emu->writes_of(b);
            size_t switches = 0;
            for (auto _ : state) {
                {
                    AudioManager::Lock lock(&audio);
                    if (switches % 2 == 0) {
                        audio.Connect(ANALOG, 0, RTP0, 0);
                        audio.Connect(RTP0, 0, ANALOG, 0);
                    } else {
                        audio.DiscDst(RTP0, 0);
                        audio.DiscDst(ANALOG, 0);
                    }
                }
                for (int i = 0; i < 1000000 && audio.SwitchPending(); ++i)
                    std::this_thread::yield();
                ++switches;
            }
            size_t sent = 0;
            for (int b = 0; b < qd::dsp::DspEmulator::BLOCKS; ++b)
                sent += emu->writes_of(b);
            state.counters["commands_per_switch"] = double(sent - before) / double(switches ? switches : 1);
            audio.Shutdown();
        }
        dsp->Shutdown();
        emu->detach();
    }
}
BENCHMARK(BM_FullSwitchOnSimulatedDsp)->Unit(benchmark::kMicrosecond);

static void BM_FirFrame(benchmark::State& state) {
    const std::vector<int32_t> taps = path_taps(int(state.range(0)));
    FIRFilter fir(int32_t(taps.size()), taps.data());
    std::vector<uint8_t> frame = noise_frame();
    for (auto _ : state) {
        fir.filter(frame.data(), frame.data(), 160, 0);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_FirFrame)->Arg(15)->Arg(40);

// The floor: decode, one multiply-add per tap over a plain history, encode.
static void BM_FirFrameFloor(benchmark::State& state) {
    const std::vector<int32_t> taps = path_taps(int(state.range(0)));
    const size_t n = taps.size();
    std::vector<int32_t> history(n, 0);
    std::vector<uint8_t> frame = noise_frame();
    for (auto _ : state) {
        for (uint8_t& b : frame) {
            for (size_t k = n - 1; k > 0; --k)
                history[k] = history[k - 1];
            history[0] = QD::g711_to_linear(b, 0);
            int64_t acc = 0;
            for (size_t k = 0; k < n; ++k)
                acc += int64_t(taps[k]) * history[k];
            b = QD::linear_to_g711(int32_t(acc >> 15), 0);
        }
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_FirFrameFloor)->Arg(15)->Arg(40);

// The peer: libspandsp's 16-bit FIR with the same coding around it.
static void BM_FirFrameSpandsp(benchmark::State& state) {
    const std::vector<int32_t> taps = path_taps(int(state.range(0)));
    std::vector<int16_t> coeffs;
    for (int32_t t : taps)
        coeffs.push_back(int16_t(t));
    fir16_state_t fir;
    fir16_create(&fir, coeffs.data(), int(coeffs.size()));
    std::vector<uint8_t> frame = noise_frame();
    for (auto _ : state) {
        for (uint8_t& b : frame)
            b = QD::linear_to_g711(fir16(&fir, QD::g711_to_linear(b, 0)), 0);
        benchmark::DoNotOptimize(frame.data());
    }
    fir16_free(&fir);
}
BENCHMARK(BM_FirFrameSpandsp)->Arg(15)->Arg(40);
