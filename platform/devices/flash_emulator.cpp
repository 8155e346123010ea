#include "flash_emulator.h"

#include "sim/sim_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h> // before mtd-user.h, which uses its macros
#include <mtd/mtd-user.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qd {
namespace devices {

namespace {

bool parse_line(const std::string& line, FlashPartitionInfo* out) {
    int index = -1;
    unsigned size = 0, erase_size = 0;
    int name_at = -1;
    if (std::sscanf(line.c_str(), "mtd%d: %x %x \"%n", &index, &size, &erase_size, &name_at) != 3 || name_at < 0)
        return false;
    size_t close = line.find('"', static_cast<size_t>(name_at));
    if (index < 0 || size == 0 || close == std::string::npos || close == static_cast<size_t>(name_at))
        return false;
    out->index = index;
    out->size = size;
    out->erase_size = erase_size;
    out->name = line.substr(static_cast<size_t>(name_at), close - static_cast<size_t>(name_at));
    return true;
}

bool write_all_at(int fd, const void* buf, size_t len, off_t at) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool read_all_at(int fd, void* buf, size_t len, off_t at) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

} // namespace

std::vector<FlashPartitionInfo> parse_proc_mtd(const std::string& text) {
    std::vector<FlashPartitionInfo> parts;
    std::set<int32_t> seen;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        FlashPartitionInfo p;
        if (parse_line(line, &p) && seen.insert(p.index).second)
            parts.push_back(p);
    }
    return parts;
}

std::string default_proc_mtd() {
    return "dev:    size   erasesize  name\n"
           "mtd2: 00020000 00010000 \"cfg_1\"\n"
           "mtd3: 00020000 00010000 \"cfg_2\"\n";
}

// One open of the partition: its own position and access mode.
class FlashEmulator::Handle : public dev::DeviceHandle {
public:
    Handle(std::shared_ptr<FlashEmulator> flash, bool readable, bool writable)
        : flash_(std::move(flash)), readable_(readable), writable_(writable) {}

    ssize_t read(void* buf, size_t len) override {
        if (!readable_) {
            errno = EBADF;
            return -1;
        }
        return flash_->do_read(pos_, buf, len);
    }
    ssize_t write(const void* buf, size_t len) override {
        if (!writable_) {
            errno = EBADF;
            return -1;
        }
        return flash_->do_write(pos_, buf, len);
    }
    off_t lseek(off_t offset, int whence) override { return flash_->do_lseek(pos_, offset, whence); }
    int ioctl(unsigned long request, void* arg) override { return flash_->do_ioctl(writable_, request, arg); }

private:
    std::shared_ptr<FlashEmulator> flash_;
    bool readable_, writable_;
    off_t pos_ = 0;
};

FlashEmulator::FlashEmulator(FlashPartitionInfo info, std::string backing_path)
    : info_(std::move(info)), backing_path_(std::move(backing_path)), flags_(MTD_CAP_NORFLASH),
      erase_size_(info_.erase_size) {}

FlashEmulator::~FlashEmulator() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool FlashEmulator::attach() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0)
        return true;
    int fd = ::open(backing_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    // A new (or shorter) backing file is erased flash up to the partition size.
    if (st.st_size < static_cast<off_t>(info_.size)) {
        std::vector<uint8_t> ff(info_.size - static_cast<size_t>(st.st_size), 0xFF);
        if (!write_all_at(fd, ff.data(), ff.size(), st.st_size)) {
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
    }
    fd_ = fd;
    return true;
}

std::unique_ptr<dev::DeviceHandle> FlashEmulator::open(int flags) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) {
            errno = ENODEV;
            return nullptr;
        }
    }
    int mode = flags & O_ACCMODE;
    return std::unique_ptr<dev::DeviceHandle>(
        new Handle(shared_from_this(), mode == O_RDONLY || mode == O_RDWR, mode == O_WRONLY || mode == O_RDWR));
}

void FlashEmulator::set_flags(uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ = flags;
}

void FlashEmulator::set_erase_size(uint32_t erase_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_size_ = erase_size;
}

void FlashEmulator::inject_erase_error(uint32_t block_start, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_fault_ = true;
    erase_fault_block_ = block_start;
    erase_fault_error_ = error;
}

void FlashEmulator::inject_short_write(uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    short_write_ = true;
    short_write_count_ = count;
}

void FlashEmulator::inject_read_error(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_fault_error_ = error;
}

void FlashEmulator::cut_power_after_erases(uint32_t blocks) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = Cut::at_erase;
    cut_budget_ = blocks;
}

void FlashEmulator::cut_power_after_bytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = Cut::at_bytes;
    cut_budget_ = bytes;
}

void FlashEmulator::restore_power() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = Cut::none;
    cut_budget_ = 0;
    dead_ = false;
}

bool FlashEmulator::power_cut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
}

uint64_t FlashEmulator::blocks_erased() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_erased_;
}

uint64_t FlashEmulator::bytes_programmed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_programmed_;
}

bool FlashEmulator::set_contents(const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || data.size() != info_.size)
        return false;
    return write_all_at(fd_, data.data(), data.size(), 0);
}

std::vector<std::pair<uint32_t, uint32_t>> FlashEmulator::erase_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return erase_requests_;
}

void FlashEmulator::clear_erase_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_requests_.clear();
}

std::vector<uint8_t> FlashEmulator::contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> data(info_.size, 0xFF);
    if (fd_ < 0 || !read_all_at(fd_, data.data(), data.size(), 0))
        data.clear();
    return data;
}

ssize_t FlashEmulator::do_read(off_t& pos, void* buf, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) {
        errno = EIO;
        return -1;
    }
    if (read_fault_error_) {
        errno = read_fault_error_;
        read_fault_error_ = 0;
        return -1;
    }
    if (pos >= static_cast<off_t>(info_.size))
        return 0;
    size_t n = std::min(len, static_cast<size_t>(info_.size - static_cast<uint32_t>(pos)));
    if (n > 0 && !read_all_at(fd_, buf, n, pos))
        return -1;
    pos += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t FlashEmulator::do_write(off_t& pos, const void* buf, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) {
        errno = EIO;
        return -1;
    }
    if (!(flags_ & (MTD_WRITEABLE | MTD_BIT_WRITEABLE))) {
        errno = EROFS;
        return -1;
    }
    if (len == 0)
        return 0;
    if (pos >= static_cast<off_t>(info_.size)) {
        errno = ENOSPC;
        return -1;
    }
    size_t n = std::min(len, static_cast<size_t>(info_.size - static_cast<uint32_t>(pos)));
    if (short_write_) {
        n = std::min(n, static_cast<size_t>(short_write_count_));
        short_write_ = false;
    }
    bool cut_now = false;
    if (cut_ == Cut::at_bytes && cut_budget_ < n) {
        n = static_cast<size_t>(cut_budget_);
        cut_now = true;
    }
    // Programming NOR flash clears bits and never sets them.
    std::vector<uint8_t> cells(n);
    if (n > 0 && !read_all_at(fd_, cells.data(), n, pos))
        return -1;
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < n; ++i)
        cells[i] &= in[i];
    if (n > 0 && !write_all_at(fd_, cells.data(), n, pos))
        return -1;
    bytes_programmed_ += n;
    if (cut_ == Cut::at_bytes)
        cut_budget_ -= n;
    if (cut_now) {
        dead_ = true;
        errno = EIO;
        return -1;
    }
    pos += static_cast<off_t>(n);
    return static_cast<ssize_t>(n);
}

off_t FlashEmulator::do_lseek(off_t& pos, off_t offset, int whence) {
    std::lock_guard<std::mutex> lock(mutex_);
    off_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = pos; break;
    case SEEK_END: base = static_cast<off_t>(info_.size); break;
    default: errno = EINVAL; return -1;
    }
    off_t target = base + offset;
    if (target < 0 || target > static_cast<off_t>(info_.size)) {
        errno = EINVAL;
        return -1;
    }
    pos = target;
    return pos;
}

int FlashEmulator::do_ioctl(bool writable, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) {
        errno = EIO;
        return -1;
    }
    if (request == MEMGETINFO) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        mtd_info_user info;
        std::memset(&info, 0, sizeof info);
        info.type = MTD_NORFLASH;
        info.flags = flags_;
        info.size = info_.size;
        info.erasesize = erase_size_;
        info.writesize = 1;
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }
    if (request == MEMERASE) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        erase_info_user req;
        std::memcpy(&req, arg, sizeof req);
        if (erase_requests_.size() >= kRecordsKept)
            erase_requests_.erase(erase_requests_.begin(),
                                  erase_requests_.begin() + static_cast<std::ptrdiff_t>(kRecordsKept / 2));
        erase_requests_.emplace_back(req.start, req.length);
        if (!writable) {
            errno = EPERM;
            return -1;
        }
        // As the kernel: a device that cannot be written cannot be erased.
        if (!(flags_ & MTD_WRITEABLE)) {
            errno = EROFS;
            return -1;
        }
        uint64_t end = static_cast<uint64_t>(req.start) + req.length;
        if (erase_size_ == 0 || req.length == 0 || req.start % erase_size_ != 0 || req.length % erase_size_ != 0 ||
            end > info_.size) {
            errno = EINVAL;
            return -1;
        }
        if (erase_fault_ && erase_fault_block_ >= req.start && erase_fault_block_ < end) {
            erase_fault_ = false;
            errno = erase_fault_error_;
            return -1;
        }
        std::vector<uint8_t> ff(erase_size_, 0xFF);
        for (uint64_t block = req.start; block < end; block += erase_size_) {
            ++blocks_erased_;
            if (cut_ == Cut::at_erase && cut_budget_ == 0)
                return interrupt_erase(static_cast<uint32_t>(block));
            if (cut_ == Cut::at_erase)
                --cut_budget_;
            if (!write_all_at(fd_, ff.data(), ff.size(), static_cast<off_t>(block)))
                return -1;
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int FlashEmulator::interrupt_erase(uint32_t block) {
    // Half of the block made it to 0xFF; the other half has only some of its
    // bits set, which no reader may take for data.
    std::vector<uint8_t> cells(erase_size_);
    if (read_all_at(fd_, cells.data(), cells.size(), block)) {
        for (size_t i = 0; i < cells.size(); ++i)
            cells[i] = i < cells.size() / 2 ? 0xFF : static_cast<uint8_t>(cells[i] | 0x0F);
        write_all_at(fd_, cells.data(), cells.size(), block);
    }
    dead_ = true;
    errno = EIO;
    return -1;
}

std::vector<std::shared_ptr<FlashEmulator>> install_flash_emulators() {
    std::vector<std::shared_ptr<FlashEmulator>> installed;
    if (!sim::active())
        return installed;

    const std::string table = sim::map_path("/proc/mtd");
    struct stat st;
    if (::stat(table.c_str(), &st) != 0) {
        std::string dir = sim::map_path("/proc");
        ::mkdir(dir.c_str(), 0755);
        std::ofstream out(table, std::ios::binary | std::ios::trunc);
        out << default_proc_mtd();
    }
    std::ifstream in(table, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();

    ::mkdir(sim::map_path("/dev").c_str(), 0755);
    for (const FlashPartitionInfo& p : parse_proc_mtd(text.str())) {
        std::string node = "/dev/mtd" + std::to_string(p.index);
        auto flash = std::make_shared<FlashEmulator>(p, sim::map_path(node));
        if (!flash->attach()) {
            std::fprintf(stderr, "flash emulator: cannot use '%s' for %s: %s\n", flash->backing_path().c_str(),
                         node.c_str(), std::strerror(errno));
            continue;
        }
        dev::register_emulator(node, flash);
        installed.push_back(flash);
    }
    return installed;
}

} // namespace devices
} // namespace qd
