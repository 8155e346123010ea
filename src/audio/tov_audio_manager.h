// The phone's audio manager: the port matrix of AudioManager turned into work for
// the voice DSP.
//
// It gives every port its frame callbacks (DSP coder channels of the audio device
// thread, RTP lines, the memory rings) and keeps two 13 x 13 tables of connection
// codecs, IDX(src, dst): the connections in force in the DSP (active) and those
// the matrix asks for (pending). Every source change of a port negotiates the
// codec of its connection into the pending table (the RTP side decides: payload
// 8 A-law, 0 u-law, 18 G.729; local sources count as u-law; connections between
// two ports off the DSP carry 0), and a payload change of an RTP line negotiates
// that line's active connections again.
//
// When the outermost AudioManager::Lock is released and the tables differ or
// another analog path was asked for, the switch thread wakes and, with the
// manager's monitor held, sets the coder channels' codecs, the microphone, the
// analog path (the ringer 80 ms later, from the manager's own timer) and the
// DSP's channel routing, for normal or conference operation; when the matrix is
// idle again it restores the codec volumes that were asked for.
//
// Lock order: the manager's monitor, then the rings and tone slots, then the
// DSP's command channel. The port cycle takes the monitor only for the source
// test of the analog port's writes.
#pragma once

#include "audio/audio_manager.h"
#include "core/qd_thread.h"
#include "core/qd_timer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TovAudioManager : public AudioManager {
public:
    static constexpr int32_t TABLE_SIZE = AP_TOTAL * AP_TOTAL;
    // Codec values of a connection (coder channel codec types).
    enum : int32_t { CODEC_NONE = 0, CODEC_ALAW = 2, CODEC_ULAW = 3, CODEC_G729 = 4 };
    // The ringer path and the volume restore wait this long (ms).
    static constexpr unsigned long DELAYED_ACTION_MS = 80;
    // The header of the table dump: three characters per column.
    static const char* const TABLE_HEADER;

    static int32_t IDX(int32_t src, int32_t dst) { return src * AP_TOTAL + dst; }

    TovAudioManager();
    ~TovAudioManager() override;

    // Fills both tables (the IDLE row u-law, the rest 0), gives the ports their
    // callbacks, runs the base; then starts the voice clock, the switch thread and
    // the timer. The base's failure is returned with nothing started.
    int32_t Initialize() override;
    // Drops the delayed actions, stops the voice clock, then the switch thread.
    void Shutdown() override;
    // The base text, the active table and the channels' decoder and encoder codecs.
    QD::String PrintConnections() override;
    // Asks for an analog path; the switch applies it.
    void AnalogCodecSelect(int32_t codec) override;
    void SetAnalogCodec(int32_t codec) override;
    void RequestVolumeRestore() override;

    // The DSP is wired for conference (read by the port callbacks).
    bool is_conference() const { return conference_.load(); }
    // A switch is asked for and not yet done.
    bool SwitchPending();
    // The active table as the DSP has it (a copy).
    std::vector<int8_t> ActiveCodecs();
    std::vector<int8_t> PendingCodecs();

    // The codec of a connection from the ports' payload types.
    int32_t negotiate_connection_codec(int32_t src, int32_t dst);
    // Applies one changed connection to the coder channels; the channel call's
    // result, 0 when none.
    int32_t select_connection_codec(int32_t src, int32_t dst, int32_t codec);
    // The pending entry (src, dst) when dst >= 0 and it is set, else the first set
    // entry of src's row (other than src itself), else 0.
    int32_t pending_codec(int32_t src, int32_t dst);
    // The codec of an RTP payload type (-1, a line without session, is u-law); a
    // payload type no coder channel takes gives 0 with a warning.
    int32_t PayloadToCodec(int32_t payload);

protected:
    void on_lock() override;
    void need_switch() override;
    void notify_connect(int32_t dst, int32_t dst_id, int32_t src, int32_t src_line, int32_t old_src,
                        int32_t old_line) override;
    void notify_payload_change(int32_t port, int32_t line) override;
    int32_t GetConnectionCodec(int32_t src, int32_t dst) override;
    void Read(int32_t port) override;
    void Write(int32_t port) override;

    // Run on a change of operation mode (nothing here).
    virtual void on_enter_conference() {}
    virtual void on_leave_conference() {}

    // The tables, IDX(src, dst); the active one is written only by the switch and
    // read by the port cycle without the lock.
    int8_t active_codecs_[TABLE_SIZE];
    int8_t pending_codecs_[TABLE_SIZE];

private:
    struct SwitchPair {
        int32_t src;
        int32_t dst;
        int32_t codec;
    };

    // Stops the timer and the switch thread (a later Initialize starts them
    // again); the object manager's exit runs it for every started manager before
    // the objects the threads use are destroyed.
    void stop_threads();
    static void stop_started();

    void fill_tables();
    void register_callbacks();
    static std::string table_text(const int8_t* table);

    void switch_thread();
    void do_switch();
    void do_norm_switch(const std::vector<SwitchPair>& changes);
    void do_conf_switch(const std::vector<SwitchPair>& changes);
    void log_changes(const char* title, const std::vector<SwitchPair>& changes);
    void select_codecs(const std::vector<SwitchPair>& changes);
    void rewire();
    void apply_analog_codec();
    void on_idle();
    void restore_volumes();
    void queue_delayed(void (TovAudioManager::*action)());
    int8_t active(int32_t src, int32_t dst) const;

    // The port callbacks.
    bool analog_fed_locally();
    int32_t analog_read(int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header);
    int32_t analog_write(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header);
    int32_t mixer_read(int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header);
    int32_t mixer_write(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header);
    void mixer_info(int32_t id, PortInfo* info);
    int32_t rtp_read(int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header);
    int32_t rtp_write(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header);
    void rtp_info(int32_t id, PortInfo* info);
    int32_t mem_read(int32_t id, uint8_t* buffer, int32_t capacity, uint8_t* header);
    int32_t mem_write(int32_t id, const uint8_t* data, int32_t length, const uint8_t* header);

    int32_t change_level_ = 0;
    bool running_ = false;
    std::unique_ptr<QD::Thread_Adaptor<TovAudioManager>> switch_thread_;
    QD::Timer timer_;
    bool switch_needed_ = false;
    std::atomic<bool> conference_{false};
    bool clock_started_ = false;
};
