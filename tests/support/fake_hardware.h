// A hardware object for tests, installed for the lifetime of the object: it
// answers every operation of the hardware interface from its own fields and
// records what was asked of it (codec volumes, codec selections, LEDs, the
// microphone, backlight and register writes).
#pragma once

#include "drivers/abstract_hardware.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qdtest {

class FakeHardware : public TAbstractHardware {
public:
    FakeHardware() : previous_(TAbstractHardware::install(this)) {}
    ~FakeHardware() override { TAbstractHardware::install(previous_); }

    void Initialize() override { record("Initialize"); }
    void Shutdown() override { record("Shutdown"); }
    uint8_t GetKey() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keys_.empty())
            return 0;
        uint8_t k = keys_.front();
        keys_.erase(keys_.begin());
        return k;
    }
    int Reserved5(int, int) override { return 0; }
    int Reserved6() override { return 0; }
    bool SetBacklight(uint8_t level) override {
        record("SetBacklight " + std::to_string(level));
        return true;
    }
    void SetLed(int led, uint8_t pattern) override {
        std::lock_guard<std::mutex> lock(mutex_);
        leds_[led] = pattern;
    }
    bool IsOffHook() override { return off_hook.load(); }
    int Reserved10() override { return 3; }
    int Reserved11() override { return 0; }
    int Reserved12(int, int) override { return 0; }
    int Reserved13(int, int) override { return 0; }
    void Reserved14() override {}
    void CodecSelect(int codec) override {
        std::lock_guard<std::mutex> lock(mutex_);
        codec_ = codec;
        selections_.push_back(codec);
    }
    void CodecVolume(int32_t path, int32_t volume) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back(path, volume);
        if (path >= 0 && path < CODEC_PATHS)
            volume_[path] = volume;
    }
    int GetCodec() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return codec_;
    }
    int GetCodecVolume() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return codec_ >= 0 && codec_ < CODEC_PATHS ? volume_[codec_] : -1;
    }
    void SetMicOn(bool on) override { mic_on.store(on); }
    // False unless the test attaches a headset.
    bool IsHeadsetConnected() override { return headset_on.load(); }
    bool IsAcAdaptorOn() override { return false; }
    bool IsMinus48VOn() override { return false; }
    bool IsPowerOnReset() override { return power_on_reset.load(); }
    uint16_t mii_read_reg(const char*, uint16_t) override { return 0; }
    void mii_write_reg(const char* interface, uint16_t reg, uint16_t value) override {
        record("mii_write_reg " + std::string(interface ? interface : "") + " " + std::to_string(reg) + " " +
               std::to_string(value));
    }
    uint32_t sw_read_reg(uint32_t) override { return 0; }
    void sw_write_reg(uint32_t reg, uint32_t value) override {
        record("sw_write_reg " + std::to_string(reg) + " " + std::to_string(value));
    }

    std::atomic<bool> headset_on{false};
    std::atomic<bool> off_hook{false};
    std::atomic<bool> mic_on{false};
    std::atomic<bool> power_on_reset{false};

    // Every (path, volume) given to CodecVolume so far, oldest first.
    std::vector<std::pair<int32_t, int32_t>> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The volume last given for a path; -1 when none was.
    int32_t volume_of(int32_t path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return path >= 0 && path < CODEC_PATHS ? volume_[path] : -1;
    }
    std::vector<int> selections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return selections_;
    }
    int led(int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = leds_.find(index);
        return it == leds_.end() ? -1 : it->second;
    }
    // Other operations asked, as text ("SetBacklight 1", ...).
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void push_key(uint8_t key) {
        std::lock_guard<std::mutex> lock(mutex_);
        keys_.push_back(key);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        selections_.clear();
        requests_.clear();
    }

private:
    void record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(what);
    }

    TAbstractHardware* previous_;
    std::mutex mutex_;
    std::vector<std::pair<int32_t, int32_t>> calls_;
    std::vector<int> selections_;
    std::vector<std::string> requests_;
    std::vector<uint8_t> keys_;
    std::map<int, int> leds_;
    int32_t volume_[CODEC_PATHS] = {-1, -1, -1, -1};
    int codec_ = 0;
};

} // namespace qdtest
