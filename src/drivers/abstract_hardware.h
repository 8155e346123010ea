// The one interface through which the rest of the phone reaches its own hardware:
// keys, hook, backlight, LEDs, the analog audio path (codec) and its volume, the
// microphone, the cause of the last reset, and the registers of the Ethernet PHYs
// and switch. Callers take instance() and call its operations; TRealHardware
// (drivers/real_hardware.h) is the phone's implementation. Tests install an object
// of their own in its place (install).
#pragma once

#include <cstdint>

class TAbstractHardware {
public:
    // Analog audio paths (codec numbers).
    enum CodecPath : int32_t {
        CODEC_HANDSET = 0,
        CODEC_HEADSET = 1,
        CODEC_SPEAKER = 2,
        CODEC_RINGER = 3,
        CODEC_PATHS = 4,
    };

    // The installed object, else the process-wide TRealHardware (created on first
    // use).
    static TAbstractHardware* instance();
    // Installs another object in place of the real one (not owned; null goes back
    // to it) and returns the one installed before, or null.
    static TAbstractHardware* install(TAbstractHardware* hardware);

    virtual ~TAbstractHardware() = default;

    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    // The next pressed key's code (1..35), 0 for none.
    virtual uint8_t GetKey() = 0;
    virtual int Reserved5(int, int) = 0;
    virtual int Reserved6() = 0;
    // 1 on, 0 off; true when written.
    virtual bool SetBacklight(uint8_t level) = 0;
    virtual void SetLed(int led, uint8_t pattern) = 0;
    virtual bool IsOffHook() = 0;
    virtual int Reserved10() = 0;
    virtual int Reserved11() = 0;
    virtual int Reserved12(int, int) = 0;
    virtual int Reserved13(int, int) = 0;
    virtual void Reserved14() = 0;
    // Selects and applies an analog path (0..3).
    virtual void CodecSelect(int codec) = 0;
    // Stores a path's volume (0..20), applied at once when the path is current.
    virtual void CodecVolume(int codec, int level) = 0;
    virtual int GetCodec() = 0;
    // The volume stored for the current path.
    virtual int GetCodecVolume() = 0;
    virtual void SetMicOn(bool on) = 0;
    virtual bool IsHeadsetConnected() = 0;
    virtual bool IsAcAdaptorOn() = 0;
    virtual bool IsMinus48VOn() = 0;
    // True on the first start after the phone was powered on.
    virtual bool IsPowerOnReset() = 0;
    virtual uint16_t mii_read_reg(const char* interface, uint16_t reg) = 0;
    virtual void mii_write_reg(const char* interface, uint16_t reg, uint16_t value) = 0;
    virtual uint32_t sw_read_reg(uint32_t reg) = 0;
    virtual void sw_write_reg(uint32_t reg, uint32_t value) = 0;
};
