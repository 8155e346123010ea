#include "core/byte_buffer.h"

#include <arpa/inet.h>
#include <cstring>

BufferReader::BufferReader(const unsigned char* data_, size_t size_)
    : data(data_), size(static_cast<uint32_t>(size_)), pos(0) {}

int BufferReader::read(void* dst, int n) {
    uint32_t left = size - pos;
    uint32_t count = n <= 0 ? 0 : (static_cast<uint32_t>(n) < left ? static_cast<uint32_t>(n) : left);
    if (count)
        std::memcpy(dst, data + pos, count);
    pos += count;
    return static_cast<int>(count);
}

unsigned BufferReader::skip(int n) {
    uint32_t left = size - pos;
    pos += n <= 0 ? 0 : (static_cast<uint32_t>(n) < left ? static_cast<uint32_t>(n) : left);
    return pos;
}

BufferReader& BufferReader::get(uint8_t& v) {
    read(&v, 1);
    return *this;
}

BufferReader& BufferReader::get(int8_t& v) {
    read(&v, 1);
    return *this;
}

BufferReader& BufferReader::get(uint16_t& v) {
    uint16_t net = htons(v);
    read(&net, 2);
    v = ntohs(net);
    return *this;
}

BufferReader& BufferReader::get(int16_t& v) {
    uint16_t u = static_cast<uint16_t>(v);
    get(u);
    v = static_cast<int16_t>(u);
    return *this;
}

BufferReader& BufferReader::get(uint32_t& v) {
    uint32_t net = htonl(v);
    read(&net, 4);
    v = ntohl(net);
    return *this;
}

BufferReader& BufferReader::get(int32_t& v) {
    uint32_t u = static_cast<uint32_t>(v);
    get(u);
    v = static_cast<int32_t>(u);
    return *this;
}

BufferWriter::BufferWriter(size_t size_)
    : data(new unsigned char[size_]), size(static_cast<uint32_t>(size_)), pos(0), owned(true) {}

BufferWriter::BufferWriter(unsigned char* data_, size_t size_)
    : data(data_), size(static_cast<uint32_t>(size_)), pos(0), owned(false) {}

BufferWriter::~BufferWriter() {
    if (owned && data)
        delete[] data;
}

int BufferWriter::write(const void* src, int n) {
    uint32_t left = size - pos;
    uint32_t count = n <= 0 ? 0 : (static_cast<uint32_t>(n) < left ? static_cast<uint32_t>(n) : left);
    if (count)
        std::memcpy(data + pos, src, count);
    pos += count;
    return static_cast<int>(count);
}

BufferWriter& BufferWriter::put(uint8_t v) {
    write(&v, 1);
    return *this;
}

BufferWriter& BufferWriter::put(int8_t v) {
    write(&v, 1);
    return *this;
}

BufferWriter& BufferWriter::put(uint16_t v) {
    uint16_t net = htons(v);
    write(&net, 2);
    return *this;
}

BufferWriter& BufferWriter::put(int16_t v) { return put(static_cast<uint16_t>(v)); }

BufferWriter& BufferWriter::put(uint32_t v) {
    uint32_t net = htonl(v);
    write(&net, 4);
    return *this;
}

BufferWriter& BufferWriter::put(int32_t v) { return put(static_cast<uint32_t>(v)); }
