#include "keypad_led_devices.h"

#include "devices/keypad_led_ioctl.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_thread.h"
#include "sim/device_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>


HardwareLog::HardwareLog() : ESL_Debug_Group("Hardware", true, 1, DEFAULT_FORMAT) {}

ESL_Debug_Group& HardwareLog::instance() { return *ESL_Singleton<HardwareLog>::instance(); }

// ---------------------------------------------------------------- keypad

Incaip_kbd* Incaip_kbd::instance() { return ESL_Singleton<Incaip_kbd>::instance(); }

// The log group is made first, so it outlives the device, whose destructor logs.
Incaip_kbd::Incaip_kbd() : fd(-1) { HardwareLog::instance(); }

Incaip_kbd::~Incaip_kbd() {
    close();
    HARDWARE_LOG(3, "Incaip_kbd: after destructor\n");
}

void Incaip_kbd::open() {
    if (fd >= 0)
        return;
    int f = qd::dev::open("/dev/keypad", O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        int err = errno;
        HARDWARE_LOG(0, "open('/dev/keypad') failed, errno = %d (%s)\n", err, error_text(err));
        throw ESL_Exception("Cannot open device /dev/keypad, '%s'", error_text(err));
    }
    fd = f;
    HARDWARE_LOG(2, "Device /dev/keypad opened.\n");
}

void Incaip_kbd::close() {
    int f = fd.exchange(-1);
    if (f >= 0)
        qd::dev::close(f);
    HARDWARE_LOG(2, "Incaip_kbd: after shutdown\n");
}

int Incaip_kbd::read_key() {
    for (;;) {
        const int f = fd;
        int ready = qd::dev::poll(f, POLLIN, 1);
        if (ready < 0)
            return ready;
        kv::KeypadEvent e = {};
        int res = qd::dev::ioctl(f, kv::KEYPAD_READ, &e);
        if (res != 0)
            return res;
        if (e.state != kv::KEY_PRESSED)
            continue;
        HARDWARE_LOG(4, "key %i %s\n", int(e.code), "pressed");
        return e.code;
    }
}

// ---------------------------------------------------------------- LEDs

class Incaip_led::BlinkThread : public ESL_Thread {
public:
    explicit BlinkThread(Incaip_led* owner) : ESL_Thread("led_blink"), owner_(owner) {}
    ~BlinkThread() override = default;

protected:
    void execute() override {
        pthread_setname_np(pthread_self(), "led_blink");
        while (!stop_requested() && owner_->cycle()) {
        }
    }

public:
    void wakeup() override {
        {
            std::lock_guard<std::mutex> lock(owner_->wait_mutex_);
            owner_->stop_ = true;
        }
        owner_->wait_cv_.notify_all();
    }

private:
    Incaip_led* owner_;
};

Incaip_led* Incaip_led::instance() { return ESL_Singleton<Incaip_led>::instance(); }

Incaip_led::Incaip_led() : fd(-1) {
    HardwareLog::instance();
    for (std::atomic<uint32_t>& m : masks)
        m = 0;
}

Incaip_led::~Incaip_led() {
    shutdown();
    HARDWARE_LOG(3, "Incaip_led: after destructor\n");
}

void Incaip_led::open() {
    if (fd >= 0)
        return;
    int f = qd::dev::open("/dev/ledmatrix", O_WRONLY | O_CLOEXEC);
    if (f < 0) {
        int err = errno;
        HARDWARE_LOG(0, "open('/dev/ledmatrix') failed, errno = %d (%s)\n", err, error_text(err));
        throw ESL_Exception("Cannot open device /dev/ledmatrix, '%s'", error_text(err));
    }
    fd = f;
    std::printf("Device /dev/ledmatrix opened.\n");
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        stop_ = false;
    }
    thread_.reset(new BlinkThread(this));
    thread_->start();
}

void Incaip_led::shutdown() {
    if (thread_) {
        thread_->stop();
        thread_.reset();
    }
    if (fd >= 0) {
        qd::dev::close(fd);
        fd = -1;
    }
    HARDWARE_LOG(2, "Incaip_led: after shutdown\n");
}

void Incaip_led::set(int led, uint8_t pattern) {
    if (led < 0)
        return;
    for (int p = 0; p < PHASES; ++p) {
        // Threads set different LEDs at once: each mask changes as a whole word.
        uint32_t old = masks[p].load();
        uint32_t m;
        do {
            m = old;
            if (led < 4)
                m = (m & ~(1U << led)) | (((pattern >> p) & 1U) << led);
            if (led < 6)
                m = (m & ~(1U << (4 + led))) | (((pattern >> (4 + p)) & 1U) << (4 + led));
        } while (!masks[p].compare_exchange_weak(old, m));
    }
}

bool Incaip_led::pause(int ms) {
    std::unique_lock<std::mutex> lock(wait_mutex_);
    return !wait_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

bool Incaip_led::cycle() {
    for (int p = 0; p < PHASES; ++p) {
        if (!pause(PHASE_MS))
            return false;
        const uint32_t m = masks[p];
        if (qd::dev::ioctl(fd, kv::LED_OFF, reinterpret_cast<void*>(static_cast<uintptr_t>(~m & 0xFFU))) < 0)
            std::fprintf(stderr, "LED_OFF ioctl error: %s\n", error_text(errno));
        if (qd::dev::ioctl(fd, kv::LED_ON, reinterpret_cast<void*>(static_cast<uintptr_t>(m))) < 0)
            std::fprintf(stderr, "LED_ON ioctl error: %s\n", error_text(errno));
    }
    return true;
}
