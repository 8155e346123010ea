#include "esl/esl_exception.h"
#include "esl/esl_tss.h"
#include "esl_thread_fixture.h"
#include "support/child.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using esltest::FunctionThread;

namespace {

std::atomic<int> g_live{0};

struct Record {
    Record() { ++g_live; }
    ~Record() { --g_live; }
    int value = 0;
};

class TssTest : public esltest::ThreadLibraryTest {
protected:
    void SetUp() override {
        esltest::ThreadLibraryTest::SetUp();
        g_live = 0;
    }
};

// An adaptor that also counts the start and exit calls it gets from library threads.
class CountingAdaptor : public ESL_TSS_Adaptor<Record> {
public:
    std::atomic<int> starts{0}, exits{0};

protected:
    void on_thread_start() override { ++starts; }
    void on_thread_exit() override {
        ++exits;
        ESL_TSS_Adaptor<Record>::on_thread_exit();
    }
};

// Runs body on a library thread and waits for it to end.
void run_library_thread(const std::function<void()>& body) {
    FunctionThread t([&](FunctionThread&) { body(); });
    t.start();
    t.wait();
}

} // namespace

TEST_F(TssTest, EachThreadGetsItsOwnValueUntilItEnds) {
    ESL_TSS_Adaptor<Record> tss;
    Record* main_value = tss.get();
    EXPECT_EQ(tss.get(), main_value);

    Record* seen[2] = {nullptr, nullptr};
    bool same[2] = {false, false};
    int live_inside[2] = {0, 0};
    std::atomic<int> arrived{0}, counted{0};
    std::vector<std::unique_ptr<FunctionThread>> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(new FunctionThread([&, i](FunctionThread&) {
            seen[i] = tss.get();
            same[i] = tss.get() == seen[i];
            // Both values are alive at the same time.
            ++arrived;
            esltest::wait_until([&] { return arrived == 2; });
            live_inside[i] = g_live;
            ++counted;
            esltest::wait_until([&] { return counted == 2; });
        }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->wait();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], main_value);
    EXPECT_TRUE(same[0] && same[1]);
    EXPECT_EQ(live_inside[0], 3);
    EXPECT_EQ(live_inside[1], 3);
    // The ended library threads have freed theirs; the main thread's stays.
    EXPECT_EQ(g_live, 1);
    EXPECT_EQ(tss.get(), main_value);
}

TEST_F(TssTest, DestroyingTheAdaptorFreesValuesOfThreadsThatNeverEnded) {
    {
        ESL_TSS_Adaptor<Record> tss;
        tss.get()->value = 7;
        std::thread plain([&] { tss.get(); }); // not a library thread: nothing frees its value
        plain.join();
        EXPECT_EQ(g_live, 2);
    }
    EXPECT_EQ(g_live, 0);
}

TEST_F(TssTest, LibraryThreadsCallEveryAdaptorAtStartAndExit) {
    CountingAdaptor a, b;
    run_library_thread([&] { a.get(); });
    run_library_thread([] {});
    EXPECT_EQ(a.starts, 2);
    EXPECT_EQ(a.exits, 2);
    EXPECT_EQ(b.starts, 2);
    EXPECT_EQ(b.exits, 2);
    EXPECT_EQ(g_live, 0);
}

TEST_F(TssTest, AdaptorsCanBeDestroyedInAnyOrder) {
    // Three adaptors are listed c, b, a; every order removes the head, a middle
    // and the last one at some point. After each removal the remaining list must
    // still be walked correctly by a starting and ending library thread.
    int order[3] = {0, 1, 2};
    do {
        std::unique_ptr<CountingAdaptor> adaptors[3];
        for (auto& a : adaptors)
            a.reset(new CountingAdaptor);
        for (int k = 0; k < 3; ++k) {
            adaptors[order[k]].reset();
            run_library_thread([&] {
                for (auto& a : adaptors)
                    if (a)
                        a->get();
            });
            for (auto& a : adaptors)
                if (a) {
                    EXPECT_EQ(a->starts, k + 1);
                    EXPECT_EQ(a->exits, k + 1);
                }
            EXPECT_EQ(g_live, 0);
        }
    } while (std::next_permutation(order, order + 3));
}

TEST_F(TssTest, RunningOutOfKeysThrows) {
    auto r = qdtest::run_in_child([] {
        std::vector<std::unique_ptr<ESL_TSS_Adaptor<Record>>> many;
        bool thrown = false;
        try {
            for (int i = 0; i < 100000; ++i)
                many.emplace_back(new ESL_TSS_Adaptor<Record>);
        } catch (const ESL_Exception& e) {
            thrown = true;
            EXPECT_STREQ(e.message(), "Cannot allocate TSS key");
        }
        EXPECT_TRUE(thrown);
        // The list is intact: the adaptors made so far come out cleanly.
        many.clear();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.err.find("Cannot allocate TSS key\n"), std::string::npos) << r.err;
}
