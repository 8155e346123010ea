// Random format strings and arguments through the formatter's engine and front ends,
// under the address sanitizer: no overrun of any window, and every front end agrees
// with the engine's full output. Bounded in count and time.
#include "esl/esl_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)

namespace {

// Every integer-class argument is passed as a pointer-sized slot: a small integer
// where the format takes a '*' width or precision, else a pointer to one of the
// blocks (as a string it is NUL-terminated, %n may store into it, %pB may read 16
// bytes from it, and a 32-bit conversion simply reads the low half of the pointer).
// On x86-64 integer and floating arguments travel in separate sequences, so a format
// with at most eight floating conversions reads doubles only from the eight doubles
// passed, and every other argument it takes is one of the slots.
constexpr int kPointers = 40;
constexpr int kDoubles = 8;
alignas(16) char g_blocks[kPointers][64];
void* g_args[kPointers];
const double g_doubles[kDoubles] = {1234.5,
                                    -0.000123,
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -1.7976931348623157e308,
                                    4.9e-324,
                                    0.0,
                                    99999.99999};

void reset_blocks(std::mt19937& rng)
{
    static const char* const texts[] = {"", "abc", "a longer text of thirty-three ch", "%d%s%n", "\xff\x80 bytes"};
    for (int i = 0; i < kPointers; ++i) {
        std::memset(g_blocks[i], 0, sizeof g_blocks[i]);
        std::strcpy(g_blocks[i], texts[(i + rng()) % 5]);
    }
}

#define FUZZ_ARGS                                                                                                  \
    g_args[0], g_args[1], g_args[2], g_args[3], g_args[4], g_args[5], g_args[6], g_args[7],        \
        g_args[8], g_args[9], g_args[10], g_args[11], g_args[12], g_args[13], g_args[14],            \
        g_args[15], g_args[16], g_args[17], g_args[18], g_args[19], g_args[20], g_args[21],          \
        g_args[22], g_args[23], g_args[24], g_args[25], g_args[26], g_args[27], g_args[28],          \
        g_args[29], g_args[30], g_args[31], g_args[32], g_args[33], g_args[34], g_args[35],          \
        g_args[36], g_args[37], g_args[38], g_args[39], g_doubles[0], g_doubles[1], g_doubles[2],          \
        g_doubles[3], g_doubles[4], g_doubles[5], g_doubles[6], g_doubles[7]

// A random format of at most 12 conversions, at most kDoubles of them floating; sets
// the argument slots it takes.
std::string random_format(std::mt19937& rng)
{
    for (int i = 0; i < kPointers; ++i)
        g_args[i] = g_blocks[i];
    int slot = 0;
    auto small_int = [&](int low, int high) {
        g_args[slot++] = reinterpret_cast<void*>(static_cast<std::intptr_t>(low + static_cast<int>(rng() % (high - low + 1))));
    };
    auto pick = [&rng](const char* set) { return set[rng() % std::strlen(set)]; };
    std::string f;
    int doubles = 0;
    int conversions = static_cast<int>(rng() % 13);
    for (int c = 0; c < conversions; ++c) {
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
            char ch = static_cast<char>(1 + rng() % 255);
            f += ch == '%' ? 'x' : ch;
        }
        f += '%';
        for (int n = static_cast<int>(rng() % 3); n > 0; --n)
            f += pick("-+ #0");
        switch (rng() % 4) {
        case 1: f += std::to_string(rng() % 40); break;
        case 2: f += '*'; small_int(-50, 700); break;
        case 3: f += std::to_string(rng() % 700); break;
        }
        switch (rng() % 5) {
        case 1: f += '.'; break;
        case 2: f += '.' + std::to_string(rng() % 30); break;
        case 3: f += ".*"; small_int(-5, 600); break;
        case 4: f += '.' + std::to_string(rng() % 600); break;
        }
        if (rng() % 3 == 0)
            f += pick("qlh");
        char conversion = pick("diuoxXcsnp%eEfgGdsxpyZ!");
        if (strchr("eEfgG", conversion)) {
            if (doubles == kDoubles)
                conversion = 'd';
            else
                ++doubles;
        }
        f += conversion;
        if (!strchr("eEfgG%yZ!", conversion))
            ++slot;  // takes one pointer slot
        if (conversion == 'p')
            f += pick("aAbBpMZz9");
    }
    if (rng() % 8 == 0)
        f += '%';  // a lone '%' or an unfinished specification at the end
    return f;
}

struct Growing {
    esl_format_buffer window;
    std::vector<char>* blocks;
};

int grow(esl_format_buffer* b)
{
    Growing* g = reinterpret_cast<Growing*>(b);
    size_t used = static_cast<size_t>(g->window.next - g->blocks->data());
    g->blocks->resize(g->blocks->size() * 2 + 1);
    g->window.next = g->blocks->data() + used;
    g->window.end = g->blocks->data() + g->blocks->size();
    return 0;
}

int run_engine(esl_format_buffer* b, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = esl_vformat(grow, b, format, args);
    va_end(args);
    return n;
}

char* mac_text(const void* argument, char* work, int* length)
{
    *length = esl_snprintf(work, static_cast<size_t>(*length), "%02x:%s", *static_cast<const unsigned char*>(argument),
                           static_cast<const char*>(argument));
    return work;
}

} // namespace

TEST(EslFormatFuzz, RandomFormatsNeverOverrunAndFrontEndsAgree)
{
    esl_register_format_extension('M', mac_text);
    std::mt19937 rng(20240611);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int runs = 0;
    for (; runs < 4000 && std::chrono::steady_clock::now() < deadline; ++runs) {
        const std::string format = random_format(rng);
        const unsigned seed = static_cast<unsigned>(rng());
        SCOPED_TRACE("format: " + format);

        std::mt19937 block_rng(seed);
        reset_blocks(block_rng);
        std::vector<char> blocks(1);
        Growing g{{blocks.data(), blocks.data() + blocks.size()}, &blocks};
        int n = run_engine(&g.window, format.c_str(), FUZZ_ARGS);
        ASSERT_GE(n, 0);
        const std::string full(blocks.data(), g.window.next);
        ASSERT_EQ(static_cast<size_t>(n), full.size());

        // Bounded front end into exactly-sized heap arrays.
        for (size_t size : {size_t(0), size_t(1), full.size(), full.size() + 1, size_t(rng() % (full.size() + 2))}) {
            block_rng.seed(seed);
            reset_blocks(block_rng);
            std::unique_ptr<char[]> out(size ? new char[size] : nullptr);
            int r = esl_snprintf(out.get(), size, format.c_str(), FUZZ_ARGS);
            if (size == 0) {
                EXPECT_EQ(r, 0);
                continue;
            }
            EXPECT_EQ(r, full.size() < size ? n : static_cast<int>(size));
            EXPECT_EQ(std::string(out.get()), full.substr(0, size - 1).c_str());
            EXPECT_EQ(std::memcmp(out.get(), full.data(), std::min(full.size(), size - 1)), 0);
        }

        // Stream front end.
        block_rng.seed(seed);
        reset_blocks(block_rng);
        char* text = nullptr;
        size_t length = 0;
        FILE* stream = open_memstream(&text, &length);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(esl_fprintf(stream, format.c_str(), FUZZ_ARGS), n);
        std::fclose(stream);
        EXPECT_EQ(std::string(text, length), full);
        std::free(text);
        if (HasFailure())
            break;
    }
    EXPECT_GT(runs, 100);
}

#endif
