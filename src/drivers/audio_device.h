// The audio device thread: the voice clock of the phone.
//
// Once per DSP frame (channel 0's encoder paces it) the thread collects the
// encoded frame of each of the two DSP coder channels into a double buffer, then
// runs one cycle of the audio port matrix (drivers/audio_port_cycle.h), whose port
// callbacks hand the collected frames on (Read) and play received frames into the
// decoders (Write). A frame that arrives while the previous one is still pending
// replaces it (every second overrun in a row is logged).
//
// For the test link it can send test blocks in place of the encoded frames (test
// tone frames, ending with a marker block that carries an identifier), recognises
// marker blocks, test tones and levels in the frames it plays, and feeds the audio
// capture log. The tone analyser and level meter are the diagnostics layer's
// (TestToneAnalyzerBase, AudioLevelMeterBase, installed with SetTestInstruments);
// without them test tones are silent and nothing is measured.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ALog;
class IncaCoder;

// The test-tone generator and detector of the test link (160-byte u-law frames).
class TestToneAnalyzerBase {
public:
    virtual ~TestToneAnalyzerBase() = default;
    // Selects test tone 1..11 (others: none) and restarts its phase.
    virtual void SetTone(int32_t id) = 0;
    // n u-law bytes of the selected tone (zero bytes without one); the position.
    virtual uint32_t Generate(uint8_t* buffer, int32_t n) = 0;
    virtual void AddReceived(const uint8_t* buffer, int32_t n) = 0;
    // The test tone present (1..11) or 0, debounced; report: powers to the link.
    virtual int32_t Evaluate(int32_t threshold, bool report) = 0;
};

// The level meter of the test link.
class AudioLevelMeterBase {
public:
    virtual ~AudioLevelMeterBase() = default;
    virtual bool IsActive() = 0;
    virtual void AddSamples(const uint8_t* buffer, int32_t n) = 0;
    // FrequencyCount() + 1 values: the powers and the total.
    virtual const int32_t* GetPowers() = 0;
    virtual int32_t FrequencyCount() = 0;
    // 0: the powers are reported as a list.
    virtual int32_t Threshold() = 0;
    // One bit per frequency above the threshold.
    virtual int32_t Report() = 0;
};

// The settings of the received-test-tone check ("ut_tone"): mode 0 off, 1 on,
// 2 debug; the threshold; the test channel, whose frames also go to the capture
// log. Each is read on its own.
struct AudioToneCheck {
    std::atomic<int32_t> mode{0};
    std::atomic<int32_t> threshold{0};
    std::atomic<int32_t> channel{0};
};
AudioToneCheck& audio_tone_check();

class TAudio : public ESL_Thread, public QD::KLog {
public:
    static constexpr int32_t CHANNELS = 2;
    static constexpr int32_t FRAME_SIZE = 160;
    static constexpr int32_t HEADER_SIZE = 12;
    // Virtual real-time priority of the thread.
    static constexpr int VIRTUAL_PRIORITY = 46;
    // The wait for channel 0's frame, and the budgets that are logged.
    static constexpr int READ_WAIT_MS = 5;
    static constexpr int64_t LONG_SLEEP_US = 30000;
    static constexpr int64_t LONG_SYNC_US = 15000;

    // ESL_Singleton<TAudio>::instance().
    static TAudio* instance();

    // The capture log is ALog::instance() at construction unless one is given.
    TAudio();
    explicit TAudio(ALog* capture);
    ~TAudio() override;

    void Start();
    void Stop();

    // On the audio thread, from the port callbacks: the frame to send on the
    // channel (buffer of 160 bytes; header, when given, made for the encoder's
    // payload type), its length, 0 when there is none.
    int Read(uint8_t* buffer, uint8_t* header, int channel);
    // Plays the frame on the channel; false (nothing written) when the header's
    // payload type is not the decoder's.
    bool Write(const uint8_t* buffer, int length, const uint8_t* header, int channel);

    // Collects the frame of each channel (channel 0 waits up to timeout_ms); true
    // when channel 0 delivered one. Called by the thread; tests drive it.
    bool ReadFromDsp(int timeout_ms);
    // One pass of the thread's loop: the capture log's service, the frames of
    // this DSP frame, then one port cycle when channel 0 delivered. Called by the
    // thread; tests drive it.
    void Pass();

    // The channels' coders.
    int32_t SetEncoderCodec(int channel, int32_t codec);
    void SetDecoderCodec(int channel, int32_t codec);
    void SetPacketDuration(int channel, int32_t ms);
    void SetSilenceCompression(int channel, int32_t flag);
    int32_t GetEncoderCodec(int channel);
    int32_t GetDecoderCodec(int channel);

    // Test blocks in place of the next `count` reads (a negative count is 0): the
    // tone (marker 0), or count - 1 tone blocks and then marker block `id`.
    void SendTestTone(int tone, int count);
    void SendMarkerBlock(int id, int count);
    // The instruments (not owned; null removes them).
    void SetTestInstruments(TestToneAnalyzerBase* analyzer, AudioLevelMeterBase* meter);

    // Codec types and RTP payload types: 2 <-> 8, 3 <-> 0 (and -1 -> 3), 4 <-> 18;
    // -1 for others.
    static int32_t PayloadToCodec(int32_t payload);
    static int32_t CodecToPayload(int32_t codec);

    // The 160-byte pattern of marker blocks ("This is a test" and a zero byte,
    // repeated).
    static const uint8_t* marker_pattern();

    void wakeup() override;

protected:
    void execute() override;

private:
    struct AudioChannelBuffer {
        uint8_t frame[2][FRAME_SIZE];
        int32_t length[2];
        bool pending;
        int32_t last;
        int32_t next;
        int32_t overrun;
    };

    IncaCoder* Coder(int channel);
    // Fills a test block (under lock_).
    void BuildTestBlock(uint8_t* out);
    // Marker, test tone and level of a frame played on the channel (under lock_).
    void Analyse(const uint8_t* frame, int channel);
    // Waits until the time has passed or a stop is asked.
    void IdleWait(int64_t us);

    AudioChannelBuffer channels_[CHANNELS];
    ESL_Mutex lock_;
    std::atomic<bool> started_{false};
    TestToneAnalyzerBase* tone_analyzer_ = nullptr;
    AudioLevelMeterBase* level_meter_ = nullptr;
    int32_t marker_id_ = 0;
    int32_t test_blocks_left_ = 0;
    int32_t last_tone_[CHANNELS];
    int32_t last_level_ = 0;
    ALog* capture_;
    bool device_error_logged_ = false; // a burst of device errors is logged once
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    bool waking_ = false;
};
