#include "audio/audio_switch_devices.h"

#include "audio/am_log.h"
#include "drivers/audio_device.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "rtp/rtp_manager.h"

#include <atomic>

namespace {

// The phone's own: the audio device thread, the DSP manager and the RTP manager.
class PhoneAudioDevices : public AudioSwitchDevices {
public:
    void StartVoiceClock() override {
        // Without the DSP's command channel the coder channels deliver nothing:
        // the thread would only fail its reads.
        if (!TovIncaDspMgr::instance()->GetCmd()->IsOpen()) {
            audio_trace(AmTraceGroup::instance(), ESL_Debug_Group::WARNING, "voice clock: the DSP is not open, the audio thread stays stopped");
            return;
        }
        clock_started_ = true;
        TAudio::instance()->Start();
    }
    void StopVoiceClock() override {
        if (clock_started_.exchange(false))
            TAudio::instance()->Stop();
    }
    int ChannelRead(int channel, uint8_t* buffer, uint8_t* header) override {
        return TAudio::instance()->Read(buffer, header, channel);
    }
    bool ChannelWrite(int channel, const uint8_t* buffer, int length, const uint8_t* header) override {
        return TAudio::instance()->Write(buffer, length, header, channel);
    }
    int32_t SetEncoderCodec(int channel, int32_t codec) override {
        return TAudio::instance()->SetEncoderCodec(channel, codec);
    }
    int32_t SetDecoderCodec(int channel, int32_t codec) override {
        TAudio::instance()->SetDecoderCodec(channel, codec);
        return 0;
    }
    int32_t GetEncoderCodec(int channel) override { return TAudio::instance()->GetEncoderCodec(channel); }
    int32_t GetDecoderCodec(int channel) override { return TAudio::instance()->GetDecoderCodec(channel); }
    void ConnectInputToEncoder(int channel, bool on) override {
        TovIncaDspMgr::instance()->ConnectInputToEncoder(channel, on);
    }
    void ConnectDecoderToSum(int channel, bool on) override {
        TovIncaDspMgr::instance()->ConnectDecoderToSum(channel, on);
    }
    void ConnectDecoderToPeerEncoder(int channel, bool on) override {
        TovIncaDspMgr::instance()->ConnectDecoderToPeerEncoder(channel, on);
    }
    int RtpRead(int32_t line, uint8_t* buffer, int capacity, uint8_t* header) override {
        return QD::RTPManager::instance()->Read(line, buffer, capacity, header);
    }
    int RtpWrite(int32_t line, const uint8_t* data, int length, const uint8_t* header) override {
        return QD::RTPManager::instance()->Write(line, data, length, header);
    }
    int32_t RtpSendPayload(int32_t line) override { return QD::RTPManager::instance()->GetPayload(line, false); }

private:
    std::atomic<bool> clock_started_{false};
};

std::atomic<AudioSwitchDevices*> g_installed{nullptr};

} // namespace

AudioSwitchDevices* AudioSwitchDevices::instance() {
    static PhoneAudioDevices phone;
    AudioSwitchDevices* installed = g_installed.load();
    return installed ? installed : &phone;
}

AudioSwitchDevices* AudioSwitchDevices::install(AudioSwitchDevices* devices) { return g_installed.exchange(devices); }
