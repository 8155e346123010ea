// The audio manager: the switchboard of the phone's voice and the rest of the
// system's entry to the tone generator.
//
// The audio paths are a matrix of 13 ports (AudioPortId). Every port has one
// source, the port its 20 ms frames come from (IDLE: none). Operations address a
// port as a (port, line) pair: below TONE the line is added (RTP0 with line 2 is
// RTP_PAGE, MIXER0 with line 3 MIXER_TONE); for TONE, DTMF and PSEUDO_DTMF the line
// is the tone id or the digit character and travels with the source. A port below
// TONE feeds at most one destination; TONE, DTMF, PSEUDO_DTMF and IDLE feed any
// number.
//
// A source can be timed: it plays for a number of ms and the port then takes back
// the source it had before (`saved`). Paging is active while ANALOG is fed by
// RTP_PAGE: the page keeps the analog path, changes aimed at ANALOG only change
// what comes back after the page, and timed changes are refused.
//
// Every change runs under AudioManager::Lock (the manager's recursive monitor plus
// the on_lock / need_switch hooks, which see the nesting) and reports each port's
// change through notify_connect before it is stored. The port cycle (ProcessPorts,
// on the audio device thread) moves one frame from every source to its destination
// and counts the frames and play time of every source; it takes no manager lock.
// Port sources are read, counted and stored under a small lock of the matrix that
// is never held across a callback, a hook or the tone generator. The end of a timed
// source takes AudioManager::Lock and first checks that the source it ends is
// still the one in place.
//
// Besides, the manager holds the tone choices the settings store (checked by the
// tone generator, whose setters it forwards); creating it installs it as
// QD::ConfigToneProvider, as the RTP manager's payload observer and as the audio
// device thread's port cycle.
#pragma once

#include "audio/country_tones.h"
#include "audio/tone_generator.h"

#include "config/config_providers.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_ring_buffer.h"
#include "core/qd_string.h"
#include "drivers/audio_port_cycle.h"
#include "rtp/rtp_manager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

enum AudioPortId : int32_t {
    ANALOG = 0, // the analog path: microphone and handset, headset or speaker
    MEM = 1,    // plays from the playback ring, records into the recording ring
    MIXER0 = 2,
    MIXER1 = 3,
    MIXER_ANALOG = 4,
    MIXER_TONE = 5,
    RTP0 = 6,
    RTP1 = 7,
    RTP_PAGE = 8,
    TONE = 9,        // source line: the tone id
    DTMF = 10,       // source line: the digit character
    PSEUDO_DTMF = 11,
    IDLE = 12,
    AP_TOTAL = 13
};

// The media description of a port.
struct PortInfo {
    int32_t payload; // RTP payload type
    int32_t ptime;   // packet time in ms
};

// Where a port's frames come from.
struct AudioSource {
    int32_t port = IDLE;
    int32_t line = 0;   // TONE: the tone id; DTMF, PSEUDO_DTMF: the digit
    int32_t frames = 0; // frames taken from this source since it was set
};

// The frame callbacks of a port, each called with the port's id. read puts at
// most capacity bytes into the buffer and the frame's 12-byte RTP header into
// header, and returns the byte count; write returns non-zero when the frame was
// taken; info fills the port's media description.
using AudioPortRead = std::function<int32_t(int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header)>;
using AudioPortWrite = std::function<int32_t(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header)>;
using AudioPortInfo = std::function<void(int32_t id, PortInfo* info)>;

// The plain record of a port: its index, callbacks and last frame read.
struct audio_port_t {
    static constexpr int32_t FRAME_SIZE = 160;
    static constexpr int32_t HEADER_SIZE = 12;

    int32_t port = IDLE;
    int32_t id = 0;
    AudioPortRead read;
    AudioPortWrite write;
    AudioPortInfo info;
    uint8_t frame[FRAME_SIZE] = {};
    int32_t length = 0;
    uint8_t header[HEADER_SIZE] = {};
};

class AudioManager;

class AudioPort : public QD::KLog, public audio_port_t {
public:
    AudioPort(AudioManager* manager, int32_t index);
    ~AudioPort() override;
    AudioPort(const AudioPort&) = delete;
    AudioPort& operator=(const AudioPort&) = delete;

    // Stores the callbacks and id; source and saved become IDLE without a report.
    void Setup(int32_t port_index, AudioPortRead read_cb, AudioPortWrite write_cb, AudioPortInfo info_cb,
               int32_t port_id);
    // Reads one frame into `frame`, `length` and `header`; false (logged) without a
    // read callback, the previous frame kept.
    bool Read();
    // The write callback's result; 0 (logged) without one.
    int32_t Write(const uint8_t* data, int32_t len, const uint8_t* hdr);
    // Payload 0 and ptime 20, then whatever the info callback says.
    void GetInfo(PortInfo* out);

    // Snapshots of the source state.
    AudioSource Source();
    AudioSource Saved();
    int32_t PlayTime();

private:
    friend class AudioManager;

    // Source changes; the caller holds AudioManager::Lock.
    void Connect(int32_t src, int32_t line);
    void PlayFor(int32_t src, int32_t line, int32_t time);
    void Disconnect();
    void SetSaved(int32_t src, int32_t line);
    void DropSaved();
    void EndPaging();
    // Ends the timed source whose play time ran out when `generation` still names it.
    void EndTimed(uint32_t generation);

    // Counts one frame of the source of that generation and the play time (port
    // cycle). True when the play time ran out: the caller ends that source.
    bool Tick(uint32_t generation);
    // The source as this frame sees it, and its generation (port cycle).
    AudioSource SourceForCycle(uint32_t* generation);

    // The report, then the store, of a new source.
    void ChangeSource(int32_t src, int32_t line);
    // Stores a record and tells the unit-test link about tones set and ended.
    void SetRecord(AudioSource& record, int32_t src, int32_t line);
    void ResetRecord(AudioSource& record);

    AudioManager* manager_;
    AudioSource source_;
    AudioSource saved_;
    int32_t play_time_ = 0; // ms left of a timed source
    // Counts the stores of source_, so that the end of a timed source can tell
    // whether its source is still in place; expired_ marks an end under way.
    uint32_t generation_ = 0;
    bool expired_ = false;
    bool warned_digit_ = false; // a bad digit of this source was logged
};

class AudioManager : public QD::KLog,
                     public QD::Monitor,
                     public QD::ConfigToneProvider,
                     public QD::RtpPayloadObserver,
                     public QD::AudioPortCycle {
public:
    // Ring channels.
    enum { RING_INTERNAL = 0, RING_EXTERNAL = 1 };
    // Tone values: 0 to 3 built in, 4 the custom ring, 5 silence (second call only).
    enum { TONE_CUSTOM = 4, TONE_SILENT = 5 };
    static constexpr int32_t RING_SIZE = 1600;
    // A page keeps the analog path at most this long (ms).
    static constexpr int32_t PAGING_TIME = 3600000;

    // The scoped change lock: the monitor, then on_lock; on release need_switch,
    // every waiter woken, then the monitor released. Nests.
    class Lock {
    public:
        explicit Lock(AudioManager* manager);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        QD::MonitorLock lock_;
        AudioManager* manager_;
    };

    // The manager, created on first use.
    static AudioManager* instance();

    AudioManager();
    ~AudioManager() override;

    // Port index of a (port, line) pair: port + line below TONE, else port.
    static int32_t PortIndex(int32_t port, int32_t line);
    // The port's name ("ANALOG", ..., "UNKNOWN" outside the list); TONE is followed
    // by ":" and the tone's name (the line).
    static std::string PortName(int32_t index, int32_t line = 0);
    // "RingInt" .. "HoldTone", "" for -1, "Unknown" for other values.
    static const char* ToneName(int32_t tone);

    // Logs "AudioManager Initialize()"; 0.
    virtual int32_t Initialize();
    virtual void Shutdown();
    // One port cycle.
    void ProcessPorts() override;
    // One line "<dst> <- <src>" per connected port 0..8, or "No connections".
    virtual QD::String PrintConnections();
    // The analog path (0 handset, 1 headset, 2 speaker, 3 ringer).
    virtual void AnalogCodecSelect(int32_t codec);
    virtual void SetAnalogCodec(int32_t codec);
    // Under a hw_config read guard, the codec volumes through the hardware: path 3
    // to RING_VOLUME, path 2 to SPEAKER_VOLUME, path 0 to HANDSET_VOLUME.
    virtual void RestoreCodecVolumes();
    // Asks for the codec volumes to be restored once the matrix is idle.
    virtual void RequestVolumeRestore();

    // The connection operations; false when refused (a pair outside the matrix,
    // or one of the refusals the log names).
    bool Connect(int32_t src_port, int32_t src_line, int32_t dst_port, int32_t dst_line);
    bool IsConnected(int32_t port, int32_t line);
    bool IsConnectedTo(int32_t src_port, int32_t src_line, int32_t dst_port, int32_t dst_line);
    bool DiscDst(int32_t port, int32_t line);
    bool DiscSrc(int32_t port, int32_t line);
    // The first destination fed by the old source takes the new one, for time ms
    // when time is not 0.
    bool ReplaceSrc(int32_t old_port, int32_t old_line, int32_t new_port, int32_t new_line, int32_t time);
    // The destination takes the new source, for time ms when time is not 0.
    bool ReplaceSrcByDst(int32_t dst_port, int32_t dst_line, int32_t new_port, int32_t new_line, int32_t time);
    // The destination plays the tone for its play time, then gets its source back.
    bool PlayOnce(int32_t dst_port, int32_t dst_line, int32_t tone);
    bool ConnectAnalogToRtp(int32_t line) { return Connect(ANALOG, 0, RTP0, line); }
    bool ConnectRtpToAnalog(int32_t line) { return Connect(RTP0, line, ANALOG, 0); }
    bool DiscRtpDst(int32_t line) { return DiscDst(RTP0, line); }
    bool DiscRtpSrc(int32_t line) { return DiscSrc(RTP0, line); }
    bool IsPagingActive();
    bool IsTonePlaying();
    bool CheckIdle() override;
    bool IsAnalogUnused();
    // Copies of a port's source and media description (by port index).
    AudioSource GetSource(int32_t index);
    PortInfo GetPortInfo(int32_t index);
    // What comes back after a timed source, and its ms left (by port index).
    AudioSource GetSaved(int32_t index);
    int32_t GetPlayTime(int32_t index);
    // Whether a volume restore is waiting for the idle matrix.
    bool VolumeRestoreRequested();
    // The analog path last asked for (-1 before the first request).
    int32_t AnalogCodec();

    // Does nothing; call control calls it on hook and after a mute change.
    static void Update() {}

    // The tone generator's setters and queries (its results).
    bool SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) override;
    bool SetSecondCallTone(int32_t type, const void* data, uint32_t size) override;
    bool SetClick(int32_t value) override;
    bool SetHoldTone(int32_t value) override;
    void SetCountryTones(int32_t index) override;
    void CopyTone(int32_t id, ToneSlot& out);
    void InstallTone(int32_t id, ToneSlot& in);
    int32_t GetSpecialDialToneLength();

    // True when the memory holds a WAV image the WAV reader takes (8 kHz, one
    // channel, G.711 u-law or A-law); its error logged otherwise.
    static bool CheckFormat(const void* data, uint32_t length);
    bool CheckSound(const void* data, uint32_t size) override { return CheckFormat(data, size); }

    // Echo cancelling per analog path (logged), and whether the path selected on
    // the hardware has it.
    void SetSpeakerAEC(bool on);
    void SetHeadsetAEC(bool on);
    void SetHandsetAEC(bool on);
    bool IsAecOn();
    // The echo canceller's calibration, once per run: the speaker at full volume
    // plays RTP0 for a moment, then the analog path is idle again.
    virtual void Calibrate();
    bool IsCalibrated();

    // The MEM port's rings: it plays from play_ring and records into record_ring.
    QD::RingBuffer<unsigned char>* play_ring() { return &play_ring_; }
    QD::RingBuffer<unsigned char>* record_ring() { return &record_ring_; }

    // The RTP manager's report of a line's payload types (port RTP0 + line).
    void RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) override;

    // The process-wide u-law silence frame (160 bytes of 0xFF).
    static const uint8_t* silence_frame();

protected:
    friend class AudioPort;

    // The change hooks: on_lock on every acquisition of Lock, need_switch on every
    // release (before the waiters are woken), notify_connect once per source
    // change of a port with the state before the change.
    virtual void on_lock() {}
    virtual void need_switch() {}
    virtual void notify_connect(int32_t dst, int32_t dst_id, int32_t src, int32_t src_line, int32_t old_src,
                                int32_t old_line) {
        (void)dst, (void)dst_id, (void)src, (void)src_line, (void)old_src, (void)old_line;
    }
    virtual void notify_payload_change(int32_t port, int32_t line) { (void)port, (void)line; }
    // The codec of the frames from src to dst; 0: no audio passes.
    virtual int32_t GetConnectionCodec(int32_t src, int32_t dst) {
        (void)src, (void)dst;
        return 3;
    }
    // Reads one port / writes one port from its source (port cycle).
    virtual void Read(int32_t port);
    virtual void Write(int32_t port);

    // The recorders of the analog input and output (diagnostics).
    void RecordAnalogIn(const uint8_t* frame, int32_t length);
    void RecordAnalogOut(const uint8_t* frame, int32_t length);

    AudioPort& port(int32_t index) { return *ports_[index]; }

    bool calibrated_ = false;
    bool volume_restore_ = false;
    // Echo canceller enable bits: 0 speaker, 1 headset, 2 handset.
    std::atomic<uint8_t> aec_flags_{0};
    uint8_t idle_header_[audio_port_t::HEADER_SIZE] = {};
    // The analog path applied to the hardware, and the one last asked for (0
    // handset, 1 headset, 2 speaker, 3 ringer; -1 none yet).
    std::atomic<int32_t> analog_codec_{-1};
    std::atomic<int32_t> new_analog_codec_{-1};

private:
    void SetAecFlag(uint8_t bit, bool on);
    // Index of a pair, or -1 (warned) when it lies outside the matrix.
    int32_t CheckedIndex(const char* operation, int32_t port, int32_t line);
    // Index of a port that may take a source, or -1 (warned).
    int32_t CheckedDestination(const char* operation, int32_t port, int32_t line);
    // The first port 0..8 whose source (or, with saved, also saved source) is s.
    int32_t FindDestination(int32_t s, bool with_saved);
    // A port's name with its source's name.
    std::string SourceName(int32_t index);
    // Guards every port's source_, saved_, play_time_, generation_ and expired_
    // (innermost; held for stores and snapshots only).
    std::mutex sources_mutex_;
    AudioPort* ports_[AP_TOTAL];
    QD::RingBuffer<unsigned char> play_ring_{RING_SIZE};
    QD::RingBuffer<unsigned char> record_ring_{RING_SIZE};
    uint8_t tone_frame_[audio_port_t::FRAME_SIZE]; // the port cycle's copy of a tone frame
    QD::ConfigToneProvider* previous_provider_;
    QD::RtpPayloadObserver* previous_observer_;
    QD::AudioPortCycle* previous_cycle_;
};

// Rows of the country tone table.
constexpr int32_t kCountryToneRows = ceMaxCountries;
