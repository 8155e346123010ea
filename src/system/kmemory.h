// Windows of a memory device mapped into the process, so that device registers
// can be read and written as memory. KMemory keeps the list of the windows it
// mapped, to unmap them one by one or all when it is destroyed. EPB_Memory is a
// KMemory on the external peripheral bus "/dev/epb" and adds the driver's bank
// and register requests.
#pragma once

#include "devices/epb_driver.h"
#include "esl/esl_sync.h"

#include <cstdint>

class KMemory {
public:
    // One mapped window; new windows go to the head of the list.
    struct Region {
        Region* prev_; // null at the head
        Region* next_;
        void* p_;      // address in the process
        uint32_t size_;
    };

    // Opens the device node (read-write when writable, O_SYNC when sync).
    KMemory(const char* path, bool writable, bool sync);
    // Unmaps every window and closes the device.
    ~KMemory();

    KMemory(const KMemory&) = delete;
    KMemory& operator=(const KMemory&) = delete;

    // Maps size bytes of the device from address; the window stays valid until it
    // is unmapped or the object is destroyed.
    void* map(uint32_t address, uint32_t size, bool writable);
    // p must be a window that map returned.
    void unmap(void* p);

    // The newest window, or null.
    const Region* regions() const { return regions_; }

protected:
    int32_t descriptor() const { return mem_fd_; }

private:
    void release(Region* r);

    ESL_Mutex lock_; // guards the region list
    int32_t mem_fd_;
    Region* regions_;
};

class EPB_Memory : public KMemory {
public:
    EPB_Memory();

    // The physical base address (low 32 bits) of a valid bank; bank must be below
    // EPB_BANK_COUNT.
    uint32_t bank_info(uint32_t bank);

    // Value and mask are cut to the access width; the result is 0.
    int write8(uint32_t address, uint32_t value, uint32_t mask);
    int write16(uint32_t address, uint32_t value, uint32_t mask);
    int write32(uint32_t address, uint32_t value, uint32_t mask);

    uint8_t read8(uint32_t address);
    uint16_t read16(uint32_t address);
    uint32_t read32(uint32_t address);

private:
    void request(unsigned long number, void* record);
    int write_register(unsigned long number, uint32_t address, uint32_t value, uint32_t mask);
    uint32_t read_register(unsigned long number, uint32_t address);
};
