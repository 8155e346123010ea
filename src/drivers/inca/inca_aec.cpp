#include "inca_aec.h"

#include "drivers/inca/inca_blocks.h"
#include "drivers/inca/inca_cmd.h"
#include "drivers/inca/inca_convert.h"

#include <cmath>
#include <cstring>

namespace {

const uint16_t kD0Template[18] = {0x1038, 0x1006, 0xC0C4, 0x9428, 0x1028, 0x1006, 0xC0C4, 0x9428, 0x030C,
                                  0x1006, 0x1006, 0xF332, 0x2002, 0x2002, 0x2D15, 0x0913, 0x2D72, 0x0000};
const uint16_t kD6Template[10] = {0x1002, 0x4242, 0x1040, 0x41FA, 0x0D0D, 0x303E, 0x0404, 0xFA04, 0x1000, 0x72B0};

uint16_t with_upper(uint16_t word, int32_t byte) {
    return static_cast<uint16_t>((word & 0x00FF) | ((static_cast<uint32_t>(byte) & 0xFF) << 8));
}

} // namespace

int32_t IncaAEC::Init() {
    SetField19(0);
    SelectFlag18(false);
    SelectFlag17(false);
    return SetFlag26(true);
}

int32_t IncaAEC::ConnectInputPin(int32_t pin, int32_t signal) {
    static const uint32_t masks[4] = {0x3E0, 0x1F, 0x03E00000, 0x001F0000};
    static const int32_t words[4] = {1, 1, 2, 2};
    if (pin < 1 || pin > 4)
        return -1;
    return m_cmd->ModifyRegister(CONTROL, words[pin - 1], masks[pin - 1], static_cast<uint32_t>(signal), true);
}

int32_t IncaAEC::ClearInputs() {
    uint32_t words[IncaCmd::MAX_CMD_BYTES / 4];
    std::memset(words, 0, sizeof words);
    if (m_cmd->ReadRegister(CONTROL, words) < 0)
        return -1;
    inca::DataWords d(words);
    d.set(1, d.get(1) & 0xF000);
    d.set(2, d.get(2) & 0xF000);
    return m_cmd->WriteRegister(words);
}

int32_t IncaAEC::Activate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xD0000000U, 0x90000000U, false); }
int32_t IncaAEC::Deactivate() { return m_cmd->ModifyRegister(CONTROL, 1, 0xD0000000U, 0x10000000U, false); }

int32_t IncaAEC::Bit(uint32_t mask, bool on) { return m_cmd->ModifyRegister(CONTROL, 1, mask, on ? mask : 0, false); }

int32_t IncaAEC::SetFlag21(bool on) { return Bit(0x00200000, on); }
int32_t IncaAEC::SetFlag22(bool on) { return Bit(0x00400000, on); }
int32_t IncaAEC::SetFlag24(bool on) { return Bit(0x01000000, on); }
int32_t IncaAEC::SetFlag25(bool on) { return Bit(0x02000000, on); }
int32_t IncaAEC::SetFlag26(bool on) { return Bit(0x04000000, on); }
int32_t IncaAEC::SetFlag27(bool on) { return Bit(0x08000000, on); }
int32_t IncaAEC::SetFlag28(bool on) { return Bit(0x10000000, on); }

int32_t IncaAEC::SelectFlag18(bool on) {
    return m_cmd->ModifyRegister(CONTROL, 1, 0x00440000, on ? 0x00040000 : 0x00400000, false);
}

int32_t IncaAEC::SelectFlag17(bool on) {
    return m_cmd->ModifyRegister(CONTROL, 1, 0x00220000, on ? 0x00020000 : 0x00200000, false);
}

int32_t IncaAEC::SetField19(uint32_t value) { return m_cmd->ModifyRegister(CONTROL, 1, 0x00180000, value, true); }

int32_t IncaAEC::Block(uint32_t id, const uint16_t* data, int n) { return inca::write_block(m_cmd, id, data, n); }

int32_t IncaAEC::SetBlockD0(const uint16_t* data) { return Block(0xD012, data, 18); }
int32_t IncaAEC::SetBlockD1(const uint16_t* data) { return Block(0xD104, data, 4); }
int32_t IncaAEC::SetBlockD2(const uint16_t* data) { return Block(0xD204, data, 4); }
int32_t IncaAEC::SetBlockD3(const uint16_t* data) { return Block(0xD306, data, 6); }
int32_t IncaAEC::SetBlockD4(const uint16_t* data) { return Block(0xD402, data, 2); }
int32_t IncaAEC::SetBlockD5(const uint16_t* data) { return Block(0xD502, data, 2); }
int32_t IncaAEC::SetBlockD6(const uint16_t* data) { return Block(0xD60A, data, 10); }

void IncaAEC::GainWords(float gae, float gle, float att, float lgar, float lgax, uint16_t out[18]) {
    const double k = 2.0 / (5.0 * std::log10(2.0));
    std::memcpy(out, kD0Template, sizeof kD0Template);
    out[8] = with_upper(out[8], inca::to_int(k * gae));
    out[11] = with_upper(out[11], inca::to_int(k * gle));
    out[14] = with_upper(out[14], inca::to_int(k * att));
    // The exponents in single precision, the rest in double.
    const float er = (lgar - 12.0f) / 20.0f;
    const float ex = (lgax - 24.0f) / 20.0f;
    const int32_t hi = inca::to_int(128.0 * std::pow(10.0, double(er)));
    const int32_t lo = inca::to_int(256.0 * std::pow(10.0, double(ex)));
    out[16] = static_cast<uint16_t>(((static_cast<uint32_t>(hi) & 0xFF) << 8) | (static_cast<uint32_t>(lo) & 0xFF));
}

int32_t IncaAEC::SetGains(float gae, float gle, float att, float lgar, float lgax) {
    uint16_t words[18];
    GainWords(gae, gle, att, lgar, lgax, words);
    return SetBlockD0(words);
}

void IncaAEC::AdaptationWords(float cluef, float maxerle, float adaptdiff, float adaptlevel, uint16_t limit,
                              uint16_t out[6]) {
    const double k = 512.0 / (5.0 * std::log10(2.0));
    out[0] = static_cast<uint16_t>(inca::to_int(k * cluef) & 0xFFFF);
    out[1] = static_cast<uint16_t>(inca::to_int(k * maxerle) & 0xFFFF);
    out[2] = static_cast<uint16_t>(inca::to_int(k * adaptdiff) & 0xFFFF);
    out[3] = static_cast<uint16_t>(inca::to_int(k * -double(adaptlevel)) & 0xFFFF);
    out[4] = limit;
    out[5] = 0; // not given by the caller
}

int32_t IncaAEC::SetAdaptation(float cluef, float maxerle, float adaptdiff, float adaptlevel, uint16_t limit) {
    uint16_t words[6];
    AdaptationWords(cluef, maxerle, adaptdiff, adaptlevel, limit, words);
    return SetBlockD3(words);
}

int32_t IncaAEC::WriteRecordD6(uint8_t a, uint16_t b, uint16_t c) {
    uint16_t words[10];
    std::memcpy(words, kD6Template, sizeof kD6Template);
    words[8] = static_cast<uint16_t>((words[8] & 0xFF00) | a);
    words[9] = static_cast<uint16_t>(((b & 0x1FFF) << 3) | (c & 7));
    return SetBlockD6(words);
}

int32_t IncaAEC::WriteRecordD5(uint16_t a) {
    const uint16_t words[2] = {a, 0}; // data word 1: not given by the caller
    return SetBlockD5(words);
}

int32_t IncaAEC::WriteRecordD4(uint16_t a, uint16_t b) {
    const uint16_t words[2] = {a, b};
    return SetBlockD4(words);
}
