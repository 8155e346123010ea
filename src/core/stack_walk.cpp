#include "core/stack_walk.h"

#include "esl/esl_format.h"
#include "sim/sim_path.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <execinfo.h>
#include <link.h>
#include <sys/auxv.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>
#include <vector>

namespace {

// Room reserved at the first load; the phone's program has fewer functions.
constexpr size_t kAddrCapacity = 13000;

// Function start addresses, ascending. Filled outside any handler; the walk only
// reads it.
std::vector<uint32_t>& addr_table() {
    static std::vector<uint32_t> table;
    return table;
}

constexpr uint32_t kMaxScan = 128;   // instructions analyze_prologue looks at
constexpr int kMaxFrames = 1000;     // a corrupt stack must not loop the walk forever
constexpr int kMaxUnwound = 128;     // frames taken from the unwinder

// Fields of a MIPS instruction word.
uint32_t word_of(const uint32_t* insn) { return be32toh(*insn); }
uint32_t opcode(uint32_t w) { return w >> 26; }
uint32_t rs(uint32_t w) { return (w >> 21) & 0x1f; }
uint32_t rt(uint32_t w) { return (w >> 16) & 0x1f; }
int32_t immediate(uint32_t w) { return static_cast<int16_t>(w & 0xffff); }

constexpr uint32_t kRegSp = 29;
constexpr uint32_t kRegRa = 31;

// The program image: its load offset and the addresses its loadable segments
// cover. Computed from the auxiliary vector, which needs no lock or allocation.
struct Program_Image {
    uintptr_t bias;
    uintptr_t low;
    uintptr_t high;
};
std::atomic<bool> image_known{false};
Program_Image image{0, 0, 0};

void compute_image() {
    if (image_known.load(std::memory_order_acquire))
        return;
    const auto* phdr = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    unsigned long count = getauxval(AT_PHNUM);
    if (phdr == nullptr || count == 0)
        return;
    Program_Image found{0, UINTPTR_MAX, 0};
    bool have_phdr = false;
    for (unsigned long i = 0; i < count; ++i) {
        if (phdr[i].p_type == PT_PHDR) {
            found.bias = reinterpret_cast<uintptr_t>(phdr) - phdr[i].p_vaddr;
            have_phdr = true;
        }
    }
    if (!have_phdr)
        return; // a program without PT_PHDR: addresses stay as they are
    for (unsigned long i = 0; i < count; ++i) {
        if (phdr[i].p_type != PT_LOAD)
            continue;
        uintptr_t start = found.bias + phdr[i].p_vaddr;
        uintptr_t end = start + phdr[i].p_memsz;
        if (start < found.low)
            found.low = start;
        if (end > found.high)
            found.high = end;
    }
    if (found.low >= found.high)
        return;
    image = found;
    image_known.store(true, std::memory_order_release);
}

struct Unwound {
    uintptr_t ips[kMaxUnwound];
    int count;
};

_Unwind_Reason_Code collect_frame(struct _Unwind_Context* context, void* arg) {
    auto* out = static_cast<Unwound*>(arg);
    if (out->count >= kMaxUnwound)
        return _URC_END_OF_STACK;
    out->ips[out->count++] = static_cast<uintptr_t>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

} // namespace

bool load_addr_file(const char* path) {
    std::vector<uint32_t>& table = addr_table();
    table.clear();
    table.reserve(kAddrCapacity);
    std::string mapped = qd::sim::map_read_path(path ? path : "");
    FILE* file = path ? std::fopen(mapped.c_str(), "r") : nullptr;
    if (file == nullptr) {
        std::fprintf(stderr, "Cannot load addr file\n");
        return false;
    }
    unsigned address;
    while (std::fscanf(file, "%X", &address) == 1)
        table.push_back(static_cast<uint32_t>(address));
    std::fclose(file);
    if (table.empty()) {
        std::fprintf(stderr, "Empty addr file\n");
        return false;
    }
    std::fprintf(stderr, "Address file loaded successfuly. Size: %d; Capasity: %d\n", static_cast<int>(table.size()),
                 static_cast<int>(kAddrCapacity));
    return true;
}

int find_function(unsigned pc, unsigned* size, unsigned* offset) {
    const std::vector<uint32_t>& table = addr_table();
    if (table.empty() || pc < table[0])
        return -1;
    for (size_t i = 1; i < table.size(); ++i) {
        if (table[i] > pc) {
            if (size)
                *size = table[i] - table[i - 1];
            if (offset)
                *offset = pc - table[i - 1];
            return 0;
        }
    }
    return -1; // the last entry closes the table
}

bool is_stack_adjust(const uint32_t* insn) {
    uint32_t w = word_of(insn);
    return (opcode(w) == 0x09 || opcode(w) == 0x19) && rs(w) == kRegSp && rt(w) == kRegSp;
}

bool is_save_ra(const uint32_t* insn) {
    uint32_t w = word_of(insn);
    return (opcode(w) == 0x2b || opcode(w) == 0x3f) && rs(w) == kRegSp && rt(w) == kRegRa;
}

bool is_jump(const uint32_t* insn) {
    uint32_t w = word_of(insn);
    if (opcode(w) == 0x03)
        return true;
    uint32_t function = w & 0x3f;
    return opcode(w) == 0 && (function == 0x08 || function == 0x09);
}

int analyze_prologue(Frame_Description* d) {
    d->frame_size = 0;
    d->ra_slot = -1;
    if (d->start == nullptr)
        return -1;
    uint32_t count = d->length / 4;
    if (count == 0 || count > kMaxScan)
        count = kMaxScan;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t* insn = d->start + i;
        if (is_jump(insn))
            break;
        if (d->frame_size == 0) {
            if (is_stack_adjust(insn))
                d->frame_size = -immediate(word_of(insn));
        } else if (is_save_ra(insn)) {
            d->ra_slot = immediate(word_of(insn)) / 4;
            break;
        }
    }
    return (d->frame_size != 0 && d->ra_slot >= 0) ? 0 : 1;
}

const uint32_t* Mips_Memory_Image::words(uint32_t address, uint32_t count) const {
    if (data_ == nullptr || address < base_ || (address & 3u) != 0)
        return nullptr;
    uint64_t offset = address - base_;
    if (offset + 4ull * count > size_)
        return nullptr;
    return reinterpret_cast<const uint32_t*>(static_cast<const char*>(data_) + offset);
}

unsigned unwind_frame(unsigned* sp, unsigned pc, unsigned* ra, const Mips_Memory& memory) {
    unsigned size = 0, offset = 0;
    if (find_function(pc, &size, &offset) != 0)
        return 0;
    if (offset == 0) {
        // Nothing saved yet: the caller is still in ra.
        unsigned next = *ra;
        *ra = 0;
        return next;
    }
    unsigned start = pc - offset;
    Frame_Description d;
    d.length = offset;
    uint32_t scan = offset / 4;
    if (scan == 0 || scan > kMaxScan)
        scan = kMaxScan;
    d.start = memory.words(start, scan);
    int kind = analyze_prologue(&d);
    if (kind < 0)
        return 0;
    unsigned next;
    if (kind == 0) {
        const uint32_t* saved = memory.words(*sp + 4u * static_cast<unsigned>(d.ra_slot), 1);
        if (saved == nullptr)
            return 0;
        next = word_of(saved);
    } else {
        next = (*ra == pc) ? 0 : *ra;
    }
    *sp += static_cast<unsigned>(d.frame_size);
    *ra = 0;
    return next;
}

void write_frame_line(int fd, uint32_t address) {
    char line[14];
    esl_snprintf(line, sizeof line, "[0x%08x]\n", address);
    ssize_t written = ::write(fd, line, sizeof line);
    (void)written;
}

void print_mips_stack_trace(unsigned pc, unsigned sp, unsigned ra, const Mips_Memory& memory, int fd) {
    for (int frames = 0; pc != 0 && frames < kMaxFrames; ++frames) {
        write_frame_line(fd, pc);
        pc = unwind_frame(&sp, pc, &ra, memory);
    }
}

uintptr_t link_address(uintptr_t address) {
    compute_image();
    if (image_known.load(std::memory_order_acquire) && address >= image.low && address < image.high)
        return address - image.bias;
    return address;
}

void print_stack_trace(int sig, siginfo_t* info, void* context, int fd) {
    (void)sig;
    (void)info;
    uintptr_t pc = 0;
    if (context != nullptr) {
#if defined(__x86_64__)
        pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
        pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#endif
    }
    // The unwinder walks from here through the handler and the signal frame into
    // the interrupted code; the frames before the interrupted pc are the handler's.
    Unwound frames;
    frames.count = 0;
    _Unwind_Backtrace(collect_frame, &frames);
    int first = -1;
    for (int i = 0; i < frames.count; ++i) {
        if (frames.ips[i] == pc) {
            first = i;
            break;
        }
    }
    if (first < 0) {
        // The interrupted pc itself cannot be unwound from (a jump to a bad
        // address): it is the only frame that is known.
        write_frame_line(fd, static_cast<uint32_t>(link_address(pc)));
        return;
    }
    for (int i = first; i < frames.count; ++i)
        write_frame_line(fd, static_cast<uint32_t>(link_address(frames.ips[i])));
}

void stack_walk_prepare() {
    compute_image();
    // The first walk loads the unwinder's library; do it now, not in a handler.
    void* frames[2];
    backtrace(frames, 2);
    Unwound unwound;
    unwound.count = 0;
    _Unwind_Backtrace(collect_frame, &unwound);
}
