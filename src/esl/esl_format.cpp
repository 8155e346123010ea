#include "esl/esl_format.h"

#include <arpa/inet.h>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "esl/esl_assert.h"
#include "esl/esl_float.h"

namespace {

// Handlers of the "%p" letters: slots 0-25 for 'A'-'Z', 26-51 for 'a'-'z'. Each slot
// is written once; the engine reads the table without a lock.
esl_format_extension esl_format_extensions[52];

int extension_slot(char letter)
{
    if (letter >= 'A' && letter <= 'Z')
        return letter - 'A';
    if (letter >= 'a' && letter <= 'z')
        return letter - 'a' + 26;
    return -1;
}

// The engine's view of the output window.
struct Output {
    esl_format_flush flush;
    esl_format_buffer* buffer;
    char* next;
    char* end;
    long count;

    // Writes one character; false when the flush callback stopped the formatting.
    bool put(char c)
    {
        if (next >= end) {
            buffer->next = next;
            if (flush == nullptr || flush(buffer) != 0)
                return false;
            next = buffer->next;
            end = buffer->end;
            if (next >= end)  // a callback that made no room cannot take the character
                return false;
        }
        *next++ = c;
        ++count;
        return true;
    }

    bool put(const char* text, long length)
    {
        for (long i = 0; i < length; ++i)
            if (!put(text[i]))
                return false;
        return true;
    }

    bool fill(char c, long n)
    {
        for (; n > 0; --n)
            if (!put(c))
                return false;
        return true;
    }
};

struct Spec {
    bool left = false;
    bool has_width = false;
    long width = 0;
    bool has_precision = false;
    int precision = 0;
    char pad = ' ';
    char prefix = 0;
    bool plus = false;
    bool blank = false;
    bool alternate = false;
    char size = 0;
};

// Places a conversion's text: prefix character, padding to the width, text.
bool place(Output& out, const Spec& spec, const char* text, long length)
{
    char prefix = spec.prefix;
    long width = spec.width;
    long total = length + (prefix ? 1 : 0);
    if (!spec.left) {
        if (spec.has_width && width > total) {
            if (spec.pad == '0' && prefix) {
                if (!out.put(prefix))
                    return false;
                prefix = 0;
                --width;
                --total;
            }
            if (!out.fill(spec.pad, width - total))
                return false;
        }
        if (prefix && !out.put(prefix))
            return false;
        return out.put(text, length);
    }
    if (prefix && !out.put(prefix))
        return false;
    if (!out.put(text, length))
        return false;
    if (spec.has_width && width > total)
        return out.fill(spec.pad, width - total);
    return true;
}

// Digits of value in base 10, 8 or 16, built backwards from end; returns the start.
char* unsigned_digits(std::uint64_t value, int base, bool upper, char* end)
{
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    if (value <= UINT32_MAX) {
        std::uint32_t v = static_cast<std::uint32_t>(value);
        if (base == 10) {
            do {
                *--p = set[v % 10];
                v /= 10;
            } while (v);
        } else {
            unsigned shift = base == 8 ? 3 : 4;
            std::uint32_t mask = static_cast<std::uint32_t>(base - 1);
            do {
                *--p = set[v & mask];
                v >>= shift;
            } while (v);
        }
        return p;
    }
    if (base == 10) {
        do {
            *--p = set[value % 10];
            value /= 10;
        } while (value);
    } else {
        unsigned shift = base == 8 ? 3 : 4;
        std::uint64_t mask = static_cast<std::uint64_t>(base - 1);
        do {
            *--p = set[value & mask];
            value >>= shift;
        } while (value);
    }
    return p;
}

int dotted_quad(std::uint32_t address, char* out)
{
    char* p = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char digits[4];
        char* d = unsigned_digits((address >> shift) & 0xff, 10, false, digits + sizeof digits);
        while (d < digits + sizeof digits)
            *p++ = *d++;
        if (shift)
            *p++ = '.';
    }
    return static_cast<int>(p - out);
}

// IPv6 text of 16 address bytes. `mapped_prefix` chooses between "::ffff:a.b.c.d"
// and a bare "a.b.c.d" for IPv4-mapped addresses.
int esl_conv_in6_addr(const unsigned char* bytes, char* out, bool mapped_prefix)
{
    unsigned group[8];
    for (int i = 0; i < 8; ++i)
        group[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];

    // Longest run of zero groups; the first of equal runs; single groups stay.
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        if (group[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && group[j] == 0)
            ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    if (run_length < 2)
        run_start = -1;

    char* p = out;
    if (run_start == 0) {
        int run_last = run_length - 1;
        std::uint32_t v4 = static_cast<std::uint32_t>(bytes[12]) << 24 | static_cast<std::uint32_t>(bytes[13]) << 16 |
                           static_cast<std::uint32_t>(bytes[14]) << 8 | bytes[15];
        if (run_last == 4 && group[5] == 0xffff) {
            if (mapped_prefix) {
                std::memcpy(p, "::ffff:", 7);
                p += 7;
            }
            return static_cast<int>(p - out) + dotted_quad(v4, p);
        }
        if (run_last >= 5 && (group[6] != 0 || group[7] >= 2)) {
            *p++ = ':';
            *p++ = ':';
            return static_cast<int>(p - out) + dotted_quad(v4, p);
        }
    }

    for (int i = 0; i < 8;) {
        if (i == run_start) {
            *p++ = ':';
            *p++ = ':';
            i += run_length;
            continue;
        }
        if (p > out && p[-1] != ':')
            *p++ = ':';
        char digits[4];
        char* d = unsigned_digits(group[i], 16, false, digits + sizeof digits);
        while (d < digits + sizeof digits)
            *p++ = *d++;
        ++i;
    }
    return static_cast<int>(p - out);
}

// Reads decimal digits into *value, saturating instead of overflowing.
const char* read_number(const char* f, long* value)
{
    long v = 0;
    while (*f >= '0' && *f <= '9') {
        if (v < INT_MAX / 10)
            v = v * 10 + (*f - '0');
        else
            v = INT_MAX;
        ++f;
    }
    *value = v;
    return f;
}

int esl_snprintf_flush(esl_format_buffer*)
{
    return -1;
}

struct Stream_Buffer {
    esl_format_buffer window;  // first: the engine sees only this
    FILE* stream;
    char* start;
};

int esl_vfprintf_flush(esl_format_buffer* buffer)
{
    Stream_Buffer* s = reinterpret_cast<Stream_Buffer*>(buffer);
    size_t n = static_cast<size_t>(s->window.next - s->start);
    if (n)
        std::fwrite(s->start, 1, n, s->stream);
    s->window.next = s->start;
    return 0;
}

} // namespace

int esl_vformat(esl_format_flush flush, esl_format_buffer* buffer, const char* format, va_list arguments)
{
    ESL_ASSERT(format);
    ESL_ASSERT(buffer);

    va_list args;
    va_copy(args, arguments);
    Output out{flush, buffer, buffer->next, buffer->end, 0};
    char work[ESL_FORMAT_WORK_SIZE];
    char* const work_end = work + sizeof work;
    bool failed = false;
    const char* f = format;

    while (*f && !failed) {
        if (*f != '%') {
            failed = !out.put(*f++);
            continue;
        }
        ++f;
        Spec spec;

        if (!(*f >= 'a' && *f <= 'z')) {
            for (;; ++f) {
                if (*f == '-')
                    spec.left = true;
                else if (*f == '+')
                    spec.plus = true;
                else if (*f == ' ')
                    spec.blank = true;
                else if (*f == '#')
                    spec.alternate = true;
                else if (*f == '0')
                    spec.pad = '0';
                else
                    break;
            }
            if (*f == '*') {
                ++f;
                int w = va_arg(args, int);
                spec.has_width = true;
                if (w < 0) {
                    spec.left = true;
                    spec.width = -static_cast<long>(w);
                } else {
                    spec.width = w;
                }
            } else if (*f >= '0' && *f <= '9') {
                spec.has_width = true;
                f = read_number(f, &spec.width);
            }
            if (*f == '.') {
                ++f;
                spec.has_precision = true;
                if (*f == '*') {
                    ++f;
                    int p = va_arg(args, int);
                    spec.precision = p < 0 ? 0 : p;
                } else {
                    long p;
                    f = read_number(f, &p);
                    spec.precision = static_cast<int>(p);
                }
            }
        }
        if (*f == 'q' || *f == 'l' || *f == 'h')
            spec.size = *f++;

        const char c = *f;
        if (c == '\0')
            break;
        ++f;

        const char* text = nullptr;
        long length = 0;

        switch (c) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            std::uint64_t magnitude;
            if (c == 'd' || c == 'i') {
                std::int64_t v;
                if (spec.size == 'q')
                    v = va_arg(args, long long);
                else if (spec.size == 'l')
                    v = va_arg(args, long);
                else if (spec.size == 'h')
                    v = static_cast<short>(va_arg(args, int));
                else
                    v = va_arg(args, int);
                if (v < 0) {
                    magnitude = 0 - static_cast<std::uint64_t>(v);
                    spec.prefix = '-';
                } else {
                    magnitude = static_cast<std::uint64_t>(v);
                    if (spec.plus)
                        spec.prefix = '+';
                    else if (spec.blank)
                        spec.prefix = ' ';
                }
            } else {
                if (spec.size == 'q')
                    magnitude = va_arg(args, unsigned long long);
                else if (spec.size == 'l')
                    magnitude = va_arg(args, unsigned long);
                else if (spec.size == 'h')
                    magnitude = static_cast<unsigned short>(va_arg(args, unsigned));
                else
                    magnitude = va_arg(args, unsigned);
            }
            int base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
            char* p = unsigned_digits(magnitude, base, c == 'X', work_end);
            // Minimum digit count; room stays for a 0x in front.
            if (spec.has_precision) {
                char* limit = spec.precision > ESL_FORMAT_WORK_SIZE - 2 ? work + 2 : work_end - spec.precision;
                while (p > limit)
                    *--p = '0';
            }
            if (spec.alternate) {
                if (c == 'o' && *p != '0') {
                    *--p = '0';
                } else if ((c == 'x' || c == 'X') && magnitude != 0) {
                    *--p = c;
                    *--p = '0';
                }
            }
            text = p;
            length = work_end - p;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double v = va_arg(args, double);
            int precision = spec.has_precision ? spec.precision : 6;
            bool negative = false;
            char* p = work + 1;
            if (c == 'g' || c == 'G') {
                if (precision == 0)
                    precision = 1;
                esl_gcvt(v, precision, p, spec.alternate);
                if (*p == '-') {
                    negative = true;
                    ++p;
                }
                length = static_cast<long>(std::strlen(p));
                if (std::isfinite(v)) {
                    if (spec.alternate && !std::strchr(p, '.'))
                        p[length++] = '.';
                    if (c == 'G') {
                        char* e = static_cast<char*>(std::memchr(p, 'e', static_cast<size_t>(length)));
                        if (e)
                            *e = 'E';
                    }
                }
            } else {
                int n = 0;
                esl_conv_fp(c, v, spec.alternate, precision, &negative, p, &n);
                length = n;
            }
            if (!std::isfinite(v))
                spec.pad = ' ';
            if (negative)
                spec.prefix = '-';
            else if (spec.plus)
                spec.prefix = '+';
            else if (spec.blank)
                spec.prefix = ' ';
            text = p;
            break;
        }
        case 'c':
            work[0] = static_cast<char>(va_arg(args, int));
            text = work;
            length = 1;
            spec.pad = ' ';
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            spec.pad = ' ';
            if (s == nullptr) {
                text = "(null)";
                length = 6;
            } else {
                text = s;
                if (spec.has_precision) {
                    const void* nul = std::memchr(s, '\0', static_cast<size_t>(spec.precision));
                    length = nul ? static_cast<const char*>(nul) - s : spec.precision;
                } else {
                    length = static_cast<long>(std::strlen(s));
                }
            }
            break;
        }
        case '%':
            text = "%";
            length = 1;
            spec.pad = ' ';
            break;
        case 'n': {
            if (spec.size == 'q') {
                long long* p = va_arg(args, long long*);
                if (p)
                    *p = out.count;
            } else if (spec.size == 'l') {
                long* p = va_arg(args, long*);
                if (p)
                    *p = out.count;
            } else if (spec.size == 'h') {
                short* p = va_arg(args, short*);
                if (p)
                    *p = static_cast<short>(out.count);
            } else {
                int* p = va_arg(args, int*);
                if (p)
                    *p = static_cast<int>(out.count);
            }
            continue;
        }
        case 'p': {
            const char letter = *f;
            if (letter == '\0')
                goto done;
            ++f;
            spec.pad = ' ';
            spec.prefix = 0;
            int n = 0;
            if (letter == 'a' || letter == 'A') {
                std::uint32_t v = va_arg(args, unsigned);
                n = dotted_quad(letter == 'A' ? ntohl(v) : v, work);
                text = work;
            } else if (letter == 'b' || letter == 'B') {
                const unsigned char* bytes = va_arg(args, const unsigned char*);
                if (bytes) {
                    n = esl_conv_in6_addr(bytes, work, letter == 'B');
                    text = work;
                } else {
                    text = "(null)";
                    n = 6;
                }
            } else if (letter == 'p') {
                const void* v = va_arg(args, const void*);
                char* p = unsigned_digits(reinterpret_cast<std::uintptr_t>(v), 16, false, work_end);
                text = p;
                n = static_cast<int>(work_end - p);
            } else {
                const void* v = va_arg(args, const void*);
                int slot = extension_slot(letter);
                esl_format_extension handler =
                    slot < 0 ? nullptr : __atomic_load_n(&esl_format_extensions[slot], __ATOMIC_ACQUIRE);
                if (handler) {
                    n = ESL_FORMAT_WORK_SIZE;
                    text = handler(v, work, &n);
                    if (text == nullptr || n < 0)
                        n = 0;
                } else {
                    text = "bogus %p";
                    n = 8;
                }
            }
            length = n;
            if (spec.has_precision && length > spec.precision)
                length = spec.precision;
            break;
        }
        default:
            work[0] = '%';
            work[1] = c;
            text = work;
            length = 2;
            spec.pad = ' ';
            spec.prefix = 0;
            break;
        }
        failed = !place(out, spec, text, length);
    }
done:
    va_end(args);
    buffer->next = out.next;
    if (failed)
        return -1;
    return out.count > INT_MAX ? INT_MAX : static_cast<int>(out.count);
}

int esl_vsnprintf(char* buffer, std::size_t size, const char* format, va_list args)
{
    if (size == 0)
        return 0;
    esl_format_buffer window{buffer, buffer + size - 1};
    int n = esl_vformat(esl_snprintf_flush, &window, format, args);
    *window.next = '\0';
    if (n < 0)
        return size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return n;
}

int esl_snprintf(char* buffer, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = esl_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int esl_vfprintf(FILE* stream, const char* format, va_list args)
{
    ESL_ASSERT(stream);
    char area[512];
    Stream_Buffer s{{area, area + sizeof area}, stream, area};
    flockfile(stream);
    int n = esl_vformat(esl_vfprintf_flush, &s.window, format, args);
    esl_vfprintf_flush(&s.window);
    funlockfile(stream);
    return n;
}

int esl_fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = esl_vfprintf(stream, format, args);
    va_end(args);
    return n;
}

void esl_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    esl_vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

void esl_register_format_extension(char letter, esl_format_extension handler)
{
    int slot = extension_slot(letter);
    if (slot < 0) {
        esl_printf("Attempt to register bogus %d vformatter extension\n", static_cast<int>(letter));
        return;
    }
    esl_format_extension expected = nullptr;
    if (!__atomic_compare_exchange_n(&esl_format_extensions[slot], &expected, handler, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        esl_printf("Extension '%c' already registered\n", letter);
}
