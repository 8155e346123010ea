// Sound files: a small file abstraction over a stdio stream or a block of memory,
// the RIFF/WAVE records, a reader that accepts only 8 kHz mono 8-bit G.711 files
// and a writer that records them.
//
// Every header field is little-endian in the file. Chunk identifiers are compared
// and printed as the 32-bit value of their four bytes read little-endian. All
// errors are ESL_Exceptions with their text; a bad sound file never crashes the
// phone and never makes a reader allocate or read beyond what it holds.
#pragma once

#include "esl/esl_auto_ptr.h"
#include "esl/esl_exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Sample format codes of a WAV "fmt " chunk.
enum WavFormat : int32_t { WAV_PCM = 1, WAV_ALAW = 6, WAV_ULAW = 7 };

// The abstract file; the base does nothing (reads and writes 0, at the end).
class FMS_File {
public:
    virtual ~FMS_File();
    // Up to size * count bytes; the result counts items for a disk file and bytes
    // for a memory file. Never raises.
    virtual int RawRead(void* buffer, size_t size, size_t count);
    virtual int RawWrite(const void* buffer, size_t size, size_t count);
    virtual bool Eof();
    // Exactly n bytes, or raise ESL_Exception.
    virtual void Read(void* buffer, size_t n);
    virtual void Write(const void* buffer, size_t n);
    virtual void Flush();
    // Absolute byte position from the start.
    virtual void Seek(long position);
    virtual long Tell();
    // The whole size in bytes; negative when unknown. Never raises.
    virtual long Size();
};

// A stdio stream; closed when the file is destroyed.
class FMS_DiskFile : public FMS_File {
public:
    // Opens the path "rb" for reading, else "wb"; raises "can not open file %s".
    FMS_DiskFile(const char* path, bool for_reading);
    // Adopts an open stream (closed with the file).
    explicit FMS_DiskFile(FILE* stream);
    ~FMS_DiskFile() override;
    FMS_DiskFile(const FMS_DiskFile&) = delete;
    FMS_DiskFile& operator=(const FMS_DiskFile&) = delete;

    int RawRead(void* buffer, size_t size, size_t count) override;
    int RawWrite(const void* buffer, size_t size, size_t count) override;
    bool Eof() override;
    void Read(void* buffer, size_t n) override;  // "fread cannot read %d bytes"
    void Write(const void* buffer, size_t n) override; // "fwrite error"
    void Flush() override;                       // "fflush error"
    void Seek(long position) override;           // "fseek error"
    long Tell() override;
    long Size() override;

private:
    FILE* file_;
};

// A block of memory the file never owns or frees.
class FMS_MemoryFile : public FMS_File {
public:
    FMS_MemoryFile(void* data, int32_t size, bool read_only);
    FMS_MemoryFile(const void* data, int32_t size); // read-only

    int RawRead(void* buffer, size_t size, size_t count) override;  // bytes
    int RawWrite(const void* buffer, size_t size, size_t count) override; // 0 when read-only
    bool Eof() override;
    void Read(void* buffer, size_t n) override;  // "FMS_MemoryFile: cannot Read %d bytes"
    void Write(const void* buffer, size_t n) override; // "FMS_MemoryFile:cannot Write %d bytes"
    void Flush() override {}
    void Seek(long position) override; // 0 <= position < size, else "FMS_MemoryFile: Seek error"
    long Tell() override { return position_; }
    long Size() override { return size_; }

private:
    uint8_t* data_;
    int32_t size_;
    int32_t position_;
    bool read_only_;
};

// A chunk header: identifier and the size of the body that follows.
struct RiffChunkHeader {
    uint32_t id = 0;
    uint32_t size = 0;

    void Read(FMS_File& file);
    void Write(FMS_File& file) const;
};

// The identifier value of four characters ("fmt " -> 0x20746D66).
constexpr uint32_t riff_id(const char (&tag)[5]) {
    return uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 | uint32_t(uint8_t(tag[2])) << 16 |
           uint32_t(uint8_t(tag[3])) << 24;
}

// A "fmt " chunk: header and the 18-byte body.
struct WavFormatChunk {
    static constexpr uint32_t BODY_SIZE = 18;
    RiffChunkHeader header;
    int16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t extra_size = 0;

    // Reads header and body; a body below 16 bytes raises "format chunk too short
    // [size %d]", above 18 "format chunk too long [size %d]"; absent bytes count as 0.
    void Read(FMS_File& file);
    // The body fields from the first `size` bytes of a body (the rest count as 0).
    void ParseBody(const uint8_t* body, uint32_t size);
    void Write(FMS_File& file) const;
};

// A format the reader refuses (tag, rate, channels or bits); format() is the tag.
class WavFormatException : public ESL_Exception {
public:
    WavFormatException(int32_t format, const char* text, int32_t value);
    int32_t format() const { return format_; }

private:
    int32_t format_;
};

// Reads an 8 kHz mono 8-bit u-law or A-law WAV file or image: the header at
// construction (raising on any error, with nothing left open), then the samples.
class WavReader {
public:
    explicit WavReader(const char* path);
    WavReader(const void* image, int32_t size);
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // Bytes of samples (capped at what the file or image holds after the header).
    uint32_t length() const { return length_; }
    // Format tag: 6 A-law, 7 u-law.
    int32_t format() const { return format_; }
    // Reads up to n bytes, at most the samples left; the count read.
    uint32_t Read(void* buffer, uint32_t n);

private:
    void ReadHeader();

    ESL_Auto_Ptr<FMS_File> file_;
    uint32_t length_ = 0;
    uint32_t remaining_ = 0;
    int32_t format_ = 0;
};

// Records a WAV file (8000 Hz, one channel) or a u-law 8-bit image into a block of
// memory. The header is completed by Close, which may raise; the destructor closes
// a writer that was not closed and logs what that raises.
class WavWriter {
public:
    // Creates the file; PCM takes 8 or 16 bits, else "unsupported bits_per_sample
    // value=%d for PCM format".
    WavWriter(const char* path, int16_t format_tag, int16_t bits);
    WavWriter(void* image, int32_t size);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Writes count samples (bytes with 8 bits, 16-bit values otherwise, little-endian
    // in the file; an odd count of 16-bit samples writes nothing); the bytes written.
    int Write(const void* samples, uint32_t count);
    // Completes the header ("RIFF" size, "data" size) and closes the file.
    void Close();

    uint32_t data_bytes() const { return data_bytes_; }

private:
    void WriteHeader();

    ESL_Auto_Ptr<FMS_File> file_;
    uint32_t data_bytes_ = 0;
    uint32_t data_header_position_ = 0;
    int16_t format_tag_;
    int16_t bits_;
};
