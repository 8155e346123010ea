// Running a test body in a child process: for aborts, crash reports, process-wide
// state (signal handlers, privileges, resource limits) and anything that must not
// leak into the test process.
#pragma once

#include <functional>
#include <string>

namespace qdtest {

struct ChildResult {
    bool exited = false;   // ended by exit(); exit_code is valid
    int exit_code = -1;
    bool signaled = false; // ended by a signal; signal is valid
    int signal = 0;
    bool timed_out = false;
    std::string out;       // what the child wrote to standard output
    std::string err;       // ... and to standard error

    bool aborted() const;  // ended by SIGABRT
    bool ok() const { return exited && exit_code == 0; }
};

struct ChildOptions {
    bool stderr_on_pty = false; // standard error is the slave of a fresh pseudo-terminal
    int timeout_ms = 30000;     // the child is killed after this
};

// Forks; the child runs body() and exits with 0 when it returns (a body may also
// call _exit itself). Output is captured through pipes (or the pty).
ChildResult run_in_child(const std::function<void()>& body, const ChildOptions& options = ChildOptions());

// The child's exit code reflects the GoogleTest failures of the body: use inside
// run_in_child when the body uses EXPECT_/ASSERT_ and the parent checks ok().
void exit_with_test_status();

} // namespace qdtest
