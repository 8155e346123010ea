#include "audio/tone_buffer.h"

#include "audio/am_log.h"
#include "audio/wav.h"
#include "core/g711.h"
#include "esl/esl_singleton.h"

#include <cstring>
#include <memory>

namespace {

#define TTONE_TRACE(level, ...) audio_trace(ToneTraceGroup::instance(), level, __VA_ARGS__)

int32_t whole_frames(uint32_t bytes) {
    const uint32_t capped = bytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : bytes;
    return int32_t(capped - capped % kToneFrameBytes);
}

} // namespace

ToneTraceGroup::ToneTraceGroup() : ESL_Debug_Group("ttone", true, 1, MS_TIME) {}

ESL_Debug_Group& ToneTraceGroup::instance() { return *ESL_Singleton<ToneTraceGroup>::instance(); }

ToneBuffer::ToneBuffer() {}

ToneBuffer::~ToneBuffer() { Clear(); }

ToneBuffer::ToneBuffer(const ToneBuffer& other) { *this = other; }

ToneBuffer& ToneBuffer::operator=(const ToneBuffer& other) {
    if (this == &other)
        return *this;
    Clear();
    on1_end_ = other.on1_end_;
    off1_end_ = other.off1_end_;
    on2_end_ = other.on2_end_;
    size_ = other.size_;
    cycle_ = other.cycle_;
    freq1_ = other.freq1_;
    freq2_ = other.freq2_;
    if (other.data_ && other.size_ > 0) {
        data_ = new uint8_t[size_t(size_)];
        std::memcpy(data_, other.data_, size_t(size_));
        owns_ = true;
    }
    return *this;
}

void ToneBuffer::Clear() {
    if (owns_)
        delete[] data_;
    data_ = nullptr;
    owns_ = false;
    freq1_ = freq2_ = 0;
}

void ToneBuffer::Empty() {
    Clear();
    size_ = 0;
    on1_end_ = 0;
    off1_end_ = on2_end_ = 0;
    cycle_ = 0;
}

void ToneBuffer::Allocate(int32_t n) {
    Clear();
    data_ = new uint8_t[size_t(n)];
    owns_ = true;
    size_ = n;
}

bool ToneBuffer::SetData(const uint8_t* bytes, int32_t n, int32_t extra) {
    if (!bytes || n <= 0) {
        Empty();
        return true;
    }
    Allocate(n);
    std::memcpy(data_, bytes, size_t(n));
    on1_end_ = n / 8;
    cycle_ = on1_end_ + extra;
    off1_end_ = on2_end_ = 0;
    return true;
}

bool ToneBuffer::SetTone(int32_t f1, int32_t f2, int32_t on1, int32_t off1, int32_t on2, int32_t off2, int32_t a,
                         int32_t b, bool amplitude_mode) {
    constexpr int32_t kSecond = 8000;
    if (!(owns_ && data_ && size_ == kSecond)) {
        Allocate(kSecond);
    }
    size_ = kSecond;
    if (b == 0x7FFFFFFF)
        b = a;
    if (amplitude_mode)
        QD::generate_dual_tone(data_, f1, f2, size_t(kSecond), a, b, QD::G711_ULAW, 0);
    else
        QD::generate_dual_tone_db(data_, f1, f2, size_t(kSecond), a, b, QD::G711_ULAW, 0);
    freq1_ = f1;
    freq2_ = f2;
    if (on1 == 0) {
        cycle_ = 1000;
        on1_end_ = 1000;
        off1_end_ = on2_end_ = 0;
    } else {
        on1_end_ = on1;
        off1_end_ = on1 + off1;
        on2_end_ = on1 + off1 + on2;
        cycle_ = on1 + off1 + on2 + off2;
    }
    return true;
}

bool ToneBuffer::LoadFile(const ToneFileEntry& entry) {
    if (!entry.file) {
        Empty();
        TTONE_TRACE(2, "NULL disk file set\n");
        return true;
    }
    try {
        WavReader reader(entry.file);
        // The reader caps the length at what the file holds.
        const int32_t n = whole_frames(reader.length());
        Empty();
        if (n == 0)
            throw ESL_Exception("%s holds no whole frame", entry.file);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(n)]);
        const int32_t got = whole_frames(reader.Read(bytes.get(), uint32_t(n)));
        if (got == 0)
            throw ESL_Exception("%s holds no whole frame", entry.file);
        data_ = bytes.release();
        owns_ = true;
        size_ = got;
        if (reader.format() == WAV_ALAW) {
            TTONE_TRACE(2, "File %s: converting to u-Law\n", entry.file);
            QD::alaw_to_ulaw_buffer(data_, data_, size_t(size_));
        }
        on1_end_ = size_ / 8;
        cycle_ = on1_end_ + entry.pause;
        off1_end_ = on2_end_ = 0;
        TTONE_TRACE(2, "File %s loaded, PlayTime = %d\n", entry.file, int(on1_end_));
        return true;
    } catch (const ESL_Exception& e) {
        Empty();
        TTONE_TRACE(0, "Load Error: %s\n", e.message());
        return false;
    }
}

bool ToneBuffer::LoadMemory(const void* image, int32_t image_size) {
    if (!image) {
        Empty();
        TTONE_TRACE(2, "NULL mem file set\n");
        return true;
    }
    try {
        WavReader reader(image, image_size);
        int32_t n = whole_frames(reader.length());
        if (image_size < n)
            n = whole_frames(uint32_t(image_size));
        Empty();
        if (n == 0)
            throw ESL_Exception("memory image holds no whole frame");
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(n)]());
        const int32_t got = whole_frames(reader.Read(bytes.get(), uint32_t(n)));
        if (got == 0)
            throw ESL_Exception("memory image holds no whole frame");
        data_ = bytes.release();
        owns_ = true;
        size_ = got;
        if (reader.format() == WAV_ALAW) {
            TTONE_TRACE(2, "Memory file: converting to u-Law\n");
            QD::alaw_to_ulaw_buffer(data_, data_, size_t(size_));
        }
        on1_end_ = size_ / 8;
        cycle_ = 0;
        off1_end_ = on2_end_ = 0;
        TTONE_TRACE(2, "Memory file loaded, PlayTime = %d\n", int(on1_end_));
        return true;
    } catch (const ESL_Exception& e) {
        Empty();
        TTONE_TRACE(0, "Load Error: %s\n", e.message());
        return false;
    }
}

const uint8_t* ToneBuffer::GetTone(int32_t frame) const {
    TTONE_TRACE(3, "GetTone %x %x \n", unsigned(uintptr_t(data_)), data_ ? unsigned(data_[0]) : 0u);
    if (!data_ || size_ <= 0)
        return nullptr;
    // 64 bits: any counter gives an offset inside the buffer.
    int64_t t = int64_t(frame) * 20;
    if (t < 0)
        t = 0;
    bool on = true;
    if (cycle_ > 0) {
        t %= cycle_;
        if (t < on1_end_) {
            on = true;
        } else if (off1_end_ <= t && t < on2_end_) {
            t -= off1_end_;
            on = true;
        } else {
            on = false;
        }
    }
    TTONE_TRACE(2, "Index = %d bOn = %s\n", int(frame), on ? "true" : "false");
    if (!on)
        return nullptr;
    return data_ + (8 * t) % size_;
}

void ToneBuffer::Gain(int32_t value, int32_t shift) {
    if (!data_) {
        TTONE_TRACE(0, "Gain: Uninitialized data\n");
        return;
    }
    TTONE_TRACE(0, "Gain: %d %d\n", int(value), int(shift));
    std::unique_ptr<int16_t[]> samples(new int16_t[size_t(size_)]);
    QD::ulaw_decode_buffer(data_, samples.get(), size_t(size_));
    TTONE_TRACE(0, "Gain: Ulaw2Linear\n");
    if (shift < 0)
        shift = 0;
    if (shift > 16)
        shift = 16;
    for (int32_t i = 0; i < size_; ++i) {
        int32_t s = samples[i];
        if (value < 1) {
            s >>= shift;
        } else {
            // Saturate: keeping the low 16 bits would turn a loud sound into noise.
            s *= 1 << shift;
            s = s > 32767 ? 32767 : s < -32767 ? -32767 : s;
        }
        samples[i] = int16_t(s);
    }
    TTONE_TRACE(0, "Gain: Done\n");
    QD::g711_encode_buffer(samples.get(), data_, size_t(size_), QD::G711_ULAW);
    TTONE_TRACE(0, "Gain:Linear2Ulaw\n");
}
