#include "core/stack_walk.h"

#include "support/sim_root.h"

#include <cstdio>
#include <cstring>
#include <endian.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// MIPS instruction words used by the tests.
constexpr uint32_t kAddiuSpMinus32 = 0x27bdffe0;  // addiu sp, sp, -32
constexpr uint32_t kAddiuSpMinus16 = 0x27bdfff0;  // addiu sp, sp, -16
constexpr uint32_t kDaddiuSpMinus32 = 0x67bdffe0; // daddiu sp, sp, -32
constexpr uint32_t kAddiuSpFromA0 = 0x249dffe0;   // addiu sp, a0, -32
constexpr uint32_t kSwRa28 = 0xafbf001c;          // sw ra, 28(sp)
constexpr uint32_t kSdRa24 = 0xffbf0018;          // sd ra, 24(sp)
constexpr uint32_t kSwRaA0 = 0xac9f001c;          // sw ra, 28(a0)
constexpr uint32_t kSwS0 = 0xafb00018;            // sw s0, 24(sp)
constexpr uint32_t kJal = 0x0c100040;             // jal 0x400100
constexpr uint32_t kJrRa = 0x03e00008;            // jr ra
constexpr uint32_t kJalrT9 = 0x0320f809;          // jalr t9
constexpr uint32_t kNop = 0x00000000;
constexpr uint32_t kAddu = 0x00851021;            // addu v0, a0, a1

// Words as they lie in the phone's (big-endian) memory.
std::vector<uint32_t> be_words(std::initializer_list<uint32_t> words) {
    std::vector<uint32_t> out;
    for (uint32_t w : words)
        out.push_back(htobe32(w));
    return out;
}

class StackWalkTest : public qdtest::SimRootTest {
protected:
    // Loads the address table from text put at the phone's address file.
    bool load(const std::string& text, std::string* messages = nullptr) {
        write_file("/tovb/tovb.addr", text);
        testing::internal::CaptureStderr();
        bool ok = load_addr_file("/tovb/tovb.addr");
        std::string err = testing::internal::GetCapturedStderr();
        if (messages)
            *messages = err;
        return ok;
    }
};

// Everything written to a pipe by fn.
template <class Fn>
std::string written_by(Fn fn) {
    int fds[2];
    EXPECT_EQ(0, ::pipe(fds));
    fn(fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

} // namespace

TEST_F(StackWalkTest, AddressFileMessagesAndResults) {
    struct Case {
        const char* text; // null: no file
        bool ok;
        const char* message;
    } cases[] = {
        {nullptr, false, "Cannot load addr file\n"},
        {"", false, "Empty addr file\n"},
        {"zz 100\n", false, "Empty addr file\n"},
        {"100 200\n300\n", true, "Address file loaded successfuly. Size: 3; Capasity: 13000\n"},
        {"0x100 abc0 ABC1 zz 300", true, "Address file loaded successfuly. Size: 3; Capasity: 13000\n"},
    };
    for (const Case& c : cases) {
        std::string messages;
        bool ok;
        if (c.text == nullptr) {
            ::unlink(path("/tovb/tovb.addr").c_str());
            testing::internal::CaptureStderr();
            ok = load_addr_file("/tovb/tovb.addr");
            messages = testing::internal::GetCapturedStderr();
        } else {
            ok = load(c.text, &messages);
        }
        EXPECT_EQ(c.ok, ok) << (c.text ? c.text : "(none)");
        EXPECT_EQ(c.message, messages) << (c.text ? c.text : "(none)");
    }
    // The last load stopped at the first item that is not a number.
    unsigned size = 0, offset = 0;
    EXPECT_EQ(0, find_function(0xabc0, &size, &offset));
    EXPECT_EQ(1u, size);
    EXPECT_EQ(-1, find_function(0xabc1, &size, &offset));
}

TEST_F(StackWalkTest, FindFunctionLooksUpTheContainingFunction) {
    ASSERT_TRUE(load("100\n200\n300\n"));
    struct Case {
        unsigned pc;
        int result;
        unsigned size, offset;
    } cases[] = {
        {0x250, 0, 0x100, 0x50}, {0x100, 0, 0x100, 0}, {0x2ff, 0, 0x100, 0xff},
        {0x300, -1, 0, 0},       {0x80, -1, 0, 0},     {0xffffffff, -1, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned size = 0, offset = 0;
        EXPECT_EQ(c.result, find_function(c.pc, &size, &offset)) << std::hex << c.pc;
        if (c.result == 0) {
            EXPECT_EQ(c.size, size) << std::hex << c.pc;
            EXPECT_EQ(c.offset, offset) << std::hex << c.pc;
        }
    }
}

TEST(MipsInstructions, RecognisesStackAdjustReturnAddressStoreAndJumps) {
    struct Case {
        uint32_t word;
        bool adjust, save_ra, jump;
    } cases[] = {
        {kAddiuSpMinus32, true, false, false}, {kDaddiuSpMinus32, true, false, false},
        {kAddiuSpFromA0, false, false, false}, {kSwRa28, false, true, false},
        {kSdRa24, false, true, false},         {kSwRaA0, false, false, false},
        {kSwS0, false, false, false},          {kJal, false, false, true},
        {kJrRa, false, false, true},           {kJalrT9, false, false, true},
        {kNop, false, false, false},           {kAddu, false, false, false},
    };
    for (const Case& c : cases) {
        uint32_t word = htobe32(c.word);
        EXPECT_EQ(c.adjust, is_stack_adjust(&word)) << std::hex << c.word;
        EXPECT_EQ(c.save_ra, is_save_ra(&word)) << std::hex << c.word;
        EXPECT_EQ(c.jump, is_jump(&word)) << std::hex << c.word;
    }
}

TEST(MipsPrologue, FindsFrameSizeAndReturnAddressSlot) {
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        uint32_t length;
        int result;
        int32_t frame, slot;
    } cases[] = {
        {"frame", be_words({kAddiuSpMinus32, kSwS0, kSwRa28, kAddu}), 16, 0, 32, 7},
        {"sd", be_words({kDaddiuSpMinus32, kSdRa24}), 8, 0, 32, 6},
        {"length 0 scans on", be_words({kAddiuSpMinus32, kSwRa28, kJrRa}), 0, 0, 32, 7},
        {"stopped before the store", be_words({kAddiuSpMinus32, kSwRa28}), 4, 1, 32, -1},
        {"leaf", be_words({kAddiuSpMinus16, kSwS0, kJrRa, kSwRa28}), 16, 1, 16, -1},
        {"store before adjust", be_words({kSwRa28, kAddiuSpMinus32, kJrRa}), 12, 1, 32, -1},
        {"jump first", be_words({kJal, kAddiuSpMinus32, kSwRa28}), 12, 1, 0, -1},
    };
    for (Case& c : cases) {
        Frame_Description d{c.code.data(), c.length, 99, 99};
        EXPECT_EQ(c.result, analyze_prologue(&d)) << c.name;
        EXPECT_EQ(c.frame, d.frame_size) << c.name;
        EXPECT_EQ(c.slot, d.ra_slot) << c.name;
    }
    Frame_Description none{nullptr, 16, 99, 99};
    EXPECT_EQ(-1, analyze_prologue(&none));
    EXPECT_EQ(0, none.frame_size);
    EXPECT_EQ(-1, none.ra_slot);
}

// A synthetic program: functions at 0x1000 (frame of 32 with ra at 28), 0x1100
// (leaf with a frame of 16), 0x1200 (frame, ra saved as 0: the outermost), the
// table closed at 0x2000, and a stack at 0x7000.
class MipsWalkTest : public StackWalkTest {
protected:
    static constexpr uint32_t kBase = 0x1000;
    static constexpr uint32_t kStack = 0x7000;

    void SetUp() override {
        StackWalkTest::SetUp();
        ASSERT_TRUE(load("1000 1100 1200 2000"));
        memory_.assign(0x7100 / 4, 0);
        put_code(0x1000, {kAddiuSpMinus32, kSwRa28, kAddu, kAddu});
        put_code(0x1100, {kAddiuSpMinus16, kSwS0, kAddu, kJrRa});
        put_code(0x1200, {kAddiuSpMinus32, kSwRa28, kAddu, kAddu});
    }
    void put_code(uint32_t address, std::initializer_list<uint32_t> words) {
        size_t i = (address - kBase) / 4;
        for (uint32_t w : words)
            memory_[i++] = htobe32(w);
    }
    void put_word(uint32_t address, uint32_t value) { memory_[(address - kBase) / 4] = htobe32(value); }
    Mips_Memory_Image image() const { return Mips_Memory_Image(kBase, memory_.data(), memory_.size() * 4); }

    std::vector<uint32_t> memory_;
};

TEST_F(MipsWalkTest, UnwindFrameSteps) {
    put_word(kStack + 28, 0x1208);
    struct Case {
        const char* name;
        unsigned pc, ra;
        unsigned next, sp_after;
    } cases[] = {
        {"saved ra", 0x1008, 0x1104, 0x1208, kStack + 32},
        {"at the first instruction", 0x1000, 0x1104, 0x1104, kStack},
        {"leaf as the interrupted frame", 0x110c, 0x1208, 0x1208, kStack + 16},
        {"leaf deeper (ra cleared)", 0x110c, 0, 0, kStack + 16},
        {"leaf returning to itself", 0x110c, 0x110c, 0, kStack + 16},
        {"outside the table", 0x2004, 0x1104, 0, kStack},
        {"before the table", 0x0ffc, 0x1104, 0, kStack},
    };
    Mips_Memory_Image memory = image();
    for (const Case& c : cases) {
        unsigned sp = kStack, ra = c.ra;
        EXPECT_EQ(c.next, unwind_frame(&sp, c.pc, &ra, memory)) << c.name;
        EXPECT_EQ(c.sp_after, sp) << c.name;
        if (c.next != 0 || c.sp_after != kStack) {
            EXPECT_EQ(0u, ra) << c.name;
        }
    }
}

TEST_F(MipsWalkTest, WalkWritesOneFourteenByteLinePerFrame) {
    // 0x1008 (frame at 0x7000) returns to 0x1208, whose frame at 0x7020 holds 0.
    put_word(kStack + 28, 0x1208);
    put_word(kStack + 32 + 28, 0);
    Mips_Memory_Image memory = image();
    std::string out = written_by([&](int fd) { print_mips_stack_trace(0x1008, kStack, 0x1104, memory, fd); });
    EXPECT_EQ(std::string("[0x00001008]\n\0[0x00001208]\n\0", 28), out);

    // A leaf interrupted first goes on at ra; a saved ra beyond the memory ends it.
    out = written_by([&](int fd) { print_mips_stack_trace(0x110c, 0x80f0, 0x1008, memory, fd); });
    EXPECT_EQ(std::string("[0x0000110c]\n\0[0x00001008]\n\0", 28), out);
}

TEST_F(StackWalkTest, CorruptStackIsCutOffAfter1000Frames) {
    // A prologue that gives sp back (addiu sp, sp, 32) and a stack that always
    // returns to the same place would otherwise be walked for about 1800 frames.
    ASSERT_TRUE(load("1000 1100"));
    std::vector<uint32_t> memory(0x10000 / 4, htobe32(0x1008));
    memory[0] = htobe32(0x27bd0020); // addiu sp, sp, 32
    memory[1] = htobe32(kSwRa28);
    Mips_Memory_Image image(0x1000, memory.data(), memory.size() * 4);
    std::string out = written_by([&](int fd) { print_mips_stack_trace(0x1008, 0xf000, 0, image, fd); });
    EXPECT_EQ(1000u * 14, out.size());
}

TEST(MipsMemoryImage, GivesOnlyAlignedWordsInsideTheImage) {
    uint32_t words[4] = {1, 2, 3, 4};
    Mips_Memory_Image memory(0x100, words, sizeof words);
    EXPECT_EQ(&words[0], memory.words(0x100, 4));
    EXPECT_EQ(&words[3], memory.words(0x10c, 1));
    EXPECT_EQ(nullptr, memory.words(0x10c, 2));
    EXPECT_EQ(nullptr, memory.words(0xfc, 1));
    EXPECT_EQ(nullptr, memory.words(0x102, 1));
    EXPECT_EQ(nullptr, memory.words(0x110, 1));
}

namespace {
__attribute__((noinline)) int link_probe(int x) {
    __asm__ __volatile__("" ::: "memory");
    return x + 1;
}
} // namespace

TEST(LinkAddress, ProgramAddressesResolveWithAddr2line) {
    uintptr_t runtime = reinterpret_cast<uintptr_t>(&link_probe);
    uintptr_t linked = link_address(runtime);
    EXPECT_LT(linked, 0x100000000ull) << "fits the 32-bit frame lines";
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    char command[8192];
    std::snprintf(command, sizeof command, "addr2line -f -C -e '%s' 0x%lx", exe, static_cast<unsigned long>(linked));
    FILE* p = ::popen(command, "r");
    ASSERT_NE(nullptr, p);
    char line[1024] = "";
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, p));
    ::pclose(p);
    EXPECT_NE(nullptr, std::strstr(line, "link_probe")) << line;
    // Addresses outside the program stay as they are.
    int local = link_probe(1);
    uintptr_t stack = reinterpret_cast<uintptr_t>(&local);
    EXPECT_EQ(stack, link_address(stack));
}
