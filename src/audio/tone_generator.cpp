#include "audio/tone_generator.h"

#include "esl/esl_singleton.h"

ToneGenerator* ToneGenerator::instance() { return ESL_Singleton<ToneGenerator>::instance(); }

ToneGenerator::ToneGenerator() : play_time_{} {}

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
