// One voice coder channel of the DSP (0 or 1): the encoder that codes what the DSP
// routes into it and the decoder that plays received frames into the DSP. Codec,
// packet time, silence compression, input pins and gains live in the channel's
// register block (0x40 + channel, four data words); frames travel through the
// voice mailbox "/dev/oakvoice%d" behind a 12-byte voice packet header.
//
// Codec types: 0 none (encoder stopped), 2 G.711 A-law, 3 G.711 u-law, 4 G.729;
// the header template also knows the 30-ms codecs 6 and 7.
#pragma once

#include "core/qd_log.h"
#include "drivers/inca/inca_mux.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <cstdint>

class IncaCmd;

// The debug group "inca_codec" (enabled, maximum level 2, format 35).
class IncaCodecLog : public ESL_Debug_Group {
public:
    IncaCodecLog();
    static ESL_Debug_Group* instance();
};

class IncaCoder : public IncaMux, public QD::KLog {
public:
    // The largest frame: header and 160 bytes of payload.
    static constexpr int32_t MAX_PACKET_BYTES = 172;

    IncaCoder(IncaCmd* cmd, int32_t channel);
    ~IncaCoder() override;

    // Codec types 0, packet time 20 ms, both first-time steps armed again; then
    // encoder u-law, 20 ms, silence compression off, decoder u-law. 0.
    int32_t Init();
    void CloseVoiceDevice();

    int32_t ConnectInputPin(int32_t pin, int32_t signal) override;
    // Stops the encoder and starts it with the stored codec.
    int32_t ActivateEncoder();
    int32_t ActivateDecoder(bool on);
    // Store only: the encoder's type reaches the DSP at its next activation, the
    // decoder's travels in every packet written.
    int32_t SetEncoderCodecType(int32_t codec);
    int32_t SetDecoderCodecType(int32_t codec);
    int32_t GetEncoderCodecType() const { return m_encoderCodec.load(); }
    int32_t GetDecoderCodecType() const { return m_decoderCodec.load(); }
    // 10 or 20 ms; -1 for others.
    int32_t SetEncoderPacketDurationMS(int32_t ms);
    int32_t SetSilenceCompression(bool on);
    // Gain in dB (at most 12.04) from the PCM side into the DSP ("PCMToDSP", true)
    // or from the DSP to the PCM side.
    int32_t SetIFG(double db, bool pcm_to_dsp);

    // The header template of a codec and packet time with word 1 := value. 0, -1.
    int32_t MakeHeader(int32_t codec, int32_t packet_ms, uint32_t value, uint32_t out[3]);

    // One encoded frame into out: its payload length, 0 when there is none.
    int32_t ReadAudioPacket(uint8_t* out, int32_t size, int32_t wait_ms);
    // One frame to the decoder: the length when sent, 0 otherwise.
    int32_t WriteAudioPacket(const uint8_t* payload, int32_t length);

    // The voice mailbox: bytes delivered, 0 on time-out, -1 on failure; 0 or -1.
    int32_t ReadVoiceMailbox(void* buf, int32_t size, int32_t sec, int32_t usec);
    int32_t WriteVoiceMailbox(const void* bytes, int32_t size, int32_t sec, int32_t usec);

    uint32_t Timestamp() const { return m_timestamp; }
    int32_t Channel() const { return m_channel; }

private:
    // Opens the mailbox when needed; throws ESL_Exception when it cannot.
    void OpenVoiceDevice(const char* who);
    // Waits for the mailbox; >0 ready, 0 time-out, -1 failure (errno).
    int WaitVoice(short events, int32_t sec, int32_t usec);
    int32_t Modify(uint32_t mask, uint32_t value, bool shift, int32_t word = 1);

    IncaCmd* m_cmd;
    int32_t m_channel;
    std::atomic<int32_t> m_encoderCodec;
    std::atomic<int32_t> m_packetMs;
    std::atomic<int32_t> m_decoderCodec;
    int32_t m_voiceFd; // -1 while not open
    uint32_t m_timestamp;
    uint32_t m_regId;
    std::atomic<bool> m_firstRead, m_firstWrite;
};
