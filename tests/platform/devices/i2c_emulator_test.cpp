#include "devices/i2c_emulator.h"
#include "sim/device_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

using namespace qd;

namespace {

void* address_arg(uintptr_t address) { return reinterpret_cast<void*>(address); }

class I2cEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = devices::install_i2c_bus(1);
        slave_ = bus_->add_slave(0x50);
        slave_->set_registers(0x10, {0x12, 0x34, 0x56});
        fd_ = dev::open("/dev/i2c-1", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        dev::close(fd_);
        dev::unregister_all_emulators();
    }

    std::shared_ptr<devices::I2cBusEmulator> bus_;
    std::shared_ptr<devices::I2cSlaveEmulator> slave_;
    int fd_ = -1;
};

TEST_F(I2cEmulatorTest, PlainTransfersUseTheRegisterPointer) {
    ASSERT_EQ(dev::ioctl(fd_, I2C_SLAVE, address_arg(0x50)), 0);
    const uint8_t set[] = {0x11, 0xAA};
    ASSERT_EQ(dev::write(fd_, set, 2), 2); // pointer 0x11, then store 0xAA there
    EXPECT_EQ(slave_->register_value(0x11), 0xAA);
    const uint8_t point[] = {0x10};
    ASSERT_EQ(dev::write(fd_, point, 1), 1);
    uint8_t got[3] = {};
    ASSERT_EQ(dev::read(fd_, got, 3), 3);
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[1], 0xAA);
    EXPECT_EQ(got[2], 0x56);
    EXPECT_EQ(bus_->messages().size(), 3u);
}

TEST_F(I2cEmulatorTest, CombinedTransferIsOneRequest) {
    uint8_t reg = 0x10, value[2] = {0xFF, 0xFF};
    i2c_msg msgs[2] = {{0x50, 0, 1, &reg}, {0x50, I2C_M_RD, 2, value}};
    i2c_rdwr_ioctl_data req{msgs, 2};
    ASSERT_EQ(dev::ioctl(fd_, I2C_RDWR, &req), 2);
    EXPECT_EQ(value[0], 0x12);
    EXPECT_EQ(value[1], 0x34);
    auto m = bus_->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].request, m[1].request);
    EXPECT_FALSE(m[0].read);
    EXPECT_TRUE(m[1].read);
}

TEST_F(I2cEmulatorTest, FailuresCarryErrno) {
    uint8_t byte = 0;
    struct Case {
        const char* what;
        int setup; // 1: the slave fails with EIO, 2: nothing answers at the address
        int expected;
    } cases[] = {{"no slave at address", 2, ENXIO}, {"slave fails", 1, EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dev::ioctl(fd_, I2C_SLAVE, address_arg(c.setup == 2 ? 0x51 : 0x50)), 0);
        slave_->fail_with(c.setup == 1 ? EIO : 0);
        errno = 0;
        EXPECT_EQ(dev::read(fd_, &byte, 1), -1);
        EXPECT_EQ(errno, c.expected);
        i2c_msg msg{static_cast<uint16_t>(c.setup == 2 ? 0x51 : 0x50), I2C_M_RD, 1, &byte};
        i2c_rdwr_ioctl_data req{&msg, 1};
        errno = 0;
        EXPECT_EQ(dev::ioctl(fd_, I2C_RDWR, &req), -1);
        EXPECT_EQ(errno, c.expected);
    }
    errno = 0;
    EXPECT_EQ(dev::ioctl(fd_, I2C_SLAVE, address_arg(0x80)), -1);
    EXPECT_EQ(errno, EINVAL);
    i2c_rdwr_ioctl_data none{nullptr, 0};
    EXPECT_EQ(dev::ioctl(fd_, I2C_RDWR, &none), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(I2cEmulatorTest, KeepsOnlyTheNewestMessages) {
    ASSERT_EQ(dev::ioctl(fd_, I2C_SLAVE, address_arg(0x50)), 0);
    const int total = 2 * int(devices::I2cBusEmulator::kRecordsKept) + 1;
    for (int i = 0; i < total; ++i) {
        const uint8_t set[] = {0x11, uint8_t(i)};
        ASSERT_EQ(dev::write(fd_, set, 2), 2) << i;
    }
    const std::vector<devices::I2cBusEmulator::Message> m = bus_->messages();
    ASSERT_FALSE(m.empty());
    EXPECT_LE(m.size(), devices::I2cBusEmulator::kRecordsKept);
    // The oldest went, the newest stayed, in order (request numbers count from 1).
    const int first = total + 1 - int(m.size());
    for (size_t k = 0; k < m.size(); ++k) {
        ASSERT_EQ(first + int(k), m[k].request) << k;
        ASSERT_EQ((std::vector<uint8_t>{0x11, uint8_t(first + int(k) - 1)}), m[k].data) << k;
    }
}

TEST(I2cEmulatorBus, InstallRegistersTheBusNode) {
    devices::install_i2c_bus(0);
    int fd = dev::open("/dev/i2c-0", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(dev::is_emulated(fd));
    dev::close(fd);
    dev::unregister_all_emulators();
}

} // namespace
