#include "audio/tone_generator.h"

#include "audio/am_log.h"
#include "audio/country_tones.h"
#include "core/qd_string.h"
#include "esl/esl_singleton.h"

#include <cmath>
#include <cstring>

namespace {

// Country whose special dial tone has a cadence of its own (Singapore).
constexpr int32_t kSingapore = 25;

const ToneFileEntry kRingTypes[4] = {
    {"WAV/US_digital_ring_no_silence.wav", 4000},
    {"WAV/UK_digital_ring_no_silence.wav", 1000},
    {"WAV/US_bell_ring.wav", 2000},
    {"WAV/UK_bell_ring.wav", 0},
};
const ToneFileEntry kSecondCallTypes[4] = {
    {"WAV/bleep.wav", 4000},
    {"WAV/chime2.wav", 4000},
    {"WAV/short_beep.wav", 4000},
    {"WAV/chime1.wav", 4000},
};
// Shared by the key click and the hold tone; type 0 is none.
const ToneFileEntry kClickHoldTypes[4] = {
    {nullptr, 0},
    {"WAV/click.wav", 0},
    {"WAV/short_beep.wav", 0},
    {"WAV/bleep.wav", 0},
};

// Low and high frequency of each digit (0-9, *, #, A-D).
const int32_t kDtmf[ToneGenerator::DIGITS][2] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477}, {852, 1209},
    {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477}, {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633},
};
const int32_t kPseudoDtmf[ToneGenerator::DIGITS][2] = {
    {991, 1386}, {747, 1259}, {747, 1386}, {747, 1497}, {820, 1259}, {820, 1386}, {820, 1497}, {902, 1259},
    {902, 1386}, {902, 1497}, {991, 1259}, {991, 1497}, {747, 1683}, {820, 1683}, {902, 1683}, {991, 1683},
};

#define AM_TRACE(level, ...) audio_trace(AmTraceGroup::instance(), level, __VA_ARGS__)

bool valid_id(int32_t id) { return id >= 0 && id < ToneGenerator::TONES; }

void synthesise(ToneBuffer& b, const ToneCadence& c, int32_t level) {
    b.SetTone(c.freq1, c.freq2, c.on1, c.off1, c.on2, c.off2, level, level, false);
}

} // namespace

class ToneGenerator::ReadLock {
public:
    explicit ReadLock(ToneSlot& slot) : slot_(slot) { slot_.lock.acquire_read(); }
    ~ReadLock() { slot_.lock.release(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    ToneSlot& slot_;
};

class ToneGenerator::WriteLock {
public:
    explicit WriteLock(ToneSlot& slot) : slot_(slot) { slot_.lock.acquire_write(); }
    ~WriteLock() { slot_.lock.release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    ToneSlot& slot_;
};

ToneGenerator* ToneGenerator::instance() { return ESL_Singleton<ToneGenerator>::instance(); }

void ToneGenerator::DtmfAmplitudes(int32_t& low, int32_t& high) {
    const double full = 8191.0;
    const double a = std::sqrt(2.0 * full * full / (std::pow(2.0, 2.0 / 3.0) + 1.0));
    low = int32_t(a);
    high = int32_t(a * std::pow(2.0, 1.0 / 3.0));
}

ToneGenerator::ToneGenerator(int32_t country)
    : dtmf_(nullptr), pseudo_dtmf_(nullptr), special_dial_tone_length_(0) {
    LoadFileSlot(0, kRingTypes[0]);
    LoadFileSlot(1, kRingTypes[0]);
    LoadFileSlot(7, kSecondCallTypes[0]);
    if (!SetCountryTones(country))
        SetCountryTones(DEFAULT_COUNTRY);
    uint8_t silence[kToneFrameBytes];
    std::memset(silence, 0xFF, sizeof silence);
    slots_[SILENCE_TONE].buffer.SetData(silence, kToneFrameBytes, 0);

    dtmf_ = new ToneSlot[DIGITS];
    pseudo_dtmf_ = new ToneSlot[DIGITS];
    int32_t low, high;
    DtmfAmplitudes(low, high);
    AM_TRACE(2, "DTMF ampl: %d, %d\n", int(low), int(high));
    for (int32_t d = 0; d < DIGITS; ++d) {
        dtmf_[d].buffer.SetTone(kDtmf[d][0], kDtmf[d][1], 0, 0, 0, 0, low, high, true);
        pseudo_dtmf_[d].buffer.SetTone(kPseudoDtmf[d][0], kPseudoDtmf[d][1], 0, 0, 0, 0, -3, -3, false);
    }
}

ToneGenerator::~ToneGenerator() {
    delete[] dtmf_;
    delete[] pseudo_dtmf_;
}

bool ToneGenerator::SetCountryTones(int32_t country) {
    if (country < 0 || country >= ceMaxCountries) {
        AM_TRACE(1, "SetCountryTones: country %d outside 0..%d, tones kept\n", int(country), int(ceMaxCountries - 1));
        return false;
    }
    const CountryToneEntry* row = get_country_tones(country);
    {
        WriteLock lock(slots_[2]);
        synthesise(slots_[2].buffer, row->dial, row->level);
    }
    // The special dial tone's cadence is the generator's own.
    ToneCadence special = row->special_dial;
    int32_t repetitions;
    if (country == kSingapore) {
        special.on1 = 200;
        special.off1 = 200;
        special.on2 = 600;
        special.off2 = 200;
        repetitions = 4;
    } else {
        special.on1 = 100;
        special.off1 = 100;
        special.on2 = 0;
        special.off2 = 0;
        repetitions = 3;
    }
    {
        WriteLock lock(slots_[SPECIAL_DIAL_TONE]);
        special_dial_tone_length_ = repetitions * (special.on1 + special.off1 + special.on2 + special.off2);
        synthesise(slots_[SPECIAL_DIAL_TONE].buffer, special, row->level);
    }
    const struct {
        int32_t id;
        const ToneCadence* cadence;
    } rest[] = {{3, &row->ringback}, {5, &row->busy}, {6, &row->fast_busy}};
    for (const auto& r : rest) {
        WriteLock lock(slots_[r.id]);
        synthesise(slots_[r.id].buffer, *r.cadence, row->level);
    }
    return true;
}

void ToneGenerator::SilenceFrame(uint8_t* out) { std::memset(out, 0xFF, kToneFrameBytes); }

void ToneGenerator::CopyFrame(const ToneBuffer& buffer, const uint8_t* frame, uint8_t* out) {
    // A sound that is not a whole number of frames ends inside its last frame:
    // the rest of that frame is silence, never bytes past the sound.
    if (!frame) {
        std::memset(out, 0xFF, kToneFrameBytes);
        return;
    }
    const ptrdiff_t left = buffer.data() + buffer.size() - frame;
    const size_t n = left < kToneFrameBytes ? size_t(left > 0 ? left : 0) : size_t(kToneFrameBytes);
    std::memcpy(out, frame, n);
    std::memset(out + n, 0xFF, kToneFrameBytes - n);
}

void ToneGenerator::GetTone(int32_t id, int32_t frame, uint8_t* out) {
    if (!valid_id(id))
        return SilenceFrame(out);
    ReadLock lock(slots_[id]);
    const uint8_t* p = slots_[id].buffer.GetTone(frame);
    if (p)
        CopyFrame(slots_[id].buffer, p, out);
    else
        SilenceFrame(out);
}

void ToneGenerator::GetDtmfTone(char c, int32_t frame, uint8_t* out) {
    const ToneBuffer& digit = dtmf_[dtmf_char_to_digit(c)].buffer;
    CopyFrame(digit, digit.GetTone(frame), out);
}

void ToneGenerator::GetPseudoDtmfTone(char c, int32_t frame, uint8_t* out) {
    const ToneBuffer& digit = pseudo_dtmf_[dtmf_char_to_digit(c)].buffer;
    CopyFrame(digit, digit.GetTone(frame), out);
}

int32_t ToneGenerator::GetPlayTime(int32_t id) {
    if (!valid_id(id)) {
        AM_TRACE(1, "GetPlayTime: unknown tone %d\n", int(id));
        return 0;
    }
    ReadLock lock(slots_[id]);
    return slots_[id].buffer.empty() ? 0 : slots_[id].buffer.play_time();
}

int32_t ToneGenerator::GetSpecialDialToneLength() {
    ReadLock lock(slots_[SPECIAL_DIAL_TONE]);
    return special_dial_tone_length_;
}

bool ToneGenerator::LoadFileSlot(int32_t id, const ToneFileEntry& entry) {
    WriteLock lock(slots_[id]);
    slots_[id].buffer.Clear();
    return slots_[id].buffer.LoadFile(entry);
}

bool ToneGenerator::SetCustom(int32_t id, int32_t type, const void* image, int32_t size) {
    (void)type;
    WriteLock lock(slots_[id]);
    ToneBuffer& slot = slots_[id].buffer;
    ToneBuffer& custom = custom_slots_[id].buffer;
    slot.Clear();
    if (!image) {
        slot = custom;
        return true;
    }
    custom.Clear();
    custom.LoadMemory(image, size);
    return slot.LoadMemory(image, size);
}

bool ToneGenerator::SetRingType(int32_t id, int32_t type, const void* image, int32_t size) {
    if (id != 0 && id != 1) {
        AM_TRACE(1, "SetRingType Failed, Wrong tone %d \n", int(id));
        return false;
    }
    if (type >= 0 && type <= 3)
        return LoadFileSlot(id, kRingTypes[type]);
    if (type == 4)
        return SetCustom(id, type, image, size);
    AM_TRACE(1, "SetRingType Failed, Wrong type %d \n", int(type));
    return false;
}

bool ToneGenerator::SetSecondCallTone(int32_t type, const void* image, int32_t size) {
    constexpr int32_t id = 7;
    if (type >= 0 && type <= 3)
        return LoadFileSlot(id, kSecondCallTypes[type]);
    if (type == 4)
        return SetCustom(id, type, image, size);
    if (type == 5) {
        WriteLock lock(slots_[id]);
        slots_[id].buffer.Clear();
        return slots_[id].buffer.LoadMemory(nullptr, 0);
    }
    AM_TRACE(1, "SetSecondCallTone Failed, Wrong type %d \n", int(type));
    return false;
}

bool ToneGenerator::SetClick(int32_t type) {
    if (type < 0 || type > 3) {
        AM_TRACE(1, "SetClick Failed, Wrong type %d \n", int(type));
        return false;
    }
    return LoadFileSlot(8, kClickHoldTypes[type]);
}

bool ToneGenerator::SetHoldTone(int32_t type) {
    if (type < 0 || type > 3) {
        AM_TRACE(1, "SetHoldTone Failed, Wrong type %d \n", int(type));
        return false;
    }
    return LoadFileSlot(10, kClickHoldTypes[type]);
}

bool ToneGenerator::SetTestToneFile(const char* path) { return LoadFileSlot(TEST_TONE, {path, 0}); }

bool ToneGenerator::SetTestToneFrequency(int32_t hz) {
    WriteLock lock(slots_[TEST_TONE]);
    slots_[TEST_TONE].buffer.Clear();
    return slots_[TEST_TONE].buffer.SetTone(hz, hz, 0, 0, 0, 0, 0, 0, false);
}

void ToneGenerator::Gain(int32_t id, int32_t value) {
    if (!valid_id(id)) {
        AM_TRACE(1, "Gain: unknown tone %d\n", int(id));
        return;
    }
    const int32_t magnitude = value < 0 ? -value : value;
    if (magnitude == 0)
        return;
    if (magnitude != 3 && magnitude != 6 && magnitude != 9) {
        AM_TRACE(0, "Gain: Invalid value %d", int(value));
        return;
    }
    WriteLock lock(slots_[id]);
    slots_[id].buffer.Gain(value, magnitude / 3);
}

void ToneGenerator::CopyTone(int32_t id, ToneSlot& out) {
    if (!valid_id(id)) {
        AM_TRACE(1, "CopyTone: unknown tone %d\n", int(id));
        return;
    }
    if (&out == &slots_[id])
        return;
    ReadLock source(slots_[id]);
    WriteLock target(out);
    out.buffer.Clear();
    out.buffer = slots_[id].buffer;
}

void ToneGenerator::InstallTone(int32_t id, ToneSlot& in) {
    if (!valid_id(id)) {
        AM_TRACE(1, "InstallTone: unknown tone %d\n", int(id));
        return;
    }
    if (&in == &slots_[id])
        return;
    WriteLock lock(slots_[id]);
    slots_[id].buffer.Clear();
    slots_[id].buffer = in.buffer;
    if (id == 0 || id == 1 || id == 7)
        custom_slots_[id].buffer = in.buffer;
}
