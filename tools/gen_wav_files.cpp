// Writes the phone's built-in sound files (8 kHz mono 8-bit u-law WAV) into a
// folder, from the phone's own tone synthesis and WAV writer:
//
//     qd_gen_wav_files OUTPUT_FOLDER
//
// The files are committed under data/WAV/; run the tool again only to change them.
// Rings are bursts of two frequencies, beeps and chimes short tones, and the key
// click a 10 ms burst followed by 10 ms of silence (sounds are played in whole
// 20 ms frames).
#include "audio/wav.h"
#include "core/g711.h"
#include "esl/esl_object_manager.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 8000;

struct Sound {
    std::vector<uint8_t> bytes;
    // Appends ms of f1 + f2 at a level in dB (a frequency of 0 adds nothing).
    Sound& tone(int f1, int f2, int ms, int level = -3) {
        const size_t at = bytes.size();
        const size_t n = size_t(ms) * kRate / 1000;
        bytes.resize(at + n);
        QD::generate_dual_tone_db(bytes.data() + at, f1, f2, n, level, level, QD::G711_ULAW, uint32_t(at));
        return *this;
    }
    Sound& silence(int ms) {
        bytes.insert(bytes.end(), size_t(ms) * kRate / 1000, QD::linear_to_g711(0, QD::G711_ULAW));
        return *this;
    }
    // A warble: alternating segments of two frequency pairs for ms.
    Sound& warble(int a1, int a2, int b1, int b2, int segment, int ms) {
        for (int t = 0; t < ms; t += segment)
            (t / segment) % 2 ? tone(b1, b2, segment) : tone(a1, a2, segment);
        return *this;
    }
    // A bell: bursts of the pair, on and off every `beat` ms, for ms.
    Sound& bell(int f1, int f2, int beat, int ms) {
        for (int t = 0; t < ms; t += 2 * beat)
            tone(f1, f2, beat).silence(beat);
        return *this;
    }
};

bool write(const std::string& folder, const char* name, const Sound& s) {
    const std::string path = folder + "/" + name;
    try {
        WavWriter writer(path.c_str(), WAV_ULAW, 8);
        if (writer.Write(s.bytes.data(), uint32_t(s.bytes.size())) != int(s.bytes.size()))
            throw ESL_Exception("short write of %s", path.c_str());
        writer.Close();
    } catch (const ESL_Exception& e) {
        std::fprintf(stderr, "%s\n", e.message());
        return false;
    }
    std::printf("%s: %u ms\n", path.c_str(), unsigned(s.bytes.size() * 1000 / kRate));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    ESL_Object_Manager::initialize();
    const std::string out = argv[1];
    bool ok = true;
    ok &= write(out, "US_digital_ring_no_silence.wav", Sound().warble(1000, 1333, 800, 1066, 40, 2000));
    ok &= write(out, "UK_digital_ring_no_silence.wav",
                Sound().warble(900, 1200, 750, 1000, 40, 400).silence(200).warble(900, 1200, 750, 1000, 40, 400));
    ok &= write(out, "US_bell_ring.wav", Sound().bell(1400, 2100, 20, 2000));
    ok &= write(out, "UK_bell_ring.wav", Sound().bell(1400, 2100, 20, 400).silence(200).bell(1400, 2100, 20, 400).silence(2000));
    ok &= write(out, "bleep.wav", Sound().tone(1000, 0, 160));
    ok &= write(out, "short_beep.wav", Sound().tone(1400, 0, 60));
    ok &= write(out, "chime1.wav", Sound().tone(880, 0, 200).tone(660, 0, 300));
    ok &= write(out, "chime2.wav", Sound().tone(660, 0, 200).tone(880, 0, 200).tone(1100, 0, 300));
    ok &= write(out, "click.wav", Sound().tone(2000, 3000, 10, 0).silence(10));
    ok &= write(out, "zring.wav", Sound().warble(1000, 1333, 800, 1066, 40, 1000));
    ESL_Object_Manager::finalize();
    return ok ? 0 : 1;
}
