// Frame list of the fatal-signal report: the frames of the thread that received
// a signal, starting at the interrupted instruction, one "[0x%08x]\n" line per
// frame written as 14 bytes (the 13 characters and the terminating NUL).
//
// On the phone (32-bit big-endian MIPS) the program has no unwind tables usable
// from a signal handler, so frames are found from its machine code: a table of
// function start addresses loaded from an address file tells which function an
// address lies in, and the function's prologue tells the size of its stack frame
// and where it saved its return address. Those functions work on 32-bit MIPS
// words read through a Mips_Memory, so they run (and are tested) on any host.
// On x86-64 the frames come from the compiler runtime's unwinder, and addresses
// inside the program are printed as link addresses (what addr2line and the
// program's symbol map use) so that they fit the 32-bit lines.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Reads the address file (hexadecimal function start addresses, ascending,
// separated by white space) into the process-wide table, replacing what it held.
// Reports on standard error; false when the file cannot be opened or holds no
// address.
bool load_addr_file(const char* path);

// 0 with the size of the function holding pc and pc's offset in it; -1 when pc
// lies before the first or at or after the last start address.
int find_function(unsigned pc, unsigned* size, unsigned* offset);

// A function's code as analyze_prologue reads it.
struct Frame_Description {
    const uint32_t* start; // first instruction word (big-endian in memory); null: none
    uint32_t length;       // bytes to scan (0: 128 instructions)
    int32_t frame_size;    // out: bytes the prologue takes from sp
    int32_t ra_slot;       // out: word index of the saved return address in the frame, -1 none
};

// 0: frame size and return-address slot found; 1: no saved return address (leaf
// code); -1: no function start.
int analyze_prologue(Frame_Description* d);

// Tests of one big-endian MIPS instruction word.
bool is_stack_adjust(const uint32_t* insn); // addiu/daddiu sp, sp, imm
bool is_save_ra(const uint32_t* insn);      // sw/sd ra, imm(sp)
bool is_jump(const uint32_t* insn);         // jal, jr, jalr

// The walked program's memory by 32-bit address.
class Mips_Memory {
public:
    // count contiguous words starting at address, or null when they cannot be read.
    virtual const uint32_t* words(uint32_t address, uint32_t count) const = 0;

protected:
    ~Mips_Memory() = default;
};

// Memory given as a copy: size bytes that lie at base in the walked program.
class Mips_Memory_Image : public Mips_Memory {
public:
    Mips_Memory_Image(uint32_t base, const void* data, size_t size) : base_(base), data_(data), size_(size) {}
    const uint32_t* words(uint32_t address, uint32_t count) const override;

private:
    uint32_t base_;
    const void* data_;
    size_t size_;
};

// One step of the walk: the caller's pc, 0 at the end of the walk. Moves sp past
// the frame and clears ra, which therefore serves only the interrupted frame.
unsigned unwind_frame(unsigned* sp, unsigned pc, unsigned* ra, const Mips_Memory& memory);

// Writes the frame lines of a MIPS thread stopped at pc with the given sp and
// ra registers, until the walk ends (at most 1000 frames).
void print_mips_stack_trace(unsigned pc, unsigned sp, unsigned ra, const Mips_Memory& memory, int fd);

// Writes the frame lines of the thread that received sig, from the signal
// context, to fd. Safe inside a signal handler once stack_walk_prepare has run.
void print_stack_trace(int sig, siginfo_t* info, void* context, int fd);

// One frame line: "[0x%08x]\n" written as 14 bytes.
void write_frame_line(int fd, uint32_t address);

// The address addr2line and the symbol map use for an address of this process:
// its link address when it lies in the program image, else the address itself.
uintptr_t link_address(uintptr_t address);

// Loads the unwinder and computes the program's load offset, outside any signal
// handler, so that the walk in a handler neither loads a library nor allocates.
void stack_walk_prepare();
