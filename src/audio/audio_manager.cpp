#include "audio/audio_manager.h"

#include "audio/tone_generator.h"
#include "audio/wav.h"
#include "config/config_records.h"
#include "config/config_guards.h"
#include "core/qd_log.h"
#include "core/qd_timer.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

namespace {

static_assert(kCountryToneRows == country_cfg::COUNTRIES, "one country tone table");

// Image sizes reach the generator as int32.
int32_t clamp_size(uint32_t size) { return size > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(size); }

const char* const kPortNames[AUDIO_PORT_COUNT] = {"ANALOG", "MEM",      "MIXER0",   "MIXER1", "MIXER_ANALOG",
                                                  "MIXER_TONE", "RTP0", "RTP1",     "RTP_PAGE", "TONE",
                                                  "DTMF",   "PSEUDO_DTMF", "IDLE"};

// "audio": enabled, maximum level 1, format 35.
class AudioDebugGroup : public ESL_Debug_Group {
public:
    AudioDebugGroup() : ESL_Debug_Group("audio", true, 1, 35) {}
};

// (port, line) as one port number; -1 when it leaves the list.
int32_t address(int32_t port, int32_t line) {
    if (port < 0 || port >= AUDIO_PORT_COUNT)
        return -1;
    if (port < TONE) {
        int32_t p = port + line;
        return p >= 0 && p < TONE ? p : -1;
    }
    return port;
}

} // namespace

const char* audio_port_name(int32_t port) {
    return port >= 0 && port < AUDIO_PORT_COUNT ? kPortNames[port] : "?";
}

AudioManager* AudioManager::instance() { return ESL_Singleton<AudioManager>::instance(); }

AudioManager::AudioManager()
    : QD::KLog(ESL_Singleton<AudioDebugGroup>::instance()), payload_{-1, -1, -1}, codec_(-1), switch_requested_(false) {
    for (int32_t& s : sources_)
        s = IDLE;
    for (int32_t& s : once_saved_)
        s = IDLE;
    for (uint32_t& n : once_serial_)
        n = 0;
    next_once_serial_ = 0;
    previous_provider_ = QD::SetConfigToneProvider(this);
    previous_observer_ = QD::RTPManager::SetPayloadObserver(this);
}

AudioManager::~AudioManager() {
    // Removes itself only when it is still the installed validator and observer.
    if (QD::GetConfigToneProvider() == this)
        QD::SetConfigToneProvider(previous_provider_);
    QD::RtpPayloadObserver* mine = QD::RTPManager::SetPayloadObserver(previous_observer_);
    if (mine != this)
        QD::RTPManager::SetPayloadObserver(mine);
}

void AudioManager::Initialize() {
    QD::MonitorLock lock(this);
    for (int32_t& s : sources_)
        s = IDLE;
    for (uint32_t& n : once_serial_)
        n = 0;
    info("AudioManager: ports initialized");
}

void AudioManager::Shutdown() {
    QD::MonitorLock lock(this);
    for (int32_t& s : sources_)
        s = IDLE;
    info("AudioManager: ports shut down");
}

void AudioManager::ApplyVolumes() {
    int32_t ring, speaker, handset;
    {
        hw_config_RA hw;
        ring = hw->ring_volume;
        speaker = hw->speaker_volume;
        handset = hw->handset_volume;
    }
    TAbstractHardware* hardware = TAbstractHardware::instance();
    hardware->CodecVolume(3, ring);
    hardware->CodecVolume(2, speaker);
    hardware->CodecVolume(0, handset);
}

bool AudioManager::Connect(int32_t src_port, int32_t src_line, int32_t dst_port, int32_t dst_line) {
    int32_t src = address(src_port, src_line);
    int32_t dst = address(dst_port, dst_line);
    if (src < 0 || dst < 0 || dst == IDLE) {
        warning("AudioManager::Connect: no such port (%d+%d to %d+%d)", src_port, src_line, dst_port, dst_line);
        return false;
    }
    QD::MonitorLock lock(this);
    info("AudioManager::Connect Src:<%s> Dst <%s>", kPortNames[src], kPortNames[dst]);
    if (src < TONE)
        for (int32_t& s : sources_)
            if (s == src)
                s = IDLE;
    sources_[dst] = src;
    return true;
}

bool AudioManager::IsConnected(int32_t port, int32_t line) { return SourceOf(port, line) != IDLE; }

int32_t AudioManager::SourceOf(int32_t port, int32_t line) {
    int32_t p = address(port, line);
    QD::MonitorLock lock(this);
    return p < 0 ? int32_t(IDLE) : sources_[p];
}

bool AudioManager::ReplaceSrcByDst(int32_t dst_port, int32_t dst_line, int32_t src_port, int32_t src_line,
                                   int32_t flag) {
    int32_t dst = address(dst_port, dst_line);
    int32_t src = address(src_port, src_line);
    if (src < 0 || dst < 0 || dst == IDLE) {
        warning("AudioManager::ReplaceSrcByDst: no such port (%d+%d, %d+%d)", dst_port, dst_line, src_port, src_line);
        return false;
    }
    QD::MonitorLock lock(this);
    if (IsPagingActive()) {
        warning("Ignore ReplaceSrcByDst command: paging is active.");
        return false;
    }
    info("AudioManager::ReplaceSrcByDst <%s>, <%s> to <%s>", kPortNames[dst], kPortNames[sources_[dst]],
         kPortNames[src]);
    debug("AudioManager::ReplaceSrcByDst flag %d", flag);
    sources_[dst] = src;
    return true;
}

bool AudioManager::ReplaceSrc(int32_t old_port, int32_t old_line, int32_t new_port, int32_t new_line,
                              int32_t value) {
    int32_t from = address(old_port, old_line);
    int32_t to = address(new_port, new_line);
    if (from < 0 || to < 0)
        return false;
    QD::MonitorLock lock(this);
    if (IsPagingActive()) {
        warning("Ignore ReplaceSrc command: paging is active.");
        return false;
    }
    debug("AudioManager::ReplaceSrc value %d", value);
    for (int32_t dst = 0; dst < AUDIO_PORT_COUNT; ++dst)
        if (sources_[dst] == from) {
            info("AudioManager::ReplaceSrc <%s> to <%s> for dst <%s>", kPortNames[from], kPortNames[to],
                 kPortNames[dst]);
            sources_[dst] = to;
        }
    return true;
}

bool AudioManager::DiscDst(int32_t port, int32_t line) {
    int32_t dst = address(port, line);
    if (dst < 0) {
        warning("AudioManager::DiscDst: no such port (%d+%d)", port, line);
        return false;
    }
    QD::MonitorLock lock(this);
    if (IsPagingActive()) {
        warning("Ignore DiscDst command: paging is active.");
        return false;
    }
    info("AudioManager::DiscDst <%s>", kPortNames[dst]);
    sources_[dst] = IDLE;
    return true;
}

bool AudioManager::DiscSrc(int32_t port, int32_t line) {
    int32_t src = address(port, line);
    if (src < 0) {
        warning("AudioManager::DiscSrc: no such port (%d+%d)", port, line);
        return false;
    }
    QD::MonitorLock lock(this);
    if (IsPagingActive()) {
        warning("Ignore DiscSrc command: paging is active.");
        return false;
    }
    info("AudioManager::DiscSrc <%s>", kPortNames[src]);
    for (int32_t& s : sources_)
        if (s == src)
            s = IDLE;
    return true;
}

// Ends a one-shot tone on the global timer.
class AudioManager::PlayOnceEnd : public QD::TimerEvent {
public:
    PlayOnceEnd(unsigned long ms, int32_t dst, uint32_t serial) : TimerEvent(ms), dst_(dst), serial_(serial) {}
    void execute() override { AudioManager::instance()->EndPlayOnce(dst_, serial_); }

private:
    int32_t dst_;
    uint32_t serial_;
};

bool AudioManager::PlayOnce(int32_t dst_port, int32_t dst_line, int32_t tone) {
    int32_t dst = address(dst_port, dst_line);
    if (dst < 0 || dst == IDLE) {
        warning("AudioManager::PlayOnce: no such port (%d+%d)", dst_port, dst_line);
        return false;
    }
    int32_t time = ToneGenerator::instance()->GetPlayTime(tone);
    uint32_t serial;
    {
        QD::MonitorLock lock(this);
        if (IsPagingActive()) {
            warning("Ignore PlayToneOnce command: paging is active.");
            return false;
        }
        if (time <= 0) {
            info("AudioManager::PlayOnce:<%s>, <%s> time=%d (ignored)", kPortNames[dst], kPortNames[TONE], 0);
            return false;
        }
        diag("AudioManager::PlayOnce:<%s>, <%s> time=%d", kPortNames[dst], kPortNames[TONE], time);
        if (once_serial_[dst] == 0 || sources_[dst] != TONE)
            once_saved_[dst] = sources_[dst];
        sources_[dst] = TONE;
        serial = ++next_once_serial_;
        if (serial == 0)
            serial = ++next_once_serial_;
        once_serial_[dst] = serial;
    }
    auto* end = new PlayOnceEnd(static_cast<unsigned long>(time), dst, serial);
    if (ESL_Singleton<QD::Timer>::instance()->add(end) < 0) {
        // The global timer is stopped: nothing would end the tone.
        delete end;
        EndPlayOnce(dst, serial);
        return false;
    }
    return true;
}

void AudioManager::EndPlayOnce(int32_t dst, uint32_t serial) {
    QD::MonitorLock lock(this);
    if (dst < 0 || dst >= AUDIO_PORT_COUNT || serial != once_serial_[dst])
        return;
    // A destination connected elsewhere meanwhile keeps its new source.
    if (sources_[dst] == TONE && !IsPagingActive())
        sources_[dst] = once_saved_[dst];
    once_saved_[dst] = IDLE;
    once_serial_[dst] = 0;
}

bool AudioManager::IsTonePlaying() {
    QD::MonitorLock lock(this);
    return sources_[ANALOG] == TONE;
}

bool AudioManager::CheckIdle() {
    QD::MonitorLock lock(this);
    for (int32_t port = ANALOG; port <= RTP_PAGE; ++port)
        if (sources_[port] != IDLE)
            return false;
    return true;
}

void AudioManager::AnalogCodecSelect(int32_t codec) {
    QD::MonitorLock lock(this);
    info("AnalogCodecSelect: new=%d cur=%d", codec, codec_);
    if (codec != codec_)
        codec_ = codec;
}

int32_t AudioManager::AnalogCodec() {
    QD::MonitorLock lock(this);
    return codec_;
}

void AudioManager::RequestSwitch() {
    QD::MonitorLock lock(this);
    switch_requested_ = true;
}

bool AudioManager::SwitchRequested() {
    QD::MonitorLock lock(this);
    return switch_requested_;
}

bool AudioManager::TakeSwitchRequest() {
    QD::MonitorLock lock(this);
    bool requested = switch_requested_;
    switch_requested_ = false;
    return requested;
}

void AudioManager::DiscRtpSrc(int32_t line) {
    int32_t src = address(RTP0, line);
    if (src < RTP0 || src > RTP_PAGE)
        return;
    QD::MonitorLock lock(this);
    info("AudioManager::DiscRtpSrc <%s>", kPortNames[src]);
    for (int32_t& s : sources_)
        if (s == src)
            s = IDLE;
}

bool AudioManager::IsPagingActive() {
    QD::MonitorLock lock(this);
    return sources_[ANALOG] == RTP_PAGE;
}

void AudioManager::RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) {
    if (port < RTP0 || port > RTP_PAGE)
        return;
    QD::MonitorLock lock(this);
    debug("AudioManager: payload of <%s> rx %d tx %d", kPortNames[port], receive_pt, send_pt);
    payload_[port - RTP0] = receive_pt;
}

int32_t AudioManager::RtpReceivePayload(int32_t port) {
    if (port < RTP0 || port > RTP_PAGE)
        return -1;
    QD::MonitorLock lock(this);
    return payload_[port - RTP0];
}

bool AudioManager::SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) {
    return ToneGenerator::instance()->SetRingType(channel, type, data, clamp_size(size));
}

bool AudioManager::SetSecondCallTone(int32_t type, const void* data, uint32_t size) {
    return ToneGenerator::instance()->SetSecondCallTone(type, data, clamp_size(size));
}

bool AudioManager::SetClick(int32_t value) { return ToneGenerator::instance()->SetClick(value); }

bool AudioManager::SetHoldTone(int32_t value) { return ToneGenerator::instance()->SetHoldTone(value); }

void AudioManager::SetCountryTones(int32_t index) { ToneGenerator::instance()->SetCountryTones(index); }

int32_t AudioManager::GetSpecialDialToneLength() { return ToneGenerator::instance()->GetSpecialDialToneLength(); }

void AudioManager::CopyTone(int32_t id, ToneSlot& out) { ToneGenerator::instance()->CopyTone(id, out); }

void AudioManager::InstallTone(int32_t id, ToneSlot& in) { ToneGenerator::instance()->InstallTone(id, in); }

bool AudioManager::CheckFormat(const void* data, uint32_t length) {
    try {
        WavReader reader(data, int32_t(length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length));
        // Only u-law plays as a ring sound.
        return reader.format() == WAV_ULAW && reader.length() > 0;
    } catch (const ESL_Exception& e) {
        ESL_Singleton<QD::GlobalLog>::instance()->error("CheckFormat: %s", e.message());
        return false;
    }
}
