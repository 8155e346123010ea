// Running a shell command from a test and reading what it writes.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace qdtest {

// Runs command through the shell and appends its standard output to *output (all
// of it, binary bytes included); its exit code, -1 when it could not run or was
// killed by a signal.
inline int run_command(const std::string& command, std::string* output)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output->append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command's standard output.
inline std::string command_output(const std::string& command)
{
    std::string output;
    run_command(command, &output);
    return output;
}

} // namespace qdtest
