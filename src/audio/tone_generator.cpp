#include "audio/tone_generator.h"

#include "esl/esl_singleton.h"

ToneGenerator* ToneGenerator::instance() { return ESL_Singleton<ToneGenerator>::instance(); }

namespace {

// Country row whose special dial tone has a cadence of its own.
constexpr int32_t kSingaporeRow = 25;

} // namespace

ToneGenerator::ToneGenerator() : play_time_{}, special_dial_tone_length_(600) {}

int32_t ToneGenerator::GetPlayTime(int32_t tone) {
    if (tone < 0 || tone >= TONES)
        return 0;
    QD::MonitorLock lock(this);
    return play_time_[tone];
}

void ToneGenerator::SetPlayTime(int32_t tone, int32_t ms) {
    if (tone < 0 || tone >= TONES)
        return;
    QD::MonitorLock lock(this);
    play_time_[tone] = ms;
}

void ToneGenerator::SetCountryTones(int32_t index) {
    QD::MonitorLock lock(this);
    // Repetitions x (on1 + off1 + on2 + off2).
    special_dial_tone_length_ = index == kSingaporeRow ? 4 * (200 + 200 + 600 + 200) : 3 * (100 + 100);
}

int32_t ToneGenerator::GetSpecialDialToneLength() {
    QD::MonitorLock lock(this);
    return special_dial_tone_length_;
}
