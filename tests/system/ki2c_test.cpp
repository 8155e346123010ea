#include "system/ki2c.h"

#include "device_test_env.h"
#include "devices/i2c_emulator.h"
#include "support/child.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using systest::thrown;

namespace {

class KI2CTest : public systest::DeviceTest {
protected:
    std::string debug_groups() const override { return "[i2c]\nenabled=1\nmax_level=1\nprint_gname=1\n"; }

    void SetUp() override {
        DeviceTest::SetUp();
        bus_ = qd::devices::install_i2c_bus(0);
        codec_ = bus_->add_slave(0x6C);
        codec_->set_registers(0x10, {0x12, 0x34, 0x56});
    }

    std::shared_ptr<qd::devices::I2cBusEmulator> bus_;
    std::shared_ptr<qd::devices::I2cSlaveEmulator> codec_;
};

TEST_F(KI2CTest, RegisterReadsAreOneCombinedTransfer) {
    KI2C i2c(0, 0x6C);
    EXPECT_EQ(i2c.write_read_short(0x10), 0x1234);
    EXPECT_EQ(i2c.write_read_byte(0x12), 0x56);
    uint8_t reg = 0x11, out[2] = {};
    EXPECT_EQ(i2c.writen_readn(&reg, 1, out, 2), 2);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x56);

    // Each read is a write of the register number and a read, in the same request.
    auto m = bus_->messages();
    ASSERT_EQ(m.size(), 6u);
    for (size_t i = 0; i < m.size(); i += 2) {
        EXPECT_EQ(m[i].request, m[i + 1].request);
        EXPECT_EQ(m[i].address, 0x6C);
        EXPECT_FALSE(m[i].read);
        EXPECT_EQ(m[i].data.size(), 1u);
        EXPECT_TRUE(m[i + 1].read);
    }
    EXPECT_EQ(m[1].data.size(), 2u);
    EXPECT_EQ(m[3].data.size(), 1u);
}

TEST_F(KI2CTest, PlainWriteAndReadMoveTheWholeCount) {
    KI2C i2c(0, 0x6C);
    const uint8_t set[] = {0x20, 0xAB, 0xCD};
    EXPECT_EQ(i2c.write(set, 3), 3u);
    EXPECT_EQ(codec_->register_value(0x21), 0xCD);
    EXPECT_EQ(i2c.write(set, 1), 1u);
    uint8_t got[2] = {};
    EXPECT_EQ(i2c.read(got, 2), 2u);
    EXPECT_EQ(got[0], 0xAB);
    EXPECT_EQ(got[1], 0xCD);
    auto m = bus_->messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NE(m[1].request, m[2].request);
}

TEST_F(KI2CTest, TransferFailuresThrowWithTheDeviceAndErrno) {
    KI2C i2c(0, 0x6C);
    codec_->fail_with(EIO);
    uint8_t buf[2] = {1, 2};
    struct Case {
        std::function<void()> body;
        std::string message, line;
    } cases[] = {
        {[&] { i2c.write(buf, 2); }, "Cannot write 2 bytes to i2c device, 'Input/output error'",
         "error writing 2 bytes to i2c device 0-0x6c, errno = 5, 'Input/output error'\n"},
        {[&] { i2c.read(buf, 2); }, "Cannot read 2 bytes from i2c device, 'Input/output error'",
         "error reading 2 bytes from i2c device 0-0x6c, errno = 5, 'Input/output error'\n"},
        {[&] { i2c.write_read_byte(1); }, "combined write_read_byte failed, 'Input/output error'",
         "combined write_read_byte to 0-0x6c failed, errno = 5, 'Input/output error'\n"},
        {[&] { i2c.write_read_short(1); }, "combined write_read_short failed, 'Input/output error'",
         "combined write_read_short from 0-0x6c failed, errno = 5, 'Input/output error'\n"},
        {[&] { i2c.writen_readn(buf, 1, buf, 2); }, "writen_readn failed, 'Input/output error'",
         "writen_readn to 0-0x6c failed, wlen = 1, rlen = 2, errno = 5, 'Input/output error'\n"},
    };
    for (Case& c : cases) {
        try {
            c.body();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const IIC_Exception& e) {
            EXPECT_EQ(std::string(e.message()), c.message);
            EXPECT_EQ(e.device(), 0);
            EXPECT_EQ(e.error(), EIO);
        }
        EXPECT_NE(trace().find("[i2c] " + c.line), std::string::npos) << trace();
    }
    // The object stays usable.
    codec_->fail_with(0);
    EXPECT_EQ(i2c.write_read_byte(0x10), 0x12);
}

TEST_F(KI2CTest, SetUpFailuresThrowLibraryExceptions) {
    EXPECT_EQ(thrown([] { KI2C(9, 0x6C); }), "Cannot open '/dev/i2c-9', 'No such file or directory'");
    EXPECT_NE(trace().find("[i2c] open('/dev/i2c-9') failed, errno = 2 (No such file or directory)\n"),
              std::string::npos)
        << trace();
    EXPECT_EQ(thrown([] { KI2C(0, 0x80); }), "Cannot set i2c slave address 0x80, 'Invalid argument'");
    EXPECT_NE(trace().find("[i2c] Cannot set i2c slave address 0x80, errno = 22, 'Invalid argument'\n"),
              std::string::npos);

    // A slave that does not answer shows only at the first transfer.
    KI2C absent(0, 0x50);
    try {
        absent.write_read_byte(0);
        ADD_FAILURE();
    } catch (const IIC_Exception& e) {
        EXPECT_EQ(e.device(), 0x50 - 0x6C);
        EXPECT_EQ(e.error(), ENXIO);
    }
}

TEST_F(KI2CTest, EmptyTransfersAreCallerErrors) {
    struct {
        const char* what;
        std::function<void(KI2C&)> body;
    } cases[] = {
        {"write of 0 bytes", [](KI2C& i2c) { i2c.write("x", 0); }},
        {"read into null", [](KI2C& i2c) { i2c.read(nullptr, 1); }},
    };
    for (auto& c : cases) {
        auto r = qdtest::run_in_child([&] {
            KI2C i2c(0, 0x6C);
            c.body(i2c);
        });
        EXPECT_TRUE(r.aborted()) << c.what;
        EXPECT_NE(r.err.find("Condition: 'p && size'"), std::string::npos) << r.err;
    }
}

} // namespace
