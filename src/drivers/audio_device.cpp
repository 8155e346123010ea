#include "drivers/audio_device.h"

#include "core/g711.h"
#include "core/ut_log.h"
#include "drivers/audio_port_cycle.h"
#include "drivers/inca/inca_coder.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "rtp/alog.h"
#include "system/rt_sched.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// "audio": enabled, maximum level 2, format 2.
class AudioDeviceLog : public ESL_Debug_Group {
public:
    AudioDeviceLog() : ESL_Debug_Group("audio", true, 2, 2) {}
};

// Unit-test link channels.
constexpr unsigned kMarkerChannel = 36;
constexpr unsigned kToneReceivedChannel = 68;
constexpr unsigned kToneSentChannel = 76;
constexpr unsigned kLevelChannel = 80;

// At most this many frames of channel 0 are collected in one pass.
constexpr int kMaxReadsPerPass = 16;

struct MarkerPattern {
    uint8_t bytes[TAudio::FRAME_SIZE];
    MarkerPattern() {
        static const char text[15] = "This is a test"; // 14 characters and the zero byte
        for (int i = 0; i < TAudio::FRAME_SIZE; ++i)
            bytes[i] = uint8_t(text[i % 15]);
    }
};
const MarkerPattern g_marker;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t get_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool valid_channel(int channel) { return channel >= 0 && channel < TAudio::CHANNELS; }

} // namespace

AudioToneCheck& audio_tone_check() {
    static AudioToneCheck check;
    return check;
}

TAudio* TAudio::instance() { return ESL_Singleton<TAudio>::instance(); }

const uint8_t* TAudio::marker_pattern() { return g_marker.bytes; }

TAudio::TAudio() : TAudio(ALog::instance()) {}

TAudio::TAudio(ALog* capture)
    : ESL_Thread("audio"), QD::KLog(ESL_Singleton<AudioDeviceLog>::instance()), capture_(capture) {
    for (AudioChannelBuffer& c : channels_) {
        std::memset(c.frame, 0, sizeof c.frame);
        c.length[0] = c.length[1] = 0;
        c.pending = false;
        c.last = 0;
        c.next = 0;
        c.overrun = 0;
    }
    last_tone_[0] = last_tone_[1] = 0;
}

TAudio::~TAudio() { Stop(); }

void TAudio::Start() {
    if (started_.exchange(true))
        return;
    {
        std::lock_guard<std::mutex> g(wait_mutex_);
        waking_ = false;
    }
    start();
}

void TAudio::Stop() {
    if (!started_.exchange(false))
        return;
    stop();
}

void TAudio::wakeup() {
    {
        std::lock_guard<std::mutex> g(wait_mutex_);
        waking_ = true;
    }
    wait_cv_.notify_all();
    ESL_Thread::wakeup();
}

void TAudio::IdleWait(int64_t us) {
    std::unique_lock<std::mutex> g(wait_mutex_);
    wait_cv_.wait_for(g, std::chrono::microseconds(us), [this] { return waking_; });
}

IncaCoder* TAudio::Coder(int channel) { return TovIncaDspMgr::instance()->GetCoder(channel); }

// ------------------------------------------------------------------ the thread

void TAudio::execute() {
    info("AUDIO started");
    const int priority = rt_priority(VIRTUAL_PRIORITY);
    set_priority(priority);
    info("AUDIO priority = %d", priority);
    info("AUDIO Logging: %s", capture_ && capture_->IsEnabled() ? "enabled" : "disabled");
    while (!stop_requested())
        Pass();
}

void TAudio::Pass() {
    if (capture_)
        capture_->Service();
    const int64_t start = now_us();
    int n = 0;
    bool failed = false;
    try {
        while (n < kMaxReadsPerPass && ReadFromDsp(n == 0 ? READ_WAIT_MS : 0))
            ++n;
    } catch (const ESL_Exception& e) {
        // A coder channel that cannot be used (its device gone): logged once per
        // burst; the thread goes on.
        if (!device_error_logged_)
            error("AUDIO: %s", e.message());
        device_error_logged_ = true;
        failed = true;
    }
    const int64_t elapsed = now_us() - start;
    if (elapsed > LONG_SLEEP_US)
        warning("Long Sleep %d.%d", int(elapsed / 1000), int(elapsed % 1000));
    if (n >= 2)
        warning("Multiple READ %d", n);
    if (n == 0) {
        // Nothing came: a channel that answers at once (encoder stopped, device
        // error) must not make the thread spin.
        if (elapsed < READ_WAIT_MS * 1000)
            IdleWait(READ_WAIT_MS * 1000 - elapsed);
        return;
    }
    if (!failed)
        device_error_logged_ = false;
    QD::AudioPortCycle* cycle = QD::GetAudioPortCycle();
    if (!cycle)
        return;
    const int64_t cycle_start = now_us();
    try {
        cycle->ProcessPorts();
    } catch (const ESL_Exception& e) {
        if (!device_error_logged_)
            error("AUDIO: %s", e.message());
        device_error_logged_ = true;
    }
    const int64_t took = now_us() - cycle_start;
    if (took > LONG_SYNC_US)
        warning("Long SYNC %d.%d", int(took / 1000), int(took % 1000));
}

bool TAudio::ReadFromDsp(int timeout_ms) {
    bool delivered = false;
    for (int ch = 0; ch < CHANNELS; ++ch) {
        AudioChannelBuffer& c = channels_[ch];
        const int32_t n = Coder(ch)->ReadAudioPacket(c.frame[c.next], FRAME_SIZE, ch == 0 ? timeout_ms : 0);
        if (n <= 0)
            continue;
        if (ch == 0)
            delivered = true;
        c.length[c.next] = n;
        const uint8_t* f = c.frame[c.next];
        debug("Audio: ch:%d Rx %x %x %x %x %x %x %x %x", ch, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
        if (capture_ && capture_->IsEnabled() && ch == audio_tone_check().channel.load()) {
            QD::AudioPortCycle* cycle = QD::GetAudioPortCycle();
            if (cycle && !cycle->CheckIdle())
                capture_->WriteTx(f, n);
        }
        if (c.pending) {
            if (c.overrun == 0) {
                c.overrun = 1;
            } else {
                warning("Audio: Rx Overflow, channel=%d, size=%d", ch, n);
                c.overrun = 0;
            }
        }
        c.pending = true;
        c.last = c.next;
        c.next = 1 - c.next;
    }
    return delivered;
}

// ------------------------------------------------------------------ frames

int TAudio::Read(uint8_t* buffer, uint8_t* header, int channel) {
    if (!valid_channel(channel))
        return 0;
    bool test_block = false;
    {
        ESL_Guard<ESL_Mutex> guard(lock_);
        if (test_blocks_left_ != 0) {
            BuildTestBlock(buffer);
            test_block = true;
        }
    }
    if (test_block) {
        TovIncaDspMgr* mgr = TovIncaDspMgr::instance();
        if (mgr->get_mic_on(TovIncaDspMgr::NONE) && mgr->IsConnected(channel)) {
            if (Coder(channel)->GetEncoderCodecType() == 2)
                QD::ulaw_to_alaw_buffer(buffer, buffer, FRAME_SIZE);
            return FRAME_SIZE;
        }
    }
    if (header) {
        std::memset(header, 0, HEADER_SIZE);
        const int32_t payload = CodecToPayload(Coder(channel)->GetEncoderCodecType());
        header[1] = uint8_t((header[1] & 0x80) | (payload & 0x7F));
    }
    AudioChannelBuffer& c = channels_[channel];
    if (!c.pending) {
        warning("Audio: Read Underrun, channel=%d", channel);
        return 0;
    }
    const int32_t length = c.length[c.last];
    std::memcpy(buffer, c.frame[c.last], size_t(length));
    if (c.overrun == 0)
        c.pending = false;
    else
        c.next = 1 - c.next;
    c.overrun = 0;
    return length;
}

bool TAudio::Write(const uint8_t* buffer, int length, const uint8_t* header, int channel) {
    if (!valid_channel(channel))
        return false;
    IncaCoder* coder = Coder(channel);
    if (length != 0) {
        const int32_t codec = coder->GetDecoderCodecType();
        // Only whole 20 ms G.711 frames are looked at.
        if (length == FRAME_SIZE && QD::UtIsConnected() && TovIncaDspMgr::instance()->IsConnected(2 + channel)) {
            ESL_Guard<ESL_Mutex> guard(lock_);
            if (codec == 2) {
                uint8_t ulaw[FRAME_SIZE];
                QD::alaw_to_ulaw_buffer(ulaw, buffer, FRAME_SIZE);
                Analyse(ulaw, channel);
            } else {
                Analyse(buffer, channel);
            }
        }
        if (header) {
            const int32_t payload = header[1] & 0x7F;
            if (PayloadToCodec(payload) != codec) {
                warning("TAudio::Write: payload mismatch: ch=%d, current=%d expected=%d", channel, payload,
                        CodecToPayload(codec));
                return false;
            }
        }
        if (length > 0 && capture_ && capture_->IsEnabled() && channel == audio_tone_check().channel.load()) {
            QD::AudioPortCycle* cycle = QD::GetAudioPortCycle();
            if (cycle && !cycle->CheckIdle())
                capture_->WriteRx(buffer, length);
        }
    }
    coder->WriteAudioPacket(buffer, length);
    return true;
}

// ------------------------------------------------------------------ test blocks

void TAudio::SendTestTone(int tone, int count) {
    if (count < 0)
        count = 0;
    if (QD::UtIsConnected())
        QD::UtLog(kToneSentChannel, "%d(%d)", tone, count);
    ESL_Guard<ESL_Mutex> guard(lock_);
    if (tone_analyzer_)
        tone_analyzer_->SetTone(tone);
    marker_id_ = 0;
    test_blocks_left_ = count;
}

void TAudio::SendMarkerBlock(int id, int count) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    marker_id_ = id;
    test_blocks_left_ = count < 0 ? 0 : count;
}

void TAudio::SetTestInstruments(TestToneAnalyzerBase* analyzer, AudioLevelMeterBase* meter) {
    ESL_Guard<ESL_Mutex> guard(lock_);
    tone_analyzer_ = analyzer;
    level_meter_ = meter;
}

void TAudio::BuildTestBlock(uint8_t* out) {
    --test_blocks_left_;
    if (test_blocks_left_ == 0 && marker_id_ != 0) {
        const uint32_t id = uint32_t(marker_id_);
        out[0] = uint8_t(id >> 24);
        out[1] = uint8_t(id >> 16);
        out[2] = uint8_t(id >> 8);
        out[3] = uint8_t(id);
        std::memcpy(out + 4, g_marker.bytes + 4, FRAME_SIZE - 4);
        return;
    }
    if (tone_analyzer_)
        tone_analyzer_->Generate(out, FRAME_SIZE);
    else
        std::memset(out, 0, FRAME_SIZE);
    if (test_blocks_left_ == 0 && QD::UtIsConnected())
        QD::UtLog(kToneSentChannel, "0");
}

void TAudio::Analyse(const uint8_t* frame, int channel) {
    if (std::memcmp(frame + 4, g_marker.bytes + 4, FRAME_SIZE - 4) == 0) {
        const int id = int(get_be32(frame));
        std::printf("Received mark block ID = %d\n", id);
        std::fflush(stdout);
        if (QD::UtIsConnected())
            QD::UtLog(kMarkerChannel, "Id(%d)", id);
    }
    AudioToneCheck& check = audio_tone_check();
    const int32_t mode = check.mode.load();
    if (mode == 0 || !tone_analyzer_) {
        last_tone_[channel] = 0;
    } else {
        tone_analyzer_->AddReceived(frame, FRAME_SIZE);
        const int32_t tone = tone_analyzer_->Evaluate(check.threshold.load(), mode == 2);
        if (tone != last_tone_[channel]) {
            if (QD::UtIsConnected())
                QD::UtLog(kToneReceivedChannel, "%d", tone);
            std::printf("Received test tone: %d\n", tone);
            std::fflush(stdout);
            last_tone_[channel] = tone;
        }
    }
    if (!level_meter_ || !level_meter_->IsActive()) {
        last_level_ = 0;
        return;
    }
    level_meter_->AddSamples(frame, FRAME_SIZE);
    if (level_meter_->Threshold() == 0) {
        const int32_t* powers = level_meter_->GetPowers();
        const int32_t count = level_meter_->FrequencyCount();
        char text[512];
        size_t used = 0;
        text[0] = 0;
        for (int32_t i = 0; i <= count && used < sizeof text; ++i) {
            const int w = std::snprintf(text + used, sizeof text - used, "%d ", int(powers[i]));
            if (w < 0)
                break;
            used += size_t(w);
        }
        if (QD::UtIsConnected())
            QD::UtLog(kLevelChannel, "%s", text);
        return;
    }
    const int32_t bits = level_meter_->Report();
    if (bits != last_level_) {
        if (QD::UtIsConnected())
            QD::UtLog(kLevelChannel, "%d", int(bits));
        last_level_ = bits;
    }
}

// ------------------------------------------------------------------ coders

int32_t TAudio::PayloadToCodec(int32_t payload) {
    switch (payload) {
    case 8:
        return 2;
    case 0:
    case -1:
        return 3;
    case 18:
        return 4;
    default:
        return -1;
    }
}

int32_t TAudio::CodecToPayload(int32_t codec) {
    switch (codec) {
    case 2:
        return 8;
    case 3:
        return 0;
    case 4:
        return 18;
    default:
        return -1;
    }
}

int32_t TAudio::SetEncoderCodec(int channel, int32_t codec) {
    if (!valid_channel(channel))
        return -1;
    IncaCoder* coder = Coder(channel);
    coder->SetEncoderCodecType(codec);
    return coder->ActivateEncoder();
}

void TAudio::SetDecoderCodec(int channel, int32_t codec) {
    if (valid_channel(channel))
        Coder(channel)->SetDecoderCodecType(codec);
}

void TAudio::SetPacketDuration(int channel, int32_t ms) {
    if (valid_channel(channel))
        Coder(channel)->SetEncoderPacketDurationMS(ms);
}

void TAudio::SetSilenceCompression(int channel, int32_t flag) {
    if (valid_channel(channel))
        Coder(channel)->SetSilenceCompression((flag & 0xFF) != 0);
}

int32_t TAudio::GetEncoderCodec(int channel) {
    return valid_channel(channel) ? Coder(channel)->GetEncoderCodecType() : -1;
}

int32_t TAudio::GetDecoderCodec(int channel) {
    return valid_channel(channel) ? Coder(channel)->GetDecoderCodecType() : -1;
}
