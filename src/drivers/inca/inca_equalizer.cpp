#include "inca_equalizer.h"

#include "drivers/inca/inca_blocks.h"
#include "drivers/inca/inca_cmd.h"
#include "esl/esl_singleton.h"

#include <cstring>

IncaEquLog::IncaEquLog() : ESL_Debug_Group("inca_equ", true, 2, DEFAULT_FORMAT) {}

ESL_Debug_Group* IncaEquLog::instance() { return ESL_Singleton<IncaEquLog>::instance(); }

IncaEqualizer::IncaEqualizer(IncaCmd* cmd, int32_t index)
    : QD::KLog(IncaEquLog::instance()), m_cmd(cmd), m_index(index) {}

IncaEqualizer::~IncaEqualizer() = default;

int32_t IncaEqualizer::Activate() {
    debug("Activate");
    return m_cmd->ModifyRegister(ControlId(), 1, 0x80000000U, 0x80000000U, false) < 0 ? -1 : 0;
}

int32_t IncaEqualizer::Deactivate() {
    return m_cmd->ModifyRegister(ControlId(), 1, 0x80000000U, 0, false) < 0 ? -1 : 0;
}

int32_t IncaEqualizer::ConnectInputPin(int32_t signal) {
    debug("ConnectInputPin: %d", signal);
    return m_cmd->ModifyRegister(ControlId(), 1, 0x001F0000U, static_cast<uint32_t>(signal), true) < 0 ? -1 : 0;
}

int32_t IncaEqualizer::Write(uint32_t id, const int16_t* values, const char* trace) {
    uint32_t words[1 + COEFFICIENTS / 2];
    std::memset(words, 0, sizeof words);
    words[0] = id;
    inca::DataWords d(words);
    for (int i = 0; i < COEFFICIENTS; ++i) {
        d.set(i, static_cast<uint16_t>(values[i]));
        debug(trace, static_cast<unsigned>(static_cast<uint16_t>(values[i])));
    }
    return m_cmd->WriteRegister(words) < 0 ? -1 : 0;
}

int32_t IncaEqualizer::SetCoefficients(const int16_t fir[COEFFICIENTS], const int16_t iir[COEFFICIENTS]) {
    if (Write(FirId(), fir, "fir 0x%x") < 0)
        return -1;
    return Write(IirId(), iir, "iir 0x%x");
}

int32_t IncaEqualizer::Read(uint32_t id, int16_t* values) {
    uint32_t words[1 + COEFFICIENTS / 2];
    if (m_cmd->ReadRegister(id, words) < 0)
        return -1;
    inca::DataWords d(words);
    for (int i = 0; i < COEFFICIENTS; ++i)
        values[i] = static_cast<int16_t>(d.get(i));
    return 0;
}

int32_t IncaEqualizer::GetCoefficients(int16_t fir[COEFFICIENTS], int16_t iir[COEFFICIENTS]) {
    if (Read(FirId(), fir) < 0)
        return -1;
    return Read(IirId(), iir);
}
