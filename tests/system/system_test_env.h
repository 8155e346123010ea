// Fixtures of the system-layer tests.
#pragma once

#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string_manager.h"
#include "esl/esl_sync.h"
#include "support/sim_root.h"
#include "support/strings_environment.h"
#include "system/sys_utils.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace systest {

// A private simulation root with the parts of the foundation library that
// strings need running for the test.
class Sim_Library_Test : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        qdtest::start_strings();
    }
    void TearDown() override {
        qdtest::stop_strings();
        qdtest::SimRootTest::TearDown();
    }
};

// A private simulation root with the whole library started by the object
// manager, for code that uses singletons or the manager's lock.
class Sim_Object_Manager_Test : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        ESL_Object_Manager::initialize();
    }
    void TearDown() override {
        ESL_Object_Manager::finalize();
        qdtest::SimRootTest::TearDown();
    }
};

// Makes the process's platform record report another platform type, so that
// code depending on it can be tried for every platform.
inline void use_platform_type(int32_t type) {
    ESL_Singleton<Platform_Info>::instance()->set_platform_type_for_test(type);
    ASSERT_EQ(type, get_platform_type());
}

} // namespace systest
