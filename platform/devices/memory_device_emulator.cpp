#include "memory_device_emulator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qd {
namespace devices {

// One open of the device: its access mode decides what may be mapped writable.
class MemoryDeviceEmulator::Handle : public dev::DeviceHandle {
public:
    Handle(std::shared_ptr<MemoryDeviceEmulator> device, bool writable)
        : device_(std::move(device)), writable_(writable) {}

    void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
        if ((prot & PROT_WRITE) && !writable_) {
            errno = EACCES;
            return MAP_FAILED;
        }
        const off_t page = ::sysconf(_SC_PAGESIZE);
        if (len == 0 || offset < 0 || offset % page != 0 || static_cast<size_t>(offset) > device_->size_ ||
            len > device_->size_ - static_cast<size_t>(offset)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return ::mmap(addr, len, prot, flags, device_->memfd_, offset);
    }
    int munmap(void* addr, size_t len) override { return ::munmap(addr, len); }
    int ioctl(unsigned long request, void* arg) override { return device_->request(request, arg); }

private:
    std::shared_ptr<MemoryDeviceEmulator> device_;
    bool writable_;
};

MemoryDeviceEmulator::MemoryDeviceEmulator(size_t size) : size_(size) {
    memfd_ = ::memfd_create("qd-memory-device", MFD_CLOEXEC);
    if (memfd_ < 0 || ::ftruncate(memfd_, static_cast<off_t>(size)) != 0) {
        std::perror("memory device emulator");
        std::abort();
    }
}

MemoryDeviceEmulator::~MemoryDeviceEmulator() { ::close(memfd_); }

std::unique_ptr<dev::DeviceHandle> MemoryDeviceEmulator::open(int flags) {
    int mode = flags & O_ACCMODE;
    return std::unique_ptr<dev::DeviceHandle>(new Handle(shared_from_this(), mode == O_WRONLY || mode == O_RDWR));
}

std::vector<uint8_t> MemoryDeviceEmulator::bytes(size_t offset, size_t len) const {
    std::vector<uint8_t> data(len);
    ssize_t n = ::pread(memfd_, data.data(), len, static_cast<off_t>(offset));
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

void MemoryDeviceEmulator::set_bytes(size_t offset, const std::vector<uint8_t>& data) {
    if (::pwrite(memfd_, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size()))
        std::perror("memory device emulator");
}

int MemoryDeviceEmulator::request(unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

void EpbEmulator::set_bank(uint32_t bank, const Bank& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bank < EPB_BANK_COUNT)
        banks_[bank] = config;
}

void EpbEmulator::set_register(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[address] = value;
}

uint32_t EpbEmulator::register_value(uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

std::vector<EpbEmulator::Write> EpbEmulator::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void EpbEmulator::fail_with(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
}

int EpbEmulator::request(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool known = request == EPB_BANK_INFO || request == EPB_WRITE8 || request == EPB_WRITE16 ||
                       request == EPB_WRITE32 || request == EPB_READ8 || request == EPB_READ16 ||
                       request == EPB_READ32;
    if (!known) {
        errno = ENOTTY;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (error_) {
        errno = error_;
        return -1;
    }
    if (request == EPB_BANK_INFO) {
        epb_bank_info* info = static_cast<epb_bank_info*>(arg);
        if (info->bank >= EPB_BANK_COUNT) {
            errno = EINVAL;
            return -1;
        }
        const Bank& b = banks_[info->bank];
        info->bank = b.valid ? 1 : 0;
        info->base = b.base;
        info->size = b.size;
        info->attr = b.attr;
        info->writable = b.writable ? 1 : 0;
        return 0;
    }
    if (request == EPB_READ8 || request == EPB_READ16 || request == EPB_READ32) {
        uint32_t* word = static_cast<uint32_t*>(arg);
        auto it = registers_.find(*word);
        *word = it == registers_.end() ? 0 : it->second;
        return 0;
    }
    const epb_write_request* w = static_cast<const epb_write_request*>(arg);
    if (writes_.size() >= kRecordsKept)
        writes_.erase(writes_.begin(), writes_.begin() + static_cast<std::ptrdiff_t>(kRecordsKept / 2));
    writes_.push_back(Write{request, w->address, w->value, w->mask});
    uint32_t& reg = registers_[w->address];
    reg = (reg & ~w->mask) | (w->value & w->mask);
    return 0;
}

} // namespace devices
} // namespace qd
