#include "audio/audio_switch_devices.h"

#include "audio/am_log.h"
#include "drivers/audio_device.h"
#include "drivers/tov_inca_dsp_mgr.h"
#include "rtp/rtp_manager.h"

namespace {
std::atomic<AudioSwitchDevices*> g_installed{nullptr};
}

AudioSwitchDevices* AudioSwitchDevices::instance() {
    static PhoneAudioDevices phone;
    AudioSwitchDevices* installed = g_installed.load();
    return installed ? installed : &phone;
}

AudioSwitchDevices* AudioSwitchDevices::install(AudioSwitchDevices* devices) { return g_installed.exchange(devices); }

void PhoneAudioDevices::Prepare() {
    TovIncaDspMgr::instance()->SetOpenedHook([this] { DspOpened(); });
    TAudio::instance();
    QD::RTPManager::instance();
}

void PhoneAudioDevices::StartVoiceClock() {
    std::lock_guard<std::mutex> guard(clock_mutex_);
    clock_wanted_ = true;
    if (clock_started_)
        return;
    // A DSP that opens after this test calls DspOpened, which waits for the lock.
    if (!TovIncaDspMgr::instance()->GetCmd()->IsOpen()) {
        audio_trace(AmTraceGroup::instance(), ESL_Debug_Group::WARNING,
                    "voice clock: the DSP is not open, the audio thread starts when it opens");
        return;
    }
    clock_started_ = true;
    TAudio::instance()->Start();
}

void PhoneAudioDevices::DspOpened() {
    std::lock_guard<std::mutex> guard(clock_mutex_);
    if (!clock_wanted_ || clock_started_)
        return;
    audio_trace(AmTraceGroup::instance(), ESL_Debug_Group::INFO, "voice clock: the DSP opened, the audio thread starts");
    clock_started_ = true;
    TAudio::instance()->Start();
}

void PhoneAudioDevices::StopVoiceClock() {
    std::lock_guard<std::mutex> guard(clock_mutex_);
    clock_wanted_ = false;
    if (clock_started_) {
        clock_started_ = false;
        TAudio::instance()->Stop();
    }
}

int PhoneAudioDevices::ChannelRead(int channel, uint8_t* buffer, uint8_t* header) {
    return TAudio::instance()->Read(buffer, header, channel);
}

bool PhoneAudioDevices::ChannelWrite(int channel, const uint8_t* buffer, int length, const uint8_t* header) {
    return TAudio::instance()->Write(buffer, length, header, channel);
}

int32_t PhoneAudioDevices::SetEncoderCodec(int channel, int32_t codec) {
    return TAudio::instance()->SetEncoderCodec(channel, codec);
}

int32_t PhoneAudioDevices::SetDecoderCodec(int channel, int32_t codec) {
    TAudio::instance()->SetDecoderCodec(channel, codec);
    return 0;
}

int32_t PhoneAudioDevices::GetEncoderCodec(int channel) { return TAudio::instance()->GetEncoderCodec(channel); }

int32_t PhoneAudioDevices::GetDecoderCodec(int channel) { return TAudio::instance()->GetDecoderCodec(channel); }

void PhoneAudioDevices::ConnectInputToEncoder(int channel, bool on) {
    TovIncaDspMgr::instance()->ConnectInputToEncoder(channel, on);
}

void PhoneAudioDevices::ConnectDecoderToSum(int channel, bool on) {
    TovIncaDspMgr::instance()->ConnectDecoderToSum(channel, on);
}

void PhoneAudioDevices::ConnectDecoderToPeerEncoder(int channel, bool on) {
    TovIncaDspMgr::instance()->ConnectDecoderToPeerEncoder(channel, on);
}

int PhoneAudioDevices::RtpRead(int32_t line, uint8_t* buffer, int capacity, uint8_t* header) {
    return QD::RTPManager::instance()->Read(line, buffer, capacity, header);
}

int PhoneAudioDevices::RtpWrite(int32_t line, const uint8_t* data, int length, const uint8_t* header) {
    return QD::RTPManager::instance()->Write(line, data, length, header);
}

int32_t PhoneAudioDevices::RtpSendPayload(int32_t line) { return QD::RTPManager::instance()->GetPayload(line, false); }
