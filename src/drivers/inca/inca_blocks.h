// The DSP's analog front end (IncaAFE), automatic gain control (IncaAGC), hybrid
// echo canceller (IncaHEC) and summation block (IncaUSummation). Each turns the
// phone's settings into writes of its registers through the command channel; the
// DSP and the register cache hold all their state (the front end's path flag
// aside). Results are those of the register operations, negative on failure;
// register failures are logged by the command channel.
#pragma once

#include "drivers/inca/inca_mux.h"

#include <cstdint>

class IncaCmd;

class IncaAFE : public IncaMux {
public:
    static constexpr uint32_t CONTROL = 0x86000004; // enable bits, pins, IFG1/IFG2 in word 2
    static constexpr uint32_t CONFIG = 0x86000102;  // path preset, microphone code, config flag
    static constexpr uint32_t OUTPUTS = 0x86000202; // output gain codes A, D, C, B

    explicit IncaAFE(IncaCmd* cmd) : IncaMux(3), m_cmd(cmd), m_pathFlag(false) {}

    int32_t ConnectInputPin(int32_t pin, int32_t signal) override;
    int32_t Activate();
    int32_t Deactivate();
    int32_t DisconnectInputs();
    int32_t Init();

    int32_t SelectPresetA();
    int32_t SelectPresetB();
    int32_t SelectPresetC();
    int32_t SetConfigFlag(bool on);
    int32_t SetMicGain(float db);
    int32_t SetOutA(float db);
    int32_t SetOutB(float db);
    int32_t SetOutC(float db);
    int32_t SetOutD(float db);
    int32_t SetIFG1(float db);
    int32_t SetIFG2(float db);
    void SetFlag(bool on) { m_pathFlag = on; }
    bool Flag() const { return m_pathFlag; }

    // Register codes of the conversions.
    static uint32_t MicGainCode(float db);
    static uint32_t TenStepCode(float db);
    static uint32_t FourteenStepCode(float db);
    static uint32_t IfgValue(float db);

private:
    IncaCmd* m_cmd;
    bool m_pathFlag;
};

class IncaAGC : public IncaMux {
public:
    static constexpr uint32_t CONTROL = 0x86006602;
    static constexpr uint32_t PARAMETERS = 0x8600CB06;

    explicit IncaAGC(IncaCmd* cmd) : IncaMux(2), m_cmd(cmd) {}

    int32_t ConnectInputPin(int32_t pin, int32_t signal) override;
    int32_t Activate();
    int32_t Deactivate();
    int32_t DisconnectInputs();
    int32_t Init() { return 0; }

    int32_t SetParameters(const uint16_t p[10]);
    int32_t SetLevelA(double db);
    int32_t SetLevelB(double db);

    static uint16_t LevelAValue(double db);
    static uint8_t LevelBValue(double db);

private:
    IncaCmd* m_cmd;
};

class IncaHEC : public IncaMux {
public:
    static constexpr uint32_t CONTROL = 0x86006802;
    static constexpr uint32_t PARAMETERS = 0x8600D808;

    explicit IncaHEC(IncaCmd* cmd) : IncaMux(4), m_cmd(cmd) {}

    int32_t ConnectInputPin(int32_t pin, int32_t signal) override;
    int32_t Activate();
    int32_t Deactivate();
    int32_t DisconnectInputs();
    int32_t Init();
    int32_t SetActiveOption(bool on);
    int32_t SetParameters(const uint16_t p[8]);

private:
    IncaCmd* m_cmd;
};

class IncaUSummation : public IncaMux {
public:
    static constexpr uint32_t CONTROL = 0x86006A04; // word 2: attenuations of inputs 1-3

    explicit IncaUSummation(IncaCmd* cmd) : IncaMux(3), m_cmd(cmd) {}

    int32_t ConnectInputPin(int32_t pin, int32_t signal) override;
    int32_t Activate();
    int32_t Deactivate();
    int32_t DisconnectInputs();
    int32_t Init() { return 0; }
    // Input 1, 2 or 3 (another is a programming error); attenuation in dB.
    int32_t SetAttenuation(int32_t input, float db);

    static uint32_t AttenuationValue(float db);

private:
    IncaCmd* m_cmd;
};

namespace inca {
// Writes a register whole: the identifier and n data words (the cache spares an
// unchanged one). The write's result.
int32_t write_block(IncaCmd* cmd, uint32_t id, const uint16_t* data, int n);

// Reads a block, lets `edit` change its data words (data word i at words[1 + i/2],
// upper half for even i), and writes it back: the write's result, -1 when the read
// failed (nothing written).
class DataWords {
public:
    explicit DataWords(uint32_t* words) : words_(words) {}
    uint16_t get(int i) const {
        uint32_t w = words_[1 + i / 2];
        return static_cast<uint16_t>(i % 2 == 0 ? w >> 16 : w & 0xFFFF);
    }
    void set(int i, uint16_t v) {
        uint32_t& w = words_[1 + i / 2];
        w = i % 2 == 0 ? (w & 0x0000FFFFU) | (uint32_t(v) << 16) : (w & 0xFFFF0000U) | v;
    }

private:
    uint32_t* words_;
};
} // namespace inca
