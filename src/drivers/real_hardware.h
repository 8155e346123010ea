// The phone's hardware: the keypad and LED devices, the phone DSP manager for the
// analog paths, volumes and microphone, the "/proc/sys/dev/kv" entries (hook,
// backlight), the reset cause ("/proc/kv" and the marker "/tmp/reset.conf") and the
// network driver's register controls. Traces into the group "Hardware".
#pragma once

#include "core/qd_monitor.h"
#include "drivers/abstract_hardware.h"

#include <cstdint>

class TRealHardware : public TAbstractHardware, public QD::Monitor {
public:
    static TRealHardware* instance();

    // Reads the reset cause and leaves the marker of a started program.
    TRealHardware();
    ~TRealHardware() override;

    void Initialize() override;
    void Shutdown() override;
    uint8_t GetKey() override;
    int Reserved5(int, int) override { return 0; }
    int Reserved6() override { return 0; }
    bool SetBacklight(uint8_t level) override;
    void SetLed(int led, uint8_t pattern) override;
    bool IsOffHook() override;
    int Reserved10() override { return 3; }
    int Reserved11() override { return 0; }
    int Reserved12(int, int) override;
    int Reserved13(int, int) override;
    void Reserved14() override {}
    void CodecSelect(int codec) override;
    void CodecVolume(int codec, int level) override;
    int GetCodec() override;
    int GetCodecVolume() override;
    void SetMicOn(bool on) override;
    bool IsHeadsetConnected() override { return false; }
    bool IsAcAdaptorOn() override { return false; }
    bool IsMinus48VOn() override { return false; }
    bool IsPowerOnReset() override { return power_on_reset; }
    uint16_t mii_read_reg(const char* interface, uint16_t reg) override;
    void mii_write_reg(const char* interface, uint16_t reg, uint16_t value) override;
    uint32_t sw_read_reg(uint32_t reg) override;
    void sw_write_reg(uint32_t reg, uint32_t value) override;

    // Maps a raw keypad code to a key code: 0..34 give 1..35, others 0.
    static uint8_t KeyCode(int raw);

private:
    int32_t volume[CODEC_PATHS];
    int32_t codec;
    bool power_on_reset;
};
