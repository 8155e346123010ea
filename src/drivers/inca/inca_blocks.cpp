#include "inca_blocks.h"

#include "drivers/inca/inca_cmd.h"
#include "drivers/inca/inca_convert.h"
#include "esl/esl_assert.h"

#include <cmath>
#include <cstring>

namespace {

// Read-modify-write of a whole block through its data words.
template <class Edit>
int32_t edit_block(IncaCmd* cmd, uint32_t id, Edit edit) {
    uint32_t words[IncaCmd::MAX_CMD_BYTES / 4];
    std::memset(words, 0, sizeof words);
    if (cmd->ReadRegister(id, words) < 0)
        return -1;
    inca::DataWords data(words);
    edit(data);
    return cmd->WriteRegister(words);
}

int32_t connect(IncaCmd* cmd, uint32_t id, int32_t pin, int32_t pins, const uint32_t* masks, const int32_t* words,
                int32_t signal) {
    if (pin < 1 || pin > pins)
        return -1;
    return cmd->ModifyRegister(id, words[pin - 1], masks[pin - 1], static_cast<uint32_t>(signal), true);
}

} // namespace

int32_t inca::write_block(IncaCmd* cmd, uint32_t id, const uint16_t* data, int n) {
    uint32_t words[IncaCmd::MAX_CMD_BYTES / 4];
    std::memset(words, 0, sizeof words);
    words[0] = id;
    inca::DataWords d(words);
    for (int i = 0; i < n; ++i)
        d.set(i, data[i]);
    return cmd->WriteRegister(words);
}

// Front end.

int32_t IncaAFE::ConnectInputPin(int32_t pin, int32_t signal) {
    static const uint32_t masks[3] = {0x7C00, 0x3E0, 0x1F};
    static const int32_t words[3] = {1, 1, 1};
    return connect(m_cmd, CONTROL, pin, 3, masks, words, signal);
}

int32_t IncaAFE::Activate() {
    return m_cmd->ModifyRegister(CONTROL, 1, 0xE0078000U, m_pathFlag ? 0x38000 : 0x30000, false);
}

int32_t IncaAFE::Deactivate() {
    return m_cmd->ModifyRegister(CONTROL, 1, 0xE0078000U, m_pathFlag ? 0x28000 : 0x20000, false);
}

int32_t IncaAFE::DisconnectInputs() {
    return edit_block(m_cmd, CONTROL, [](inca::DataWords& d) { d.set(1, d.get(1) & 0x8000); });
}

int32_t IncaAFE::Init() {
    SelectPresetC();
    SetMicGain(0);
    SetOutC(10);
    SetOutA(15);
    SetConfigFlag(false);
    SetOutB(20);
    SetOutD(25);
    SetIFG1(8.04f);
    int32_t res = SetIFG2(8.04f);
    m_pathFlag = false;
    return res;
}

int32_t IncaAFE::SelectPresetA() { return m_cmd->ModifyRegister(CONFIG, 1, 0xF3BF00F7U, 0x03B00000U, false); }
int32_t IncaAFE::SelectPresetB() { return m_cmd->ModifyRegister(CONFIG, 1, 0xF3BF00F7U, 0x038C0001U, false); }
int32_t IncaAFE::SelectPresetC() { return m_cmd->ModifyRegister(CONFIG, 1, 0xF3BF00F7U, 0x03830002U, false); }

int32_t IncaAFE::SetConfigFlag(bool on) { return m_cmd->ModifyRegister(CONFIG, 1, 0x4, on ? 1 : 0, true); }

uint32_t IncaAFE::MicGainCode(float db) {
    static const float steps[7] = {39, 33, 27, 21, 15, 9, 3};
    for (int i = 0; i < 7; ++i)
        if (db > steps[i])
            return static_cast<uint32_t>(8 - i);
    return 1;
}

uint32_t IncaAFE::TenStepCode(float db) {
    static const float steps[9] = {1, -2, -5, -8, -11, -14, -17, -20, -23};
    static const uint32_t codes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    for (int i = 0; i < 9; ++i)
        if (db > steps[i])
            return codes[i];
    return 0;
}

uint32_t IncaAFE::FourteenStepCode(float db) {
    for (int code = 1; code <= 14; ++code)
        if (db > 13.0f - 3.0f * float(code))
            return static_cast<uint32_t>(code);
    return 0;
}

uint32_t IncaAFE::IfgValue(float db) {
    double g = db > 12.0397f ? 12.0397 : double(db);
    return inca::to_field(32768.0 * std::pow(10.0, (g - 12.04) / 20.0), 0x7FFF);
}

int32_t IncaAFE::SetMicGain(float db) { return m_cmd->ModifyRegister(CONFIG, 1, 0xF0, MicGainCode(db), true); }
int32_t IncaAFE::SetOutA(float db) { return m_cmd->ModifyRegister(OUTPUTS, 1, 0xF0000000U, TenStepCode(db), true); }
int32_t IncaAFE::SetOutD(float db) {
    return m_cmd->ModifyRegister(OUTPUTS, 1, 0x0F000000U, FourteenStepCode(db), true);
}
int32_t IncaAFE::SetOutC(float db) { return m_cmd->ModifyRegister(OUTPUTS, 1, 0x00F00000U, TenStepCode(db), true); }
int32_t IncaAFE::SetOutB(float db) {
    return m_cmd->ModifyRegister(OUTPUTS, 1, 0x000F0000U, FourteenStepCode(db), true);
}
int32_t IncaAFE::SetIFG1(float db) { return m_cmd->ModifyRegister(CONTROL, 2, 0x7FFF0000U, IfgValue(db), true); }
int32_t IncaAFE::SetIFG2(float db) { return m_cmd->ModifyRegister(CONTROL, 2, 0x7FFFU, IfgValue(db), true); }

// Gain control.

int32_t IncaAGC::ConnectInputPin(int32_t pin, int32_t signal) {
    static const uint32_t masks[2] = {0x3E00000, 0x1F0000};
    static const int32_t words[2] = {1, 1};
    return connect(m_cmd, CONTROL, pin, 2, masks, words, signal);
}

int32_t IncaAGC::Activate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xC0000000U, 0x80000000U, false); }
int32_t IncaAGC::Deactivate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xC0000000U, 0, false); }
int32_t IncaAGC::DisconnectInputs() { return m_cmd->ModifyRegister(CONTROL, 1, 0x3FF0000, 0, false); }

int32_t IncaAGC::SetParameters(const uint16_t p[10]) {
    return edit_block(m_cmd, PARAMETERS, [p](inca::DataWords& d) {
        d.set(0, p[0]);
        for (int i = 1; i <= 4; ++i)
            d.set(i, static_cast<uint16_t>(p[2 * i - 1] * 256 + p[2 * i]));
        d.set(5, static_cast<uint16_t>(p[9] | 0x80));
    });
}

uint16_t IncaAGC::LevelAValue(double db) {
    db = inca::limit(db, 0, 96);
    return static_cast<uint16_t>(inca::to_field(32768.0 * std::pow(10.0, -db / 20.0), 0xFFFF));
}

uint8_t IncaAGC::LevelBValue(double db) {
    db = inca::limit(db, -50, 0);
    int32_t v = db > -25 ? inca::to_int(std::pow(10.0, (db + 42.14) / 20.0))
                         : inca::to_int(std::pow(10.0, (db + 66.22) / 20.0)) + 128;
    return static_cast<uint8_t>(v & 0xFF);
}

int32_t IncaAGC::SetLevelA(double db) {
    const uint16_t v = LevelAValue(db);
    return edit_block(m_cmd, PARAMETERS, [v](inca::DataWords& d) { d.set(0, v); });
}

int32_t IncaAGC::SetLevelB(double db) {
    const uint8_t v = LevelBValue(db);
    return edit_block(m_cmd, PARAMETERS,
                      [v](inca::DataWords& d) { d.set(1, static_cast<uint16_t>((v << 8) | (d.get(1) & 0xFF))); });
}

// Hybrid echo canceller.

int32_t IncaHEC::ConnectInputPin(int32_t pin, int32_t signal) {
    static const uint32_t masks[4] = {0x3E00000, 0x1F0000, 0x3E0, 0x1F};
    static const int32_t words[4] = {1, 1, 1, 1};
    return connect(m_cmd, CONTROL, pin, 4, masks, words, signal);
}

int32_t IncaHEC::Activate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xC0000000U, 0x80000000U, false); }
int32_t IncaHEC::Deactivate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xC0000000U, 0, false); }
int32_t IncaHEC::DisconnectInputs() { return m_cmd->ModifyRegister(CONTROL, 1, 0x3FF03FF, 0, false); }

int32_t IncaHEC::SetActiveOption(bool on) {
    return m_cmd->ModifyRegister(CONTROL, 1, 0xE0000000U, on ? 0xA0000000U : 0x80000000U, false);
}

int32_t IncaHEC::SetParameters(const uint16_t p[8]) { return inca::write_block(m_cmd, PARAMETERS, p, 8); }

int32_t IncaHEC::Init() {
    static const uint16_t kParameters[8] = {0x6A2A, 0x4444, 0x1040, 0x4000, 0x0030, 0x4444, 0x0C10, 0x700C};
    SetActiveOption(false);
    return SetParameters(kParameters);
}

// Summation.

int32_t IncaUSummation::ConnectInputPin(int32_t pin, int32_t signal) {
    static const uint32_t masks[3] = {0x7C00, 0x3E0, 0x1F};
    static const int32_t words[3] = {1, 1, 1};
    return connect(m_cmd, CONTROL, pin, 3, masks, words, signal);
}

int32_t IncaUSummation::Activate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xC0000000U, 0x80000000U, false); }
int32_t IncaUSummation::Deactivate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xC0000000U, 0, false); }

int32_t IncaUSummation::DisconnectInputs() {
    return edit_block(m_cmd, CONTROL, [](inca::DataWords& d) { d.set(1, d.get(1) & 0x8000); });
}

uint32_t IncaUSummation::AttenuationValue(float db) {
    double a = std::isnan(db) ? HUGE_VAL : (db < 0.034f ? 0.034 : double(db));
    return inca::to_field(255.0 * std::pow(10.0, -a / 20.0), 0xFF);
}

int32_t IncaUSummation::SetAttenuation(int32_t input, float db) {
    static const uint32_t masks[3] = {0xFF000000U, 0x00FF0000U, 0x0000FF00U};
    if (input < 1 || input > 3) {
        ESL_ASSERT(false);
        return -1;
    }
    return m_cmd->ModifyRegister(CONTROL, 2, masks[input - 1], AttenuationValue(db), true);
}
