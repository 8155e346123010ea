#include "drivers/abstract_hardware.h"

#include "drivers/hw_log.h"
#include "esl/esl_singleton.h"
#include "platform/sim/device_file.h"
#include "platform/sim/sim_path.h"
#include "system/sys_utils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kKeypadDevice[] = "/dev/keypad";
const char kLedDevice[] = "/dev/leds";
const char kAudioDevice[] = "/dev/audio";

// Created on the first run after power-on; the run-time folder is emptied when the
// phone powers up, so the marker survives restarts of the program only.
const char kStartedMarker[] = "/var/run/qd7.started";

int open_device(const char* path) {
    int fd = qd::dev::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        HW_LOG(ERROR, "Cannot open %s: %s\n", path, std::strerror(error));
    }
    return fd;
}

void close_device(int& fd) {
    if (fd >= 0)
        qd::dev::close(fd);
    fd = -1;
}

} // namespace

namespace {
std::atomic<TAbstractHardware*> g_installed{nullptr};
}

TAbstractHardware* TAbstractHardware::instance() {
    TAbstractHardware* installed = g_installed.load();
    return installed ? installed : ESL_Singleton<TAbstractHardware>::instance();
}

TAbstractHardware* TAbstractHardware::install(TAbstractHardware* hardware) { return g_installed.exchange(hardware); }

TAbstractHardware::TAbstractHardware() : keypad_fd_(-1), leds_fd_(-1), audio_fd_(-1), power_on_(-1) {
    for (int32_t& v : volume_)
        v = -1;
}

TAbstractHardware::~TAbstractHardware() { Shutdown(); }

bool TAbstractHardware::Initialize() {
    QD::MonitorLock lock(this);
    if (keypad_fd_ < 0)
        keypad_fd_ = open_device(kKeypadDevice);
    if (leds_fd_ < 0)
        leds_fd_ = open_device(kLedDevice);
    if (audio_fd_ < 0)
        audio_fd_ = open_device(kAudioDevice);
    return keypad_fd_ >= 0 && leds_fd_ >= 0 && audio_fd_ >= 0;
}

void TAbstractHardware::Shutdown() {
    QD::MonitorLock lock(this);
    close_device(keypad_fd_);
    close_device(leds_fd_);
    close_device(audio_fd_);
}

bool TAbstractHardware::IsInitialized() {
    QD::MonitorLock lock(this);
    return keypad_fd_ >= 0 && leds_fd_ >= 0 && audio_fd_ >= 0;
}

int32_t TAbstractHardware::GetHookState() { return int32_t(proc_sys_dev_read("kv/hook", 1)); }

void TAbstractHardware::CodecVolume(int32_t path, int32_t volume) {
    if (path < 0 || path >= CODEC_PATHS) {
        HW_LOG(ERROR, "CodecVolume: No %d out of range\n", int(path));
        return;
    }
    QD::MonitorLock lock(this);
    volume_[path] = volume;
}

int32_t TAbstractHardware::GetCodecVolume(int32_t path) {
    if (path < 0 || path >= CODEC_PATHS)
        return -1;
    QD::MonitorLock lock(this);
    return volume_[path];
}

bool TAbstractHardware::IsPowerOnReset() {
    QD::MonitorLock lock(this);
    if (power_on_ < 0) {
        const std::string marker = qd::sim::map_path(kStartedMarker);
        struct stat st;
        if (::stat(marker.c_str(), &st) == 0) {
            power_on_ = 0;
        } else {
            power_on_ = 1;
            int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
            else
                HW_LOG(WARNING, "Cannot create %s: %s\n", kStartedMarker,
                                         std::strerror(errno));
        }
    }
    return power_on_ == 1;
}

bool TAbstractHardware::IsHeadsetOn() { return false; }
