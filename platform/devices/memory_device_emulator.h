// Simulated memory devices (used by tests): a device node whose content can be
// mapped into the process, and the external peripheral bus "/dev/epb", which adds
// the driver's bank and register requests (epb_driver.h).
#pragma once

#include "epb_driver.h"
#include "sim/device_file.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qd {
namespace devices {

// Device memory of a fixed size, shared by every mapping of it. Mappings must
// start on a page boundary and stay inside the device; a writable mapping needs a
// writable open (EACCES otherwise).
class MemoryDeviceEmulator : public dev::DeviceEmulator, public std::enable_shared_from_this<MemoryDeviceEmulator> {
public:
    explicit MemoryDeviceEmulator(size_t size);
    ~MemoryDeviceEmulator() override;

    std::unique_ptr<dev::DeviceHandle> open(int flags) override;

    size_t size() const { return size_; }
    // The device memory seen from outside the mappings.
    std::vector<uint8_t> bytes(size_t offset, size_t len) const;
    void set_bytes(size_t offset, const std::vector<uint8_t>& data);

protected:
    // Driver requests; the plain device has none (ENOTTY).
    virtual int request(unsigned long request, void* arg);

private:
    class Handle;
    friend class Handle;

    size_t size_;
    int memfd_ = -1;
};

class EpbEmulator : public MemoryDeviceEmulator {
public:
    struct Bank {
        bool valid = false;
        uint32_t base = 0;
        uint32_t size = 0;
        int32_t attr = 0;
        bool writable = false;
    };
    // A register write as the driver received it.
    struct Write {
        unsigned long request = 0;
        uint32_t address = 0;
        uint32_t value = 0;
        uint32_t mask = 0;
    };

    // The register writes kept; the oldest half goes beyond it.
    static constexpr size_t kRecordsKept = 4096;

    explicit EpbEmulator(size_t size = 0x10000) : MemoryDeviceEmulator(size) {}

    void set_bank(uint32_t bank, const Bank& config);
    // Registers hold 32 bits; a write changes the bits of its mask.
    void set_register(uint32_t address, uint32_t value);
    uint32_t register_value(uint32_t address) const;
    // The register writes so far, oldest first (the last kRecordsKept at most).
    std::vector<Write> writes() const;
    // Every request fails with error until set back to 0.
    void fail_with(int error);

protected:
    int request(unsigned long request, void* arg) override;

private:
    mutable std::mutex mutex_;
    std::array<Bank, EPB_BANK_COUNT> banks_{};
    std::map<uint32_t, uint32_t> registers_;
    std::vector<Write> writes_;
    int error_ = 0;
};

} // namespace devices
} // namespace qd
