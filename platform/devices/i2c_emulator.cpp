#include "i2c_emulator.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string>

namespace qd {
namespace devices {

void I2cSlaveEmulator::set_registers(uint8_t first, const std::vector<uint8_t>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t reg = first;
    for (uint8_t v : values)
        regs_[reg++ & 0xFF] = v;
}

uint8_t I2cSlaveEmulator::register_value(uint8_t reg) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return regs_[reg];
}

void I2cSlaveEmulator::fail_with(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
}

int I2cSlaveEmulator::transfer(bool read, uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_)
        return error_;
    size_t i = 0;
    if (!read && len > 0)
        pointer_ = data[i++];
    for (; i < len; ++i, ++pointer_) {
        if (read)
            data[i] = regs_[pointer_];
        else
            regs_[pointer_] = data[i];
    }
    return 0;
}

// One open of the bus: the slave address bound with I2C_SLAVE.
class I2cBusEmulator::Handle : public dev::DeviceHandle {
public:
    explicit Handle(std::shared_ptr<I2cBusEmulator> bus) : bus_(std::move(bus)) {}

    ssize_t read(void* buf, size_t len) override { return bus_->transfer(address_, true, buf, len); }
    ssize_t write(const void* buf, size_t len) override {
        return bus_->transfer(address_, false, const_cast<void*>(buf), len);
    }
    int ioctl(unsigned long request, void* arg) override {
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            uintptr_t address = reinterpret_cast<uintptr_t>(arg);
            if (address > 0x7F) {
                errno = EINVAL;
                return -1;
            }
            address_ = static_cast<uint16_t>(address);
            return 0;
        }
        if (request == I2C_RDWR)
            return bus_->rdwr(arg);
        errno = ENOTTY;
        return -1;
    }

private:
    std::shared_ptr<I2cBusEmulator> bus_;
    uint16_t address_ = 0;
};

std::shared_ptr<I2cSlaveEmulator> I2cBusEmulator::add_slave(uint16_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto slave = std::make_shared<I2cSlaveEmulator>();
    slaves_[address] = slave;
    return slave;
}

std::vector<I2cBusEmulator::Message> I2cBusEmulator::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::unique_ptr<dev::DeviceHandle> I2cBusEmulator::open(int flags) {
    (void)flags;
    return std::unique_ptr<dev::DeviceHandle>(new Handle(shared_from_this()));
}

int I2cBusEmulator::carry(uint16_t address, bool read, uint8_t* data, size_t len) {
    auto it = slaves_.find(address);
    int error = it == slaves_.end() ? ENXIO : it->second->transfer(read, data, len);
    Message m;
    m.request = requests_;
    m.address = address;
    m.read = read;
    if (!error && len > 0)
        m.data.assign(data, data + len);
    if (messages_.size() >= kRecordsKept)
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(kRecordsKept / 2));
    messages_.push_back(std::move(m));
    return error;
}

ssize_t I2cBusEmulator::transfer(uint16_t address, bool read, void* buf, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    if (len > 0 && !buf) {
        errno = EFAULT;
        return -1;
    }
    if (int error = carry(address, read, static_cast<uint8_t*>(buf), len)) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

int I2cBusEmulator::rdwr(void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    const i2c_rdwr_ioctl_data* req = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    if (!req || (req->nmsgs > 0 && !req->msgs)) {
        errno = EFAULT;
        return -1;
    }
    if (req->nmsgs == 0 || req->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    for (uint32_t i = 0; i < req->nmsgs; ++i) {
        const i2c_msg& msg = req->msgs[i];
        if (msg.len > 0 && !msg.buf) {
            errno = EFAULT;
            return -1;
        }
        if (int error = carry(msg.addr, (msg.flags & I2C_M_RD) != 0, msg.buf, msg.len)) {
            errno = error;
            return -1;
        }
    }
    return static_cast<int>(req->nmsgs);
}

std::shared_ptr<I2cBusEmulator> install_i2c_bus(int bus) {
    auto emulator = std::make_shared<I2cBusEmulator>();
    dev::register_emulator("/dev/i2c-" + std::to_string(bus), emulator);
    return emulator;
}

} // namespace devices
} // namespace qd
