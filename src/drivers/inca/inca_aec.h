// The DSP's acoustic echo canceller (the speakerphone's): its control register
// (on/off, option bits, four input pins) and its parameter blocks 0xD0-0xD6,
// derived from the tuning values in dB.
#pragma once

#include "drivers/inca/inca_mux.h"

#include <cstdint>

class IncaCmd;

class IncaAEC : public IncaMux {
public:
    static constexpr uint32_t CONTROL = 0x86006704;

    explicit IncaAEC(IncaCmd* cmd) : IncaMux(4), m_cmd(cmd) {}

    int32_t Init();
    int32_t ConnectInputPin(int32_t pin, int32_t signal) override;
    int32_t ClearInputs();
    int32_t Activate();
    int32_t Deactivate();

    int32_t SetFlag21(bool on);
    int32_t SetFlag22(bool on);
    int32_t SetFlag24(bool on);
    int32_t SetFlag25(bool on);
    int32_t SetFlag26(bool on);
    int32_t SetFlag27(bool on);
    int32_t SetFlag28(bool on);
    // Bit 18 alone (true) or bit 22 alone; bit 17 alone or bit 21 alone.
    int32_t SelectFlag18(bool on);
    int32_t SelectFlag17(bool on);
    int32_t SetField19(uint32_t value);

    // Parameter blocks, written whole (18, 4, 4, 6, 2, 2 and 10 data words).
    int32_t SetBlockD0(const uint16_t* data);
    int32_t SetBlockD1(const uint16_t* data);
    int32_t SetBlockD2(const uint16_t* data);
    int32_t SetBlockD3(const uint16_t* data);
    int32_t SetBlockD4(const uint16_t* data);
    int32_t SetBlockD5(const uint16_t* data);
    int32_t SetBlockD6(const uint16_t* data);

    int32_t SetGains(float gae, float gle, float att, float lgar, float lgax);
    int32_t SetAdaptation(float cluef, float maxerle, float adaptdiff, float adaptlevel, uint16_t limit);
    int32_t WriteRecordD6(uint8_t a, uint16_t b, uint16_t c);
    int32_t WriteRecordD5(uint16_t a);
    int32_t WriteRecordD4(uint16_t a, uint16_t b);

    // The data words SetGains and SetAdaptation write.
    static void GainWords(float gae, float gle, float att, float lgar, float lgax, uint16_t out[18]);
    static void AdaptationWords(float cluef, float maxerle, float adaptdiff, float adaptlevel, uint16_t limit,
                                uint16_t out[6]);

private:
    int32_t Bit(uint32_t mask, bool on);
    int32_t Block(uint32_t id, const uint16_t* data, int n);

    IncaCmd* m_cmd;
};
