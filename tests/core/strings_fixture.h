// Fixture for tests of code that builds QD::Strings: the library's lock set-up and
// its string manager run around each test.
#pragma once

#include "esl/esl_string_manager.h"
#include "esl/esl_sync.h"

#include <gtest/gtest.h>

namespace coretest {

class StringsTest : public ::testing::Test {
protected:
    void SetUp() override {
        esl_init_sync_objects();
        ESL_String_Manager::start();
    }
    void TearDown() override {
        ESL_String_Manager::stop();
        esl_fini_sync_objects();
    }
};

} // namespace coretest
