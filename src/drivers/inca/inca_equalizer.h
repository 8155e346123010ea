// One of the DSP's two equalisers (index 0 or 1): a control register (on in bit
// 15 of data word 0, the input signal in bits 0-4) and 18 FIR and 18 IIR
// coefficients, each set a 40-byte register that the register cache holds whole.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_debug_group.h"

#include <cstdint>

class IncaCmd;

// The debug group "inca_equ" (enabled, maximum level 2, format 35).
class IncaEquLog : public ESL_Debug_Group {
public:
    IncaEquLog();
    static ESL_Debug_Group* instance();
};

class IncaEqualizer : public QD::KLog {
public:
    static constexpr int COEFFICIENTS = 18;

    IncaEqualizer(IncaCmd* cmd, int32_t index);
    ~IncaEqualizer() override;

    int32_t Init() { return 0; }
    void Shutdown() {}
    // 0, or -1 when a register operation failed.
    int32_t Activate();
    int32_t Deactivate();
    int32_t ConnectInputPin(int32_t signal);
    int32_t SetCoefficients(const int16_t fir[COEFFICIENTS], const int16_t iir[COEFFICIENTS]);
    int32_t GetCoefficients(int16_t fir[COEFFICIENTS], int16_t iir[COEFFICIENTS]);

    uint32_t ControlId() const { return m_index == 0 ? 0x86006002U : 0x86006102U; }
    uint32_t FirId() const { return m_index == 0 ? 0x8600C112U : 0x8600C312U; }
    uint32_t IirId() const { return m_index == 0 ? 0x8600C012U : 0x8600C212U; }

private:
    int32_t Write(uint32_t id, const int16_t* values, const char* trace);
    int32_t Read(uint32_t id, int16_t* values);

    IncaCmd* m_cmd;
    int32_t m_index;
};
