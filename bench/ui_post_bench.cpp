// The UI queue's hand-off: how long an event takes from Post on one of 4 posting
// threads to the listener's notifyEvent on the UI thread, against the floor of a
// bare condition-variable hand-off between two threads. Reported as p50 and p99
// in microseconds and as the ratios to the floor.
#include "esl/esl_object_manager.h"
#include "sim/sim_path.h"
#include "ui/ui_manager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

class StampedEvent : public QDEvent {
public:
    StampedEvent() : QDEvent(QD_UI_Event), posted(now_ns()) {}
    int64_t posted;
};

struct Latencies {
    void add(int64_t ns) {
        std::lock_guard<std::mutex> guard(lock);
        values.push_back(ns);
    }
    double percentile(double p) {
        std::lock_guard<std::mutex> guard(lock);
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[static_cast<size_t>(p * (values.size() - 1))] / 1000.0;
    }
    std::mutex lock;
    std::vector<int64_t> values;
};

class LatencyListener : public QD::EventListener {
public:
    void notifyEvent(QDEvent* event) override {
        latencies.add(now_ns() - static_cast<StampedEvent*>(event)->posted);
        ++count;
    }
    Latencies latencies;
    std::atomic<int> count{0};
};

constexpr int kPosters = 4;
constexpr int kEach = 2000;

// 4 threads post spaced events (so the queue does not simply fill up).
void post_from_threads(const std::function<void()>& post) {
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&post] {
            for (int i = 0; i < kEach; ++i) {
                post();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (auto& poster : posters)
        poster.join();
}

void wait_for(const std::atomic<int>& count, int total) {
    for (int i = 0; i < 10000 && count.load() < total; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The floor: a queue under one mutex and condition variable, drained by one thread.
void floor_run(Latencies& latencies) {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<int64_t> queue;
    std::atomic<int> count{0};
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            wake.wait(guard, [&] { return stop || !queue.empty(); });
            while (!queue.empty()) {
                int64_t posted = queue.front();
                queue.pop_front();
                latencies.add(now_ns() - posted);
                ++count;
            }
        }
    });
    post_from_threads([&] {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(now_ns());
        wake.notify_all();
    });
    wait_for(count, kPosters * kEach);
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        wake.notify_all();
    }
    consumer.join();
}

void BM_UIPostToListener(benchmark::State& state) {
    char dir[] = "/tmp/qd-bench-ui-XXXXXX";
    std::string root = ::mkdtemp(dir) ? dir : "/tmp";
    qd::sim::set_root(root.c_str());
    ESL_Object_Manager::initialize();
    double p50 = 0, p99 = 0, f50 = 0, f99 = 0;
    {
        QD::UIManagerImpl ui;
        LatencyListener listener;
        ui.AddListener(&listener, typeid(StampedEvent));
        ui.Initialize(nullptr);
        for (auto _ : state) {
            listener.count = 0;
            post_from_threads([&ui] { ui.Post(new StampedEvent); });
            wait_for(listener.count, kPosters * kEach);
        }
        ui.Shutdown();
        ui.RemoveListener(&listener);
        p50 = listener.latencies.percentile(0.5);
        p99 = listener.latencies.percentile(0.99);
    }
    Latencies floor;
    floor_run(floor);
    f50 = floor.percentile(0.5);
    f99 = floor.percentile(0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["floor_p50_us"] = f50;
    state.counters["floor_p99_us"] = f99;
    state.counters["ratio_p50"] = f50 > 0 ? p50 / f50 : 0;
    state.counters["ratio_p99"] = f99 > 0 ? p99 / f99 : 0;
    ESL_Object_Manager::finalize();
    qd::sim::set_root(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_UIPostToListener)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
