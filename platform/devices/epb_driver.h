// Request interface of the external peripheral bus driver "/dev/epb": bank
// information and 8-, 16- and 32-bit register access through the driver. Records
// are 32-bit fields; requests are encoded with the host's ioctl macros.
#pragma once

#include <cstdint>
#include <sys/ioctl.h>

constexpr uint32_t EPB_BANK_COUNT = 8;

// In: bank. Out: bank non-zero when the bank is valid, then its configuration.
struct epb_bank_info {
    uint32_t bank;
    uint32_t base;     // physical base address, low 32 bits
    uint32_t size;     // bytes
    int32_t attr;      // further bank attribute, the driver's own
    uint32_t writable; // non-zero when the bank may be written
};

struct epb_write_request {
    uint32_t address;
    uint32_t value;
    uint32_t mask;
};

#define EPB_IOC_TYPE 0xEB
#define EPB_BANK_INFO _IOWR(EPB_IOC_TYPE, 1, struct epb_bank_info)
#define EPB_WRITE8 _IOW(EPB_IOC_TYPE, 10, struct epb_write_request)
#define EPB_WRITE16 _IOW(EPB_IOC_TYPE, 11, struct epb_write_request)
#define EPB_WRITE32 _IOW(EPB_IOC_TYPE, 12, struct epb_write_request)
// In: the address; out: the register value.
#define EPB_READ8 _IOWR(EPB_IOC_TYPE, 13, uint32_t)
#define EPB_READ16 _IOWR(EPB_IOC_TYPE, 14, uint32_t)
#define EPB_READ32 _IOWR(EPB_IOC_TYPE, 15, uint32_t)
