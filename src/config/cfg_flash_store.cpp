#include "config/cfg_flash_store.h"

#include "esl/esl_exception.h"
#include "system/mtd_partition.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cfgstore {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'D', 'C', 'F'};

struct Layout {
    uint32_t slots = 0; // 0 when not even one erase block fits
    uint32_t slot_size = 0;
};

Layout layout_of(const MTD_Partition& p) {
    Layout l;
    const uint32_t block = p.erase_size();
    if (block == 0 || block > p.size())
        return l;
    const uint32_t half = p.size() / 2 / block * block;
    if (half >= block) {
        l.slots = 2;
        l.slot_size = half;
    } else {
        l.slots = 1;
        l.slot_size = p.size() / block * block;
    }
    return l;
}

uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The check sum of a copy: its sequence number and length, then its text.
uint32_t copy_crc(const uint8_t* header, const char* text, uint32_t size) {
    return crc32(crc32(0, header + 4, 8), text, size);
}

struct Copy {
    bool magic = false; // the slot begins with the magic
    bool valid = false;
    uint32_t sequence = 0;
    std::vector<char> text;
};

Copy read_copy(MTD_Partition& p, uint32_t offset, uint32_t slot_size) {
    Copy c;
    uint8_t header[kSlotHeaderSize];
    p.read(offset, header, sizeof header);
    c.magic = std::memcmp(header, kMagic, sizeof kMagic) == 0;
    if (!c.magic)
        return c;
    const uint32_t length = get_be32(header + 8);
    if (length == 0 || length > slot_size - kSlotHeaderSize)
        return c;
    c.text.resize(length);
    p.read(offset + kSlotHeaderSize, c.text.data(), length);
    c.valid = copy_crc(header, c.text.data(), length) == get_be32(header + 12);
    c.sequence = get_be32(header + 4);
    return c;
}

// Index of the newest valid copy, or -1.
int newest_copy(const Copy* copies, uint32_t count) {
    int newest = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!copies[i].valid)
            continue;
        if (newest < 0 || static_cast<int32_t>(copies[i].sequence - copies[newest].sequence) > 0)
            newest = static_cast<int>(i);
    }
    return newest;
}

// Length of the n bytes in buffer as told at load_text.
int end_text(char* buffer, int n, int size, bool erased_byte_ends) {
    for (int i = 0; i < n; ++i) {
        if (buffer[i] == 0 || (erased_byte_ends && static_cast<uint8_t>(buffer[i]) == 0xFF)) {
            buffer[i] = 0;
            return i;
        }
    }
    if (n < size)
        buffer[n] = 0;
    return n;
}

} // namespace

uint32_t crc32(uint32_t crc, const void* data, uint32_t size) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (uint32_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int load_text(const char* partition, char* buffer, int size) {
    MTD_Partition p(partition, false);
    const Layout l = layout_of(p);
    Copy copies[2];
    for (uint32_t i = 0; i < l.slots; ++i)
        copies[i] = read_copy(p, i * l.slot_size, l.slot_size);
    const int newest = newest_copy(copies, l.slots);
    if (newest >= 0) {
        const std::vector<char>& text = copies[newest].text;
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), text.size()));
        std::memcpy(buffer, text.data(), static_cast<size_t>(n));
        return end_text(buffer, n, size, false);
    }
    // A text of the earlier layout starts at offset 0; slot 1 may hold a copy
    // whose save was cut short, which does not count.
    if (copies[0].magic)
        throw ESL_Exception("%s holds no valid copy of the settings", partition);
    // The earlier layout: plain text from the start of the partition.
    const int n = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(size), p.size()));
    p.read(0, buffer, static_cast<uint32_t>(n));
    return end_text(buffer, n, size, true);
}

void save_text(const char* partition, const char* buffer, int size) {
    if (!buffer || size <= 0)
        throw ESL_Exception("no text to store in %s", partition);
    MTD_Partition p(partition, true);
    const Layout l = layout_of(p);
    if (l.slots == 0)
        throw ESL_Exception("%s has no room for a settings text", partition);
    const uint32_t capacity = l.slot_size - kSlotHeaderSize;
    if (static_cast<uint32_t>(size) > capacity)
        throw ESL_Exception("text of %d bytes does not fit into %s (at most %u)", size, partition, capacity);

    Copy copies[2];
    for (uint32_t i = 0; i < l.slots; ++i)
        copies[i] = read_copy(p, i * l.slot_size, l.slot_size);
    const int newest = newest_copy(copies, l.slots);
    const uint32_t target = newest < 0 ? l.slots - 1 : (l.slots == 2 ? 1 - static_cast<uint32_t>(newest) : 0);
    const uint32_t sequence = newest < 0 ? 1 : copies[newest].sequence + 1;
    const uint32_t offset = target * l.slot_size;

    // Only the blocks the copy needs; what lies behind its length is never read.
    const uint32_t block = p.erase_size();
    const uint32_t used = kSlotHeaderSize + static_cast<uint32_t>(size);
    p.erase(offset, (used + block - 1) / block * block);
    p.write(offset + kSlotHeaderSize, buffer, static_cast<uint32_t>(size));
    // The header last: until it is complete the slot is not valid.
    uint8_t header[kSlotHeaderSize];
    std::memcpy(header, kMagic, sizeof kMagic);
    put_be32(header + 4, sequence);
    put_be32(header + 8, static_cast<uint32_t>(size));
    put_be32(header + 12, copy_crc(header, buffer, static_cast<uint32_t>(size)));
    p.write(offset, header, sizeof header);

    const Copy written = read_copy(p, offset, l.slot_size);
    if (!written.valid || written.sequence != sequence || written.text.size() != static_cast<size_t>(size) ||
        std::memcmp(written.text.data(), buffer, static_cast<size_t>(size)) != 0)
        throw ESL_Exception("the copy written to %s reads back damaged", partition);
}

} // namespace cfgstore
