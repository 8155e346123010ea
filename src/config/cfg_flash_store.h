// The settings text of one save area in its flash partition, kept so that a power
// cut at any moment leaves a complete text behind: the text is stored twice, and a
// save only ever rewrites the older copy.
//
// Layout of a partition (all numbers big-endian):
// - Two slots of equal size, each a whole number of erase blocks: the slot size is
//   half the partition rounded down to the erase size; slot 0 starts at offset 0,
//   slot 1 at the slot size. A partition of a single erase block holds one slot
//   (which a power cut during a save can leave without a text).
// - A slot is a 16-byte header followed by the text:
//     bytes 0..3    the magic "QDCF"
//     bytes 4..7    sequence number of the copy
//     bytes 8..11   length of the text in bytes (as given to the save, so normally
//                   with its terminating NUL)
//     bytes 12..15  CRC-32 (the IEEE polynomial, as zlib computes it) of bytes 4..11
//                   followed by the text
//   A slot is valid when its magic and CRC match and the text fits the slot. Of two
//   valid slots the one whose sequence number is newer (compared with wrap-around)
//   holds the text.
// - A save writes the other slot than the newest valid one (slot 1 when none is
//   valid): it erases that slot's blocks, programs the text, then the header, and
//   reads the slot back to check it. Its sequence number is one above the newest
//   copy's (1 for the first). A text longer than a slot less its header is refused
//   before anything is erased.
// - A partition without a valid slot whose first four bytes are not the magic holds
//   a text of the earlier layout: plain text from offset 0, ended by a NUL or by the
//   first erased byte (0xFF). It is read as such; the first save goes to slot 1 and
//   so keeps that text until the new copy is complete.
#pragma once

#include <cstdint>

namespace cfgstore {

constexpr uint32_t kSlotHeaderSize = 16;

// The CRC-32 of data, continued from crc (0 to begin).
uint32_t crc32(uint32_t crc, const void* data, uint32_t size);

// Reads the text of the partition into buffer (at most size bytes, size > 0) and
// returns its length: the position of its first NUL (for a text of the earlier
// layout also of its first 0xFF, which becomes a NUL), or size when size bytes
// hold neither. A shorter text without an end gets a NUL after it. Throws
// ESL_Exception when the partition cannot be read, or holds damaged copies only.
int load_text(const char* partition, char* buffer, int size);

// Stores size bytes as the text of the partition. Throws ESL_Exception when the
// text does not fit (before anything is erased) or the partition fails.
void save_text(const char* partition, const char* buffer, int size);

} // namespace cfgstore
