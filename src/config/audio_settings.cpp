// The tone setters of the audio settings: the audio manager validates and installs
// a tone before the record stores it.
#include "config/config_manager.h"
#include "config/config_providers.h"
#include "config/config_records.h"
#include "config/section_readers.h"
#include "esl/esl_singleton.h"

namespace {

enum Tone_Call { RING_INTERNAL, RING_EXTERNAL, RING_SECOND, CLICK, HOLD };

// The values the tone settings hold: the built-in tones 0 to 3, the custom ring
// 4 (rings and the second-call tone) and silence 5 (the second-call tone only).
bool in_range(Tone_Call call, int32_t value) {
    if (value >= 0 && value <= 3)
        return true;
    switch (call) {
    case RING_INTERNAL:
    case RING_EXTERNAL: return value == 4;
    case RING_SECOND: return value == 4 || value == 5;
    default: return false;
    }
}

bool ask_audio_manager(Tone_Call call, int32_t value, const void* data, uint32_t size) {
    QD::ConfigToneProvider* audio = QD::GetConfigToneProvider();
    // The settings are loaded before the audio manager exists: a value in range
    // is kept (so it is in a trial read), and the start hands the stored tones to the manager once it is made.
    if (!audio || CfgTrialRead::active())
        return in_range(call, value);
    switch (call) {
    case RING_INTERNAL: return audio->SetRingType(0, value, data, size);
    case RING_EXTERNAL: return audio->SetRingType(1, value, data, size);
    case RING_SECOND: return audio->SetSecondCallTone(value, data, size);
    case CLICK: return audio->SetClick(value);
    case HOLD: return audio->SetHoldTone(value);
    }
    return false;
}

// Steps shared by every tone setter: ask, log a refusal, store an accepted value;
// for rings, empty the custom name unless the stored tone is the custom one.
bool set_tone(int32_t& field, QD::String* custom_name, Tone_Call call, const char* name, int32_t value,
              const void* data, uint32_t size) {
    const bool accepted = ask_audio_manager(call, value, data, size);
    if (accepted)
        field = value;
    else if (!CfgTrialRead::active())
        ESL_Singleton<QDConfigManager>::instance()->error("couldn't set %s to %d", name, int(value));
    if (custom_name && field != 4)
        custom_name->reset();
    return accepted;
}

} // namespace

bool audio_cfg::SetExtRingTone(int32_t tone, const void* data, uint32_t size) {
    return set_tone(ext_ring_tone, &ext_cust_ring, RING_EXTERNAL, "ext_ring_tone", tone, data, size);
}

bool audio_cfg::SetIntRingTone(int32_t tone, const void* data, uint32_t size) {
    return set_tone(int_ring_tone, &int_cust_ring, RING_INTERNAL, "int_ring_tone", tone, data, size);
}

bool audio_cfg::SetRingTone2(int32_t tone, const void* data, uint32_t size) {
    return set_tone(ring_tone2, &cust_ring2, RING_SECOND, "ring_tone2", tone, data, size);
}

bool audio_cfg::SetKeyClick(int32_t value) {
    return set_tone(key_click, nullptr, CLICK, "key_click", value, nullptr, 0);
}

bool audio_cfg::SetHoldTone(int32_t value) {
    return set_tone(hold_tone, nullptr, HOLD, "hold_tone", value, nullptr, 0);
}
