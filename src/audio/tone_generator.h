// The tone generator: the single source of every sound the phone makes by itself
// (rings, call-progress tones, second-call tone, key click, hold tone, DTMF and
// pseudo-DTMF digits, silence and a test tone). Every sound is prepared in advance
// as a ToneBuffer of u-law bytes when it is selected; the port cycle then pulls one
// 20 ms frame at a time by tone id (or digit) and the connection's frame counter.
//
// Each tone id has a slot (a buffer and a read-write lock). The frame getters copy
// the frame into the caller's buffer under the slot's read lock, so a setter on
// another thread never leaves a frame half of the old and half of the new sound,
// and never frees a sound while it is copied. The digit slots never change after
// construction and are copied without a lock.
#pragma once

#include "audio/tone_buffer.h"
#include "esl/esl_sync.h"

#include <cstdint>

// One tone of the generator: its buffer and the lock that guards it.
struct ToneSlot {
    ToneBuffer buffer;
    ESL_RW_Lock lock;
};

class ToneGenerator {
public:
    // Tone ids 0..13 (11 and 13 are never filled; 12 is the special dial tone).
    static constexpr int32_t TONES = 14;
    static constexpr int32_t SILENCE_TONE = 4;
    static constexpr int32_t TEST_TONE = 9;
    static constexpr int32_t SPECIAL_DIAL_TONE = 12;
    static constexpr int32_t DIGITS = 16;
    // Country at creation (USA).
    static constexpr int32_t DEFAULT_COUNTRY = 32;

    // ESL_Singleton<ToneGenerator>::instance().
    static ToneGenerator* instance();

    explicit ToneGenerator(int32_t country = DEFAULT_COUNTRY);
    ~ToneGenerator();
    ToneGenerator(const ToneGenerator&) = delete;
    ToneGenerator& operator=(const ToneGenerator&) = delete;

    // Re-synthesises the dial, special dial, ringback, busy and fast-busy tones
    // from the country's row; an index outside 0..68 is refused (false, warning).
    bool SetCountryTones(int32_t country);

    // Copies the 160 bytes of the tone's frame into out: silence in an off period,
    // for an empty slot or an id outside 0..13.
    void GetTone(int32_t id, int32_t frame, uint8_t* out);
    // The frame of a DTMF or pseudo-DTMF digit (continuous); any character but
    // 0-9, *, #, A-D raises ESL_Exception "unknown dtmf '%c'".
    void GetDtmfTone(char c, int32_t frame, uint8_t* out);
    void GetPseudoDtmfTone(char c, int32_t frame, uint8_t* out);

    // One playing of the tone in ms (its first on period); 0 for an empty slot or
    // an id outside 0..13.
    int32_t GetPlayTime(int32_t id);
    int32_t GetSpecialDialToneLength();

    // Ring slot 0 or 1: type 0..3 the ring files, 4 the custom sound (the image, or
    // without one the last custom image of that id).
    bool SetRingType(int32_t id, int32_t type, const void* image, int32_t size);
    // Types 0..3 files, 4 custom, 5 none.
    bool SetSecondCallTone(int32_t type, const void* image, int32_t size);
    // Types 0 (none) .. 3.
    bool SetClick(int32_t type);
    bool SetHoldTone(int32_t type);
    bool SetTestToneFile(const char* path);
    bool SetTestToneFrequency(int32_t hz);
    // Scales the slot's sound by 0, +-3, +-6 or +-9 (a shift of 1..3 bits).
    void Gain(int32_t id, int32_t value);
    // Deep copy of the slot into out / of in into the slot (and the custom slot of
    // ids 0, 1 and 7).
    void CopyTone(int32_t id, ToneSlot& out);
    void InstallTone(int32_t id, ToneSlot& in);

    // The two DTMF amplitudes: 7201 and 9073.
    static void DtmfAmplitudes(int32_t& low, int32_t& high);

private:
    // Locked reads and writes of one slot.
    class ReadLock;
    class WriteLock;
    void SilenceFrame(uint8_t* out);
    // The frame at `frame` inside the buffer into out.
    static void CopyFrame(const ToneBuffer& buffer, const uint8_t* frame, uint8_t* out);
    bool LoadFileSlot(int32_t id, const ToneFileEntry& entry);
    bool SetCustom(int32_t id, int32_t type, const void* image, int32_t size);

    ToneSlot slots_[TONES];
    ToneSlot custom_slots_[TONES];
    ToneSlot* dtmf_;
    ToneSlot* pseudo_dtmf_;
    int32_t special_dial_tone_length_;
};
