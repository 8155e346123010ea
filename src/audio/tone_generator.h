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
};
