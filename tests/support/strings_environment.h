// For test binaries whose cases build library strings outside a fixture of their
// own: the library's lock set-up and string manager run around the whole binary.
// Add it once per binary with
//   const bool strings_environment = qdtest::add_strings_environment();
#pragma once

#include "esl/esl_string_manager.h"
#include "esl/esl_sync.h"

#include <gtest/gtest.h>

namespace qdtest {

class Strings_Environment : public ::testing::Environment {
public:
    void SetUp() override {
        esl_init_sync_objects();
        ESL_String_Manager::start();
    }
    void TearDown() override { stop_strings(); }

    // Stops them early, for a child process that starts the whole library through
    // the object manager instead.
    static void stop_strings() {
        ESL_String_Manager::stop();
        esl_fini_sync_objects();
    }
};

inline bool add_strings_environment() {
    ::testing::AddGlobalTestEnvironment(new Strings_Environment);
    return true;
}

} // namespace qdtest
