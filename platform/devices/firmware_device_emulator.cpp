#include "firmware_device_emulator.h"

#include "sim/sim_path.h"

#include <mhash.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd {
namespace devices {

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kDigest = 32;
constexpr const char* kImageFile = "/var/lib/qd7/firmware.img";

bool sha256(const uint8_t* data, size_t length, uint8_t out[kDigest]) {
    MHASH hash = mhash_init(MHASH_SHA256);
    if (hash == MHASH_FAILED)
        return false;
    mhash(hash, data, static_cast<mutils_word32>(length));
    mhash_deinit(hash, out);
    return true;
}

// Writes the file whole or not at all (a temporary file renamed into place).
bool write_file(const std::string& path, const uint8_t* data, size_t length) {
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = error;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

void make_folders(const std::string& file) {
    for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1))
        ::mkdir(file.substr(0, at).c_str(), 0755);
}

} // namespace

std::vector<uint8_t> make_firmware_package(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> package = {'T', 'V', 'B', '2'};
    const uint32_t length = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        package.push_back(static_cast<uint8_t>(length >> shift));
    package.insert(package.end(), payload.begin(), payload.end());
    uint8_t digest[kDigest] = {};
    sha256(package.data(), package.size(), digest);
    package.insert(package.end(), digest, digest + kDigest);
    return package;
}

bool check_firmware_package(const std::vector<uint8_t>& package, std::vector<uint8_t>* payload) {
    if (package.size() < kHeader + kDigest || std::memcmp(package.data(), "TVB2", 4) != 0)
        return false;
    const uint64_t length = (uint64_t(package[4]) << 24) | (uint64_t(package[5]) << 16) |
                            (uint64_t(package[6]) << 8) | uint64_t(package[7]);
    if (package.size() != kHeader + length + kDigest)
        return false;
    uint8_t digest[kDigest];
    if (!sha256(package.data(), kHeader + length, digest) ||
        std::memcmp(digest, package.data() + kHeader + length, kDigest) != 0)
        return false;
    if (payload)
        payload->assign(package.begin() + kHeader, package.begin() + static_cast<long>(kHeader + length));
    return true;
}

class FirmwareDeviceEmulator::Handle : public dev::DeviceHandle {
public:
    explicit Handle(std::shared_ptr<FirmwareDeviceEmulator> device) : device_(std::move(device)) {}
    ssize_t write(const void* buf, size_t len) override { return device_->stage(buf, len); }
    int fsync() override { return device_->commit(); }
    int close() override {
        device_->closed();
        return 0;
    }

private:
    std::shared_ptr<FirmwareDeviceEmulator> device_;
};

FirmwareDeviceEmulator::FirmwareDeviceEmulator(std::string image_path, size_t capacity)
    : image_path_(std::move(image_path)), capacity_(capacity) {}

std::unique_ptr<dev::DeviceHandle> FirmwareDeviceEmulator::open(int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_error_) {
        errno = open_error_;
        open_error_ = 0;
        return nullptr;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EACCES;
        return nullptr;
    }
    if (open_) {
        errno = EBUSY;
        return nullptr;
    }
    open_ = true;
    ++opens_;
    staged_.clear();
    return std::unique_ptr<dev::DeviceHandle>(new Handle(shared_from_this()));
}

ssize_t FirmwareDeviceEmulator::stage(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (staged_.size() + length > capacity_) {
        errno = ENOSPC;
        return -1;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    staged_.insert(staged_.end(), bytes, bytes + length);
    return static_cast<ssize_t>(length);
}

int FirmwareDeviceEmulator::commit() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++commits_;
    std::vector<uint8_t> image;
    if (!check_firmware_package(staged_, &image)) {
        errno = EBADMSG;
        return -1;
    }
    make_folders(image_path_);
    if (!write_file(image_path_, image.data(), image.size())) {
        errno = EIO;
        return -1;
    }
    ++flashed_;
    return 0;
}

void FirmwareDeviceEmulator::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
}

void FirmwareDeviceEmulator::fail_open_with(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_error_ = error;
}

int FirmwareDeviceEmulator::opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

bool FirmwareDeviceEmulator::is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::vector<uint8_t> FirmwareDeviceEmulator::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return staged_;
}

int FirmwareDeviceEmulator::commits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_;
}

int FirmwareDeviceEmulator::images_flashed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flashed_;
}

std::shared_ptr<FirmwareDeviceEmulator> install_firmware_device_emulator() {
    if (!sim::active())
        return nullptr;
    auto device = std::make_shared<FirmwareDeviceEmulator>(sim::map_path(kImageFile));
    dev::register_emulator("/dev/fwu", device);
    return device;
}

} // namespace devices
} // namespace qd
