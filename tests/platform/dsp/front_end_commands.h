// Register commands that switch the emulated DSP's analog front end, as the
// phone's DSP manager would: the handset (preset A, output C on), the loudspeaker
// (preset C, output D on) or nothing.
#pragma once

#include "dsp/dsp_emulator.h"
#include "dsp/oak_ioctl.h"

#include <cstdint>
#include <cstring>

namespace dsptest {

// Stores word 1 of a block (a command of two data words).
inline int write_word1(qd::dsp::DspEmulator& emu, int block, uint32_t word1) {
    uint8_t bytes[8];
    const uint32_t cmd = oak::CMD_REGISTER_CLASS | uint32_t(block) << 8 | 2;
    std::memcpy(bytes, &cmd, 4);
    std::memcpy(bytes + 4, &word1, 4);
    oak::Transfer t = {reinterpret_cast<uintptr_t>(bytes), 0, sizeof bytes, 0, 0};
    return emu.command_ioctl(oak::OAK_IOC_WRITE, &t);
}

enum class FrontEnd { Off, Handset, Loudspeaker };

inline void switch_front_end(qd::dsp::DspEmulator& emu, FrontEnd to) {
    emu.set_state(qd::dsp::DspState::Running);
    write_word1(emu, 0x00, to == FrontEnd::Off ? 0 : 0x10000U);
    write_word1(emu, 0x01, to == FrontEnd::Loudspeaker ? 0x03830002U : 0x03B00000U);
    write_word1(emu, 0x02, to == FrontEnd::Handset ? 0x00100000U : to == FrontEnd::Loudspeaker ? 0x01000000U : 0);
}

} // namespace dsptest
