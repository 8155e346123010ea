#include "mtd_partition.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_singleton.h"
#include "esl/esl_trace.h"
#include "sim/device_file.h"
#include "system/privileged_open.h"
#include "sim/sim_path.h"
#include "system/sys_utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h> // before mtd-user.h, which uses its macros
#include <mtd/mtd-user.h>

namespace {

class MtdDebugGroup : public ESL_Debug_Group {
public:
    MtdDebugGroup() : ESL_Debug_Group("mtd", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

void (*const trace)(int, const char*, ...) = esl_trace<MtdDebugGroup>;

// The device number of the partition called name, or -1. Lines are read in
// pieces of at most 49 characters, so a longer line never matches (its first
// piece lacks the closing quote), nor does a quoted name of more than 28
// characters (the name token is cut at 29).
int32_t find_partition(const char* name) {
    // The table describes the device nodes, which never fall back to the host's.
    FILE* table = std::fopen(qd::sim::map_path("/proc/mtd").c_str(), "r");
    if (!table)
        return -1;
    int32_t found = -1;
    char line[50];
    while (found < 0 && std::fgets(line, sizeof line, table)) {
        int index = -1;
        unsigned size = 0, erase_size = 0;
        char token[30];
        if (std::sscanf(line, "mtd%d: %x %x \"%29s", &index, &size, &erase_size, token) != 4)
            continue;
        size_t len = std::strlen(token);
        if (len == 0 || token[len - 1] != '"')
            continue;
        token[len - 1] = 0;
        if (std::strcmp(token, name) == 0)
            found = index;
    }
    std::fclose(table);
    return found;
}

} // namespace

MTD_Partition::MTD_Partition(const char* name, bool writable)
    : descriptor_(-1), index_(-1), flags_(0), size_(0), erase_size_(0) {
    index_ = find_partition(name);
    if (index_ == -1) {
        trace(0, "Cannot find MTD device '%s'\n", name);
        throw ESL_Exception("Cannot find MTD device '%s'", name);
    }

    char path[16];
    esl_snprintf(path, sizeof path, "/dev/mtd%d", index_);
    trace(2, "'%s' mapped to '%s'\n", name, path);

    int error;
    descriptor_ = open_device_as_root(path, writable ? O_RDWR : O_RDONLY, &error);
    if (descriptor_ == -1) {
        trace(0, "open('%s') failed, errno = %d (%s)\n", path, error, error_text(error));
        throw ESL_Exception("Cannot open '%s', '%s'", path, error_text(error));
    }

    mtd_info_user info;
    std::memset(&info, 0, sizeof info);
    if (qd::dev::ioctl(descriptor_, MEMGETINFO, &info) != 0) {
        error = errno;
        trace(0, "Cannot get MTD info for '%s', errno = %d (%s)\n", path, error, error_text(error));
        qd::dev::close(descriptor_);
        descriptor_ = -1;
        throw ESL_Exception("Cannot get MTD info for '%s', errno = %d (%s)", path, error, error_text(error));
    }
    flags_ = info.flags;
    size_ = info.size;
    erase_size_ = info.erasesize;
    trace(2, "%s: type: %d, flags: 0x%08x, size: 0x%08x, erase: 0x%08x\n", path, static_cast<int>(info.type), flags_,
          size_, erase_size_);
}

MTD_Partition::~MTD_Partition() {
    if (descriptor_ != -1)
        qd::dev::close(descriptor_);
}

void MTD_Partition::erase() { erase_blocks(0, size_); }

void MTD_Partition::erase(uint32_t offset, uint32_t length) {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    if (erase_size_ != 0 && (offset % erase_size_ != 0 || length % erase_size_ != 0 || end > size_)) {
        trace(0, "/dev/mtd%d: erase(%u, %u) outside the blocks\n", index_, offset, length);
        throw ESL_Exception("/dev/mtd%d: erase(%u, %u) outside the blocks", index_, offset, length);
    }
    erase_blocks(offset, end);
}

void MTD_Partition::erase_blocks(uint32_t offset, uint64_t end) {
    // The kernel's capability bits: a device that cannot be written cannot be
    // erased either; one that needs no erase (RAM-like) takes writes as they are.
    if (!(flags_ & MTD_WRITEABLE))
        throw ESL_Exception("/dev/mtd%d doesn't support erase", index_);
    if (flags_ & MTD_NO_ERASE) {
        trace(3, "/dev/mtd%d needs no erase\n", index_);
        return;
    }
    // A block size of 0 would never get past the first block.
    if (erase_size_ == 0) {
        trace(0, "/dev/mtd%d: erase size is 0\n", index_);
        throw ESL_Exception("/dev/mtd%d: erase size is 0", index_);
    }

    ESL_Guard<ESL_Mutex> guard(lock_);
    trace(3, "Begin erasing /dev/mtd%d\n", index_);
    const uint32_t started = get_time_ms();
    for (uint64_t start = offset; start < end; start += erase_size_) {
        erase_info_user request;
        request.start = static_cast<uint32_t>(start);
        request.length = erase_size_;
        if (qd::dev::ioctl(descriptor_, MEMERASE, &request) != 0) {
            int error = errno;
            trace(0, "/dev/mtd%d: erase error %d (%s)\n", index_, error, error_text(error));
            throw ESL_Exception("/dev/mtd%d: erase error %d (%s)", index_, error, error_text(error));
        }
    }
    trace(3, "Erasing /dev/mtd%d finished, %lu ms\n", index_, static_cast<unsigned long>(get_time_ms() - started));
}

void MTD_Partition::seek(uint32_t offset) {
    off_t result = qd::dev::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET);
    if (result == -1) {
        int error = errno;
        trace(0, "/dev/mtd%d: lseek(%u) error %d (%s)\n", index_, offset, error, error_text(error));
        throw ESL_Exception("/dev/mtd%d: lseek(%u) error %d (%s)", index_, offset, error, error_text(error));
    }
    if (result != static_cast<off_t>(offset)) {
        trace(1, "/dev/mtd%d: lseek(%u) returns %ld\n", index_, offset, static_cast<long>(result));
        throw ESL_Exception("/dev/mtd%d: lseek(%u) returns %d", index_, offset, static_cast<int>(result));
    }
}

void MTD_Partition::read(uint32_t offset, void* buffer, uint32_t size) {
    trace(3, "/dev/mtd%d: read(%u, 0x%08x, %u)\n", index_, offset,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), size);
    ESL_Guard<ESL_Mutex> guard(lock_);
    seek(offset);
    ssize_t count = qd::dev::read(descriptor_, buffer, size);
    if (count == -1) {
        int error = errno;
        trace(0, "/dev/mtd%d: read(%u) error %d (%s)\n", index_, size, error, error_text(error));
        throw ESL_Exception("/dev/mtd%d: read(%u) error %d (%s)", index_, size, error, error_text(error));
    }
    if (count != static_cast<ssize_t>(size)) {
        trace(0, "/dev/mtd%d: read(%u), read only %d\n", index_, size, static_cast<int>(count));
        throw ESL_Exception("/dev/mtd%d: read(%u), read only %d", index_, size, static_cast<int>(count));
    }
}

void MTD_Partition::write(uint32_t offset, const void* buffer, uint32_t size) {
    trace(3, "/dev/mtd%d: write(%u, 0x%08x, %u)\n", index_, offset,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), size);
    if (!(flags_ & (MTD_WRITEABLE | MTD_BIT_WRITEABLE)))
        throw ESL_Exception("/dev/mtd%d doesn't support write", index_);
    ESL_Guard<ESL_Mutex> guard(lock_);
    seek(offset);
    ssize_t count = qd::dev::write(descriptor_, buffer, size);
    if (count == -1) {
        int error = errno;
        trace(0, "/dev/mtd%d: write(%u) error %d (%s)\n", index_, size, error, error_text(error));
        throw ESL_Exception("/dev/mtd%d: write(%u) error %d (%s)", index_, size, error, error_text(error));
    }
    if (count != static_cast<ssize_t>(size)) {
        trace(0, "/dev/mtd%d: write(%u), written only %d\n", index_, size, static_cast<int>(count));
        throw ESL_Exception("/dev/mtd%d: write(%u), written only %d", index_, size, static_cast<int>(count));
    }
}
