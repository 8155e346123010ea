#include "drivers/audio_port_cycle.h"

#include <atomic>

namespace QD {

namespace {
std::atomic<AudioPortCycle*> g_cycle{nullptr};
}

AudioPortCycle* SetAudioPortCycle(AudioPortCycle* cycle) { return g_cycle.exchange(cycle); }

AudioPortCycle* GetAudioPortCycle() { return g_cycle.load(); }

} // namespace QD
