#include "audio/audio_manager.h"

#include "audio/am_log.h"
#include "audio/audio_diagnostics.h"
#include "audio/codec_params.h"
#include "audio/tone_generator.h"
#include "audio/tov_audio_manager.h"
#include "audio/wav.h"
#include "config/config_guards.h"
#include "config/config_records.h"
#include "core/qd_log.h"
#include "core/ut_log.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"

#include <cstring>

namespace {

static_assert(kCountryToneRows == country_cfg::COUNTRIES, "one country tone table");

// Unit-test link channels: tone changes and connection lines.
constexpr unsigned kToneChannel = 53;
constexpr unsigned kConnectionChannel = 44;

// Image sizes reach the generator as int32.
int32_t clamp_size(uint32_t size) { return size > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(size); }

const char* const kPortNames[AP_TOTAL] = {"ANALOG", "MEM",  "MIXER0",   "MIXER1", "MIXER_ANALOG", "MIXER_TONE", "RTP0",
                                          "RTP1",   "RTP_PAGE", "TONE", "DTMF",   "PSEUDO_DTMF",  "IDLE"};

const char* const kToneNames[] = {"RingInt",        "RingExt", "DialTone", "RingBackTone", "Silence", "BusyTone",
                                  "FastBusyTone", "SecondCallTone", "Click", "Unknown", "HoldTone"};

struct SilenceFrame {
    uint8_t bytes[audio_port_t::FRAME_SIZE];
    SilenceFrame() { std::memset(bytes, 0xFF, sizeof bytes); }
};
const SilenceFrame g_silence;

bool is_rtp(int32_t port) { return port == RTP0 || port == RTP1 || port == RTP_PAGE; }
bool is_voice_sink(int32_t port) { return port == ANALOG || port == MIXER0 || port == MIXER1; }

} // namespace

// ------------------------------------------------------------------ ports

AudioPort::AudioPort(AudioManager* manager, int32_t index) : QD::KLog(&AmTraceGroup::instance()), manager_(manager) {
    port = index;
}

AudioPort::~AudioPort() = default;

void AudioPort::Setup(int32_t port_index, AudioPortRead read_cb, AudioPortWrite write_cb, AudioPortInfo info_cb,
                      int32_t port_id) {
    port = port_index;
    read = std::move(read_cb);
    write = std::move(write_cb);
    audio_port_t::info = std::move(info_cb);
    id = port_id;
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    source_.port = IDLE;
    source_.line = 0;
    saved_.port = IDLE;
    saved_.line = 0;
}

bool AudioPort::Read() {
    if (!read) {
        error("Unitialized Read call Port=%d Id=%d", port, id);
        return false;
    }
    int32_t n = read(id, frame, FRAME_SIZE, header);
    // A callback never makes the port claim more than its frame holds.
    length = n < 0 ? 0 : (n > FRAME_SIZE ? FRAME_SIZE : n);
    return true;
}

int32_t AudioPort::Write(const uint8_t* data, int32_t len, const uint8_t* hdr) {
    if (!write) {
        error("Unitialized Write call Port %d Id %d", port, id);
        return 0;
    }
    return write(id, data, len, hdr);
}

void AudioPort::GetInfo(PortInfo* out) {
    out->payload = 0;
    out->ptime = 20;
    if (audio_port_t::info)
        audio_port_t::info(id, out);
}

AudioSource AudioPort::Source() {
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    return source_;
}

AudioSource AudioPort::Saved() {
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    return saved_;
}

int32_t AudioPort::PlayTime() {
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    return play_time_;
}

AudioSource AudioPort::SourceForCycle(uint32_t* generation) {
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    *generation = generation_;
    return source_;
}

void AudioPort::SetRecord(AudioSource& record, int32_t src, int32_t line) {
    int32_t old_port;
    {
        std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
        old_port = record.port;
        record.port = src;
        record.line = line;
        record.frames = 0;
        if (&record == &source_) {
            ++generation_;
            expired_ = false;
            warned_digit_ = false;
        }
    }
    if ((old_port == TONE || src == TONE) && QD::UtIsConnected()) {
        if (old_port == TONE)
            QD::UtLog(kToneChannel, "off");
        if (src == TONE)
            QD::UtLog(kToneChannel, "on:%d", line);
    }
}

void AudioPort::ResetRecord(AudioSource& record) {
    int32_t old_port;
    {
        std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
        old_port = record.port;
        record.port = IDLE;
        record.line = 0;
        if (&record == &source_) {
            ++generation_;
            expired_ = false;
        }
    }
    if (old_port == TONE && QD::UtIsConnected())
        QD::UtLog(kToneChannel, "off");
}

void AudioPort::ChangeSource(int32_t src, int32_t line) {
    manager_->notify_connect(port, id, src, line, source_.port, source_.line);
    SetRecord(source_, src, line);
}

void AudioPort::Connect(int32_t src, int32_t line) {
    ResetRecord(saved_);
    {
        std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
        play_time_ = 0;
    }
    ChangeSource(src, line);
}

void AudioPort::PlayFor(int32_t src, int32_t line, int32_t time) {
    if (time == 0 && src != RTP_PAGE) {
        Connect(src, line);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
        // A timed source replacing a running one keeps what came before the first.
        if (play_time_ == 0 && !expired_)
            saved_ = source_;
        play_time_ = src == RTP_PAGE ? AudioManager::PAGING_TIME : time;
    }
    ChangeSource(src, line);
}

void AudioPort::Disconnect() {
    ResetRecord(saved_);
    {
        std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
        play_time_ = 0;
    }
    manager_->notify_connect(port, id, IDLE, 0, source_.port, source_.line);
    ResetRecord(source_);
}

void AudioPort::SetSaved(int32_t src, int32_t line) { SetRecord(saved_, src, line); }

void AudioPort::DropSaved() {
    ResetRecord(saved_);
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    play_time_ = 0;
}

void AudioPort::EndPaging() {
    if (source_.port == RTP_PAGE) {
        manager_->notify_connect(port, id, IDLE, 0, source_.port, source_.line);
        ResetRecord(source_);
    }
    if (saved_.port == RTP_PAGE)
        ResetRecord(saved_);
    if (saved_.port != IDLE)
        ChangeSource(saved_.port, saved_.line);
}

bool AudioPort::Tick(uint32_t generation) {
    std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
    if (generation != generation_)
        return false; // a new source came meanwhile: its first frame is the next one
    ++source_.frames;
    if (play_time_ == 0 || expired_)
        return false;
    play_time_ -= 20;
    if (play_time_ > 0)
        return false;
    play_time_ = 0;
    expired_ = true;
    return true;
}

void AudioPort::EndTimed(uint32_t generation) {
    {
        std::lock_guard<std::mutex> guard(manager_->sources_mutex_);
        if (generation != generation_ || !expired_)
            return; // another source took its place meanwhile
    }
    AudioSource back = Saved();
    ChangeSource(back.port, back.line);
    ResetRecord(saved_);
}

// ------------------------------------------------------------------ lock

AudioManager::Lock::Lock(AudioManager* manager) : lock_(manager), manager_(manager) { manager_->on_lock(); }

AudioManager::Lock::~Lock() {
    manager_->need_switch();
    lock_.notifyAll();
}

// ------------------------------------------------------------------ manager

AudioManager* AudioManager::instance() { return ESL_Singleton<TovAudioManager>::instance(); }

const uint8_t* AudioManager::silence_frame() { return g_silence.bytes; }

AudioManager::AudioManager() : QD::KLog(&AmTraceGroup::instance()) {
    for (int32_t i = 0; i < AP_TOTAL; ++i)
        ports_[i] = new AudioPort(this, i);
    std::memset(tone_frame_, 0xFF, sizeof tone_frame_);
    previous_provider_ = QD::SetConfigToneProvider(this);
    previous_observer_ = QD::RTPManager::SetPayloadObserver(this);
    previous_cycle_ = QD::SetAudioPortCycle(this);
}

AudioManager::~AudioManager() {
    // Removes itself only where it is still the one installed.
    if (QD::GetConfigToneProvider() == this)
        QD::SetConfigToneProvider(previous_provider_);
    QD::RtpPayloadObserver* mine = QD::RTPManager::SetPayloadObserver(previous_observer_);
    if (mine != this)
        QD::RTPManager::SetPayloadObserver(mine);
    QD::AudioPortCycle* cycle = QD::SetAudioPortCycle(previous_cycle_);
    if (cycle != this)
        QD::SetAudioPortCycle(cycle);
    for (int32_t i = AP_TOTAL - 1; i >= 0; --i)
        delete ports_[i];
}

int32_t AudioManager::PortIndex(int32_t port, int32_t line) { return port < TONE ? port + line : port; }

const char* AudioManager::ToneName(int32_t tone) {
    if (tone == -1)
        return "";
    if (tone >= 0 && tone < int32_t(sizeof kToneNames / sizeof kToneNames[0]))
        return kToneNames[tone];
    return "Unknown";
}

std::string AudioManager::PortName(int32_t index, int32_t line) {
    if (index < 0 || index >= AP_TOTAL)
        return "UNKNOWN";
    std::string name = kPortNames[index];
    if (index == TONE) {
        name += ':';
        name += ToneName(line);
    }
    return name;
}

std::string AudioManager::SourceName(int32_t index) {
    AudioSource s = ports_[index]->Source();
    return PortName(s.port, s.line);
}

int32_t AudioManager::CheckedIndex(const char* operation, int32_t port, int32_t line) {
    int32_t index = PortIndex(port, line);
    bool inside = port >= 0 && port < AP_TOTAL && (port >= TONE || (index >= 0 && index < TONE));
    if (!inside) {
        warning("AudioManager::%s: no such port (%d, %d)", operation, port, line);
        return -1;
    }
    return index;
}

int32_t AudioManager::CheckedDestination(const char* operation, int32_t port, int32_t line) {
    int32_t index = CheckedIndex(operation, port, line);
    if (index == IDLE) {
        warning("AudioManager::%s: IDLE takes no source", operation);
        return -1;
    }
    return index;
}

int32_t AudioManager::FindDestination(int32_t s, bool with_saved) {
    for (int32_t d = 0; d < TONE; ++d) {
        if (ports_[d]->Source().port == s)
            return d;
        if (with_saved && ports_[d]->Saved().port == s)
            return d;
    }
    return -1;
}

int32_t AudioManager::Initialize() {
    CodecM::Initialize();
    info("AudioManager Initialize()");
    aec_flags_ = 0;
    SetSpeakerAEC(true);
    SetHeadsetAEC(false);
    QD::MonitorLock lock(this);
    calibrated_ = false;
    volume_restore_ = false;
    return 0;
}

namespace {
constexpr uint8_t kAecSpeaker = 1, kAecHeadset = 2, kAecHandset = 4;
constexpr unsigned long kCalibrationWaitMs = 1000;
constexpr unsigned kCalibrationPlayMs = 1500;
} // namespace

void AudioManager::SetAecFlag(uint8_t bit, bool on) {
    if (on)
        aec_flags_ |= bit;
    else
        aec_flags_ &= uint8_t(~bit);
}

void AudioManager::SetSpeakerAEC(bool on) {
    SetAecFlag(kAecSpeaker, on);
    info("AEC for Speaker is %s", on ? "On" : "Off");
}

void AudioManager::SetHeadsetAEC(bool on) {
    SetAecFlag(kAecHeadset, on);
    info("AEC for Headset is %s", on ? "On" : "Off");
}

void AudioManager::SetHandsetAEC(bool on) {
    SetAecFlag(kAecHandset, on);
    info("AEC for Handset is %s\n", on ? "On" : "Off");
}

bool AudioManager::IsAecOn() {
    const uint8_t flags = aec_flags_.load();
    switch (TAbstractHardware::instance()->GetCodec()) {
    case 0:
        return (flags & kAecHandset) != 0;
    case 1:
        return (flags & kAecHeadset) != 0;
    case 2:
        return (flags & kAecSpeaker) != 0;
    default:
        return false;
    }
}

bool AudioManager::IsCalibrated() {
    QD::MonitorLock lock(this);
    return calibrated_;
}

void AudioManager::Calibrate() {
    if (IsCalibrated()) {
        warning("AudioManager: Already calibrated!");
        return;
    }
    info("AudioManager: calibration start");
    {
        QD::MonitorLock lock(this);
        TAbstractHardware::instance()->CodecVolume(2, 20);
        AnalogCodecSelect(2);
        Connect(RTP0, 0, ANALOG, 0);
        // Until the next change by another thread, at most a second.
        lock.wait(kCalibrationWaitMs);
    }
    sleep_ms(kCalibrationPlayMs);
    QD::MonitorLock lock(this);
    DiscDst(ANALOG, 0);
    calibrated_ = true;
    info("AudioManager: calibration done");
}

void AudioManager::RecordAnalogIn(const uint8_t* frame, int32_t length) {
    AudioDiagnostics::instance()->input.AddFrame(frame, length);
}

void AudioManager::RecordAnalogOut(const uint8_t* frame, int32_t length) {
    AudioDiagnostics::instance()->output.AddFrame(frame, length);
}

void AudioManager::Shutdown() {}

void AudioManager::RestoreCodecVolumes() {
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

void AudioManager::RequestVolumeRestore() {
    Lock lock(this);
    volume_restore_ = true;
}

bool AudioManager::VolumeRestoreRequested() {
    QD::MonitorLock lock(this);
    return volume_restore_;
}

void AudioManager::AnalogCodecSelect(int32_t codec) {
    QD::MonitorLock lock(this);
    info("AnalogCodecSelect: new=%d cur=%d", codec, analog_codec_.load());
    analog_codec_ = codec;
    new_analog_codec_ = codec;
}

void AudioManager::SetAnalogCodec(int32_t codec) { AnalogCodecSelect(codec); }

int32_t AudioManager::AnalogCodec() { return new_analog_codec_.load(); }

bool AudioManager::IsPagingActive() { return ports_[ANALOG]->Source().port == RTP_PAGE; }

bool AudioManager::IsTonePlaying() { return ports_[ANALOG]->Source().port == TONE; }

bool AudioManager::CheckIdle() {
    for (int32_t p = 0; p < TONE; ++p)
        if (ports_[p]->Source().port != IDLE)
            return false;
    return true;
}

bool AudioManager::IsAnalogUnused() {
    QD::MonitorLock lock(this);
    for (int32_t p = 0; p < TONE; ++p)
        if (ports_[p]->Source().port == ANALOG)
            return false;
    return true;
}

bool AudioManager::IsConnected(int32_t port, int32_t line) {
    int32_t index = CheckedIndex("IsConnected", port, line);
    if (index < 0)
        return false;
    QD::MonitorLock lock(this);
    return ports_[index]->Source().port != IDLE;
}

bool AudioManager::IsConnectedTo(int32_t src_port, int32_t src_line, int32_t dst_port, int32_t dst_line) {
    int32_t s = CheckedIndex("IsConnectedTo", src_port, src_line);
    int32_t d = CheckedIndex("IsConnectedTo", dst_port, dst_line);
    if (s < 0 || d < 0)
        return false;
    QD::MonitorLock lock(this);
    return ports_[d]->Source().port == s;
}

AudioSource AudioManager::GetSource(int32_t index) {
    if (index < 0 || index >= AP_TOTAL) {
        warning("AudioManager::GetSource: no such port %d", index);
        return AudioSource();
    }
    return ports_[index]->Source();
}

AudioSource AudioManager::GetSaved(int32_t index) {
    if (index < 0 || index >= AP_TOTAL)
        return AudioSource();
    return ports_[index]->Saved();
}

int32_t AudioManager::GetPlayTime(int32_t index) {
    if (index < 0 || index >= AP_TOTAL)
        return 0;
    return ports_[index]->PlayTime();
}

PortInfo AudioManager::GetPortInfo(int32_t index) {
    PortInfo out{0, 20};
    if (index < 0 || index >= AP_TOTAL) {
        warning("AudioManager::GetPortInfo: no such port %d", index);
        return out;
    }
    ports_[index]->GetInfo(&out);
    return out;
}

bool AudioManager::Connect(int32_t src_port, int32_t src_line, int32_t dst_port, int32_t dst_line) {
    int32_t s = CheckedIndex("Connect", src_port, src_line);
    int32_t d = CheckedDestination("Connect", dst_port, dst_line);
    if (s < 0 || d < 0)
        return false;
    Lock lock(this);
    diag("AudioManager::Connect Src:<%s> Dst <%s>", PortName(s, src_line).c_str(), PortName(d, dst_line).c_str());
    if (IsPagingActive() && d == ANALOG) {
        ports_[ANALOG]->SetSaved(s, src_line);
        return true;
    }
    if (src_port < TONE)
        DiscSrc(src_port, src_line);
    ports_[d]->Connect(s, src_line);
    return true;
}

bool AudioManager::DiscDst(int32_t port, int32_t line) {
    int32_t d = CheckedDestination("DiscDst", port, line);
    if (d < 0)
        return false;
    Lock lock(this);
    diag("AudioManager::DiscDst <%s> from <%s>", PortName(d, line).c_str(), SourceName(d).c_str());
    if (d == ANALOG && IsPagingActive())
        ports_[ANALOG]->DropSaved();
    else
        ports_[d]->Disconnect();
    return true;
}

bool AudioManager::DiscSrc(int32_t port, int32_t line) {
    int32_t s = CheckedIndex("DiscSrc", port, line);
    if (s < 0)
        return false;
    Lock lock(this);
    if (port >= TONE) {
        warning("AudioManager::DiscSrc Can not disc Src port <%s>", PortName(s, line).c_str());
        return false;
    }
    int32_t d = FindDestination(s, true);
    if (d < 0)
        return true;
    diag("AudioManager::DiscSrc <%s> from <%s>", PortName(s, line).c_str(), PortName(d).c_str());
    if (s == RTP_PAGE)
        ports_[d]->EndPaging();
    else if (IsPagingActive() && d == ANALOG)
        ports_[d]->DropSaved();
    else
        ports_[d]->Disconnect();
    return true;
}

bool AudioManager::ReplaceSrc(int32_t old_port, int32_t old_line, int32_t new_port, int32_t new_line, int32_t time) {
    int32_t o = CheckedIndex("ReplaceSrc", old_port, old_line);
    int32_t n = CheckedIndex("ReplaceSrc", new_port, new_line);
    if (o < 0 || n < 0)
        return false;
    Lock lock(this);
    if (old_port >= TONE) {
        warning("AudioManager::ReplaceSrc Can not replace Src port. Src=%d; Id=%d", old_port, old_line);
        return false;
    }
    if (IsPagingActive() && time != 0) {
        warning("Ignore ReplaceSrc command: paging is active.");
        return false;
    }
    if (new_port < TONE)
        DiscSrc(new_port, new_line);
    int32_t d = FindDestination(o, false);
    if (d < 0) {
        warning("AudioManager::ReplaceSrc: OldSrcNot Found <%s>", PortName(o, old_line).c_str());
        return false;
    }
    diag("AudioManager::ReplaceSrc <%s> to <%s> for dst <%s>", PortName(o, old_line).c_str(),
         PortName(n, new_line).c_str(), PortName(d).c_str());
    if (!IsPagingActive() || d != ANALOG)
        ports_[d]->PlayFor(n, new_line, time);
    else
        ports_[ANALOG]->SetSaved(n, new_line);
    return true;
}

bool AudioManager::ReplaceSrcByDst(int32_t dst_port, int32_t dst_line, int32_t new_port, int32_t new_line,
                                   int32_t time) {
    int32_t d = CheckedDestination("ReplaceSrcByDst", dst_port, dst_line);
    int32_t n = CheckedIndex("ReplaceSrcByDst", new_port, new_line);
    if (d < 0 || n < 0)
        return false;
    Lock lock(this);
    diag("AudioManager::ReplaceSrcByDst <%s>, <%s> to <%s>", PortName(d, dst_line).c_str(), SourceName(d).c_str(),
         PortName(n, new_line).c_str());
    if (IsPagingActive() && time != 0) {
        warning("Ignore ReplaceSrcByDst command: paging is active.");
        return false;
    }
    if (new_port < TONE)
        DiscSrc(new_port, new_line);
    if (IsPagingActive() && d == ANALOG) {
        ports_[ANALOG]->SetSaved(n, new_line);
        return true;
    }
    ports_[d]->PlayFor(n, new_line, time);
    return true;
}

bool AudioManager::PlayOnce(int32_t dst_port, int32_t dst_line, int32_t tone) {
    int32_t d = CheckedDestination("PlayOnce", dst_port, dst_line);
    if (d < 0)
        return false;
    Lock lock(this);
    if (IsPagingActive()) {
        warning("Ignore PlayToneOnce command: paging is active.");
        return false;
    }
    const int32_t t = ToneGenerator::instance()->GetPlayTime(tone);
    if (t == 0) {
        info("AudioManager::PlayOnce:<%s>, <%s> time=%d (ignored)", PortName(d, dst_line).c_str(),
             PortName(TONE, tone).c_str(), 0);
        return false;
    }
    diag("AudioManager::PlayOnce:<%s>, <%s> time=%d", PortName(d, dst_line).c_str(), PortName(TONE, tone).c_str(), t);
    // The port cycle counts the tone's frames and gives the port back its source.
    ports_[d]->PlayFor(TONE, tone, t);
    return true;
}

void AudioManager::RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) {
    debug("AudioManager: payload of <%s> rx %d tx %d", PortName(port).c_str(), receive_pt, send_pt);
    if (port < RTP0 || port > RTP_PAGE)
        return;
    notify_payload_change(RTP0, port - RTP0);
}

QD::String AudioManager::PrintConnections() {
    QD::String result;
    bool any = false;
    for (int32_t d = 0; d < TONE; ++d) {
        AudioSource s = ports_[d]->Source();
        if (s.port == IDLE)
            continue;
        std::string line = "<" + PortName(d) + "> <- <" + PortName(s.port, s.line) + ">";
        if (QD::UtIsConnected())
            QD::UtLog(kConnectionChannel, "AUDIO:%s", line.c_str());
        result += line.c_str();
        result += "\n";
        any = true;
    }
    if (!any)
        result = "No connections";
    return result;
}

// ------------------------------------------------------------------ port cycle

void AudioManager::ProcessPorts() {
    Read(ANALOG);
    Read(MEM);
    Read(RTP0);
    Read(RTP1);
    Read(RTP_PAGE);
    Write(MIXER0);
    Write(MIXER1);
    Read(MIXER_ANALOG);
    Write(ANALOG);
    Write(MEM);
    Write(MIXER_ANALOG);
    Read(MIXER0);
    Read(MIXER1);
    Write(RTP0);
    Write(RTP1);
}

void AudioManager::Read(int32_t port) {
    ESL_ASSERT(port >= 0 && port < AP_TOTAL);
    AudioPort& reader = *ports_[port];
    reader.Read();
    if (port == ANALOG)
        RecordAnalogIn(reader.frame, reader.length);
}

void AudioManager::Write(int32_t port) {
    ESL_ASSERT(port >= 0 && port < AP_TOTAL);
    const int32_t p = port;
    AudioPort& writer = *ports_[p];
    uint32_t generation = 0;
    const AudioSource s = writer.SourceForCycle(&generation);
    const int32_t codec = GetConnectionCodec(s.port, p);

    const uint8_t* header = idle_header_;
    const uint8_t* data = nullptr;
    int32_t length = audio_port_t::FRAME_SIZE;
    if (s.port >= 0 && s.port < TONE) {
        const AudioPort& from = *ports_[s.port];
        data = from.frame;
        length = from.length;
        header = from.header;
    } else if (s.port == TONE) {
        ToneGenerator::instance()->GetTone(s.line, s.frames, tone_frame_);
        data = tone_frame_;
    } else if (s.port == DTMF || s.port == PSEUDO_DTMF) {
        try {
            if (s.port == DTMF)
                ToneGenerator::instance()->GetDtmfTone(char(s.line), s.frames, tone_frame_);
            else
                ToneGenerator::instance()->GetPseudoDtmfTone(char(s.line), s.frames, tone_frame_);
            data = tone_frame_;
        } catch (const ESL_Exception& e) {
            // A source that is no digit plays silence; one line per source.
            bool first;
            {
                std::lock_guard<std::mutex> guard(sources_mutex_);
                first = !writer.warned_digit_;
                writer.warned_digit_ = true;
            }
            if (first)
                error("AudioManager::Write port %d: %s", p, e.message());
            data = g_silence.bytes;
        }
    } else if (is_voice_sink(p)) {
        data = g_silence.bytes;
    } else {
        length = 0;
    }

    if (writer.Tick(generation)) {
        Lock lock(this);
        writer.EndTimed(generation);
    }

    if (data && length != 0 && codec != 0) {
        debug("Write port %d from %d %d payload=%d len=%d", p, s.port, s.line, header[1] & 0x7F, length);
        if (p == ANALOG)
            RecordAnalogOut(data, length);
        writer.Write(data, length, header);
    } else if (is_rtp(p)) {
        writer.Write(data, codec != 0 ? length : 0, header);
    } else if (is_rtp(s.port) && is_voice_sink(p)) {
        writer.Write(data, 0, header);
    }
}

// ------------------------------------------------------------------ tones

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
        return true;
    } catch (const ESL_Exception& e) {
        ESL_Singleton<QD::GlobalLog>::instance()->error("CheckFormat: %s", e.message());
        return false;
    }
}
