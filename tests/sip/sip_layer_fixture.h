// Fixture of the SIP layer's tests: the library started on a simulation root with
// the "SIP" trace written at every level into a file the test reads, and every
// object the SIP toolkit handed out during the test released exactly once.
#pragma once

#include "esl/esl_debug_manager.h"
#include "sipstack/sdf_toolkit.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <string>

namespace siptest {

class SipLayerTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Debug_Group_Config all{true, 4, 35};
        ESL_Debug_Manager::instance()->set_group_config("SIP", all, true);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
    }
    void TearDown() override {
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        TracedSimRootTest::TearDown();
    }

private:
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

} // namespace siptest
