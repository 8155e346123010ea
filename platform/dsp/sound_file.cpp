#include "sound_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace qd {
namespace dsp {

namespace {

constexpr size_t kHeaderBytes = 88;
constexpr size_t kRiffSizeAt = 4;
constexpr size_t kDataSizeAt = 84;
constexpr size_t kStampBytes = 24; // "start=" + 10 + "." + 6 digits, NUL-padded to an even size
constexpr size_t kSyncSamples = 800; // 100 ms

void put_le(std::string& s, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>(x >> (8 * i)));
}

std::string header() {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    char stamp[kStampBytes + 8] = {};
    std::snprintf(stamp, sizeof stamp, "start=%ld.%06ld", static_cast<long>(now.tv_sec),
                  static_cast<long>(now.tv_usec));
    std::string h;
    h += "RIFF";
    put_le(h, 0, 4);
    h += "WAVEfmt ";
    put_le(h, 16, 4);
    put_le(h, 1, 2);     // PCM
    put_le(h, 1, 2);     // mono
    put_le(h, 8000, 4);  // samples per second
    put_le(h, 16000, 4); // bytes per second
    put_le(h, 2, 2);     // block
    put_le(h, 16, 2);    // bits
    h += "LIST";
    put_le(h, 4 + 8 + kStampBytes, 4);
    h += "INFOICMT";
    put_le(h, kStampBytes, 4);
    h.append(stamp, kStampBytes);
    h += "data";
    put_le(h, 0, 4);
    return h;
}

} // namespace

SoundFile::SoundFile(std::string path, size_t limit_samples) : path_(std::move(path)), limit_(limit_samples) {}

SoundFile::~SoundFile() { finish(); }

bool SoundFile::start() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        report(errno);
        failed_ = true;
        return false;
    }
    failed_ = false;
    samples_ = 0;
    unsynced_ = 0;
    pending_ = header();
    return true;
}

void SoundFile::report(int error) {
    // One line for the run: a folder that cannot be written would otherwise say
    // so at every call.
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "sound file %s: %s; its sound is not recorded\n", path_.c_str(), std::strerror(error));
}

void SoundFile::write_sizes() {
    if (fd_ < 0)
        return;
    bool ok = true;
    if (!pending_.empty()) {
        ok = ::write(fd_, pending_.data(), pending_.size()) == static_cast<ssize_t>(pending_.size());
        pending_.clear();
    }
    std::string riff, data;
    put_le(riff, static_cast<uint32_t>(kHeaderBytes - 8 + 2 * samples_), 4);
    put_le(data, static_cast<uint32_t>(2 * samples_), 4);
    ok = ok && ::pwrite(fd_, riff.data(), 4, kRiffSizeAt) == 4 && ::pwrite(fd_, data.data(), 4, kDataSizeAt) == 4;
    unsynced_ = 0;
    if (!ok) {
        // A full disk or a vanished folder: the device is no longer written
        // until its next recording.
        report(errno);
        ::close(fd_);
        fd_ = -1;
        failed_ = true;
    }
}

void SoundFile::finish() {
    if (fd_ < 0)
        return;
    write_sizes();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void SoundFile::step(bool on, const int16_t* samples, size_t count) {
    if (!on) {
        finish();
        failed_ = false;
        return;
    }
    if (fd_ < 0 && (failed_ || !start()))
        return;
    if (samples_ + count > limit_) {
        finish();
        std::fprintf(stderr, "sound file %s: full (%zu s of sound); it starts over\n", path_.c_str(),
                     limit_ / 8000u);
        if (!start())
            return;
    }
    for (size_t i = 0; i < count; ++i)
        put_le(pending_, static_cast<uint16_t>(samples[i]), 2);
    samples_ += count;
    unsynced_ += count;
    if (unsynced_ >= kSyncSamples)
        write_sizes();
}

} // namespace dsp
} // namespace qd
