// Access to one slave device on an I2C bus through the i2c-dev interface: plain
// writes and reads, and combined write-then-read transfers (a register number
// written, its value read back without a stop in between). One object is bound
// to one bus and one slave address for its life and is used by one thread at a
// time. Set-up failures throw ESL_Exception, transfer failures IIC_Exception.
#pragma once

#include "esl/esl_exception.h"

#include <cstdint>

class IIC_Exception : public ESL_Exception {
public:
    // device: the slave address minus 0x6C; error: errno of the failed call.
    IIC_Exception(int32_t device, int32_t error, const char* format, ...);

    int32_t device() const { return device_; }
    int32_t error() const { return error_; }

private:
    int32_t device_;
    int32_t error_;
};

class KI2C {
public:
    // Opens "/dev/i2c-<bus>" and binds it to the slave address.
    KI2C(int32_t bus, int32_t address);
    ~KI2C();

    KI2C(const KI2C&) = delete;
    KI2C& operator=(const KI2C&) = delete;

    // One transfer of the whole count; p must not be null nor size 0. Returns size.
    uint32_t write(const void* p, uint32_t size);
    uint32_t read(void* p, uint32_t size);

    // Register reads in one combined transfer; the first byte received is the
    // high-order byte of the short.
    uint8_t write_read_byte(uint8_t reg);
    uint16_t write_read_short(uint8_t reg);
    // Writes wlen bytes, then reads rlen bytes, in one request (lengths are 16-bit).
    // Returns the number of messages transferred.
    int writen_readn(const void* wbuf, uint32_t wlen, void* rbuf, uint32_t rlen);

private:
    // One I2C_RDWR request with a write message and a read message.
    int combined(const void* wbuf, uint32_t wlen, void* rbuf, uint32_t rlen);

    int32_t fd_;
    int32_t address_;
    int32_t bus_;
};
