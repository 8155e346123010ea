// The folder of the phone's own terminal descriptions ("qd7"), which the build
// writes beside the program; tests put it first in TERMINFO_DIRS as the phone does.
#pragma once

#include "ui/terminal.h"

#include <string>

namespace qdtest {

inline std::string terminfo_folder() {
    const std::string program = QD7_BINARY;
    return program.substr(0, program.rfind('/')) + "/terminfo";
}

inline void use_phone_terminfo() { QD::UseTerminfoFolder(terminfo_folder().c_str()); }

} // namespace qdtest
