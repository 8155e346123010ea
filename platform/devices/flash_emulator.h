// Simulated NOR flash behind the MTD character devices "/dev/mtdN".
//
// The partition table is the simulation root's "/proc/mtd"; each partition listed
// there is served from a backing file, the simulation root's own "/dev/mtdN", so
// its content survives a restart of the program. Erasing a block sets it to 0xFF;
// writing ANDs the data into the flash, since programming can only clear bits.
// Tests can make the next erase of a block, the next write or the next read fail,
// and can cut the power in the middle of an erase or a write: the interrupted
// operation leaves its block or bytes half done and every later access fails
// until the power is back (as after a restart of the phone).
#pragma once

#include "sim/device_file.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qd {
namespace devices {

struct FlashPartitionInfo {
    int32_t index = -1;      // N of "/dev/mtdN"
    uint32_t size = 0;       // bytes
    uint32_t erase_size = 0; // bytes of one erase block
    std::string name;        // partition name as quoted in /proc/mtd
};

// Partitions listed in /proc/mtd text ("mtd2: 00020000 00010000 \"cfg_1\"").
// Lines that do not have that form are skipped; of two lines with the same
// device number the first counts.
std::vector<FlashPartitionInfo> parse_proc_mtd(const std::string& text);

// The phone's table: "cfg_1" as mtd2 and "cfg_2" as mtd3, 0x20000 bytes each in
// 0x10000-byte erase blocks.
std::string default_proc_mtd();

class FlashEmulator : public dev::DeviceEmulator, public std::enable_shared_from_this<FlashEmulator> {
public:
    // Serves the partition from backing_path (created, and filled with 0xFF up to
    // the partition size, by attach()).
    FlashEmulator(FlashPartitionInfo info, std::string backing_path);
    ~FlashEmulator() override;

    // Opens or creates the backing file; false with errno set when it cannot be
    // used (not a regular file, no access).
    bool attach();

    std::unique_ptr<dev::DeviceHandle> open(int flags) override;

    const FlashPartitionInfo& info() const { return info_; }
    const std::string& backing_path() const { return backing_path_; }

    // What MEMGETINFO reports. Defaults: NOR flash, MTD_CAP_NORFLASH (the kernel's
    // capability bits of <mtd/mtd-abi.h>), the erase size of /proc/mtd (which
    // MEMERASE also checks requests against).
    void set_flags(uint32_t flags);
    void set_erase_size(uint32_t erase_size);

    // Faults, each spent by the next call it matches:
    // the MEMERASE of the block starting at block_start fails with error;
    void inject_erase_error(uint32_t block_start, int error);
    // the next write stores only its first count bytes and returns count;
    void inject_short_write(uint32_t count);
    // the next read fails with error.
    void inject_read_error(int error);

    // Power cuts. After cut_power_after_erases(n) the next n block erases
    // complete and the one after is interrupted: the first half of that block is
    // erased, the rest keeps its old bits with some of them set. After
    // cut_power_after_bytes(n) the next n programmed bytes land and the write
    // that would go beyond stores only its part up to n. From the cut on, every
    // read, write and control request fails with EIO until restore_power(),
    // which also drops a cut that has not happened yet.
    void cut_power_after_erases(uint32_t blocks);
    void cut_power_after_bytes(uint64_t bytes);
    void restore_power();
    // The power was cut and not restored since.
    bool power_cut() const;

    // Work done since the emulator was made: blocks erased (interrupted ones
    // included) and bytes programmed.
    uint64_t blocks_erased() const;
    uint64_t bytes_programmed() const;

    // Replaces the whole flash content (a test's snapshot from contents()).
    bool set_contents(const std::vector<uint8_t>& data);

    // The erase requests kept; the oldest half goes beyond it.
    static constexpr size_t kRecordsKept = 4096;
    // MEMERASE requests (start, length) received so far, failed ones included,
    // oldest first (the last kRecordsKept at most).
    std::vector<std::pair<uint32_t, uint32_t>> erase_requests() const;
    void clear_erase_requests();

    // The whole flash content as the backing file holds it.
    std::vector<uint8_t> contents() const;

private:
    class Handle;
    friend class Handle;

    ssize_t do_read(off_t& pos, void* buf, size_t len);
    ssize_t do_write(off_t& pos, const void* buf, size_t len);
    off_t do_lseek(off_t& pos, off_t offset, int whence);
    int do_ioctl(bool writable, unsigned long request, void* arg);
    // Leaves the block half erased and the flash without power; answers -1.
    int interrupt_erase(uint32_t block);

    const FlashPartitionInfo info_;
    const std::string backing_path_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    uint32_t flags_;
    uint32_t erase_size_;
    bool erase_fault_ = false;
    uint32_t erase_fault_block_ = 0;
    int erase_fault_error_ = 0;
    bool short_write_ = false;
    uint32_t short_write_count_ = 0;
    int read_fault_error_ = 0;
    enum class Cut { none, at_erase, at_bytes };
    Cut cut_ = Cut::none;
    uint64_t cut_budget_ = 0; // blocks or bytes still allowed before the cut
    bool dead_ = false;
    uint64_t blocks_erased_ = 0;
    uint64_t bytes_programmed_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> erase_requests_;
};

// Reads "/proc/mtd" below the simulation root (writing default_proc_mtd() there
// first when the root has none) and registers an emulator for each partition at
// "/dev/mtdN". Without a simulation root it does nothing: the host's devices are
// never touched. A partition whose backing file cannot be used is reported on
// standard error and left out.
std::vector<std::shared_ptr<FlashEmulator>> install_flash_emulators();

} // namespace devices
} // namespace qd
