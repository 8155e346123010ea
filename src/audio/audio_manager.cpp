#include "audio/audio_manager.h"

#include "audio/wav.h"
#include "config/config_records.h"
#include "esl/esl_singleton.h"

namespace {

static_assert(kCountryToneRows == country_cfg::COUNTRIES, "one country tone table");

constexpr int32_t kUsaRow = 32;

} // namespace

const char* get_country_name(int32_t index) {
    // The names are the settings' country table, which checks stored countries.
    return country_cfg::CountryName(index < 0 || index >= kCountryToneRows ? kUsaRow : index);
}

AudioManager* AudioManager::instance() { return ESL_Singleton<AudioManager>::instance(); }

AudioManager::AudioManager() : ring_{0, 0}, second_call_(0), click_(0), hold_(0), country_(kUsaRow) {
    previous_provider_ = QD::SetConfigToneProvider(this);
}

AudioManager::~AudioManager() {
    // Removes itself only when it is still the installed validator.
    if (QD::GetConfigToneProvider() == this)
        QD::SetConfigToneProvider(previous_provider_);
}

void AudioManager::keep_custom(int32_t slot, const void* data, uint32_t size) {
    if (!data)
        return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    custom_[slot].assign(bytes, bytes + size);
}

bool AudioManager::SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) {
    if (channel != RING_INTERNAL && channel != RING_EXTERNAL)
        return false;
    if (!built_in(type) && type != TONE_CUSTOM)
        return false;
    QD::MonitorLock lock(this);
    if (type == TONE_CUSTOM)
        keep_custom(channel, data, size);
    ring_[channel] = type;
    return true;
}

bool AudioManager::SetSecondCallTone(int32_t type, const void* data, uint32_t size) {
    if (!built_in(type) && type != TONE_CUSTOM && type != TONE_SILENT)
        return false;
    QD::MonitorLock lock(this);
    if (type == TONE_CUSTOM)
        keep_custom(2, data, size);
    second_call_ = type;
    return true;
}

bool AudioManager::SetClick(int32_t value) {
    if (!built_in(value))
        return false;
    QD::MonitorLock lock(this);
    click_ = value;
    return true;
}

bool AudioManager::SetHoldTone(int32_t value) {
    if (!built_in(value))
        return false;
    QD::MonitorLock lock(this);
    hold_ = value;
    return true;
}

void AudioManager::SetCountryTones(int32_t index) {
    if (index < 0 || index >= kCountryToneRows)
        return;
    QD::MonitorLock lock(this);
    country_ = index;
}

int32_t AudioManager::RingType(int32_t channel) {
    QD::MonitorLock lock(this);
    return channel == RING_EXTERNAL ? ring_[1] : ring_[0];
}

int32_t AudioManager::SecondCallTone() {
    QD::MonitorLock lock(this);
    return second_call_;
}

int32_t AudioManager::Click() {
    QD::MonitorLock lock(this);
    return click_;
}

int32_t AudioManager::HoldTone() {
    QD::MonitorLock lock(this);
    return hold_;
}

int32_t AudioManager::CountryTones() {
    QD::MonitorLock lock(this);
    return country_;
}

std::vector<uint8_t> AudioManager::CustomRing(int32_t slot) {
    QD::MonitorLock lock(this);
    if (slot < 0 || slot > 2)
        return {};
    return custom_[slot];
}

bool AudioManager::CheckFormat(const void* data, uint32_t length) {
    return IsPlayableWav(static_cast<const uint8_t*>(data), length);
}
