#include "audio/tov_audio_manager.h"

#include "audio/audio_switch_devices.h"
#include "drivers/abstract_hardware.h"
#include "drivers/real_hardware.h"
#include "esl/esl_assert.h"
#include "esl/esl_object_manager.h"
#include "system/rt_sched.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Virtual real-time priority of the switch thread.
constexpr int kSwitchPriority = 50;

AudioSwitchDevices* devices() { return AudioSwitchDevices::instance(); }

bool is_dsp_side(int32_t port) { return port == IDLE || port == ANALOG || port == MIXER0 || port == MIXER1; }

// mixer_info asks for the info of a mixer's source, which may be a mixer again:
// a loop of mixers ends here.
thread_local int g_info_depth = 0;
constexpr int kMaxInfoDepth = 4;

// The managers whose threads run.
std::mutex g_started_mutex;
std::vector<TovAudioManager*>& started_managers() {
    static std::vector<TovAudioManager*> managers;
    return managers;
}

} // namespace

const char* const TovAudioManager::TABLE_HEADER = "   A  M  M0 M1 MA MT R0 R1 RP T  D  PD I  ";

TovAudioManager::TovAudioManager()
    : switch_thread_(new QD::Thread_Adaptor<TovAudioManager>(this, &TovAudioManager::switch_thread, "am_switch")) {
    fill_tables();
}

TovAudioManager::~TovAudioManager() {
    {
        std::lock_guard<std::mutex> guard(g_started_mutex);
        auto& started = started_managers();
        started.erase(std::remove(started.begin(), started.end(), this), started.end());
    }
    stop_threads();
}

void TovAudioManager::stop_threads() {
    timer_.stop();
    bool running;
    {
        Lock lock(this);
        running = running_;
        running_ = false;
    }
    if (running) {
        switch_thread_->wait();
        switch_thread_.reset(
            new QD::Thread_Adaptor<TovAudioManager>(this, &TovAudioManager::switch_thread, "am_switch"));
    }
}

void TovAudioManager::stop_started() {
    std::lock_guard<std::mutex> guard(g_started_mutex);
    for (TovAudioManager* manager : started_managers())
        manager->stop_threads();
    started_managers().clear();
}

void TovAudioManager::fill_tables() {
    std::memset(active_codecs_, 0, sizeof active_codecs_);
    std::memset(pending_codecs_, 0, sizeof pending_codecs_);
    for (int32_t dst = 0; dst < AP_TOTAL; ++dst) {
        active_codecs_[IDX(IDLE, dst)] = CODEC_ULAW;
        pending_codecs_[IDX(IDLE, dst)] = CODEC_ULAW;
    }
}

void TovAudioManager::register_callbacks() {
    using namespace std::placeholders;
    auto null_read = [](int32_t, uint8_t*, int32_t, uint8_t* header) -> int32_t {
        if (header)
            header[1] &= 0x80;
        return 0;
    };
    auto null_write = [](int32_t, const uint8_t*, int32_t, const uint8_t*) -> int32_t { return 1; };
    auto default_info = [](int32_t, PortInfo*) {};
    auto analog_r = std::bind(&TovAudioManager::analog_read, this, _1, _2, _3, _4);
    auto analog_w = std::bind(&TovAudioManager::analog_write, this, _1, _2, _3, _4);
    auto mixer_r = std::bind(&TovAudioManager::mixer_read, this, _1, _2, _3, _4);
    auto mixer_w = std::bind(&TovAudioManager::mixer_write, this, _1, _2, _3, _4);
    auto mixer_i = std::bind(&TovAudioManager::mixer_info, this, _1, _2);
    auto rtp_r = std::bind(&TovAudioManager::rtp_read, this, _1, _2, _3, _4);
    auto rtp_w = std::bind(&TovAudioManager::rtp_write, this, _1, _2, _3, _4);
    auto rtp_i = std::bind(&TovAudioManager::rtp_info, this, _1, _2);
    auto mem_r = std::bind(&TovAudioManager::mem_read, this, _1, _2, _3, _4);
    auto mem_w = std::bind(&TovAudioManager::mem_write, this, _1, _2, _3, _4);

    port(ANALOG).Setup(ANALOG, analog_r, analog_w, default_info, 0);
    port(MEM).Setup(MEM, mem_r, mem_w, default_info, 0);
    port(MIXER0).Setup(MIXER0, mixer_r, mixer_w, mixer_i, 0);
    port(MIXER1).Setup(MIXER1, mixer_r, mixer_w, mixer_i, 1);
    port(MIXER_ANALOG).Setup(MIXER_ANALOG, null_read, null_write, mixer_i, 0);
    port(MIXER_TONE).Setup(MIXER_TONE, mixer_r, mixer_w, mixer_i, 3);
    port(RTP0).Setup(RTP0, rtp_r, rtp_w, rtp_i, 0);
    port(RTP1).Setup(RTP1, rtp_r, rtp_w, rtp_i, 1);
    port(RTP_PAGE).Setup(RTP_PAGE, rtp_r, rtp_w, rtp_i, 2);
    for (int32_t p : {TONE, DTMF, PSEUDO_DTMF, IDLE})
        port(p).Setup(p, null_read, null_write, default_info, 0);
}

int32_t TovAudioManager::Initialize() {
    info("initialize: start");
    {
        QD::MonitorLock lock(this);
        fill_tables();
        register_callbacks();
    }
    const int32_t result = AudioManager::Initialize();
    if (result != 0)
        return result;
    // What the threads use exists before they start, and so outlives them.
    devices()->Prepare();
    TRealHardware::instance();
    if (!clock_started_) {
        devices()->StartVoiceClock();
        clock_started_ = true;
    }
    bool start_thread = false;
    {
        QD::MonitorLock lock(this);
        if (!running_) {
            running_ = true;
            start_thread = true;
        }
    }
    if (start_thread) {
        switch_thread_->start();
        timer_.start(1, "am");
        std::lock_guard<std::mutex> guard(g_started_mutex);
        started_managers().push_back(this);
        if (ESL_Object_Manager::active())
            ESL_Object_Manager::instance()->at_exit(&TovAudioManager::stop_started);
    }
    info("initialize: done");
    return 0;
}

void TovAudioManager::Shutdown() {
    info("shutdown: start");
    timer_.stop();
    if (clock_started_) {
        devices()->StopVoiceClock();
        clock_started_ = false;
    }
    AudioManager::Shutdown();
    {
        std::lock_guard<std::mutex> guard(g_started_mutex);
        auto& started = started_managers();
        started.erase(std::remove(started.begin(), started.end(), this), started.end());
    }
    stop_threads();
    info("shutdown: done");
}

// ------------------------------------------------------------------ tables

int8_t TovAudioManager::active(int32_t src, int32_t dst) const {
    return __atomic_load_n(&active_codecs_[IDX(src, dst)], __ATOMIC_RELAXED);
}

int32_t TovAudioManager::GetConnectionCodec(int32_t src, int32_t dst) {
    ESL_ASSERT(src >= 0 && src < AP_TOTAL);
    ESL_ASSERT(dst >= 0 && dst < AP_TOTAL);
    return active(src, dst);
}

void TovAudioManager::Read(int32_t port) {
    ESL_ASSERT(port >= 0 && port < AP_TOTAL);
    AudioManager::Read(port);
}

void TovAudioManager::Write(int32_t port) {
    ESL_ASSERT(port >= 0 && port < AP_TOTAL);
    AudioManager::Write(port);
}

bool TovAudioManager::SwitchPending() {
    QD::MonitorLock lock(this);
    return switch_needed_;
}

std::vector<int8_t> TovAudioManager::ActiveCodecs() {
    QD::MonitorLock lock(this);
    return std::vector<int8_t>(active_codecs_, active_codecs_ + TABLE_SIZE);
}

std::vector<int8_t> TovAudioManager::PendingCodecs() {
    QD::MonitorLock lock(this);
    return std::vector<int8_t>(pending_codecs_, pending_codecs_ + TABLE_SIZE);
}

std::string TovAudioManager::table_text(const int8_t* table) {
    std::string out = TABLE_HEADER;
    char entry[8];
    for (int32_t r = 0; r < AP_TOTAL; ++r) {
        out += '\n';
        out.append(TABLE_HEADER + 3 * r + 3, 3);
        for (int32_t c = 0; c < AP_TOTAL; ++c) {
            std::snprintf(entry, sizeof entry, "%-3d", int(table[IDX(r, c)]));
            out += entry;
        }
    }
    return out;
}

QD::String TovAudioManager::PrintConnections() {
    QD::String result = AudioManager::PrintConnections();
    std::string table;
    {
        QD::MonitorLock lock(this);
        table = table_text(active_codecs_);
    }
    AudioSwitchDevices* dev = devices();
    char codecs[96];
    std::snprintf(codecs, sizeof codecs, "decoder codec: %d %d\nencoder codec: %d %d", int(dev->GetDecoderCodec(0)),
                  int(dev->GetDecoderCodec(1)), int(dev->GetEncoderCodec(0)), int(dev->GetEncoderCodec(1)));
    result += "\n";
    result += table.c_str();
    result += "\n";
    result += codecs;
    return result;
}

// ------------------------------------------------------------------ change hooks

void TovAudioManager::on_lock() { ++change_level_; }

void TovAudioManager::need_switch() {
    --change_level_;
    ESL_ASSERT(change_level_ >= 0);
    if (change_level_ != 0)
        return;
    switch_needed_ = new_analog_codec_.load() != analog_codec_.load() ||
                     std::memcmp(active_codecs_, pending_codecs_, sizeof active_codecs_) != 0;
    diag("need_switch: %d", switch_needed_ ? 1 : 0);
}

void TovAudioManager::RequestVolumeRestore() {
    Lock lock(this);
    volume_restore_ = true;
}

// ------------------------------------------------------------------ codec choice

int32_t TovAudioManager::PayloadToCodec(int32_t payload) {
    switch (payload) {
    case 0:
    case -1:
        return CODEC_ULAW;
    case 8:
        return CODEC_ALAW;
    case 18:
        return CODEC_G729;
    default:
        warning("PayloadToCodec: payload type %d has no DSP codec, the connection carries none", payload);
        return CODEC_NONE;
    }
}

int32_t TovAudioManager::negotiate_connection_codec(int32_t src, int32_t dst) {
    const std::string s = PortName(src), d = PortName(dst);
    debug("negotiate_connection_codec: <%s> -> <%s>", s.c_str(), d.c_str());
    int32_t codec = CODEC_NONE;
    if ((dst == MIXER0 || dst == MIXER1) && src == IDLE)
        codec = PayloadToCodec(GetPortInfo(IDLE).payload);
    else if (is_dsp_side(src))
        codec = PayloadToCodec(GetPortInfo(src == IDLE && dst == ANALOG ? MIXER0 : dst).payload);
    else if (is_dsp_side(dst))
        codec = PayloadToCodec(GetPortInfo(src).payload);
    if (codec == CODEC_NONE)
        info("negotiate_connection_codec: <%s> -> <%s>, codec=%d", s.c_str(), d.c_str(), codec);
    else
        diag("negotiate_connection_codec: <%s> -> <%s>, codec=%d", s.c_str(), d.c_str(), codec);
    return codec;
}

void TovAudioManager::notify_connect(int32_t dst, int32_t dst_id, int32_t src, int32_t src_line, int32_t old_src,
                                     int32_t old_line) {
    if (src == old_src && src_line == old_line)
        return;
    if (dst < 0 || dst >= AP_TOTAL || src < 0 || src >= AP_TOTAL || old_src < 0 || old_src >= AP_TOTAL)
        return;
    Lock lock(this);
    const int32_t old_codec = active_codecs_[IDX(old_src, dst)];
    pending_codecs_[IDX(old_src, dst)] = 0;
    const int32_t new_codec = negotiate_connection_codec(src, dst);
    pending_codecs_[IDX(src, dst)] = int8_t(new_codec);
    diag("notify_connect: old_src=<%s>[%d] new_src=<%s>[%d] dst=<%s>", PortName(old_src, old_line).c_str(), old_codec,
         PortName(src, src_line).c_str(), new_codec, PortName(dst, dst_id).c_str());
}

void TovAudioManager::notify_payload_change(int32_t port, int32_t line) {
    const int32_t p = PortIndex(port, line);
    debug("notify_payload_change: start, <%s>", PortName(p).c_str());
    {
        Lock lock(this);
        for (int32_t src = 0; src < AP_TOTAL; ++src) {
            for (int32_t dst = 0; dst < AP_TOTAL; ++dst) {
                const int32_t was = active_codecs_[IDX(src, dst)];
                if (was == 0 || src == dst || (p != src && p != dst))
                    continue;
                const int32_t now = negotiate_connection_codec(src, dst);
                if (now == was)
                    continue;
                pending_codecs_[IDX(src, dst)] = int8_t(now);
                diag("notify_payload_change: <%s> -> <%s> old_codec=%d new_codec=%d", PortName(src).c_str(),
                     PortName(dst).c_str(), was, now);
            }
        }
    }
    debug("notify_payload_change: done");
}

int32_t TovAudioManager::pending_codec(int32_t src, int32_t dst) {
    if (src < 0 || src >= AP_TOTAL)
        return 0;
    if (dst >= 0 && dst < AP_TOTAL && pending_codecs_[IDX(src, dst)] != 0)
        return pending_codecs_[IDX(src, dst)];
    for (int32_t d = 0; d < AP_TOTAL; ++d)
        if (d != src && pending_codecs_[IDX(src, d)] != 0)
            return pending_codecs_[IDX(src, d)];
    return 0;
}

int32_t TovAudioManager::select_connection_codec(int32_t src, int32_t dst, int32_t codec) {
    ESL_ASSERT(codec >= 0);
    if (codec == 0 || dst == IDLE)
        return 0;
    diag("select_connection_codec: <%s> %d-> <%s>", PortName(src).c_str(), codec, PortName(dst).c_str());
    AudioSwitchDevices* dev = devices();
    int32_t res = 0;
    if (src == ANALOG)
        res = dev->SetEncoderCodec(0, codec);
    else if (dst == ANALOG)
        res = dev->SetDecoderCodec(0, codec);
    else if (src == MIXER1)
        res = dev->SetEncoderCodec(1, codec);
    else if (dst == MIXER1)
        res = dev->SetDecoderCodec(1, codec);
    else if (src == MIXER0) {
        if (pending_codec(ANALOG, MIXER_ANALOG) != 0)
            res = dev->SetEncoderCodec(0, codec);
    } else if (dst == MIXER0) {
        if (pending_codec(MIXER_ANALOG, ANALOG) != 0)
            res = dev->SetDecoderCodec(0, codec);
    }
    debug("select_connection_codec: done, res=%d", res);
    return res;
}

void TovAudioManager::AnalogCodecSelect(int32_t codec) {
    diag("AnalogCodecSelect: new=%d cur=%d", codec, analog_codec_.load());
    // The latest request again (the applied path when none waits): nothing to do.
    if (codec == new_analog_codec_.load())
        return;
    Lock lock(this);
    new_analog_codec_ = codec;
}

void TovAudioManager::SetAnalogCodec(int32_t codec) { AnalogCodecSelect(codec); }

// ------------------------------------------------------------------ the switch

void TovAudioManager::switch_thread() {
    info("switch_thread: started");
    switch_thread_->set_priority(rt_priority(kSwitchPriority));
    QD::MonitorLock lock(this);
    for (;;) {
        // Looked at before every wait: a change released while the last switch ran
        // is not lost, nor the end of running_.
        while (running_ && !switch_needed_)
            lock.wait(0);
        if (!running_)
            break;
        do_switch();
    }
    info("switch_thread: done");
}

void TovAudioManager::do_switch() {
    if (!switch_needed_)
        return;
    switch_needed_ = false;
    debug("do_switch");

    std::vector<SwitchPair> changes;
    for (int32_t src = 0; src < AP_TOTAL; ++src)
        for (int32_t dst = 0; dst < AP_TOTAL; ++dst)
            if (active_codecs_[IDX(src, dst)] != pending_codecs_[IDX(src, dst)])
                changes.push_back(SwitchPair{src, dst, pending_codecs_[IDX(src, dst)]});

    TAbstractHardware::instance()->SetMicOn(!IsAnalogUnused());

    auto set = [this](int32_t s, int32_t d) { return pending_codecs_[IDX(s, d)] != 0; };
    const bool conference = set(ANALOG, MIXER_ANALOG) || set(MIXER_ANALOG, ANALOG) ||
                            ((set(MIXER0, RTP0) || set(RTP0, MIXER0)) && (set(MIXER1, RTP1) || set(RTP1, MIXER1)));
    if (conference)
        do_conf_switch(changes);
    else
        do_norm_switch(changes);

    for (int32_t i = 0; i < TABLE_SIZE; ++i)
        __atomic_store_n(&active_codecs_[i], pending_codecs_[i], __ATOMIC_RELAXED);

    const int32_t requested = new_analog_codec_.load();
    if (requested != analog_codec_.load()) {
        analog_codec_ = requested;
        if (requested == TAbstractHardware::CODEC_RINGER)
            queue_delayed(&TovAudioManager::apply_analog_codec);
        else
            apply_analog_codec();
    }

    if (!changes.empty())
        rewire();

    if (CheckIdle())
        on_idle();
}

void TovAudioManager::log_changes(const char* title, const std::vector<SwitchPair>& changes) {
    std::string text = title;
    char line[96];
    for (size_t i = 0; i < changes.size(); ++i) {
        std::snprintf(line, sizeof line, "<%s> %d-> <%s>", PortName(changes[i].src).c_str(), int(changes[i].codec),
                      PortName(changes[i].dst).c_str());
        if (i != 0)
            text += '\n';
        text += line;
    }
    const size_t end = text.find_last_not_of("\n ");
    text.erase(end == std::string::npos ? 0 : end + 1);
    const size_t begin = text.find_first_not_of("\n ");
    text.erase(0, begin == std::string::npos ? text.size() : begin);
    diag("%s", text.c_str());
}

void TovAudioManager::select_codecs(const std::vector<SwitchPair>& changes) {
    for (const SwitchPair& pair : changes)
        select_connection_codec(pair.src, pair.dst, pair.codec);
}

void TovAudioManager::do_norm_switch(const std::vector<SwitchPair>& changes) {
    log_changes("do_norm_switch:\n", changes);
    select_codecs(changes);
    if (conference_.exchange(false))
        on_leave_conference();
}

void TovAudioManager::do_conf_switch(const std::vector<SwitchPair>& changes) {
    log_changes("do_conf_switch:\n", changes);
    select_codecs(changes);
    if (!conference_.exchange(true))
        on_enter_conference();
}

void TovAudioManager::rewire() {
    auto set = [this](int32_t s, int32_t d) { return pending_codecs_[IDX(s, d)] != 0; };
    const bool a = set(ANALOG, MIXER_ANALOG);
    const bool b = set(MIXER_ANALOG, ANALOG);
    const bool c = set(IDLE, ANALOG);
    bool d = false;
    for (int32_t dst : {ANALOG, MEM, MIXER_ANALOG, MIXER_TONE, RTP0, RTP1, RTP_PAGE, TONE, DTMF, PSEUDO_DTMF})
        d = d || set(ANALOG, dst);
    const bool e = (set(RTP0, MIXER0) && set(MIXER0, RTP0) && set(MIXER1, RTP1)) ||
                   (set(RTP1, MIXER1) && set(MIXER1, RTP1) && set(MIXER0, RTP0));
    AudioSwitchDevices* dev = devices();
    dev->ConnectDecoderToSum(0, !c);
    dev->ConnectDecoderToSum(1, b);
    dev->ConnectInputToEncoder(1, a && b);
    dev->ConnectDecoderToPeerEncoder(0, e && (b || c));
    dev->ConnectDecoderToPeerEncoder(1, e && (b || c));
    dev->ConnectInputToEncoder(0, d);
}

void TovAudioManager::queue_delayed(void (TovAudioManager::*action)()) {
    auto* event = new QD::TimerEventT<TovAudioManager>(DELAYED_ACTION_MS, this, action);
    if (timer_.add(event) < 0) {
        delete event; // the timer is stopped: the manager is shutting down
        warning("a delayed action was dropped: the timer is stopped");
    }
}

void TovAudioManager::apply_analog_codec() {
    const int32_t codec = analog_codec_.load();
    TAbstractHardware::instance()->CodecSelect(codec);
    diag("analog codec selected: %d", codec);
}

void TovAudioManager::on_idle() {
    diag("on_idle");
    if (volume_restore_) {
        volume_restore_ = false;
        queue_delayed(&TovAudioManager::restore_volumes);
    }
}

void TovAudioManager::restore_volumes() { RestoreCodecVolumes(); }

// ------------------------------------------------------------------ port callbacks

bool TovAudioManager::analog_fed_locally() {
    QD::MonitorLock lock(this);
    const int32_t source = GetSource(ANALOG).port;
    return source == MIXER_ANALOG || source == IDLE;
}

int32_t TovAudioManager::analog_read(int32_t, uint8_t* buffer, int32_t, uint8_t* header) {
    if (conference_.load())
        return 0;
    return devices()->ChannelRead(0, buffer, header);
}

int32_t TovAudioManager::analog_write(int32_t, const uint8_t* data, int32_t length, const uint8_t* header) {
    if (analog_fed_locally())
        return 1;
    return devices()->ChannelWrite(0, data, length, header) ? 1 : 0;
}

int32_t TovAudioManager::mixer_read(int32_t id, uint8_t* buffer, int32_t, uint8_t* header) {
    if (id == 0 && conference_.load())
        return devices()->ChannelRead(0, buffer, header);
    if (id == 1)
        return devices()->ChannelRead(1, buffer, header);
    return 0;
}

int32_t TovAudioManager::mixer_write(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header) {
    if (id == 0) {
        if (analog_fed_locally())
            return devices()->ChannelWrite(0, data, length, header) ? 1 : 0;
        return 1;
    }
    if (id == 1)
        return devices()->ChannelWrite(1, data, length, header) ? 1 : 0;
    return 1;
}

void TovAudioManager::mixer_info(int32_t id, PortInfo* out) {
    if (g_info_depth >= kMaxInfoDepth)
        return;
    const int32_t source = GetSource(MIXER0 + id).port;
    ++g_info_depth;
    *out = GetPortInfo(source);
    --g_info_depth;
}

int32_t TovAudioManager::rtp_read(int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header) {
    return devices()->RtpRead(id, buffer, capacity, header);
}

int32_t TovAudioManager::rtp_write(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header) {
    return devices()->RtpWrite(id, data, length, header);
}

void TovAudioManager::rtp_info(int32_t id, PortInfo* out) {
    out->payload = devices()->RtpSendPayload(id);
    out->ptime = 20;
}

int32_t TovAudioManager::mem_read(int32_t, uint8_t* buffer, int32_t capacity, uint8_t*) {
    QD::RingBuffer<unsigned char>* ring = play_ring();
    if (capacity <= 0 || ring->size() < capacity)
        return 0;
    return ring->read(buffer, capacity);
}

int32_t TovAudioManager::mem_write(int32_t, const uint8_t* data, int32_t length, const uint8_t*) {
    if (data && length > 0)
        record_ring()->write(data, length);
    return 1;
}
