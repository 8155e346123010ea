// Telephone model detection: which desk set (or development board) the program
// runs on, read once from the kernel's processor description "/proc/cpuinfo".
//
// The board's assembly number identifies the two-line and one-line desk sets, the
// machine name the four-line sets; the machine name "TRB5" is the development
// board and overrides any assembly number. Obtain the record through
// ESL_Singleton<HardwareInfo>: it is detected on the first call, and a failed
// detection throws out of that call (the next call tries again). After that it is
// read-only and may be read from any thread.
#pragma once

#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <cstdint>

// The debug group "hwd" (enabled, maximum level 1, format 35), created on first use.
class HwdLog : public ESL_Debug_Group {
public:
    HwdLog();
    static ESL_Debug_Group& instance();
};

class HardwareInfo {
public:
    // Hardware families.
    enum Family : int32_t {
        FAMILY_UNKNOWN = 0,  // not recognised
        FAMILY_ASSEMBLY = 1, // desk set recognised by its assembly number
        FAMILY_RESERVED = 2, // never assigned by the detection
        FAMILY_MACHINE = 3,  // desk set recognised by its machine name
        FAMILY_TRB5 = 4,     // development board
    };

    // Runs the detection. Throws ESL_Exception("Cannot open /proc/cpuinfo \n") when
    // the file cannot be opened.
    HardwareInfo();

    int32_t family() const { return family_; }
    int32_t model_index() const { return model_; }
    int32_t line_count() const { return lines_; }
    // The assembly number read, "TRB5" for the development board, or empty.
    const QD::String& assembly() const { return assembly_; }

    // True for the desk sets (families 1 to 3).
    bool is_phone() const;
    // One past the highest line circuit number (circuits count from 1).
    int32_t circuit_end() const;
    // The name used wherever a file or folder is named after the model;
    // "unknown" when the model is not recognised.
    QD::String model_name() const;
    // The name shown to the user; the model name except for the four-line sets.
    QD::String display_name() const;

private:
    int32_t family_;
    int32_t model_;
    QD::String assembly_;
    int32_t lines_;
};
