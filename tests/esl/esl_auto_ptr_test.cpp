// Owning pointer.
#include "esl/esl_auto_ptr.h"

#include "support/child.h"

#include <gtest/gtest.h>

namespace {

struct Base {
    virtual ~Base() = default;
    int value = 0;
};

// Counts its own destructions, so deletion through the base is visible.
struct Counted : Base {
    explicit Counted(int* deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    int* deleted_;
};

TEST(AutoPtrTest, OwnsAndDeletesThroughTheVirtualDestructor) {
    int deleted_a = 0, deleted_b = 0;
    {
        Counted* a = new Counted(&deleted_a);
        ESL_Auto_Ptr<Base> p(a);
        EXPECT_EQ(p.get(), a);
        p->value = 3;
        EXPECT_EQ((*p).value, 3);

        p = a;  // the same object again: nothing is deleted
        EXPECT_EQ(deleted_a, 0);

        p = new Counted(&deleted_b);  // replacing deletes the old object
        EXPECT_EQ(deleted_a, 1);
        EXPECT_EQ(deleted_b, 0);
    }
    EXPECT_EQ(deleted_b, 1);  // destroying deletes the held object
}

TEST(AutoPtrTest, ResetReleaseAndTheUncheckedPointer) {
    int deleted = 0;
    ESL_Auto_Ptr<Base> p;
    EXPECT_EQ(p.ptr(), nullptr);
    EXPECT_FALSE(p);
    p.reset(new Counted(&deleted));
    EXPECT_TRUE(p);
    Base* raw = p.release();
    EXPECT_EQ(p.ptr(), nullptr);
    EXPECT_EQ(deleted, 0);
    p.reset(raw);
    p.reset();
    EXPECT_EQ(deleted, 1);
}

TEST(AutoPtrTest, GetOfANullPointerIsAnAssertion) {
    const qdtest::ChildResult r = qdtest::run_in_child([] {
        ESL_Auto_Ptr<Base> p;
        p.get();
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_NE(r.err.find("Condition: 'get()'"), std::string::npos) << r.err;
}

} // namespace
