// The phone's DSP manager: the DSP of IncaDspMgr with the phone's tuning. Every
// gain, attenuation, echo-canceller and equaliser value can be tuned per profile
// (analog codec + 10 x "MODE") and per volume step in the settings section "DSP"
// (keys "<profile>.<name>", lists read by dsp_cfg); the code holds the defaults.
// One process-wide instance (instance()).
//
// The routing programs the blocks for the analog codec in use (handset, speaker
// or ringer), routes the two coder channels to the analog side and to each other
// (three-way conferences), applies the volume and switches the microphone. DSP
// signals used: 1 microphone, 11 equaliser 1, 12 echo canceller, 13 summation,
// 16 gain control, 18 equaliser 0, 19 front-end playback, 28 + 2 x channel the
// decoder of a coder channel.
#pragma once

#include "core/qd_log.h"
#include "drivers/inca/inca_dsp_mgr.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// The debug group "inca_mgr" (enabled, maximum level 2, format 35).
class IncaMgrLog : public ESL_Debug_Group {
public:
    IncaMgrLog();
    static ESL_Debug_Group* instance();
};

class TovIncaDspMgr : public IncaDspMgr, public QD::KLog {
public:
    // Analog codecs (audio paths).
    enum Codec : int32_t { HANDSET = 0, HEADSET = 1, SPEAKER = 2, RINGER = 3, NONE = 4 };

    static TovIncaDspMgr* instance();

    TovIncaDspMgr();
    ~TovIncaDspMgr() override;

    // Starts the DSP, installs the default tuning texts, programs the ringer with
    // every routing on and gives each decoder a frame of silence; 0. An exception
    // of the base initialisation passes on with the rest undone.
    int32_t Initialize() override;
    void Shutdown() override;
    // Runs after every Initialize that opened the DSP, on the caller's thread and
    // with no lock of the manager held (what waits for the DSP starts there);
    // null: nothing. The one set before is replaced.
    void SetOpenedHook(std::function<void()> hook);
    // Switches the summation, acoustic echo canceller, front end, gain control and
    // both equalisers on or off (the hybrid canceller is left as it is); the
    // result of the last equaliser call.
    int32_t ActivateBlocks(bool on) override;

    // Programs the blocks for an analog codec (0, 2 or 3; the same codec again
    // changes nothing, others are refused with a warning).
    void Connect(int32_t new_codec);
    // Applies a volume step (0..20) to the current codec; 0.
    int32_t SetVolume(int32_t step);
    // The microphone flag of a codec (4: the current one, and with it all four);
    // applied at once to the current codec, at its next Connect to another.
    void set_mic_on(bool on, int32_t of_codec);
    // The flag; the speaker's always reads false.
    bool get_mic_on(int32_t of_codec);

    // Routing of channel 0 or 1 (others do nothing): the analog input into the
    // channel's encoder, the channel's decoder into the summation, the channel's
    // decoder into the other channel's encoder. A change waits 1 ms, programs the
    // DSP and is stored; the result is the flag. The analog input is programmed
    // again when the path's DSP input differs from the one the flag asks for.
    bool ConnectInputToEncoder(int32_t channel, bool on);
    bool ConnectDecoderToSum(int32_t channel, bool on);
    bool ConnectDecoderToPeerEncoder(int32_t channel, bool on);
    // The stored routing flag 0..5 (input to encoder 0/1, decoder 0/1 to the
    // summation, decoder 0/1 to the other encoder); false outside.
    bool IsConnected(int32_t index);

    // Tuning values: a profile of -1 is the current codec + 10 x MODE, a volume of
    // -1 the current step. A missing key or empty text gives the default.
    float GetFloatParam(const char* name, float def, int32_t profile = -1, int32_t volume = -1);
    int32_t GetIntParam(const char* name, int32_t def, int32_t profile = -1, int32_t volume = -1);
    // Loads equaliser `index` from the profile's coefficient lists (neutral when the
    // FIR list is missing); 0, -1 when the equaliser refused them.
    int32_t LoadEqualizer(int32_t index, int32_t profile = -1);
    // Sets "<profile>.<name>" to the text only where it has none; always.
    void SetDefaultParam(const char* name, int32_t profile, const char* text);
    void SetParam(const char* name, int32_t profile, const char* text);
    // The default texts, each only where the key is empty.
    void InstallDefaultParams();

    // The profile a -1 stands for.
    int32_t CurrentProfile();
    int32_t Codec() const { return codec.load(); }
    int32_t Volume() const { return volume.load(); }
    // Until the routing programs them: sets the current codec and volume step.
    void SetStateForTest(int32_t new_codec, int32_t new_volume) {
        codec = new_codec;
        volume = new_volume;
    }

protected:
    std::atomic<int32_t> volume; // the step last applied (0..20)
    std::atomic<int32_t> codec;  // the current analog codec
    // Read by the audio threads without a lock.
    std::atomic<bool> mic_on[4];
    std::atomic<bool> routing[6];
    // The signal each coder's input 1 was last given (-1: not yet).
    std::atomic<int32_t> encoder_input_[2];

private:
    std::mutex hook_mutex_;
    std::function<void()> opened_hook_;

    void ProgramHandset(int32_t previous);
    void ProgramSpeaker(int32_t previous);
    void ProgramRinger(int32_t previous);
    // Every routing connection on, after a start (previous codec 4).
    void RoutingStep(int32_t previous);
    void SetCoderGains(float dsp2pcm_default);
};
