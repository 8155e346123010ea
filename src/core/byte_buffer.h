// Reading and writing binary messages in network byte order over a byte array:
// 8-, 16- and 32-bit values and raw runs, with a position that never passes the end.
// A short transfer is not an error: read/write return the count, and the typed
// get/put move what fits (callers size their buffers to the message).
#pragma once

#include <cstddef>
#include <cstdint>

class BufferReader {
public:
    BufferReader(const unsigned char* data, size_t size);

    bool at_end() const { return pos >= size; }
    // Copies up to n bytes (fewer at the end, none for n <= 0); the count copied.
    int read(void* dst, int n);
    // Moves on by up to n bytes (none for n <= 0); the new position.
    unsigned skip(int n);

    // Most significant byte first. Near the end only the leading bytes of the
    // value's network image are filled; the rest keep what the variable held.
    BufferReader& get(uint8_t& v);
    BufferReader& get(int8_t& v);
    BufferReader& get(uint16_t& v);
    BufferReader& get(int16_t& v);
    BufferReader& get(uint32_t& v);
    BufferReader& get(int32_t& v);

    const unsigned char* data;
    uint32_t size;
    uint32_t pos;
};

class BufferWriter {
public:
    // A buffer of its own of size bytes.
    explicit BufferWriter(size_t size);
    // Writes into the caller's buffer, which stays the caller's.
    BufferWriter(unsigned char* data, size_t size);
    ~BufferWriter();

    BufferWriter(const BufferWriter&) = delete;
    BufferWriter& operator=(const BufferWriter&) = delete;

    bool full() const { return size <= pos; }
    // Copies up to n bytes (fewer when the buffer fills, none for n <= 0); the count.
    int write(const void* src, int n);

    // Most significant byte first; near the end only the leading bytes are written.
    BufferWriter& put(uint8_t v);
    BufferWriter& put(int8_t v);
    BufferWriter& put(uint16_t v);
    BufferWriter& put(int16_t v);
    BufferWriter& put(uint32_t v);
    BufferWriter& put(int32_t v);

    // The message so far: data[0 .. pos).
    unsigned char* data;
    uint32_t size;
    uint32_t pos;
    bool owned;
};
