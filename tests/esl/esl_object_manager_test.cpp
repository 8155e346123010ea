// The object manager's start and stop, its exit queue, and singletons.
//
// Every case runs the library in a child process: the manager is process-wide
// state, and the cases read what it prints to standard error.
#include "esl/esl_object_manager.h"
#include "sim/sim_path.h"
#include "esl/esl_singleton.h"

#include "esl/esl_exception.h"
#include "support/child.h"
#include "support/sim_root.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using qdtest::run_in_child;

namespace {

// What happened, in order, across the singletons and exit functions of a case.
std::string& events() {
    static std::string e;
    return e;
}

struct A {
    A() { events() += "+A"; }
    ~A() { events() += "-A"; }
};
struct B {
    B() { events() += "+B"; }
    virtual ~B() { events() += "-B"; }
};
struct C {
    C() { events() += "+C"; }
    ~C() { events() += "-C"; }
};
// Uses A in its constructor, so A is created first and destroyed after it.
struct UsesA {
    UsesA() {
        ESL_Singleton<A>::instance();
        events() += "+UsesA";
    }
    ~UsesA() { events() += "-UsesA"; }
};

struct Flaky {
    static int attempts;
    Flaky() {
        if (++attempts == 1)
            throw ESL_Exception("first attempt fails");
        events() += "+Flaky";
    }
    ~Flaky() { events() += "-Flaky"; }
};
int Flaky::attempts = 0;

const char kLeak[] = "ESL_Singleton<T>::create_instance(), Object manager is down, this instance will leak :(\n"
                     "Stack trace:\n";

class ObjectManagerTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        exe_ = root() + "/prog";
        qd::sim::set_exe_path(exe_.c_str());
    }
    void TearDown() override {
        qd::sim::set_exe_path(nullptr);
        qdtest::SimRootTest::TearDown();
    }
    std::string exe_;
};

// The positions of the texts in s, in order; fails when one is missing or out
// of order.
::testing::AssertionResult in_order(const std::string& s, const std::vector<std::string>& texts) {
    size_t pos = 0;
    for (const std::string& t : texts) {
        size_t at = s.find(t, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing after " << pos << ": '" << t << "' in\n" << s;
        pos = at + t.size();
    }
    return ::testing::AssertionSuccess();
}

size_t count_of(const std::string& s, const std::string& t) {
    size_t n = 0;
    for (size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(ObjectManagerTest, StartAndStopRunTheServicesInOrder) {
    qdtest::write_text_file(exe_ + ".ini", "[g]\nenabled = 1\n");
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        ESL_Object_Manager::initialize();
        EXPECT_TRUE(ESL_Object_Manager::active());
        ESL_Singleton<A>::instance();
        ESL_Singleton<B>::instance();
        ESL_Singleton<C>::instance();
        ESL_Object_Manager::finalize();
        EXPECT_TRUE(ESL_Object_Manager::active()); // one initialize() still open
        EXPECT_EQ(events(), "+A+B+C");
        ESL_Object_Manager::finalize();
        EXPECT_FALSE(ESL_Object_Manager::active());
        EXPECT_EQ(events(), "+A+B+C-C-B-A");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(in_order(r.err, {"ESL_Object_Manager is starting...\n",
                                 "ESL_Thread_Manager has been started, main tid = 0x",
                                 "ESL_Debug_Manager, '" + exe_ + ".ini', 1 section(s) read\n",
                                 "ESL_Object_Manager has been started!\n",
                                 "ESL_Object_Manager is stopping, (exit queue: 3 items) ...\n",
                                 "ESL_Debug_Manager has been shut down\n", "ESL_Thread_Manager is stopping...\n",
                                 "ESL_Thread_Manager has been shut down\n", "String manager statistics:\n",
                                 "ESL_Object_Manager has been shut down\n"}));
    EXPECT_EQ(count_of(r.err, "ESL_Object_Manager is starting"), 1u);
    EXPECT_EQ(count_of(r.err, "ESL_Object_Manager has been shut down"), 1u);
    EXPECT_EQ(r.err.find("Setuid access"), std::string::npos);
    EXPECT_EQ(r.err.find("Setgid access"), std::string::npos);
}

TEST_F(ObjectManagerTest, SingletonsGoInReverseOrderOfCompletedCreation) {
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        ESL_Singleton<UsesA>::instance();
        ESL_Singleton<C>::instance();
        EXPECT_EQ(ESL_Singleton<A>::instance(), ESL_Singleton<A>::instance());
        ESL_Object_Manager::finalize();
        EXPECT_EQ(events(), "+A+UsesA+C-C-UsesA-A");

        // A new start creates new objects for singletons destroyed at the stop.
        ESL_Object_Manager::initialize();
        ESL_Singleton<C>::instance();
        ESL_Object_Manager::finalize();
        EXPECT_EQ(events(), "+A+UsesA+C-C-UsesA-A+C-C");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(count_of(r.err, "ESL_Object_Manager has been shut down\n"), 2u);
}

TEST_F(ObjectManagerTest, ConcurrentFirstUseCreatesOneObject) {
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        std::vector<std::thread> threads;
        std::vector<B*> seen(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&seen, i] { seen[i] = ESL_Singleton<B>::instance(); });
        for (auto& t : threads)
            t.join();
        for (B* p : seen)
            EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(events(), "+B");
        ESL_Object_Manager::finalize();
        EXPECT_EQ(events(), "+B-B");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST_F(ObjectManagerTest, ASingletonMadeWhileTheManagerIsDownLeaks) {
    auto r = run_in_child([] {
        ESL_Singleton<A>::instance(); // before initialize()
        ESL_Object_Manager::initialize();
        ESL_Object_Manager::instance()->at_exit([] { ESL_Singleton<C>::instance(); });
        ESL_Object_Manager::finalize();
        EXPECT_EQ(events(), "+A+C"); // neither destructor ran
        std::fputs("|end", stderr);
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.err.find(kLeak), 0u) << r.err;
    EXPECT_TRUE(in_order(r.err, {"ESL_Object_Manager is stopping, (exit queue: 1 items) ...\n", kLeak,
                                 "ESL_Object_Manager has been shut down\n"}));
    EXPECT_EQ(count_of(r.err, kLeak), 2u);
}

TEST_F(ObjectManagerTest, AThrowingConstructorLeavesNoInstanceAndIsTriedAgain) {
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        bool thrown = false;
        try {
            ESL_Singleton<Flaky>::instance();
        } catch (const ESL_Exception& e) {
            thrown = std::string(e.message()) == "first attempt fails";
        }
        EXPECT_TRUE(thrown);
        EXPECT_NE(ESL_Singleton<Flaky>::instance(), nullptr);
        EXPECT_EQ(Flaky::attempts, 2);
        ESL_Object_Manager::finalize();
        EXPECT_EQ(events(), "+Flaky-Flaky");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.err.find("(exit queue: 1 items)"), std::string::npos) << r.err;
}

TEST_F(ObjectManagerTest, ExceptionsOfExitFunctionsAreReportedAndTheRunGoesOn) {
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        ESL_Object_Manager* om = ESL_Object_Manager::instance();
        om->at_exit([] { events() += "first"; });
        om->at_exit([] { throw 7; });
        om->at_exit([] { events() += "twice,"; });
        om->at_exit([] { throw ESL_Exception("x"); });
        om->at_exit([] { events() += "twice,"; });
        ESL_Object_Manager::finalize();
        EXPECT_EQ(events(), "twice,twice,first");
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(in_order(r.err, {"(exit queue: 5 items) ...\n", "ESL_Exception during at_exit_func: 'x'\n",
                                 "Unknown exception during at_exit_func\n",
                                 "ESL_Object_Manager has been shut down\n"}));
}

TEST_F(ObjectManagerTest, MisuseIsFatal) {
    struct Case {
        void (*body)();
        const char* condition;
    } cases[] = {
        {[] { ESL_Object_Manager::instance(); }, "Condition: 'instance_'"},
        {[] {
             ESL_Object_Manager::initialize();
             ESL_Object_Manager::finalize();
             ESL_Object_Manager::instance();
         },
         "Condition: 'instance_'"},
        {[] {
             ESL_Object_Manager::initialize();
             ESL_Object_Manager* om = ESL_Object_Manager::instance();
             static ESL_Object_Manager* saved = om;
             om->at_exit([] { saved->at_exit([] {}); });
             ESL_Object_Manager::finalize();
         },
         "Condition: 'active()'"},
    };
    for (const Case& k : cases) {
        auto r = run_in_child(k.body);
        EXPECT_TRUE(r.aborted()) << r.err;
        EXPECT_NE(r.err.find(k.condition), std::string::npos) << r.err;
    }
}
