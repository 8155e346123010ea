// The keypad thread and the LED blink cycle against their emulators: how long a
// pressed key takes to reach the queue (within one pass of about 11 ms), how long
// a lifted handset takes to become HKEY_HOOK_OFF (100-111 ms), and the period of
// the LED device's LED_ON controls (250 ms) with its jitter.
#include "devices/keypad_led_emulator.h"
#include "sim/sim_path.h"
#include "devices/keypad_led_ioctl.h"
#include "drivers/kbd.h"
#include "drivers/keypad_led_devices.h"
#include "drivers/led.h"
#include "esl/esl_object_manager.h"
#include "sim/device_file.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A simulation root of its own with the library and the keypad and LED
// emulators; undone at the end.
class DeviceBench {
public:
    DeviceBench() {
        char dir[] = "/tmp/qd-bench-keypad-XXXXXX";
        if (::mkdtemp(dir))
            root_ = dir;
        qd::sim::set_root(root_.c_str());
        std::filesystem::create_directories(root_ + "/proc/sys/dev/kv");
        set_hook(false);
        ESL_Object_Manager::initialize();
        keypad = qd::devices::install_keypad_emulator();
        leds = qd::devices::install_led_emulator();
    }
    ~DeviceBench() {
        Incaip_led::instance()->shutdown();
        Incaip_kbd::instance()->close();
        qd::dev::unregister_all_emulators();
        ESL_Object_Manager::finalize();
        qd::sim::set_root(nullptr);
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    DeviceBench(const DeviceBench&) = delete;
    DeviceBench& operator=(const DeviceBench&) = delete;

    bool ready() const { return keypad && leds; }
    void set_hook(bool off) { std::ofstream(root_ + "/proc/sys/dev/kv/hook") << (off ? "0\n" : "1\n"); }

    std::shared_ptr<qd::devices::KeypadEmulator> keypad;
    std::shared_ptr<qd::devices::LedEmulator> leds;

private:
    std::string root_;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits (at most 2 s) until the condition holds.
template <class Condition>
bool wait_until(Condition condition) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (Clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Waits (at most 2 s) until the keypad holds a key.
bool wait_key(TKBD& kbd) {
    return wait_until([&] { return kbd.HasKey(); });
}

void report_percentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_KeyPressToQueue(benchmark::State& state) {
    DeviceBench bench;
    if (!bench.ready()) {
        state.SkipWithError("no emulators");
        return;
    }
    Incaip_kbd::instance()->open();
    std::vector<double> latencies;
    {
        TKBD kbd;
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            bench.keypad->tap(4); // key 5: never repeats
            if (!wait_key(kbd)) {
                state.SkipWithError("key lost");
                break;
            }
            const double ms = ms_since(start);
            state.SetIterationTime(ms / 1000);
            latencies.push_back(ms);
            // The next tap must come after a pass without a key, or it is not
            // generated: the keypad thread's next read that finds nothing.
            const uint64_t reads = bench.keypad->empty_reads();
            kbd.GetKey(0);
            if (!wait_until([&] { return bench.keypad->empty_reads() > reads; })) {
                state.SkipWithError("the keypad thread stopped reading");
                break;
            }
        }
    }
    report_percentiles(state, latencies);
}
BENCHMARK(BM_KeyPressToQueue)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_HookLiftToCode(benchmark::State& state) {
    DeviceBench bench;
    if (!bench.ready()) {
        state.SkipWithError("no emulators");
        return;
    }
    std::vector<double> latencies;
    {
        TKBD kbd;
        bool off = false;
        for (auto _ : state) {
            off = !off;
            const Clock::time_point start = Clock::now();
            bench.set_hook(off);
            if (!wait_key(kbd)) {
                state.SkipWithError("hook change lost");
                break;
            }
            const double ms = ms_since(start);
            state.SetIterationTime(ms / 1000);
            latencies.push_back(ms);
            kbd.GetKey(0);
        }
    }
    report_percentiles(state, latencies);
}
BENCHMARK(BM_HookLiftToCode)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_LedOnPeriod(benchmark::State& state) {
    DeviceBench bench;
    if (!bench.ready()) {
        state.SkipWithError("no emulators");
        return;
    }
    TLed led;
    led.SetLed(0, "GOGO");
    for (auto _ : state) {
        const size_t before = bench.leds->history().size();
        Incaip_led::instance()->open();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Incaip_led::instance()->shutdown();
        std::vector<double> on_ms;
        const auto history = bench.leds->history();
        for (size_t i = before; i < history.size(); ++i)
            if (history[i].request == kv::LED_ON)
                on_ms.push_back(double(history[i].time_ms));
        if (on_ms.size() < 3) {
            state.SkipWithError("too few phases");
            break;
        }
        std::vector<double> periods;
        for (size_t i = 1; i < on_ms.size(); ++i)
            periods.push_back(on_ms[i] - on_ms[i - 1]);
        double mean = 0;
        for (double p : periods)
            mean += p;
        mean /= double(periods.size());
        double var = 0;
        for (double p : periods)
            var += (p - mean) * (p - mean);
        state.counters["period_mean_ms"] = mean;
        state.counters["period_jitter_ms"] = std::sqrt(var / double(periods.size()));
    }
}
BENCHMARK(BM_LedOnPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
