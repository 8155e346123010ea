// Fixture of the system-layer tests: a private simulation root with the parts of
// the foundation library that strings need running for the test.
#pragma once

#include "esl/esl_string_manager.h"
#include "esl/esl_sync.h"
#include "support/sim_root.h"

namespace systest {

class Sim_Library_Test : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        esl_init_sync_objects();
        ESL_String_Manager::start();
    }
    void TearDown() override {
        ESL_String_Manager::stop();
        esl_fini_sync_objects();
        qdtest::SimRootTest::TearDown();
    }
};

} // namespace systest
