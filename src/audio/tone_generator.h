// The two-channel tone generator: the audio path's source of ring, call-progress
// and key tones. The program creates it at start, after the audio manager.
#pragma once

#include "core/qd_monitor.h"

#include <cstdint>

class ToneGenerator : public QD::Monitor {
public:
    static constexpr int32_t CHANNELS = 2;

    // The process-wide tone generator, created on first use.
    static ToneGenerator* instance();

    // Tone slots (tone ids 0 to 13).
    static constexpr int32_t TONES = 14;

    ToneGenerator();

    // How long one playing of the tone takes, in ms (its first on period); 0 for a
    // tone without a loaded sound or an unknown id.
    int32_t GetPlayTime(int32_t tone);
    // Loading a tone's sound records its play time here; unknown ids are ignored.
    void SetPlayTime(int32_t tone, int32_t ms);

    // The country's call-progress tones: row 25 plays the special dial tone in four
    // turns of 200/200/600/200 ms, every other row in three turns of 100/100 ms.
    void SetCountryTones(int32_t index);
    // How long the special dial tone plays before a caller switches to the
    // ordinary dial tone, in ms (600 until a country is set).
    int32_t GetSpecialDialToneLength();

private:
    int32_t play_time_[TONES];
    int32_t special_dial_tone_length_;
};
