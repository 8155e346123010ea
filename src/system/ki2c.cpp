#include "ki2c.h"

#include "esl/esl_assert.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_format.h"
#include "esl/esl_singleton.h"
#include "sim/device_file.h"
#include "system/privileged_open.h"
#include "system/sys_utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace {

class I2cDebugGroup : public ESL_Debug_Group {
public:
    I2cDebugGroup() : ESL_Debug_Group("i2c", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

// Every message of the group is a failure, printed at level 0.
void trace_error(const char* format, ...) {
    ESL_Debug_Group* group = ESL_Singleton<I2cDebugGroup>::instance();
    if (!group->is_enabled(0))
        return;
    va_list args;
    va_start(args, format);
    group->vprint(0, format, args);
    va_end(args);
}

// Exceptions number the board's slaves from address 0x6C on.
constexpr int32_t kFirstDevice = 0x6C;

} // namespace

IIC_Exception::IIC_Exception(int32_t device, int32_t error, const char* format, ...)
    : device_(device), error_(error) {
    va_list args;
    va_start(args, format);
    message_.vformat(format, args);
    va_end(args);
}

KI2C::KI2C(int32_t bus, int32_t address) : fd_(-1), address_(address), bus_(bus) {
    char name[16];
    esl_snprintf(name, sizeof name, "/dev/i2c-%d", bus_);

    int error;
    fd_ = open_device_as_root(name, O_RDWR, &error);
    if (fd_ < 0) {
        trace_error("open('%s') failed, errno = %d (%s)\n", name, error, error_text(error));
        throw ESL_Exception("Cannot open '%s', '%s'", name, error_text(error));
    }

    if (qd::dev::ioctl(fd_, I2C_SLAVE, reinterpret_cast<void*>(static_cast<intptr_t>(address_))) < 0) {
        error = errno;
        qd::dev::close(fd_);
        fd_ = -1;
        trace_error("Cannot set i2c slave address 0x%02x, errno = %d, '%s'\n", address_, error, error_text(error));
        throw ESL_Exception("Cannot set i2c slave address 0x%02x, '%s'", address_, error_text(error));
    }
}

KI2C::~KI2C() {
    if (fd_ >= 0)
        qd::dev::close(fd_);
}

uint32_t KI2C::write(const void* p, uint32_t size) {
    ESL_ASSERT(p && size);
    ssize_t n = qd::dev::write(fd_, p, size);
    if (n != static_cast<ssize_t>(size)) {
        int error = errno;
        trace_error("error writing %u bytes to i2c device %d-0x%x, errno = %d, '%s'\n", size, bus_, address_, error,
                    error_text(error));
        throw IIC_Exception(address_ - kFirstDevice, error, "Cannot write %u bytes to i2c device, '%s'", size,
                            error_text(error));
    }
    return size;
}

uint32_t KI2C::read(void* p, uint32_t size) {
    ESL_ASSERT(p && size);
    ssize_t n = qd::dev::read(fd_, p, size);
    if (n != static_cast<ssize_t>(size)) {
        int error = errno;
        trace_error("error reading %u bytes from i2c device %d-0x%x, errno = %d, '%s'\n", size, bus_, address_,
                    error, error_text(error));
        throw IIC_Exception(address_ - kFirstDevice, error, "Cannot read %u bytes from i2c device, '%s'", size,
                            error_text(error));
    }
    return size;
}

int KI2C::combined(const void* wbuf, uint32_t wlen, void* rbuf, uint32_t rlen) {
    i2c_msg messages[2];
    messages[0].addr = static_cast<uint16_t>(address_);
    messages[0].flags = 0;
    messages[0].len = static_cast<uint16_t>(wlen);
    messages[0].buf = static_cast<uint8_t*>(const_cast<void*>(wbuf));
    messages[1].addr = static_cast<uint16_t>(address_);
    messages[1].flags = I2C_M_RD;
    messages[1].len = static_cast<uint16_t>(rlen);
    messages[1].buf = static_cast<uint8_t*>(rbuf);
    i2c_rdwr_ioctl_data transfer;
    transfer.msgs = messages;
    transfer.nmsgs = 2;
    return qd::dev::ioctl(fd_, I2C_RDWR, &transfer);
}

uint8_t KI2C::write_read_byte(uint8_t reg) {
    uint8_t value = 0xFF;
    if (combined(&reg, 1, &value, 1) < 0) {
        int error = errno;
        trace_error("combined write_read_byte to %d-0x%x failed, errno = %d, '%s'\n", bus_, address_, error,
                    error_text(error));
        throw IIC_Exception(address_ - kFirstDevice, error, "combined write_read_byte failed, '%s'",
                            error_text(error));
    }
    return value;
}

uint16_t KI2C::write_read_short(uint8_t reg) {
    uint8_t value[2] = {0xFF, 0xFF};
    if (combined(&reg, 1, value, 2) < 0) {
        int error = errno;
        trace_error("combined write_read_short from %d-0x%x failed, errno = %d, '%s'\n", bus_, address_, error,
                    error_text(error));
        throw IIC_Exception(address_ - kFirstDevice, error, "combined write_read_short failed, '%s'",
                            error_text(error));
    }
    return static_cast<uint16_t>(value[0] << 8 | value[1]);
}

int KI2C::writen_readn(const void* wbuf, uint32_t wlen, void* rbuf, uint32_t rlen) {
    int result = combined(wbuf, wlen, rbuf, rlen);
    if (result < 0) {
        int error = errno;
        trace_error("writen_readn to %d-0x%x failed, wlen = %d, rlen = %d, errno = %d, '%s'\n", bus_, address_,
                    static_cast<int>(wlen), static_cast<int>(rlen), error, error_text(error));
        throw IIC_Exception(address_ - kFirstDevice, error, "writen_readn failed, '%s'", error_text(error));
    }
    return result;
}
