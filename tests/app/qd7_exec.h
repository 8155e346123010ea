// Replacing a test's child process with the program qd7.
#pragma once

#include <unistd.h>
#include <vector>

namespace qdtest {

// execv of the built qd7 with "qd7" and args as its arguments; exit code 127 when
// that fails.
[[noreturn]] inline void exec_qd7(const std::vector<const char*>& args) {
    std::vector<char*> argv{const_cast<char*>("qd7")};
    for (const char* a : args)
        argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    ::execv(QD7_BINARY, argv.data());
    ::_exit(127);
}

} // namespace qdtest
