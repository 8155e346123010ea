#include "dsp_emulator.h"

#include "dsp_g711.h"
#include "dsp_image.h"
#include "oak_ioctl.h"
#include "sim/sim_path.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <deque>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qd {
namespace dsp {

uint64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

const char* request_name(DspRequest request) {
    switch (request) {
    case DspRequest::Open: return "open";
    case DspRequest::Write: return "write";
    case DspRequest::Read: return "read";
    case DspRequest::Reset: return "reset";
    case DspRequest::Restart: return "restart";
    case DspRequest::Download: return "download";
    case DspRequest::VoiceOpen: return "voice open";
    case DspRequest::VoiceRead: return "voice read";
    case DspRequest::VoiceWrite: return "voice write";
    case DspRequest::Any: return "any";
    }
    return "?";
}

namespace {

const char kCommandNode[] = "/dev/oakcmd";

class CommandHandle : public dev::DeviceHandle {
public:
    explicit CommandHandle(std::shared_ptr<DspEmulator> emu) : emu_(std::move(emu)) {}
    int ioctl(unsigned long request, void* arg) override { return emu_->command_ioctl(request, arg); }
    int poll(short events, int timeout_ms) override { return emu_->command_poll(events, timeout_ms); }

private:
    std::shared_ptr<DspEmulator> emu_;
};

class CommandDevice : public dev::DeviceEmulator {
public:
    explicit CommandDevice(std::weak_ptr<DspEmulator> emu, std::function<bool(int*)> refuse)
        : emu_(std::move(emu)), refuse_(std::move(refuse)) {}
    std::unique_ptr<dev::DeviceHandle> open(int) override {
        std::shared_ptr<DspEmulator> emu = emu_.lock();
        int err = ENODEV;
        if (!emu || refuse_(&err)) {
            errno = err;
            return nullptr;
        }
        return std::unique_ptr<dev::DeviceHandle>(new CommandHandle(emu));
    }

private:
    std::weak_ptr<DspEmulator> emu_;
    std::function<bool(int*)> refuse_;
};

class VoiceHandle : public dev::DeviceHandle {
public:
    VoiceHandle(std::shared_ptr<DspEmulator> emu, int channel) : emu_(std::move(emu)), channel_(channel) {}
    int ioctl(unsigned long request, void* arg) override { return emu_->voice_ioctl(channel_, request, arg); }
    int poll(short events, int timeout_ms) override { return emu_->voice_poll(channel_, events, timeout_ms); }

private:
    std::shared_ptr<DspEmulator> emu_;
    int channel_;
};

class VoiceDevice : public dev::DeviceEmulator {
public:
    VoiceDevice(std::weak_ptr<DspEmulator> emu, int channel, std::function<bool(int*)> refuse)
        : emu_(std::move(emu)), channel_(channel), refuse_(std::move(refuse)) {}
    std::unique_ptr<dev::DeviceHandle> open(int) override {
        std::shared_ptr<DspEmulator> emu = emu_.lock();
        int err = ENODEV;
        if (!emu || refuse_(&err)) {
            errno = err;
            return nullptr;
        }
        return std::unique_ptr<dev::DeviceHandle>(new VoiceHandle(emu, channel_));
    }

private:
    std::weak_ptr<DspEmulator> emu_;
    int channel_;
    std::function<bool(int*)> refuse_;
};

std::string voice_node(int channel) { return "/dev/oakvoice" + std::to_string(channel); }

uint32_t word_at(const uint8_t* bytes, size_t i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    return w;
}

void swap_pairs(uint8_t* bytes, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

// The signal numbers of the emulator's firmware.
enum Signal : int {
    SIG_MICROPHONE = 1,
    SIG_EQUALISER1 = 11,
    SIG_ECHO_CANCELLER = 12, // hybrid in handset mode, acoustic in speaker mode
    SIG_SUMMATION = 13,
    SIG_GAIN_CONTROL = 16,
    SIG_EQUALISER0 = 18,
    SIG_PLAYBACK = 19, // the front end's output, the cancellers' echo reference
    SIG_DECODER0 = 28,
    SIG_DECODER1 = 30,
};

// Entries kept in the request log; the oldest go first.
const size_t kLogLimit = 20000;
// Decoder output kept per channel (4 s).
const size_t kHistorySamples = 32000;
// While the earpiece is off, the hook is read once a second (100 steps); the
// loudspeaker is recorded for 5 s after its last sound.
const int kHookCheckSteps = 100;
const int kSpeakerAfterSteps = 500;

} // namespace

struct DspEmulator::Voice {
    std::deque<std::vector<uint8_t>> packets; // encoder output, oldest first
    std::deque<std::vector<int16_t>> playout; // decoded frames waiting
    std::vector<int16_t> playing;             // the frame being played
    size_t play_at = 0;
    std::vector<int16_t> pending; // encoder input not yet coded
    uint32_t enc_timestamp = 0;
    uint32_t enc_codec = 0; // the codec the encoder runs with, 0: stopped
    bcg729EncoderChannelContextStruct* g729_enc = nullptr;
    bcg729DecoderChannelContextStruct* g729_dec = nullptr;
    bool loopback = false;
    VoiceCounters counters;
    std::vector<uint8_t> last_written;
    std::deque<int16_t> history;
    int16_t out[STEP_SAMPLES] = {};

    ~Voice() {
        if (g729_enc)
            closeBcg729EncoderChannel(g729_enc);
        if (g729_dec)
            closeBcg729DecoderChannel(g729_dec);
    }
};

DspEmulator::DspEmulator(Clock clock)
    : state_(DspState::Reset), blocks_(BLOCKS), answer_delay_ms_(0), shorten_next_(-1), drop_next_(false),
      answer_pending_(false), answer_due_ms_(0), downloaded_(0), attached_(false), clock_(clock),
      clock_stop_(false), mic_at_(0), mic_clock_(0) {
    for (int ch = 0; ch < CHANNELS; ++ch)
        voices_.emplace_back(new Voice);
}

DspEmulator::~DspEmulator() { stop_clock(); }

DspEmulator::Voice& DspEmulator::voice(int channel) { return *voices_[static_cast<size_t>(channel)]; }
const DspEmulator::Voice& DspEmulator::voice(int channel) const { return *voices_[static_cast<size_t>(channel)]; }

void DspEmulator::attach() {
    std::weak_ptr<DspEmulator> self = shared_from_this();
    auto refuse = [self](int* err) {
        std::shared_ptr<DspEmulator> emu = self.lock();
        if (!emu)
            return true;
        std::lock_guard<std::mutex> lock(emu->mutex_);
        bool refused = emu->take_fault(DspRequest::Open, err);
        emu->record(DspRequest::Open, 0, 0, refused ? *err : 0);
        return refused;
    };
    dev::register_emulator(kCommandNode, std::make_shared<CommandDevice>(self, refuse));
    auto refuse_voice = [self](int* err) {
        std::shared_ptr<DspEmulator> emu = self.lock();
        if (!emu)
            return true;
        std::lock_guard<std::mutex> lock(emu->mutex_);
        return emu->take_fault(DspRequest::VoiceOpen, err);
    };
    for (int ch = 0; ch < CHANNELS; ++ch)
        dev::register_emulator(voice_node(ch), std::make_shared<VoiceDevice>(self, ch, refuse_voice));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attached_ = true;
    }
    if (clock_ == Clock::RealTime)
        start_clock();
}

void DspEmulator::detach() {
    stop_clock();
    dev::unregister_emulator(kCommandNode);
    for (int ch = 0; ch < CHANNELS; ++ch)
        dev::unregister_emulator(voice_node(ch));
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = false;
}

void DspEmulator::start_clock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clock_thread_.joinable())
        return;
    clock_stop_ = false;
    clock_thread_ = std::thread(&DspEmulator::clock_thread, this);
}

void DspEmulator::stop_clock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clock_stop_ = true;
    }
    voice_cv_.notify_all();
    if (clock_thread_.joinable())
        clock_thread_.join();
}

void DspEmulator::clock_thread() {
    pthread_setname_np(pthread_self(), "dsp_clock");
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!clock_stop_) {
        next += std::chrono::milliseconds(10);
        voice_cv_.wait_until(lock, next, [this] { return clock_stop_; });
        if (clock_stop_)
            break;
        step_locked();
        // Behind by more than a few steps (a stopped or starved process): the
        // clock goes on from now rather than catching up in a burst.
        auto now = std::chrono::steady_clock::now();
        if (now - next > std::chrono::milliseconds(100))
            next = now;
    }
}

void DspEmulator::step(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < n; ++i)
        step_locked();
}

void DspEmulator::set_loopback(int channel, bool on) {
    if (channel < 0 || channel >= CHANNELS)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    voice(channel).loopback = on;
}

void DspEmulator::inject_packet(int channel, const std::vector<uint8_t>& bytes) {
    if (channel < 0 || channel >= CHANNELS)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    voice(channel).packets.push_back(bytes);
    voice_cv_.notify_all();
}

VoiceCounters DspEmulator::counters(int channel) const {
    if (channel < 0 || channel >= CHANNELS)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return voice(channel).counters;
}

std::vector<uint8_t> DspEmulator::last_written(int channel) const {
    if (channel < 0 || channel >= CHANNELS)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return voice(channel).last_written;
}

std::vector<int16_t> DspEmulator::decoder_output(int channel, size_t samples) const {
    if (channel < 0 || channel >= CHANNELS)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    const std::deque<int16_t>& h = voice(channel).history;
    size_t n = std::min(samples, h.size());
    return std::vector<int16_t>(h.end() - static_cast<std::ptrdiff_t>(n), h.end());
}

void DspEmulator::set_mic_silence() {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_tones_.clear();
    mic_samples_.clear();
}

void DspEmulator::set_mic_tones(const std::vector<std::pair<double, double>>& tones) {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_samples_.clear();
    mic_tones_ = tones;
    mic_clock_ = 0;
}

void DspEmulator::set_mic_samples(const std::vector<int16_t>& samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_tones_.clear();
    mic_samples_ = samples;
    mic_at_ = 0;
}

std::vector<int16_t> DspEmulator::sink_output(DspSink sink, size_t samples) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::deque<int16_t>& h = sinks_[static_cast<int>(sink)];
    size_t n = std::min(samples, h.size());
    return std::vector<int16_t>(h.end() - static_cast<std::ptrdiff_t>(n), h.end());
}

void DspEmulator::clear_outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<int16_t>& h : sinks_)
        h.clear();
    for (auto& v : voices_)
        v->history.clear();
}

void DspEmulator::record_sound(const std::string& folder, const std::string& hook_file) {
    struct stat st;
    int error = 0;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        error = errno;
    else if (::stat(folder.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        error = errno;
    if (error) {
        // One line; the phone runs on without its sound files.
        std::fprintf(stderr, "sound folder %s: %s; no sound is recorded\n", folder.c_str(), std::strerror(error));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    hook_file_ = hook_file;
    const char* const names[3] = {"earpiece.wav", "speaker.wav", "microphone.wav"};
    for (int i = 0; i < 3; ++i)
        sound_files_[i].reset(new SoundFile(folder + "/" + names[i]));
}

bool DspEmulator::handset_lifted() const {
    if (hook_file_.empty())
        return false;
    const int fd = ::open(hook_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char c = '1';
    const bool read = ::read(fd, &c, 1) == 1;
    ::close(fd);
    return read && c == '0';
}

void DspEmulator::keep(std::deque<int16_t>& history, const int16_t* samples) {
    history.insert(history.end(), samples, samples + STEP_SAMPLES);
    while (history.size() > kHistorySamples)
        history.pop_front();
}

uint32_t DspEmulator::block_word(int block, int w) const {
    const std::vector<uint8_t>& image = blocks_[static_cast<size_t>(block)].image;
    const size_t at = 4 * static_cast<size_t>(w);
    if (at >= image.size())
        return 0;
    uint8_t bytes[4] = {0, 0, 0, 0};
    std::memcpy(bytes, image.data() + at, std::min<size_t>(4, image.size() - at));
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

// One step of the firmware: the blocks in signal order, from the microphone and
// the decoders to the sinks and the encoders' inputs.
void DspEmulator::run_signal_path(int16_t (*decoded)[STEP_SAMPLES], int16_t (*encoder_in)[STEP_SAMPLES]) {
    static const int32_t kZero[STEP_SAMPLES] = {};
    int32_t sig[32][STEP_SAMPLES];
    std::memset(sig, 0, sizeof sig);
    auto field = [](uint32_t word, uint32_t mask) { return static_cast<int>((word & mask) >> __builtin_ctz(mask)); };
    auto input = [&](int signal) -> const int32_t* { return signal > 0 && signal < 32 ? sig[signal] : kZero; };

    // The microphone.
    int32_t mic[STEP_SAMPLES];
    for (int i = 0; i < STEP_SAMPLES; ++i) {
        double v = 0;
        if (!mic_samples_.empty()) {
            v = mic_at_ < mic_samples_.size() ? mic_samples_[mic_at_++] : 0;
        } else {
            const double t = double(mic_clock_ + static_cast<uint64_t>(i)) / 8000.0;
            for (const auto& tone : mic_tones_)
                v += ZERO_DBM0_PEAK * std::pow(10.0, tone.second / 20.0) * std::sin(2.0 * M_PI * tone.first * t);
        }
        mic[i] = static_cast<int32_t>(std::lround(v));
    }
    mic_clock_ += STEP_SAMPLES;

    const uint32_t afe1 = block_word(0x00, 1), config = block_word(0x01, 1), outputs = block_word(0x02, 1);
    const uint32_t preset = config & 0xF3BF0007U;
    const bool handset = preset == 0x03B00000U, loudspeaker = preset == 0x03830002U;
    const bool afe_on = (afe1 & 0x10000U) != 0;
    const bool path_flag = (afe1 & 0x8000U) != 0;
    if (afe_on && (handset || loudspeaker))
        std::memmove(sig[SIG_MICROPHONE], mic, sizeof mic);
    for (int i = 0; i < STEP_SAMPLES; ++i) {
        sig[SIG_DECODER0][i] = decoded[0][i];
        sig[SIG_DECODER1][i] = decoded[1][i];
    }

    // The blocks (gain control, echo cancellers whose near end passes, summation,
    // equalisers, the front end's playback) feed each other in an order that
    // depends on the routing: they are run until every input has settled (the
    // firmware's graph has no loops, so a pass per block is enough).
    const uint32_t agc1 = block_word(0x66, 1);
    const uint32_t aec1 = block_word(0x67, 1), hec1 = block_word(0x68, 1);
    const uint32_t sum1 = block_word(0x6A, 1), sum2 = block_word(0x6A, 2);
    const uint32_t eq_control[2] = {block_word(0x60, 1), block_word(0x61, 1)};
    const int eq_signal[2] = {SIG_EQUALISER0, SIG_EQUALISER1};
    for (int pass = 0; pass < 6; ++pass) {
    if (agc1 & 0x80000000U) {
        const int32_t* a = input(field(agc1, 0x3E00000));
        const int32_t* b = input(field(agc1, 0x1F0000));
        for (int i = 0; i < STEP_SAMPLES; ++i)
            sig[SIG_GAIN_CONTROL][i] = a[i] + b[i];
    }
    if (aec1 & 0x80000000U) {
        const int32_t* near = path_flag && loudspeaker && afe_on ? mic : input(field(aec1, 0x3E0));
        std::memmove(sig[SIG_ECHO_CANCELLER], near, sizeof sig[0]);
    } else if (hec1 & 0x80000000U) {
        std::memmove(sig[SIG_ECHO_CANCELLER], input(field(hec1, 0x3E00000)), sizeof sig[0]);
    }
    if (sum1 & 0x80000000U) {
        const uint32_t pins[3] = {0x7C00, 0x3E0, 0x1F};
        int32_t mixed[STEP_SAMPLES] = {};
        for (int p = 0; p < 3; ++p) {
            const int32_t* in = input(field(sum1, pins[p]));
            const double gain = double((sum2 >> (24 - 8 * p)) & 0xFFU) / 255.0;
            for (int i = 0; i < STEP_SAMPLES; ++i)
                mixed[i] += static_cast<int32_t>(std::lround(in[i] * gain));
        }
        std::memcpy(sig[SIG_SUMMATION], mixed, sizeof mixed);
    }
    for (int e = 0; e < 2; ++e)
        if (eq_control[e] & 0x80000000U)
            std::memmove(sig[eq_signal[e]], input(field(eq_control[e], 0x1F0000)), sizeof sig[0]);
    if (afe_on)
        std::memmove(sig[SIG_PLAYBACK], input(field(afe1, 0x7C00)), sizeof sig[0]);
    }

    int16_t ear[STEP_SAMPLES] = {}, speaker[STEP_SAMPLES] = {};
    auto clip = [](int32_t v) { return static_cast<int16_t>(std::max(-32768, std::min(32767, v))); };
    const bool ear_on = handset && ((outputs >> 20) & 0xF) != 0;        // output C
    const bool speaker_on = loudspeaker && ((outputs >> 24) & 0xF) != 0; // output D
    for (int i = 0; i < STEP_SAMPLES; ++i) {
        if (ear_on)
            ear[i] = clip(sig[SIG_PLAYBACK][i]);
        if (speaker_on)
            speaker[i] = clip(sig[SIG_PLAYBACK][i]);
    }
    keep(sinks_[static_cast<int>(DspSink::Earpiece)], ear);
    keep(sinks_[static_cast<int>(DspSink::Loudspeaker)], speaker);
    if (sound_files_[0]) {
        // The earpiece: from its first step on until the handset goes down (read
        // once a second while the earpiece is off, on hold for example).
        if (ear_on) {
            ear_call_ = true;
            hook_check_in_ = 0;
        } else if (ear_call_ && --hook_check_in_ <= 0) {
            ear_call_ = handset_lifted();
            hook_check_in_ = kHookCheckSteps;
        }
        // The loudspeaker: while it sounds, and a while after (the pauses of a
        // ring); on but silent, as at idle, it is not recorded.
        const bool speaker_sounds =
            speaker_on && std::any_of(speaker, speaker + STEP_SAMPLES, [](int16_t v) { return v != 0; });
        if (speaker_sounds)
            speaker_left_ = kSpeakerAfterSteps;
        else if (speaker_left_ > 0)
            --speaker_left_;
        const bool speaker_recorded = speaker_sounds || speaker_left_ > 0;
        const bool mic_on = afe_on && (handset || loudspeaker);
        int16_t heard[STEP_SAMPLES];
        for (int i = 0; i < STEP_SAMPLES; ++i)
            heard[i] = mic_on ? clip(mic[i]) : 0;
        sound_files_[0]->step(ear_call_, ear, STEP_SAMPLES);
        sound_files_[1]->step(speaker_recorded, speaker, STEP_SAMPLES);
        sound_files_[2]->step(ear_call_ || speaker_recorded, heard, STEP_SAMPLES);
    }

    for (int ch = 0; ch < CHANNELS; ++ch) {
        const uint32_t w1 = channel_word1(ch);
        const int32_t* pins[3] = {input(field(w1, 0x7C00)), input(field(w1, 0x3E0)), input(field(w1, 0x1F))};
        for (int i = 0; i < STEP_SAMPLES; ++i)
            encoder_in[ch][i] = clip(pins[0][i] + pins[1][i] + pins[2][i]);
        keep(sinks_[static_cast<int>(ch == 0 ? DspSink::Encoder0 : DspSink::Encoder1)], encoder_in[ch]);
    }
}

uint32_t DspEmulator::channel_word1(int channel) const {
    const std::vector<uint8_t>& image = blocks_[static_cast<size_t>(0x40 + channel)].image;
    if (image.size() < 8)
        return 0;
    return word_at(image.data(), 1);
}

void DspEmulator::step_locked() {
    // What a poller of a voice channel waits for: a packet to read, room to write.
    size_t encoded_before[CHANNELS];
    size_t playout_before[CHANNELS];
    for (int ch = 0; ch < CHANNELS; ++ch) {
        encoded_before[ch] = voice(ch).counters.encoded;
        playout_before[ch] = voice(ch).playout.size();
    }
    for (int ch = 0; ch < CHANNELS; ++ch) {
        Voice& v = voice(ch);
        const bool decoding = (channel_word1(ch) & 0x80000000U) != 0;
        for (int i = 0; i < STEP_SAMPLES; ++i) {
            if (v.play_at >= v.playing.size() && !v.playout.empty()) {
                v.playing = std::move(v.playout.front());
                v.playout.pop_front();
                v.play_at = 0;
            }
            if (v.play_at < v.playing.size()) {
                v.out[i] = v.playing[v.play_at++];
            } else {
                if (i == 0 && decoding)
                    ++v.counters.underruns;
                v.out[i] = 0;
            }
        }
        keep(v.history, v.out);
    }
    int16_t decoded[CHANNELS][STEP_SAMPLES], encoder_in[CHANNELS][STEP_SAMPLES];
    for (int ch = 0; ch < CHANNELS; ++ch)
        std::memcpy(decoded[ch], voice(ch).out, sizeof decoded[ch]);
    run_signal_path(decoded, encoder_in);
    for (int ch = 0; ch < CHANNELS; ++ch) {
        Voice& v = voice(ch);
        const uint32_t codec = (channel_word1(ch) >> 16) & 0x0FU;
        if (codec != v.enc_codec) {
            // A new codec, or a stop: the encoder starts afresh.
            v.pending.clear();
            if (v.g729_enc) {
                closeBcg729EncoderChannel(v.g729_enc);
                v.g729_enc = nullptr;
            }
            v.enc_codec = codec;
        }
        if (codec == 0)
            continue;
        encode_locked(ch, v.loopback ? v.out : encoder_in[ch]);
    }
    // Pollers are woken only by a step that gave them something: a step without
    // a new packet or freed room (every other one at 20 ms frames) lets a
    // reader's bounded wait run on.
    for (int ch = 0; ch < CHANNELS; ++ch)
        if (voice(ch).counters.encoded != encoded_before[ch] || voice(ch).playout.size() < playout_before[ch]) {
            voice_cv_.notify_all();
            break;
        }
}

void DspEmulator::encode_locked(int channel, const int16_t* samples) {
    Voice& v = voice(channel);
    const uint32_t word1 = channel_word1(channel);
    const size_t packet_samples = ((word1 >> 20) & 0x7U) == 1 ? 80 : 160;
    v.pending.insert(v.pending.end(), samples, samples + STEP_SAMPLES);
    if (v.pending.size() < packet_samples)
        return;
    uint8_t payload[160];
    size_t len = 0;
    switch (v.enc_codec) {
    case 2:
        for (size_t i = 0; i < packet_samples; ++i)
            payload[len++] = alaw_encode(v.pending[i]);
        break;
    case 3:
        for (size_t i = 0; i < packet_samples; ++i)
            payload[len++] = ulaw_encode(v.pending[i]);
        break;
    case 4:
        if (!v.g729_enc)
            v.g729_enc = initBcg729EncoderChannel(0);
        for (size_t at = 0; at < packet_samples; at += 80) {
            uint8_t n = 0;
            bcg729Encoder(v.g729_enc, &v.pending[at], payload + len, &n);
            len += n;
        }
        swap_pairs(payload, len);
        break;
    default: // a codec this DSP does not have: no packets
        v.pending.clear();
        return;
    }
    v.pending.erase(v.pending.begin(), v.pending.begin() + static_cast<std::ptrdiff_t>(packet_samples));
    const uint32_t pad = len % 4 == 2 ? 2 : 0;
    std::vector<uint8_t> packet(12 + len + pad, 0);
    uint32_t head[3] = {0x84000000U | (pad << 13) | static_cast<uint32_t>(4 + (len + pad) / 2), v.enc_timestamp,
                        (static_cast<uint32_t>(packet_samples) << 24) | (v.enc_codec << 16)};
    std::memcpy(packet.data(), head, sizeof head);
    std::memcpy(packet.data() + 12, payload, len);
    v.enc_timestamp += static_cast<uint32_t>(packet_samples);
    v.packets.push_back(std::move(packet));
    ++v.counters.encoded;
    while (v.packets.size() > ENCODER_QUEUE) {
        v.packets.pop_front();
        ++v.counters.encoder_dropped;
    }
}

int DspEmulator::voice_ioctl(int channel, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    Voice& v = voice(channel);
    int err = 0;
    if (request == oak::OAK_IOC_VOICE_WRITE) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        oak::Transfer t;
        std::memcpy(&t, arg, sizeof t);
        if (take_fault(DspRequest::VoiceWrite, &err)) {
            errno = err;
            return -1;
        }
        if (!t.wr_buf || t.rd_flag != 0) {
            ++v.counters.refused;
            errno = EINVAL;
            return -1;
        }
        return voice_write_locked(channel, reinterpret_cast<const uint8_t*>(t.wr_buf), t.wr_len);
    }
    if (request == oak::OAK_IOC_READ) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        oak::Transfer t;
        std::memcpy(&t, arg, sizeof t);
        if (take_fault(DspRequest::VoiceRead, &err)) {
            errno = err;
            return -1;
        }
        if (!t.rd_buf || t.rd_flag != 1) {
            errno = EINVAL;
            return -1;
        }
        uint32_t delivered = 0;
        if (!v.packets.empty()) {
            const std::vector<uint8_t>& p = v.packets.front();
            delivered = std::min<uint32_t>(t.rd_len, static_cast<uint32_t>(p.size()));
            std::memcpy(reinterpret_cast<void*>(t.rd_buf), p.data(), delivered);
            v.packets.pop_front();
        }
        t.rd_len = delivered;
        std::memcpy(arg, &t, sizeof t);
        return static_cast<int>(delivered);
    }
    errno = ENOTTY;
    return -1;
}

int DspEmulator::voice_write_locked(int channel, const uint8_t* bytes, uint32_t len) {
    Voice& v = voice(channel);
    auto refused = [&v] {
        ++v.counters.refused;
        errno = EINVAL;
        return -1;
    };
    if (len < 12 || len > 12 + 240 + 2 || len % 2 != 0)
        return refused();
    const uint32_t w0 = word_at(bytes, 0), w2 = word_at(bytes, 2);
    const uint32_t count = w0 & 0xFFU, pad = (w0 >> 13) & 0x3U;
    const uint32_t samples = w2 >> 24, codec = (w2 >> 16) & 0xFFU;
    if ((w0 >> 24) != 0x84U || (pad != 0 && pad != 2) || 4 + 2 * count != len || 2 * count < 8 + pad)
        return refused();
    if (samples != 80 && samples != 160 && samples != 240)
        return refused();
    const uint32_t payload = 2 * count - 8 - pad;
    bool fits = false;
    if (codec == 2 || codec == 3)
        fits = payload == 0 || payload == samples;
    else if (codec == 4)
        fits = payload <= samples / 8 && payload % 2 == 0; // 10-byte frames and 2-byte SID frames
    if (!fits)
        return refused();
    v.last_written.assign(bytes, bytes + len);
    if ((channel_word1(channel) & 0x80000000U) == 0) {
        ++v.counters.dropped_off;
        return 0;
    }
    if (v.playout.size() >= PLAYOUT_QUEUE) {
        errno = EAGAIN;
        return -1;
    }
    const uint8_t* data = bytes + 12;
    std::vector<int16_t> frame(samples, 0);
    if (codec == 2 && payload) {
        for (uint32_t i = 0; i < samples; ++i)
            frame[i] = alaw_decode(data[i]);
    } else if (codec == 3 && payload) {
        for (uint32_t i = 0; i < samples; ++i)
            frame[i] = ulaw_decode(data[i]);
    } else if (codec == 4) {
        uint8_t bits[32] = {};
        std::memcpy(bits, data, payload);
        swap_pairs(bits, payload);
        if (!v.g729_dec)
            v.g729_dec = initBcg729DecoderChannel();
        uint32_t at = 0;
        for (uint32_t out = 0; out < samples; out += 80) {
            if (payload - at >= 10) {
                bcg729Decoder(v.g729_dec, bits + at, 10, 0, 0, 0, &frame[out]);
                at += 10;
            } else if (payload - at >= 2) {
                bcg729Decoder(v.g729_dec, bits + at, 2, 0, 1, 0, &frame[out]);
                at += 2;
            } else {
                bcg729Decoder(v.g729_dec, bits, 0, 1, 0, 0, &frame[out]); // nothing sent: concealed
            }
        }
    }
    v.playout.push_back(std::move(frame));
    ++v.counters.written;
    return 0;
}

int DspEmulator::voice_poll(int channel, short events, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    Voice& v = voice(channel);
    auto ready = [this, &v, channel, events]() -> int {
        int r = 0;
        if ((events & (POLLIN | POLLRDNORM)) && !v.packets.empty())
            r |= events & (POLLIN | POLLRDNORM);
        if ((events & (POLLOUT | POLLWRNORM)) &&
            ((channel_word1(channel) & 0x80000000U) == 0 || v.playout.size() < PLAYOUT_QUEUE))
            r |= events & (POLLOUT | POLLWRNORM);
        return r;
    };
    if (timeout_ms < 0) {
        voice_cv_.wait(lock, [&] { return ready() != 0; });
        return ready();
    }
    voice_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ready() != 0; });
    return ready();
}

DspState DspEmulator::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void DspEmulator::set_state(DspState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

uint16_t DspEmulator::data_word(int block, int i) const {
    if (block < 0 || block >= BLOCKS || i < 0)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<uint8_t>& image = blocks_[static_cast<size_t>(block)].image;
    size_t at = 4 + 4 * static_cast<size_t>(i / 2);
    if (at >= image.size())
        return 0;
    uint8_t word[4] = {0, 0, 0, 0};
    std::memcpy(word, image.data() + at, std::min<size_t>(4, image.size() - at));
    uint32_t w;
    std::memcpy(&w, word, 4);
    return static_cast<uint16_t>(i % 2 == 0 ? w >> 16 : w & 0xFFFFU);
}

std::vector<uint8_t> DspEmulator::block_image(int block) const {
    if (block < 0 || block >= BLOCKS)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_[static_cast<size_t>(block)].image;
}

size_t DspEmulator::writes_of(int block) const {
    if (block < 0 || block >= BLOCKS)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_[static_cast<size_t>(block)].writes;
}

std::vector<DspLogEntry> DspEmulator::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void DspEmulator::clear_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    for (size_t& n : totals_)
        n = 0;
}

size_t DspEmulator::count(DspRequest request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request != DspRequest::Any)
        return totals_[static_cast<int>(request)];
    size_t all = 0;
    for (size_t n : totals_)
        all += n;
    return all;
}

void DspEmulator::fail_next(DspRequest request, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.emplace_back(request, error);
}

void DspEmulator::delay_answers(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_delay_ms_ = ms < 0 ? 0 : ms;
}

void DspEmulator::shorten_next_answer(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    shorten_next_ = bytes;
}

void DspEmulator::drop_next_answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_next_ = true;
}

size_t DspEmulator::downloaded_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloaded_;
}

bool DspEmulator::take_fault(DspRequest request, int* error) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first == request || (it->first == DspRequest::Any && request != DspRequest::Open)) {
            *error = it->second;
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

void DspEmulator::record(DspRequest request, uint32_t length, uint32_t delivered, int error, const uint8_t* bytes,
                         size_t nbytes) {
    if (request != DspRequest::Any)
        ++totals_[static_cast<int>(request)];
    DspLogEntry e;
    e.request = request;
    e.time_ms = monotonic_ms();
    e.length = length;
    e.delivered = delivered;
    e.error = error;
    if (bytes && nbytes)
        e.bytes.assign(bytes, bytes + nbytes);
    if (log_.size() >= kLogLimit)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kLogLimit / 2));
    log_.push_back(std::move(e));
}

int DspEmulator::refuse(DspRequest request, int error, uint32_t length, const uint8_t* bytes, size_t n) {
    record(request, length, 0, error, bytes, n);
    errno = error;
    return -1;
}

int DspEmulator::command_ioctl(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    int err = 0;
    switch (request) {
    case oak::OAK_IOC_RESET:
        if (take_fault(DspRequest::Reset, &err))
            return refuse(DspRequest::Reset, err, 0);
        state_ = DspState::Reset;
        for (Block& b : blocks_)
            b.image.clear();
        answer_pending_ = false;
        record(DspRequest::Reset, 0, 0, 0);
        return 0;
    case oak::OAK_IOC_RESTART:
        if (take_fault(DspRequest::Restart, &err))
            return refuse(DspRequest::Restart, err, 0);
        state_ = DspState::Boot;
        record(DspRequest::Restart, 0, 0, 0);
        return 0;
    case oak::OAK_IOC_DOWNLOAD: {
        if (!arg)
            return refuse(DspRequest::Download, EFAULT, 0);
        oak::Download d;
        std::memcpy(&d, arg, sizeof d);
        if (take_fault(DspRequest::Download, &err))
            return refuse(DspRequest::Download, err, d.length);
        return do_download(reinterpret_cast<const uint8_t*>(d.image), d.length);
    }
    case oak::OAK_IOC_WRITE: {
        if (!arg)
            return refuse(DspRequest::Write, EFAULT, 0);
        oak::Transfer t;
        std::memcpy(&t, arg, sizeof t);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(t.wr_buf);
        size_t shown = bytes ? std::min<uint32_t>(t.wr_len, oak::MAX_COMMAND_BYTES) : 0;
        if (take_fault(DspRequest::Write, &err))
            return refuse(DspRequest::Write, err, t.wr_len, bytes, shown);
        if (!bytes || t.rd_flag != 0)
            return refuse(DspRequest::Write, EINVAL, t.wr_len, bytes, shown);
        return do_write(bytes, t.wr_len);
    }
    case oak::OAK_IOC_READ: {
        if (!arg)
            return refuse(DspRequest::Read, EFAULT, 0);
        oak::Transfer t;
        std::memcpy(&t, arg, sizeof t);
        if (take_fault(DspRequest::Read, &err))
            return refuse(DspRequest::Read, err, t.rd_len);
        if (!t.rd_buf || t.rd_flag != 1)
            return refuse(DspRequest::Read, EINVAL, t.rd_len);
        int n = do_read(reinterpret_cast<uint8_t*>(t.rd_buf), &t.rd_len);
        std::memcpy(arg, &t, sizeof t);
        return n;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

int DspEmulator::do_write(const uint8_t* bytes, uint32_t len) {
    size_t shown = std::min<uint32_t>(len, oak::MAX_COMMAND_BYTES);
    if (len < 4 || len > oak::MAX_COMMAND_BYTES)
        return refuse(DspRequest::Write, EINVAL, len, bytes, shown);
    uint32_t cmd;
    std::memcpy(&cmd, bytes, 4);
    bool read_request = (cmd >> 24) == 0x86U && len == 4;
    bool write_command = (cmd >> 24) == 0x06U && len == oak::cmd_bytes(cmd);
    if (!read_request && !write_command)
        return refuse(DspRequest::Write, EINVAL, len, bytes, shown);
    if (state_ != DspState::Running)
        return refuse(DspRequest::Write, EIO, len, bytes, shown);
    record(DspRequest::Write, len, 0, 0, bytes, shown);
    // The mailbox holds one answer: a new command discards one never fetched.
    answer_pending_ = false;
    Block& block = blocks_[oak::cmd_block(cmd)];
    if (write_command) {
        block.image.assign(bytes, bytes + len);
        ++block.writes;
        voice_cv_.notify_all(); // a decoder switched on takes packets now
        return 0;
    }
    if (drop_next_) {
        drop_next_ = false;
        return 0;
    }
    answer_.assign(oak::cmd_bytes(cmd), 0);
    std::memcpy(answer_.data(), &cmd, 4);
    if (block.image.size() > 4)
        std::memcpy(answer_.data() + 4, block.image.data() + 4, std::min(answer_.size(), block.image.size()) - 4);
    answer_pending_ = true;
    answer_due_ms_ = monotonic_ms() + static_cast<uint64_t>(answer_delay_ms_);
    answer_cv_.notify_all();
    return 0;
}

int DspEmulator::do_read(uint8_t* buf, uint32_t* len) {
    uint32_t delivered = 0;
    if (answer_pending_ && monotonic_ms() >= answer_due_ms_) {
        delivered = std::min<uint32_t>(*len, static_cast<uint32_t>(answer_.size()));
        if (shorten_next_ >= 0) {
            delivered = std::min<uint32_t>(delivered, static_cast<uint32_t>(shorten_next_));
            shorten_next_ = -1;
        }
        std::memcpy(buf, answer_.data(), delivered);
        answer_pending_ = false;
    }
    record(DspRequest::Read, *len, delivered, 0);
    *len = delivered;
    return static_cast<int>(delivered);
}

int DspEmulator::do_download(const uint8_t* image, uint32_t len) {
    std::string why;
    if (state_ != DspState::Boot)
        return refuse(DspRequest::Download, EBUSY, len);
    if (!image || !check_image(image, len, &why))
        return refuse(DspRequest::Download, EINVAL, len);
    state_ = DspState::Running;
    downloaded_ = len;
    record(DspRequest::Download, len, 0, 0);
    return 0;
}

int DspEmulator::command_poll(short events, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    short ready_out = events & (POLLOUT | POLLWRNORM);
    if (ready_out)
        return ready_out;
    auto readable = [this] { return answer_pending_ && monotonic_ms() >= answer_due_ms_; };
    const uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        if (readable())
            return events & (POLLIN | POLLRDNORM);
        uint64_t now = monotonic_ms();
        if (now >= deadline)
            return 0;
        uint64_t until = deadline;
        if (answer_pending_)
            until = std::min(until, answer_due_ms_);
        if (until == UINT64_MAX)
            answer_cv_.wait(lock);
        else
            answer_cv_.wait_for(lock, std::chrono::milliseconds(until - now));
    }
}

std::shared_ptr<DspEmulator> install_dsp_emulator() {
    if (!sim::active())
        return nullptr;
    auto emu = std::make_shared<DspEmulator>();
    emu->record_sound(sim::root() + "/sound", sim::root() + "/proc/sys/dev/kv/hook");
    emu->attach();
    return emu;
}

} // namespace dsp
} // namespace qd
