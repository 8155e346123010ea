// The audio manager: the process-wide owner of the phone's tones and audio paths.
//
// This part holds the tone choices the settings store: ring tones of internal and
// external calls, the second-call tone, the key click and the hold tone, each
// checked against what the tone generator offers, the custom rings' sound data,
// and the country whose call-progress tones are in use. It is the settings'
// tone validator: creating the manager installs it as QD::ConfigToneProvider.
//
// The audio paths are a matrix of ports (AudioPortId): each destination port has
// one source or IDLE. A port below TONE is addressed as (port, line), meaning
// port + line: RTP0 with line 2 is RTP_PAGE. While the analog path is fed by
// RTP_PAGE, paging is active and the replace operations are refused. Creating the
// manager also installs it as the RTP manager's payload observer.
#pragma once

#include "audio/country_tones.h"
#include "audio/tone_generator.h"

#include "config/config_providers.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_ring_buffer.h"
#include "rtp/rtp_manager.h"

#include <cstdint>
#include <vector>

enum AudioPortId : int32_t {
    ANALOG = 0,
    MEM = 1, // played from a memory ring buffer
    MIXER0 = 2,
    MIXER1 = 3,
    MIXER_ANALOG = 4,
    MIXER_TONE = 5,
    RTP0 = 6,
    RTP1 = 7,
    RTP_PAGE = 8,
    TONE = 9,
    DTMF = 10,
    PSEUDO_DTMF = 11,
    IDLE = 12,
    AUDIO_PORT_COUNT = 13
};

// The port's name ("ANALOG", "RTP_PAGE", ...); "?" for values outside the list.
const char* audio_port_name(int32_t port);

class AudioManager : public QD::ConfigToneProvider,
                     public QD::RtpPayloadObserver,
                     public QD::KLog,
                     public QD::Monitor {
public:
    // Ring channels.
    enum { RING_INTERNAL = 0, RING_EXTERNAL = 1 };
    // Tone values: 0 to 3 built in, 4 the custom ring, 5 silence (second call only).
    enum { TONE_CUSTOM = 4, TONE_SILENT = 5 };

    // The manager, created on first use.
    static AudioManager* instance();

    AudioManager();
    ~AudioManager() override;

    // The tone setters are the tone generator's (its results); the settings use
    // them as their tone validator. channel 0 internal, 1 external; type 0-3 built
    // in, 4 custom (with data: its WAV image of `size` bytes; without: the custom
    // ring last installed).
    bool SetRingType(int32_t channel, int32_t type, const void* data, uint32_t size) override;
    // 0-3 built in, 4 custom (as above), 5 none.
    bool SetSecondCallTone(int32_t type, const void* data, uint32_t size) override;
    // 0 none, 1-3.
    bool SetClick(int32_t value) override;
    bool SetHoldTone(int32_t value) override;
    // Deep copies of a tone slot of the generator, out of it and into it.
    void CopyTone(int32_t id, ToneSlot& out);
    void InstallTone(int32_t id, ToneSlot& in);

    // True when the memory holds a WAV image that the tone generator can play
    // (8-bit u-law, one channel, 8000 Hz, with samples).
    static bool CheckFormat(const void* data, uint32_t length);

    // Selects the call-progress tones of a row of the country tone table (0-68);
    // other rows are refused by the generator (logged, tones kept).
    void SetCountryTones(int32_t index) override;

    // Sets every port to IDLE (no source); Shutdown disconnects every port again.
    void Initialize();
    void Shutdown();

    // Under a hw_config read guard sets the codec volumes through the hardware:
    // path 3 to RING_VOLUME, path 2 to SPEAKER_VOLUME, path 0 to HANDSET_VOLUME.
    virtual void ApplyVolumes();

    // Makes the source feed the destination. A source port below TONE is first
    // disconnected from its destinations. Out-of-range ports are refused (false).
    bool Connect(int32_t src_port, int32_t src_line, int32_t dst_port, int32_t dst_line);
    // True when the port has a source other than IDLE.
    bool IsConnected(int32_t port, int32_t line);
    // The source of a port (IDLE when none or out of range).
    int32_t SourceOf(int32_t port, int32_t line);
    // The given source takes the place of the destination's present source
    // (refused while paging is active). The flag is kept for the DSP switch.
    bool ReplaceSrcByDst(int32_t dst_port, int32_t dst_line, int32_t src_port, int32_t src_line, int32_t flag);
    // Every destination fed by the old source is fed by the new one instead
    // (refused while paging is active). The value is kept for the DSP switch;
    // call sessions pass 0.
    bool ReplaceSrc(int32_t old_port, int32_t old_line, int32_t new_port, int32_t new_line, int32_t value = 0);
    // Disconnects RTP0 addressed with that line from every destination.
    void DiscRtpSrc(int32_t line);
    // The destination loses its source (refused while paging is active).
    bool DiscDst(int32_t port, int32_t line);
    // The source is removed from every destination it feeds (refused while paging
    // is active).
    bool DiscSrc(int32_t port, int32_t line);
    // Plays the tone into the destination for the tone's play time, then gives the
    // destination its previous source back (unless something else was connected
    // meanwhile). Refused while paging is active; a tone without play time is
    // ignored (logged). True when the tone plays.
    bool PlayOnce(int32_t dst_port, int32_t dst_line, int32_t tone);
    // True while the ANALOG port's source is RTP_PAGE.
    bool IsPagingActive();
    // True while the ANALOG port is fed by the tone source.
    bool IsTonePlaying();
    // True when no port from ANALOG to RTP_PAGE has a source.
    bool CheckIdle();
    // The tone generator's special dial tone length (ms) for the selected country.
    int32_t GetSpecialDialToneLength();

    // Analog codec paths: 0 handset, 1 headset, 2 speaker, 3 ringer.
    // Logs "AnalogCodecSelect: new=%d cur=%d" and keeps a different path for the
    // switch of the DSP connections.
    void AnalogCodecSelect(int32_t codec);
    // The analog codec path last selected (-1 before the first selection).
    int32_t AnalogCodec();
    // Marks that the DSP connections must be set up again.
    void RequestSwitch();
    // Whether a switch is marked; TakeSwitchRequest also clears the mark (the
    // switch of the DSP connections takes it).
    bool SwitchRequested();
    bool TakeSwitchRequest();
    // Sets the ringer, speaker and handset codec volumes from the hardware
    // settings (ApplyVolumes).
    void RefreshVolumes() { ApplyVolumes(); }

    // The payload types last reported for an RTP port (-1 unknown).
    void RtpPayloadChanged(int32_t port, int32_t receive_pt, int32_t send_pt) override;
    int32_t RtpReceivePayload(int32_t port);

    // The ring buffer the memory port (MEM) plays from: sounds are written into it,
    // the audio device takes them out and notifies its monitor. Half a second of
    // u-law sound.
    static constexpr int32_t MEM_BUFFER_SIZE = 4000;
    QD::RingBuffer<unsigned char>& MemBuffer() { return mem_buffer_; }

private:
    QD::ConfigToneProvider* previous_provider_;
    QD::RtpPayloadObserver* previous_observer_;
    int32_t sources_[AUDIO_PORT_COUNT];
    int32_t payload_[3]; // receive payload types of RTP0, RTP1, RTP_PAGE
    int32_t codec_;      // analog codec path, -1 none yet
    // Per destination: the source a one-shot tone took the place of, and the
    // number of the one-shot tone playing there (0 none; a restore is for the
    // latest one only).
    int32_t once_saved_[AUDIO_PORT_COUNT];
    uint32_t once_serial_[AUDIO_PORT_COUNT];
    uint32_t next_once_serial_;
    void EndPlayOnce(int32_t dst, uint32_t serial);
    class PlayOnceEnd;
    bool switch_requested_;
    QD::RingBuffer<unsigned char> mem_buffer_{MEM_BUFFER_SIZE};
};

// Rows of the country tone table.
constexpr int32_t kCountryToneRows = ceMaxCountries;
