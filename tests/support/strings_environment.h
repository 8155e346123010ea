// The library's lock set-up and string manager, which every test that builds
// library strings needs: either around each test (StringsTest, a fixture) or
// around a whole binary (Strings_Environment), added once per binary with
//   const bool strings_environment = qdtest::add_strings_environment();
#pragma once

#include "esl/esl_string_manager.h"
#include "esl/esl_sync.h"

#include <gtest/gtest.h>

namespace qdtest {

inline void start_strings() {
    esl_init_sync_objects();
    ESL_String_Manager::start();
}

inline void stop_strings() {
    ESL_String_Manager::stop();
    esl_fini_sync_objects();
}

class StringsTest : public ::testing::Test {
protected:
    void SetUp() override { start_strings(); }
    void TearDown() override { stop_strings(); }
};

class Strings_Environment : public ::testing::Environment {
public:
    void SetUp() override { start_strings(); }
    void TearDown() override { qdtest::stop_strings(); }

    // Stops them early, for a child process that starts the whole library through
    // the object manager instead.
    static void stop_strings() { qdtest::stop_strings(); }
};

inline bool add_strings_environment() {
    ::testing::AddGlobalTestEnvironment(new Strings_Environment);
    return true;
}

} // namespace qdtest
