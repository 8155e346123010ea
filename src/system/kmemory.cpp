#include "kmemory.h"

#include "esl/esl_assert.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_trace.h"
#include "sim/device_file.h"
#include "system/privileged_open.h"
#include "system/sys_utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

class KmemDebugGroup : public ESL_Debug_Group {
public:
    KmemDebugGroup() : ESL_Debug_Group("kmem", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

class EpbDebugGroup : public ESL_Debug_Group {
public:
    EpbDebugGroup() : ESL_Debug_Group("epb", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

void (*const kmem_trace)(int, const char*, ...) = esl_trace<KmemDebugGroup>;
void (*const epb_trace)(int, const char*, ...) = esl_trace<EpbDebugGroup>;

// Objects and places are printed as 32-bit numbers, as the traces always showed them.
unsigned as_number(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

KMemory::KMemory(const char* path, bool writable, bool sync) : mem_fd_(-1), regions_(nullptr) {
    int flags = writable ? O_RDWR : O_RDONLY;
    if (sync)
        flags |= O_SYNC;
    int error;
    mem_fd_ = open_device_as_root(path, flags, &error);
    if (mem_fd_ < 0) {
        kmem_trace(0, "open('%s') failed, errno = %d (%s)\n", path, error, error_text(error));
        throw ESL_Exception("Cannot open '%s', '%s'", path, error_text(error));
    }
    kmem_trace(2, "0x%x created for '%s', mem_fd_ = %d\n", as_number(this), path, mem_fd_);
}

KMemory::~KMemory() {
    while (regions_) {
        Region* r = regions_;
        regions_ = r->next_;
        release(r);
    }
    ESL_ASSERT(mem_fd_ > 0);
    qd::dev::close(mem_fd_);
    kmem_trace(2, "0x%x destroyed\n", as_number(this));
}

void* KMemory::map(uint32_t address, uint32_t size, bool writable) {
    ESL_ASSERT(mem_fd_ > 0);
    const char* mode = writable ? "rw" : "ro";
    int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = qd::dev::mmap(nullptr, size, prot, MAP_SHARED | MAP_LOCKED, mem_fd_, static_cast<off_t>(address));
    if (p == MAP_FAILED) {
        int error = errno;
        kmem_trace(0, "0x%x, mmap(0x%08lx, %u, %s) failed, errno = %d (%s)\n", as_number(this),
                   static_cast<unsigned long>(address), size, mode, error, error_text(error));
        throw ESL_Exception("Cannot mmap %u bytes at 0x%08x, (%s)", size, address, error_text(error));
    }
    kmem_trace(2, "0x%x, %u bytes at 0x%08lx mapped to 0x%08x (%s)\n", as_number(this), size,
               static_cast<unsigned long>(address), as_number(p), mode);

    Region* r = new Region;
    r->prev_ = nullptr;
    r->p_ = p;
    r->size_ = size;
    ESL_Guard<ESL_Mutex> guard(lock_);
    r->next_ = regions_;
    if (regions_)
        regions_->prev_ = r;
    regions_ = r;
    return p;
}

void KMemory::unmap(void* p) {
    Region* it = nullptr;
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        for (it = regions_; it && it->p_ != p; it = it->next_) {
        }
        ESL_ASSERT(it);
        if (it->prev_) {
            ESL_ASSERT(it->prev_->next_ == it);
            it->prev_->next_ = it->next_;
        } else {
            ESL_ASSERT(regions_ == it);
            regions_ = it->next_;
        }
        if (it->next_) {
            ESL_ASSERT(it->next_->prev_ == it);
            it->next_->prev_ = it->prev_;
        }
    }
    release(it);
}

void KMemory::release(Region* r) {
    // The mapping goes back through the device layer; the report names the call
    // the check stands for.
    if (qd::dev::munmap(mem_fd_, r->p_, r->size_) != 0)
        esl_assertion_failed(__FILE__, __LINE__, "!::munmap(r->p_, r->size_)");
    kmem_trace(2, "0x%x, %u bytes unmapped from 0x%08x\n", as_number(this), r->size_, as_number(r->p_));
    delete r;
}

// Read-write with synchronous writes: the bus's registers are written through it.
EPB_Memory::EPB_Memory() : KMemory("/dev/epb", true, true) {}

void EPB_Memory::request(unsigned long number, void* record) {
    if (qd::dev::ioctl(descriptor(), number, record) != 0) {
        int error = errno;
        epb_trace(0, "ioctl('/dev/epb', 0x%08x) failed, errno = %d (%s)\n", static_cast<unsigned>(number), error,
                  error_text(error));
        throw ESL_Exception("ioctl '/dev/epb' failed, '%s'", error_text(error));
    }
}

uint32_t EPB_Memory::bank_info(uint32_t bank) {
    ESL_ASSERT(bank < EPB_BANK_COUNT);
    epb_bank_info info = {bank, 0, 0, 0, 0};
    request(EPB_BANK_INFO, &info);
    if (info.bank == 0) {
        epb_trace(0, "Bank %d is not valid\n", static_cast<int>(bank));
        throw ESL_Exception("Bank %d is not valid", static_cast<int>(bank));
    }
    // The base is a 36-bit physical address whose top digit is 1.
    epb_trace(3, "Bank %d: 0x1%08lx, 0x%08lx, %d, %s\n", static_cast<int>(bank), static_cast<unsigned long>(info.base),
              static_cast<unsigned long>(info.size), static_cast<int>(info.attr), info.writable ? "rw" : "");
    return info.base;
}

int EPB_Memory::write_register(unsigned long number, uint32_t address, uint32_t value, uint32_t mask) {
    epb_write_request record = {address, value, mask};
    request(number, &record);
    return 0;
}

uint32_t EPB_Memory::read_register(unsigned long number, uint32_t address) {
    uint32_t word = address;
    request(number, &word);
    return word;
}

int EPB_Memory::write8(uint32_t address, uint32_t value, uint32_t mask) {
    return write_register(EPB_WRITE8, address, value & 0xFF, mask & 0xFF);
}

int EPB_Memory::write16(uint32_t address, uint32_t value, uint32_t mask) {
    return write_register(EPB_WRITE16, address, value & 0xFFFF, mask & 0xFFFF);
}

int EPB_Memory::write32(uint32_t address, uint32_t value, uint32_t mask) {
    return write_register(EPB_WRITE32, address, value, mask);
}

uint8_t EPB_Memory::read8(uint32_t address) { return static_cast<uint8_t>(read_register(EPB_READ8, address)); }

uint16_t EPB_Memory::read16(uint32_t address) { return static_cast<uint16_t>(read_register(EPB_READ16, address)); }

uint32_t EPB_Memory::read32(uint32_t address) { return read_register(EPB_READ32, address); }
