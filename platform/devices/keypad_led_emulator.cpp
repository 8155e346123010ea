#include "keypad_led_emulator.h"

#include "keypad_led_ioctl.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <time.h>

namespace qd {
namespace devices {

namespace {

uint64_t now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

// The control history kept; the oldest half goes beyond it.
const size_t kHistoryLimit = 4096;

class KeypadHandle : public dev::DeviceHandle {
public:
    explicit KeypadHandle(std::shared_ptr<KeypadEmulator> k) : k_(std::move(k)) {}
    int ioctl(unsigned long request, void* arg) override {
        if (request != kv::KEYPAD_READ) {
            errno = ENOTTY;
            return -1;
        }
        return k_->read_event(arg);
    }
    int poll(short events, int timeout_ms) override { return k_->poll(events, timeout_ms); }

private:
    std::shared_ptr<KeypadEmulator> k_;
};

class LedHandle : public dev::DeviceHandle {
public:
    explicit LedHandle(std::shared_ptr<LedEmulator> l) : l_(std::move(l)) {}
    int ioctl(unsigned long request, void* arg) override { return l_->control(request, arg); }

private:
    std::shared_ptr<LedEmulator> l_;
};

} // namespace

std::unique_ptr<dev::DeviceHandle> KeypadEmulator::open(int) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_) {
        errno = refuse_;
        refuse_ = 0;
        return nullptr;
    }
    return std::unique_ptr<dev::DeviceHandle>(new KeypadHandle(shared_from_this()));
}

void KeypadEmulator::press(int8_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({raw, kv::KEY_PRESSED});
    held_ = raw;
    holding_ = true;
    cv_.notify_all();
}

void KeypadEmulator::release(int8_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({raw, kv::KEY_RELEASED});
    if (holding_ && held_ == raw)
        holding_ = false;
    cv_.notify_all();
}

void KeypadEmulator::tap(int8_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({raw, kv::KEY_PRESSED});
    events_.push_back({raw, kv::KEY_RELEASED});
    cv_.notify_all();
}

void KeypadEmulator::refuse_open(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = error;
}

int KeypadEmulator::read_event(void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    kv::KeypadEvent e;
    std::memset(&e, 0, sizeof e);
    if (!events_.empty()) {
        e.code = events_.front().code;
        e.state = events_.front().state;
        events_.pop_front();
    } else if (holding_) {
        e.code = held_;
        e.state = kv::KEY_PRESSED;
    } else {
        ++empty_reads_;
        errno = EAGAIN;
        return -1;
    }
    std::memcpy(arg, &e, sizeof e);
    return 0;
}

uint64_t KeypadEmulator::empty_reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return empty_reads_;
}

int KeypadEmulator::poll(short events, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return !events_.empty() || holding_; };
    if (timeout_ms < 0)
        cv_.wait(lock, ready);
    else
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    return ready() ? (events & (POLLIN | POLLRDNORM)) : 0;
}

std::unique_ptr<dev::DeviceHandle> LedEmulator::open(int) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_) {
        errno = refuse_;
        refuse_ = 0;
        return nullptr;
    }
    return std::unique_ptr<dev::DeviceHandle>(new LedHandle(shared_from_this()));
}

uint32_t LedEmulator::lit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lit_;
}

std::vector<LedEmulator::Control> LedEmulator::history() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

void LedEmulator::fail_next(unsigned long request, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_request_ = request;
    fail_error_ = error;
}

void LedEmulator::refuse_open(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = error;
}

int LedEmulator::control(unsigned long request, void* arg) {
    if (request != kv::LED_ON && request != kv::LED_OFF) {
        errno = ENOTTY;
        return -1;
    }
    const uint32_t mask = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fail_error_ && fail_request_ == request) {
            errno = fail_error_;
            fail_error_ = 0;
            return -1;
        }
        if (history_.size() >= kHistoryLimit)
            history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(kHistoryLimit / 2));
        history_.push_back({now_ms(), request, mask});
        const uint32_t before = lit_;
        if (request == kv::LED_ON)
            lit_ |= mask & 0x3FFU;
        else
            lit_ &= ~(mask & 0xFFU);
        if (lit_ != before)
            listener = listener_;
    }
    if (listener)
        listener();
    return 0;
}

void LedEmulator::set_change_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

int powerup_key_number() {
    std::ifstream in(sim::map_path("/proc/sys/dev/kv/powerup_key"));
    std::string word;
    if (!(in >> word))
        return 0;
    char* end = nullptr;
    const long number = std::strtol(word.c_str(), &end, 10);
    return *end == '\0' && number >= 1 && number <= kKeyNumbers ? int(number) : 0;
}

std::shared_ptr<KeypadEmulator> install_keypad_emulator() {
    if (!sim::active())
        return nullptr;
    auto k = std::make_shared<KeypadEmulator>();
    // The key held while the phone powers up stays down until it is released.
    if (const int number = powerup_key_number())
        k->press(static_cast<int8_t>(number - 1));
    dev::register_emulator("/dev/keypad", k);
    return k;
}

std::shared_ptr<LedEmulator> install_led_emulator() {
    if (!sim::active())
        return nullptr;
    auto l = std::make_shared<LedEmulator>();
    dev::register_emulator("/dev/ledmatrix", l);
    return l;
}

} // namespace devices
} // namespace qd
