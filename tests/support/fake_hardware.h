// A hardware object for tests: records every codec-volume call and is installed
// for the lifetime of the object.
#pragma once

#include "drivers/abstract_hardware.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace qdtest {

class FakeHardware : public TAbstractHardware {
public:
    FakeHardware() : previous_(TAbstractHardware::install(this)) {}
    ~FakeHardware() override { TAbstractHardware::install(previous_); }

    void CodecVolume(int32_t path, int32_t volume) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back(path, volume);
    }

    // False unless the test attaches a headset.
    bool IsHeadsetOn() override { return headset_on.load(); }
    std::atomic<bool> headset_on{false};

    // Every (path, volume) so far, oldest first.
    std::vector<std::pair<int32_t, int32_t>> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    TAbstractHardware* previous_;
    std::mutex mutex_;
    std::vector<std::pair<int32_t, int32_t>> calls_;
};

} // namespace qdtest
