// Toolkit lists, allocator, error texts and the live-handle counter.
#include "sipstack/sdf_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<intptr_t> g_freed;

void record_free(void* element)
{
    g_freed.push_back(reinterpret_cast<intptr_t>(element));
}

void* item(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

class SdfListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_freed.clear();
        ASSERT_TRUE(sdf_listInit(&list, record_free, &err));
        EXPECT_EQ(SDF_ERR_NONE, err);
    }
    void TearDown() override { sdf_listDeleteAll(&list, nullptr); }

    std::vector<intptr_t> contents()
    {
        std::vector<intptr_t> out;
        uint32_t n = 0;
        EXPECT_TRUE(sdf_listSizeOf(&list, &n, &err));
        for (uint32_t i = 0; i < n; ++i) {
            void* e = nullptr;
            EXPECT_TRUE(sdf_listGetAt(&list, i, &e, &err));
            out.push_back(reinterpret_cast<intptr_t>(e));
        }
        return out;
    }

    SdfList list;
    SipError err = 0;
};

TEST_F(SdfListTest, InsertRemoveAndFreeKeepOrderAndFreeEachElementOnce)
{
    for (intptr_t i = 1; i <= 20; ++i) // beyond the first growth
        ASSERT_TRUE(sdf_listAppend(&list, item(i), &err));
    ASSERT_TRUE(sdf_listInsertAt(&list, 0, item(100), &err));
    ASSERT_TRUE(sdf_listInsertAt(&list, 21, item(200), &err)); // at the end
    EXPECT_EQ(22u, contents().size());
    EXPECT_EQ(100, contents().front());
    EXPECT_EQ(200, contents().back());

    void* taken = nullptr;
    ASSERT_TRUE(sdf_listRemoveAt(&list, 0, &taken, &err));
    EXPECT_EQ(item(100), taken);
    EXPECT_TRUE(g_freed.empty()); // removal hands it back without freeing

    ASSERT_TRUE(sdf_listDeleteAt(&list, 0, &err));  // element 1
    ASSERT_TRUE(sdf_listSetAt(&list, 0, item(300), &err)); // replaces 2
    EXPECT_EQ((std::vector<intptr_t>{1, 2}), g_freed);
    EXPECT_EQ(300, contents().front());

    g_freed.clear();
    ASSERT_TRUE(sdf_listDeleteAll(&list, &err));
    EXPECT_EQ(20u, g_freed.size());
    EXPECT_TRUE(contents().empty());
    // Still usable after DeleteAll.
    ASSERT_TRUE(sdf_listAppend(&list, item(7), &err));
    EXPECT_EQ((std::vector<intptr_t>{7}), contents());
}

TEST_F(SdfListTest, BadIndexAndNullArgumentsFailWithTheirCodes)
{
    void* e = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(sdf_listAppend(&list, item(1), &err));
    struct Case {
        const char* what;
        bool ok;
        SipError code;
    } cases[] = {
        {"get past end", sdf_listGetAt(&list, 1, &e, &err), err},
        {"sip get past end", sip_listGetAt(&list, 5, &e, &err), err},
        {"insert past end", sdf_listInsertAt(&list, 2, item(2), &err), err},
        {"delete past end", sdf_listDeleteAt(&list, 1, &err), err},
        {"set past end", sdf_listSetAt(&list, 1, item(2), &err), err},
        {"null list get", sdf_listGetAt(nullptr, 0, &e, &err), err},
        {"null out get", sdf_listGetAt(&list, 0, nullptr, &err), err},
        {"null list size", sdf_listSizeOf(nullptr, &n, &err), err},
        {"null list init", sdf_listInit(nullptr, nullptr, &err), err},
        {"null list append", sdf_listAppend(nullptr, item(1), &err), err},
        {"null list delete all", sdf_listDeleteAll(nullptr, &err), err},
    };
    const SipError expected[] = {SDF_ERR_NO_SUCH_ELEMENT, SDF_ERR_NO_SUCH_ELEMENT,
                                 SDF_ERR_NO_SUCH_ELEMENT, SDF_ERR_NO_SUCH_ELEMENT,
                                 SDF_ERR_NO_SUCH_ELEMENT, SDF_ERR_INVALID_PARAM,
                                 SDF_ERR_INVALID_PARAM,   SDF_ERR_INVALID_PARAM,
                                 SDF_ERR_INVALID_PARAM,   SDF_ERR_INVALID_PARAM,
                                 SDF_ERR_INVALID_PARAM};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_FALSE(cases[i].ok) << cases[i].what;
        EXPECT_EQ(expected[i], cases[i].code) << cases[i].what;
    }
    EXPECT_EQ((std::vector<intptr_t>{1}), contents()); // nothing changed
    // A null error pointer is allowed.
    EXPECT_FALSE(sdf_listGetAt(&list, 9, &e, nullptr));
}

TEST(SdfAllocator, StrdupAllocAndErrors)
{
    SipError err = 0;
    char* copy = sdf_fn_uaStrdup("tovd", &err);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("tovd", copy);
    EXPECT_EQ(SDF_ERR_NONE, err);
    sdf_fn_uaFree(copy);

    EXPECT_EQ(nullptr, sdf_fn_uaStrdup(nullptr, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);

    auto* block = static_cast<unsigned char*>(sdf_fn_uaAlloc(28, &err));
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(0, block[i]);
    sdf_fn_uaFree(block);
    sdf_fn_uaFree(nullptr);
}

TEST(SdfErrors, TextsAndHandleCounter)
{
    EXPECT_STREQ("no error", sdf_fn_uaErrorText(SDF_ERR_NONE));
    EXPECT_STREQ("no common media", sdf_fn_uaErrorText(2039));
    EXPECT_STREQ("unknown error", sdf_fn_uaErrorText(1));

    const int64_t before = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS);
    sdf_fn_uaHandleCreated(SDF_HANDLE_OTHER);
    EXPECT_EQ(1, sdf_fn_uaLiveHandles(SDF_HANDLE_OTHER));
    EXPECT_EQ(before + 1, sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS));
    sdf_fn_uaHandleReleased(SDF_HANDLE_OTHER);
    EXPECT_EQ(before, sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS));
}

} // namespace
