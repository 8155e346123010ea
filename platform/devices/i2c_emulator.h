// Simulated I2C bus behind the i2c-dev node "/dev/i2c-N" (used by tests).
//
// Slaves are register files: a write sets the register pointer from its first
// byte and stores the rest from there on, a read returns bytes from the pointer on;
// both advance it. The bus serves I2C_SLAVE (then plain read and write go to that
// slave) and I2C_RDWR (several messages in one request, no stop in between).
// A missing slave does not acknowledge (ENXIO); a slave can be told to fail.
#pragma once

#include "sim/device_file.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qd {
namespace devices {

class I2cSlaveEmulator {
public:
    void set_registers(uint8_t first, const std::vector<uint8_t>& values);
    uint8_t register_value(uint8_t reg) const;
    // Every transfer to the slave fails with error until set back to 0.
    void fail_with(int error);

private:
    friend class I2cBusEmulator;
    int transfer(bool read, uint8_t* data, size_t len);

    mutable std::mutex mutex_;
    std::array<uint8_t, 256> regs_{};
    uint8_t pointer_ = 0;
    int error_ = 0;
};

class I2cBusEmulator : public dev::DeviceEmulator, public std::enable_shared_from_this<I2cBusEmulator> {
public:
    // One message as the bus carried it.
    struct Message {
        int request = 0; // number of the read, write or I2C_RDWR call that carried it (from 1)
        uint16_t address = 0;
        bool read = false;
        std::vector<uint8_t> data; // bytes written, or bytes read
    };

    // The messages kept; the oldest half goes beyond it.
    static constexpr size_t kRecordsKept = 4096;

    // Adds (or replaces) the slave answering at a 7-bit address.
    std::shared_ptr<I2cSlaveEmulator> add_slave(uint16_t address);

    // The messages so far, oldest first (the last kRecordsKept at most).
    std::vector<Message> messages() const;

    std::unique_ptr<dev::DeviceHandle> open(int flags) override;

private:
    class Handle;
    friend class Handle;

    ssize_t transfer(uint16_t address, bool read, void* buf, size_t len);
    // One message to one slave, recorded; 0 or the errno of the failure.
    int carry(uint16_t address, bool read, uint8_t* data, size_t len);
    int rdwr(void* arg);

    mutable std::mutex mutex_;
    std::map<uint16_t, std::shared_ptr<I2cSlaveEmulator>> slaves_;
    std::vector<Message> messages_;
    int requests_ = 0;
};

// Registers a new bus emulator at "/dev/i2c-<bus>".
std::shared_ptr<I2cBusEmulator> install_i2c_bus(int bus);

} // namespace devices
} // namespace qd
