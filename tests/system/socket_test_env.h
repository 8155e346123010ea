// Shared set-up of the platform-layer network tests: every test body runs in a
// child process that has its own program folder (QD_EXE_PATH) with "config.ini"
// and the debug ini, and its own started foundation library. The IP mode is
// decided once per process, so a fresh child is the only way to try several.
#pragma once

#include "support/child.h"
#include "sim/sim_path.h"
#include "support/sim_root.h"

#include "esl/esl_object_manager.h"
#include "system/socket_error.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>

namespace systest {

struct Program {
    // Text of "config.ini" beside the program; empty: no such file.
    std::string config_ini;
    // Maximum level of the "sock" trace group (its lines go to standard error).
    int sock_level = 1;
    // Start the foundation library around the body.
    bool start_library = true;
};

// Lays out the program folder and points QD_EXE_PATH at "<folder>/qd7".
inline std::string make_program_folder(const Program& program) {
    std::string dir = qdtest::make_temp_dir("qdsys");
    if (!program.config_ini.empty())
        qdtest::write_text_file(dir + "/config.ini", program.config_ini);
    qdtest::write_text_file(dir + "/qd7.ini", "[Debug_Manager]\nenabled=1\nlog_device=stderr\n[sock]\nenabled=1\n"
                                              "max_level=" + std::to_string(program.sock_level) +
                                                  "\nprint_gname=1\n");
    qd::sim::set_exe_path((dir + "/qd7").c_str());
    return dir;
}

// Runs body in a child with the program's folder and library; GoogleTest
// expectations inside the body decide the child's status.
inline qdtest::ChildResult run_program(const Program& program, const std::function<void()>& body,
                                       int timeout_ms = 30000) {
    qdtest::ChildOptions options;
    options.timeout_ms = timeout_ms;
    return qdtest::run_in_child(
        [&] {
            std::string dir = make_program_folder(program);
            if (program.start_library)
                ESL_Object_Manager::initialize();
            body();
            if (program.start_library)
                ESL_Object_Manager::finalize();
            qdtest::remove_tree(dir);
            qdtest::exit_with_test_status();
        },
        options);
}

const uint32_t kLoopback = 0x7F000001u;

inline long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The Socket_Error that f throws; a failure when it throws none.
template <typename F> Socket_Error thrown_by(F f) {
    try {
        f();
    } catch (const Socket_Error& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was thrown";
    return Socket_Error(0, "nothing");
}

inline void ignore_signal(int) {}

// Sends SIGCONT to the calling thread after ms milliseconds, with a handler
// installed without SA_RESTART (as the thread library does), so that the
// thread's blocking wait is interrupted. Join the returned thread.
inline std::thread interrupt_after(int ms) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGCONT, &sa, nullptr);
    pthread_t target = ::pthread_self();
    return std::thread([target, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::pthread_kill(target, SIGCONT);
    });
}

} // namespace systest

// Runs the body (a lambda, last) as a program child and fails the test when the child did;
// the child's result stays in RESULT for checks of its output.
#define QD_RUN_PROGRAM(RESULT, PROGRAM, ...)                                                              \
    ::qdtest::ChildResult RESULT = ::systest::run_program(PROGRAM, __VA_ARGS__);                                  \
    EXPECT_TRUE(RESULT.ok()) << "child: exit " << RESULT.exit_code << " signal " << RESULT.signal          \
                             << "\nstdout:\n" << RESULT.out << "\nstderr:\n" << RESULT.err
