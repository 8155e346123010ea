// Fixture for tests that use the SIP toolkit: every object the toolkit handed out
// during a test must have been released exactly once when the test ends (the live
// handles of each kind are back where they were). It also puts back the toolkit's
// default callbacks. Derive a test's fixture from qdtest::SdfHandleTest.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <gtest/gtest.h>

namespace qdtest {

class SdfHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
    }
    void TearDown() override
    {
        sdf_ivk_uaSetCallbacks(nullptr);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "handles of kind " << k << " leaked or released twice";
    }

    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

} // namespace qdtest
