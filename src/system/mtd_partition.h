// Byte access to one flash partition of the MTD layer, found by its name in
// "/proc/mtd": open it read-only or read-write, erase it whole, read and write
// blocks at an offset. Every failure throws an ESL_Exception whose message names
// the device; the steps are traced to the debug group "mtd".
//
// write() does not erase: flash bits can only be cleared by programming, so the
// caller erases the partition first.
#pragma once

#include "esl/esl_sync.h"

#include <cstdint>

class MTD_Partition {
public:
    // Looks the partition up by its exact name and opens "/dev/mtdN".
    MTD_Partition(const char* name, bool writable);
    ~MTD_Partition();

    MTD_Partition(const MTD_Partition&) = delete;
    MTD_Partition& operator=(const MTD_Partition&) = delete;

    // Erases every block; on a failure the blocks before it stay erased.
    void erase();
    // Erases the blocks of [offset, offset + length), block by block; both must
    // be multiples of the erase size and the range must lie in the partition.
    void erase(uint32_t offset, uint32_t length);
    // Throw unless exactly size bytes were transferred.
    void read(uint32_t offset, void* buffer, uint32_t size);
    void write(uint32_t offset, const void* buffer, uint32_t size);

    int32_t index() const { return index_; }
    uint32_t flags() const { return flags_; }
    uint32_t size() const { return size_; }
    uint32_t erase_size() const { return erase_size_; }

private:
    void seek(uint32_t offset);
    void erase_blocks(uint32_t offset, uint64_t end);

    ESL_Mutex lock_; // serialises erase, read and write on the object
    int32_t descriptor_;
    int32_t index_;
    uint32_t flags_;
    uint32_t size_;
    uint32_t erase_size_;
};
