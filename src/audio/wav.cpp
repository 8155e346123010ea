#include "audio/wav.h"

#include <cstring>
#include <sys/stat.h>

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Bytes of a file's beginning read for its header.
constexpr size_t kHeaderBytes = 4096;

} // namespace

bool ParseWavHeader(const uint8_t* data, size_t size, WavInfo& info, size_t full_size) {
    info = WavInfo();
    if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
        return false;
    bool have_fmt = false;
    size_t pos = 12;
    while (pos + 8 <= size) {
        const uint8_t* chunk = data + pos;
        const uint32_t chunk_size = le32(chunk + 4);
        const size_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (chunk_size < 16 || body + 16 > size)
                return false;
            info.format = le16(data + body);
            info.channels = le16(data + body + 2);
            info.sample_rate = int32_t(le32(data + body + 4));
            info.bits = le16(data + body + 14);
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt)
                return false;
            info.data_offset = uint32_t(body);
            const size_t available = full_size > body ? full_size - body : 0;
            info.length = uint32_t(chunk_size < available ? chunk_size : available);
            return true;
        }
        // Chunks are padded to an even size.
        const uint64_t next = uint64_t(body) + chunk_size + (chunk_size & 1u);
        if (next > size)
            return false;
        pos = size_t(next);
    }
    return false;
}

bool IsPlayableWav(const uint8_t* data, size_t size) {
    WavInfo info;
    return ParseWavHeader(data, size, info, size) && info.format == WAV_ULAW && info.channels == 1 &&
           info.sample_rate == 8000 && info.bits == 8 && info.length > 0;
}

WavReader::WavReader(const char* file) : file_(nullptr), left_(0), ok_(false) {
    if (!file)
        return;
    file_ = std::fopen(file, "rbe");
    if (!file_)
        return;
    struct stat st;
    if (::fstat(fileno(file_), &st) != 0)
        return;
    uint8_t head[kHeaderBytes];
    const size_t n = std::fread(head, 1, sizeof head, file_);
    if (!ParseWavHeader(head, n, info_, size_t(st.st_size)))
        return;
    if (std::fseek(file_, long(info_.data_offset), SEEK_SET) != 0)
        return;
    left_ = info_.length;
    ok_ = true;
}

WavReader::~WavReader() {
    if (file_)
        std::fclose(file_);
}

size_t WavReader::read(void* buffer, size_t size) {
    if (!ok_ || !buffer || left_ == 0)
        return 0;
    if (size > left_)
        size = left_;
    const size_t n = std::fread(buffer, 1, size, file_);
    left_ -= uint32_t(n);
    if (n < size)
        left_ = 0; // the file ended early
    return n;
}
