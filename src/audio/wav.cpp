#include "audio/wav.h"

#include "core/hardware_info.h"

#include <cstring>
#include <sys/stat.h>

namespace {

constexpr uint32_t kRiff = riff_id("RIFF");
constexpr uint32_t kWave = riff_id("WAVE");
constexpr uint32_t kFmt = riff_id("fmt ");
constexpr uint32_t kData = riff_id("data");
// The largest chunk body the reader reads before "data".
constexpr uint32_t kMaxChunk = 1024;
// 16-bit samples converted per block when writing.
constexpr uint32_t kSampleBlock = 1024;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace

// ---- FMS_File ----

FMS_File::~FMS_File() {}
int FMS_File::RawRead(void*, size_t, size_t) { return 0; }
int FMS_File::RawWrite(const void*, size_t, size_t) { return 0; }
bool FMS_File::Eof() { return true; }
void FMS_File::Read(void*, size_t) {}
void FMS_File::Write(const void*, size_t) {}
void FMS_File::Flush() {}
void FMS_File::Seek(long) {}
long FMS_File::Tell() { return 0; }
long FMS_File::Size() { return -1; }

// ---- FMS_DiskFile ----

FMS_DiskFile::FMS_DiskFile(const char* path, bool for_reading)
    : file_(path ? std::fopen(path, for_reading ? "rbe" : "wbe") : nullptr) {
    if (!file_)
        throw ESL_Exception("can not open file %s", path ? path : "(null)");
}

FMS_DiskFile::FMS_DiskFile(FILE* stream) : file_(stream) {
    if (!file_)
        throw ESL_Exception("can not open file %s", "(stream)");
}

FMS_DiskFile::~FMS_DiskFile() { std::fclose(file_); }

int FMS_DiskFile::RawRead(void* buffer, size_t size, size_t count) {
    return int(std::fread(buffer, size, count, file_));
}

int FMS_DiskFile::RawWrite(const void* buffer, size_t size, size_t count) {
    return int(std::fwrite(buffer, size, count, file_));
}

bool FMS_DiskFile::Eof() { return std::feof(file_) != 0; }

void FMS_DiskFile::Read(void* buffer, size_t n) {
    if (n > 0 && std::fread(buffer, n, 1, file_) != 1)
        throw ESL_Exception("fread cannot read %d bytes", int(n));
}

void FMS_DiskFile::Write(const void* buffer, size_t n) {
    if (n > 0 && std::fwrite(buffer, n, 1, file_) != 1)
        throw ESL_Exception("fwrite error");
}

void FMS_DiskFile::Flush() {
    if (std::fflush(file_) != 0)
        throw ESL_Exception("fflush error");
}

void FMS_DiskFile::Seek(long position) {
    if (std::fseek(file_, position, SEEK_SET) != 0)
        throw ESL_Exception("fseek error");
}

long FMS_DiskFile::Tell() { return std::ftell(file_); }

long FMS_DiskFile::Size() {
    struct stat st;
    if (::fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return long(st.st_size);
}

// ---- FMS_MemoryFile ----

FMS_MemoryFile::FMS_MemoryFile(void* data, int32_t size, bool read_only)
    : data_(static_cast<uint8_t*>(data)), size_(data && size > 0 ? size : 0), position_(0), read_only_(read_only) {}

FMS_MemoryFile::FMS_MemoryFile(const void* data, int32_t size)
    : FMS_MemoryFile(const_cast<void*>(data), size, true) {}

int FMS_MemoryFile::RawRead(void* buffer, size_t size, size_t count) {
    size_t n = size * count;
    const size_t left = size_t(size_ - position_);
    if (n > left)
        n = left;
    if (n > 0)
        std::memcpy(buffer, data_ + position_, n);
    position_ += int32_t(n);
    return int(n);
}

int FMS_MemoryFile::RawWrite(const void* buffer, size_t size, size_t count) {
    if (read_only_)
        return 0;
    size_t n = size * count;
    const size_t left = size_t(size_ - position_);
    if (n > left)
        n = left;
    if (n > 0)
        std::memcpy(data_ + position_, buffer, n);
    position_ += int32_t(n);
    return int(n);
}

bool FMS_MemoryFile::Eof() { return position_ == size_; }

void FMS_MemoryFile::Read(void* buffer, size_t n) {
    if (size_t(RawRead(buffer, n, 1)) != n)
        throw ESL_Exception("FMS_MemoryFile: cannot Read %d bytes", int(n));
}

void FMS_MemoryFile::Write(const void* buffer, size_t n) {
    if (size_t(RawWrite(buffer, n, 1)) != n)
        throw ESL_Exception("FMS_MemoryFile:cannot Write %d bytes", int(n));
}

void FMS_MemoryFile::Seek(long position) {
    if (position < 0 || position >= size_)
        throw ESL_Exception("FMS_MemoryFile: Seek error");
    position_ = int32_t(position);
}

// ---- RIFF records ----

void RiffChunkHeader::Read(FMS_File& file) {
    uint8_t raw[8];
    file.Read(raw, sizeof raw);
    id = le32(raw);
    size = le32(raw + 4);
}

void RiffChunkHeader::Write(FMS_File& file) const {
    uint8_t raw[8];
    put32(raw, id);
    put32(raw + 4, size);
    file.Write(raw, sizeof raw);
}

void WavFormatChunk::ParseBody(const uint8_t* body, uint32_t size) {
    uint8_t full[BODY_SIZE] = {};
    std::memcpy(full, body, size < BODY_SIZE ? size : BODY_SIZE);
    format_tag = int16_t(le16(full));
    channels = le16(full + 2);
    samples_per_sec = le32(full + 4);
    bytes_per_sec = le32(full + 8);
    block_align = le16(full + 12);
    bits_per_sample = le16(full + 14);
    extra_size = le16(full + 16);
}

void WavFormatChunk::Read(FMS_File& file) {
    header.Read(file);
    if (header.size < 16)
        throw ESL_Exception("format chunk too short [size %d]", int(header.size));
    if (header.size > BODY_SIZE)
        throw ESL_Exception("format chunk too long [size %d]", int(header.size));
    uint8_t body[BODY_SIZE];
    file.Read(body, header.size);
    ParseBody(body, header.size);
}

void WavFormatChunk::Write(FMS_File& file) const {
    header.Write(file);
    uint8_t body[BODY_SIZE];
    put16(body, uint16_t(format_tag));
    put16(body + 2, channels);
    put32(body + 4, samples_per_sec);
    put32(body + 8, bytes_per_sec);
    put16(body + 12, block_align);
    put16(body + 14, bits_per_sample);
    put16(body + 16, extra_size);
    file.Write(body, sizeof body);
}

WavFormatException::WavFormatException(int32_t format, const char* text, int32_t value)
    : ESL_Exception(text, int(value)), format_(format) {}

// ---- WavReader ----

WavReader::WavReader(const char* path) : file_(new FMS_DiskFile(path, true)) { ReadHeader(); }

WavReader::WavReader(const void* image, int32_t size) : file_(new FMS_MemoryFile(image, size)) { ReadHeader(); }

void WavReader::ReadHeader() {
    // The file is an ESL_Auto_Ptr member: when this raises, the constructed member
    // is destroyed and the file freed.
    FMS_File& file = *file_;
    RiffChunkHeader chunk;
    chunk.Read(file);
    if (chunk.id != kRiff)
        throw ESL_Exception("RIFF header id %d is wrong", int32_t(chunk.id));
    uint8_t form[4];
    file.Read(form, sizeof form);

    uint8_t body[kMaxChunk];
    // Chunks before the format chunk are skipped. An odd-sized body is followed by
    // its pad byte.
    for (;;) {
        chunk.Read(file);
        if (chunk.size > kMaxChunk)
            throw ESL_Exception("chunk size %d too long", int32_t(chunk.size));
        file.Read(body, chunk.size);
        if (chunk.size & 1u) {
            uint8_t pad;
            file.Read(&pad, 1);
        }
        if (chunk.id == kFmt)
            break;
    }
    if (chunk.size < 16)
        throw ESL_Exception("format chunk too short [size %d]", int(chunk.size));
    WavFormatChunk fmt;
    fmt.header = chunk;
    fmt.ParseBody(body, chunk.size);
    if (fmt.header.id != kFmt)
        throw ESL_Exception("fmt header id %d is wrong", int32_t(fmt.header.id));
    const int32_t tag = fmt.format_tag;
    if (tag != WAV_ULAW && tag != WAV_ALAW)
        throw WavFormatException(tag, "unable to use law format tag %d", tag);
    if (fmt.samples_per_sec != 8000)
        throw WavFormatException(tag, "unable to use samples rate %d Hz", int32_t(fmt.samples_per_sec));
    if (fmt.channels != 1)
        throw WavFormatException(tag, "unable to use stereo wav", 0);
    if (fmt.bits_per_sample != 8)
        throw WavFormatException(tag, "unable to use %d bits per sample", fmt.bits_per_sample);
    format_ = tag;

    for (;;) {
        chunk.Read(file);
        if (chunk.id == kData)
            break;
        if (chunk.size > kMaxChunk)
            throw ESL_Exception("chunk size %d too long", int32_t(chunk.size));
        file.Read(body, chunk.size + (chunk.size & 1u));
    }
    length_ = chunk.size;
    // Never claim more than the file holds: callers allocate the length.
    const long size = file.Size();
    const long at = file.Tell();
    if (size >= 0 && at >= 0) {
        const uint64_t left = size > at ? uint64_t(size - at) : 0;
        if (length_ > left)
            length_ = uint32_t(left);
    }
    remaining_ = length_;
}

uint32_t WavReader::Read(void* buffer, uint32_t n) {
    if (n > remaining_)
        n = remaining_;
    if (n == 0)
        return 0;
    const int got = file_->RawRead(buffer, 1, n);
    const uint32_t read = got > 0 ? uint32_t(got) : 0;
    remaining_ -= read;
    return read;
}

// ---- WavWriter ----

WavWriter::WavWriter(const char* path, int16_t format_tag, int16_t bits)
    : file_(new FMS_DiskFile(path, false)), format_tag_(format_tag), bits_(bits) {
    WriteHeader();
}

WavWriter::WavWriter(void* image, int32_t size)
    : file_(new FMS_MemoryFile(image, size, false)), format_tag_(WAV_ULAW), bits_(8) {
    WriteHeader();
}

void WavWriter::WriteHeader() {
    RiffChunkHeader riff;
    riff.id = kRiff;
    riff.size = 0;
    WavFormatChunk fmt;
    fmt.header.id = kFmt;
    fmt.header.size = WavFormatChunk::BODY_SIZE;
    fmt.format_tag = format_tag_;
    fmt.channels = 1;
    fmt.samples_per_sec = 8000;
    fmt.bits_per_sample = uint16_t(bits_);
    fmt.bytes_per_sec = uint32_t(8000 * fmt.channels * bits_ / 8);
    fmt.block_align = uint16_t(bits_ * fmt.channels / 8);
    fmt.extra_size = 0;
    if (format_tag_ == WAV_PCM && bits_ != 8 && bits_ != 16)
        throw ESL_Exception("unsupported bits_per_sample value=%d for PCM format", int(bits_));
    riff.Write(*file_);
    uint8_t wave[4];
    put32(wave, kWave);
    file_->Write(wave, sizeof wave);
    fmt.Write(*file_);
    data_header_position_ = uint32_t(file_->Tell());
    // Reserved for the data header: an empty "data" chunk, so a recording cut short
    // still parses.
    RiffChunkHeader data;
    data.id = kData;
    data.size = 0;
    data.Write(*file_);
}

int WavWriter::Write(const void* samples, uint32_t count) {
    if (!file_)
        return 0;
    if (bits_ == 8) {
        const int written = file_->RawWrite(samples, 1, count);
        if (written > 0)
            data_bytes_ += uint32_t(written);
        return written;
    }
    if (count & 1u)
        return 0;
    const int16_t* in = static_cast<const int16_t*>(samples);
    uint8_t block[2 * kSampleBlock];
    int total = 0;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < kSampleBlock ? count - done : kSampleBlock;
        for (uint32_t i = 0; i < n; ++i)
            put16(block + 2 * i, uint16_t(in[done + i]));
        const int written = file_->RawWrite(block, 1, 2 * n);
        if (written > 0)
            total += written;
        if (uint32_t(written) != 2 * n)
            break;
        done += n;
    }
    data_bytes_ += uint32_t(total);
    return total;
}

void WavWriter::Close() {
    if (!file_)
        return;
    // The file is released whatever the completion raises.
    ESL_Auto_Ptr<FMS_File> file(file_.release());
    RiffChunkHeader riff;
    riff.id = kRiff;
    riff.size = data_bytes_ + 38;
    file->Flush();
    file->Seek(0);
    riff.Write(*file);
    file->Flush();
    file->Seek(long(data_header_position_));
    RiffChunkHeader data;
    data.id = kData;
    data.size = data_bytes_;
    data.Write(*file);
    file->Flush();
}

WavWriter::~WavWriter() {
    try {
        Close();
    } catch (const ESL_Exception& e) {
        ESL_Debug_Group& log = HwdLog::instance();
        if (log.is_enabled(ESL_Debug_Group::ERROR))
            log.print(ESL_Debug_Group::ERROR, "WavWriter: %s\n", e.message());
    }
}
