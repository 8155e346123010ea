// What the DSP switching of the audio manager drives besides the hardware
// interface: the audio device thread with its two coder channels, the DSP
// manager's channel routing and the RTP manager's lines.
//
// The audio manager reaches them only through this interface. instance() is the
// phone's own (TAudio, TovIncaDspMgr, QD::RTPManager); tests install an object of
// their own in its place, as they do for the hardware interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class AudioSwitchDevices {
public:
    // The installed object, else the phone's own.
    static AudioSwitchDevices* instance();
    // Installs another object (not owned; null goes back to the phone's own) and
    // returns the one installed before, or null.
    static AudioSwitchDevices* install(AudioSwitchDevices* devices);

    virtual ~AudioSwitchDevices() = default;

    // Creates what the calls below use, before the audio manager starts its
    // threads, so that it outlives them at the process's end.
    virtual void Prepare() {}

    // The voice clock: the audio device thread that runs the port cycle.
    virtual void StartVoiceClock() = 0;
    virtual void StopVoiceClock() = 0;

    // Coder channel 0 or 1: the encoded frame to send (160-byte buffer; its RTP
    // header made for the encoder), its length or 0; a frame for the decoder,
    // non-zero when played.
    virtual int ChannelRead(int channel, uint8_t* buffer, uint8_t* header) = 0;
    virtual bool ChannelWrite(int channel, const uint8_t* buffer, int length, const uint8_t* header) = 0;
    // The coder channels' codecs (2 A-law, 3 u-law, 4 G.729).
    virtual int32_t SetEncoderCodec(int channel, int32_t codec) = 0;
    virtual int32_t SetDecoderCodec(int channel, int32_t codec) = 0;
    virtual int32_t GetEncoderCodec(int channel) = 0;
    virtual int32_t GetDecoderCodec(int channel) = 0;

    // The DSP's channel routing: the analog input into a channel's encoder, a
    // channel's decoder into the summation (heard), a channel's decoder into the
    // other channel's encoder.
    virtual void ConnectInputToEncoder(int channel, bool on) = 0;
    virtual void ConnectDecoderToSum(int channel, bool on) = 0;
    virtual void ConnectDecoderToPeerEncoder(int channel, bool on) = 0;

    // RTP line 0 or 1, 2 for paging: the next frame to play, a frame to send, and
    // the payload type the line sends (-1 without a session).
    virtual int RtpRead(int32_t line, uint8_t* buffer, int capacity, uint8_t* header) = 0;
    virtual int RtpWrite(int32_t line, const uint8_t* data, int length, const uint8_t* header) = 0;
    virtual int32_t RtpSendPayload(int32_t line) = 0;
};

// The phone's own: the audio device thread (TAudio), the DSP manager
// (TovIncaDspMgr) and the RTP manager. The voice clock runs only on a DSP whose
// command channel is open (without it the coder channels deliver nothing): asked
// for while the DSP is closed, it starts as soon as the DSP opens.
class PhoneAudioDevices : public AudioSwitchDevices {
public:
    void Prepare() override;
    void StartVoiceClock() override;
    void StopVoiceClock() override;
    int ChannelRead(int channel, uint8_t* buffer, uint8_t* header) override;
    bool ChannelWrite(int channel, const uint8_t* buffer, int length, const uint8_t* header) override;
    int32_t SetEncoderCodec(int channel, int32_t codec) override;
    int32_t SetDecoderCodec(int channel, int32_t codec) override;
    int32_t GetEncoderCodec(int channel) override;
    int32_t GetDecoderCodec(int channel) override;
    void ConnectInputToEncoder(int channel, bool on) override;
    void ConnectDecoderToSum(int channel, bool on) override;
    void ConnectDecoderToPeerEncoder(int channel, bool on) override;
    int RtpRead(int32_t line, uint8_t* buffer, int capacity, uint8_t* header) override;
    int RtpWrite(int32_t line, const uint8_t* data, int length, const uint8_t* header) override;
    int32_t RtpSendPayload(int32_t line) override;

private:
    // The DSP manager opened the DSP.
    void DspOpened();

    std::mutex clock_mutex_;
    bool clock_wanted_ = false;  // between StartVoiceClock and StopVoiceClock
    bool clock_started_ = false; // the audio thread was started
};
