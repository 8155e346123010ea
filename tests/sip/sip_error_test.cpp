// test-labels: unit
// SIP error classes: texts copied or kept null, thrown by pointer and deleted by the
// catcher through the base class.
#include "sip/sip_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(SipErrorTest, CopiesTextsAndKeepsNullsNull)
{
    std::string file = "profile_manager.cpp";
    std::string message = "Failed to build profile";
    TSipError e(file.c_str(), 42, message.c_str());
    file.assign("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    message.assign("yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy");
    EXPECT_STREQ("Failed to build profile", e.GetMessage());
    EXPECT_STREQ("profile_manager.cpp", e.GetFile());
    EXPECT_EQ(42, e.GetLine());

    TSipError none(nullptr, 7, nullptr);
    EXPECT_EQ(nullptr, none.GetMessage());
    EXPECT_EQ(nullptr, none.GetFile());
    none.Print();
}

TEST(SipErrorTest, ThrownAsPointerAndDeletedByTheCatcherThroughTheBase)
{
    const char* seen = nullptr;
    std::string copy;
    int32_t code = 0;
    try {
        throw new TSdfError("sdf.cpp", 10, "Unable to form SDP", 2015);
    } catch (TSipError* e) {
        seen = e->GetMessage();
        copy = seen ? seen : "";
        if (auto* sdf = dynamic_cast<TSdfError*>(e))
            code = sdf->GetCode();
        e->Print();
        delete e; // ASan reports a leak or a mismatched delete here
    }
    EXPECT_EQ("Unable to form SDP", copy);
    EXPECT_EQ(2015, code);

    TSipError* stack = new TStackError(nullptr, 0, nullptr, 5);
    EXPECT_EQ(nullptr, stack->GetMessage());
    EXPECT_EQ(5, static_cast<TStackError*>(stack)->GetCode());
    delete stack;
}

} // namespace
