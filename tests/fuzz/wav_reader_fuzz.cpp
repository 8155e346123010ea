// Downloaded ring tones: any bytes as a WAV image, checked and loaded as the phone
// does with a downloaded one (the memory reader and the tone buffer), and as a
// file (the disk reader and the tone buffer's file load). A reader never claims
// more sample bytes than follow its header, reads exactly what it claims, both
// readers agree, and every frame the tone buffer plays lies inside its data.
#include "audio/tone_buffer.h"
#include "audio/wav.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

struct Reading {
    bool ok = false;
    uint32_t length = 0;
    int32_t format = 0;
    std::string samples;
};

// The header, then every sample in reads of an odd size.
Reading read_all(WavReader& reader, long image_size) {
    Reading r;
    r.ok = true;
    r.length = reader.length();
    r.format = reader.format();
    check(r.format == WAV_ALAW || r.format == WAV_ULAW);
    check(long(r.length) <= image_size - 44); // "RIFF", the form, "fmt " and its 16 bytes, "data"
    char buffer[333];
    for (;;) {
        const uint32_t got = reader.Read(buffer, sizeof buffer);
        check(got <= sizeof buffer);
        if (got == 0)
            break;
        r.samples.append(buffer, got);
        check(r.samples.size() <= r.length);
    }
    check(r.samples.size() == r.length);
    return r;
}

void check_frames(const ToneBuffer& tone) {
    if (tone.empty())
        return;
    check(tone.size() > 0 && tone.size() % kToneFrameBytes == 0);
    const uint8_t* begin = tone.data();
    const uint8_t* end = begin + tone.size();
    for (int32_t frame : {0, 1, 2, 7, 49, 50, 51, 1000, 0x7FFFFFFF, -1, int32_t(0x80000000)}) {
        const uint8_t* at = tone.GetTone(frame);
        check(at == nullptr || (at >= begin && at + kToneFrameBytes <= end));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::sim_root();
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    // The image in an allocation of its own size, so that a read past it is seen.
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    if (size)
        std::memcpy(image.get(), data, size);

    Reading from_memory;
    try {
        WavReader reader(image.get(), int32_t(size));
        from_memory = read_all(reader, long(size));
    } catch (const ESL_Exception&) {
    }

    const std::string path = qdfuzz::sim_root() + "/ring.wav";
    qdfuzz::write_file("/ring.wav", image.get(), size);
    Reading from_file;
    try {
        WavReader reader(path.c_str());
        from_file = read_all(reader, long(size));
    } catch (const ESL_Exception&) {
    }
    check(from_memory.ok == from_file.ok);
    check(from_memory.length == from_file.length && from_memory.format == from_file.format &&
          from_memory.samples == from_file.samples);

    ToneBuffer tone;
    check(tone.LoadMemory(image.get(), int32_t(size)) == (from_memory.ok && from_memory.length >= kToneFrameBytes));
    check_frames(tone);
    ToneBuffer file_tone;
    check(file_tone.LoadFile(ToneFileEntry{path.c_str(), 100}) == (from_file.ok && from_file.length >= kToneFrameBytes));
    check_frames(file_tone);
    return 0;
}
