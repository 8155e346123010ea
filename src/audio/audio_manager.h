// The audio manager: the process-wide owner of the phone's tones and audio paths.
//
// This part holds the tone choices the settings store: ring tones of internal and
// external calls, the second-call tone, the key click and the hold tone, each
// checked against what the tone generator offers, the custom rings' sound data,
// and the country whose call-progress tones are in use. It is the settings'
// tone validator: creating the manager installs it as QD::ConfigToneProvider.
#pragma once

#include "config/config_providers.h"
#include "core/qd_monitor.h"

#include <cstdint>
#include <vector>

class AudioManager : public QD::ConfigToneProvider, public QD::Monitor {
public:
    // Ring channels.
    enum { RING_INTERNAL = 0, RING_EXTERNAL = 1 };
    // Tone values: 0 to 3 built in, 4 the custom ring, 5 silence (second call only).
    enum { TONE_CUSTOM = 4, TONE_SILENT = 5 };

    // The manager, created on first use.
    static AudioManager* instance();

    AudioManager();
    ~AudioManager() override;

    // channel 0 internal, 1 external; type 0-3 built in, 4 custom (with data: its
    // sound data of `size` bytes, copied; without: the custom ring already held).
    // Other types or channels are refused (false).
    bool SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) override;
    // 0-3 built in, 4 custom (as above), 5 silent; others refused.
    bool SetSecondCallTone(int32_t type, const void* data, uint32_t size) override;
    // 0-3; others refused.
    bool SetClick(int32_t value) override;
    bool SetHoldTone(int32_t value) override;

    // True when the memory holds a WAV image that the tone generator can play
    // (8-bit u-law, one channel, 8000 Hz, with samples).
    static bool CheckFormat(const void* data, uint32_t length);

    // Selects the call-progress tones of a row of the country tone table (0-68);
    // other rows are ignored.
    void SetCountryTones(int32_t index) override;

    // What is installed (for the tone generator and the screens).
    int32_t RingType(int32_t channel);
    int32_t SecondCallTone();
    int32_t Click();
    int32_t HoldTone();
    int32_t CountryTones();
    // The custom ring data held for a ring channel (0, 1) or the second call (2).
    std::vector<uint8_t> CustomRing(int32_t slot);

private:
    static bool built_in(int32_t value) { return value >= 0 && value <= 3; }
    void keep_custom(int32_t slot, const void* data, uint32_t size);

    int32_t ring_[2];
    int32_t second_call_;
    int32_t click_;
    int32_t hold_;
    int32_t country_;
    std::vector<uint8_t> custom_[3];
    QD::ConfigToneProvider* previous_provider_;
};

// Rows of the country tone table.
constexpr int32_t kCountryToneRows = 69;

// The name of a row of the country tone table; "USA" for rows outside 0 to 68.
const char* get_country_name(int32_t index);
