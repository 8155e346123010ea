// The audio device thread on the simulated DSP's real-time clock for 20 s, with a
// port matrix that reads channel 0 and plays it back: the period between port
// cycles (p50, p99, max in microseconds, against the 20 ms frame) and the passes
// whose cycle came more than 30 ms after the one before.
#include "drivers/audio_device.h"
#include "drivers/audio_port_cycle.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "esl/esl_object_manager.h"

#include "dsp_bench_folder.h"
#include "rtp/alog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSeconds = 20;

class TimedEcho : public QD::AudioPortCycle {
public:
    explicit TimedEcho(TAudio* audio) : audio_(audio) { at_.reserve(size_t(kSeconds) * 60); }
    void ProcessPorts() override {
        uint8_t frame[160], header[12];
        const int n = audio_->Read(frame, header, 0);
        audio_->Write(frame, n, header, 0);
        if (at_.size() < at_.capacity())
            at_.push_back(std::chrono::steady_clock::now());
    }
    bool CheckIdle() override { return false; }
    // Periods between cycles, in microseconds.
    std::vector<double> periods() const {
        std::vector<double> out;
        for (size_t i = 1; i < at_.size(); ++i)
            out.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(at_[i] - at_[i - 1]).count()));
        return out;
    }

private:
    TAudio* audio_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

void BM_AudioDevicePassPeriod(benchmark::State& state) {
    DspBenchFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        auto emu = std::make_shared<qd::dsp::DspEmulator>(qd::dsp::DspEmulator::Clock::RealTime);
        emu->attach();
        TovIncaDspMgr::instance()->Initialize();
        TovIncaDspMgr::instance()->Connect(TovIncaDspMgr::HANDSET);
        ALogNull capture;
        for (auto _ : state) {
            TAudio audio(&capture);
            TimedEcho matrix(&audio);
            QD::AudioPortCycle* previous = QD::SetAudioPortCycle(&matrix);
            audio.Start();
            std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
            audio.Stop();
            QD::SetAudioPortCycle(previous);
            std::vector<double> p = matrix.periods();
            if (p.empty()) {
                state.SkipWithError("no port cycle ran");
                break;
            }
            std::sort(p.begin(), p.end());
            state.counters["cycles"] = double(p.size() + 1);
            state.counters["p50_us"] = p[p.size() / 2];
            state.counters["p99_us"] = p[p.size() * 99 / 100];
            state.counters["max_us"] = p.back();
            state.counters["over_30ms"] = double(std::count_if(p.begin(), p.end(), [](double v) { return v > 30000; }));
        }
        TovIncaDspMgr::instance()->Shutdown();
        emu->detach();
    }
}
BENCHMARK(BM_AudioDevicePassPeriod)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
