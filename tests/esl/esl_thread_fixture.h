// Starts the parts of the foundation library that threads and thread-specific
// storage need (synchronisation set-up, string manager, thread manager) the way the
// object manager does, and stops them in reverse order.
#pragma once

#include "esl/esl_string.h"
#include "esl/esl_string_manager.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"
#include "support/strings_environment.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

namespace esltest {

inline void start_thread_library() {
    qdtest::start_strings();
    ESL_Thread_Manager::start();
}

inline void stop_thread_library() {
    // Aborts when a library thread is still alive.
    ESL_Thread_Manager::stop();
    qdtest::stop_strings();
}

class ThreadLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { start_thread_library(); }
    void TearDown() override { stop_thread_library(); }
};

// Polls pred every millisecond for at most ms milliseconds.
inline bool wait_until(const std::function<bool()>& pred, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// An ESL_Thread whose body is a function; the function gets the thread.
class FunctionThread : public ESL_Thread {
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body, const char* name = "test")
        : ESL_Thread(name), body_(std::move(body)) {}

protected:
    void execute() override { body_(*this); }

private:
    std::function<void(FunctionThread&)> body_;
};

} // namespace esltest
