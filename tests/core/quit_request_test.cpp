// test-labels: unit
// The quit and restart requests: the waiter wakes for a request from another
// thread and for SIGINT/SIGTERM, the stop hook runs first, Reboot marks the restart.
#include "core/quit_request.h"

#include "core/signals.h"
#include "esl/esl_object_manager.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

using qdtest::run_in_child;

bool hook_ran = false;
void stop_hook() { hook_ran = !g_quit_requested; } // before the flag is set

TEST(QuitRequest, RequestFromAnotherThreadWakesTheWaiterAfterTheStopHook) {
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        SetQuitStopHook(stop_hook);
        EXPECT_FALSE(WaitForQuitRequest(20));
        std::thread other([] { OnQuitSignal(0); });
        EXPECT_TRUE(WaitForQuitRequest(10000));
        other.join();
        EXPECT_TRUE(hook_ran);
        EXPECT_TRUE(QuitRequested());
        EXPECT_FALSE(g_restart_requested);
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(QuitRequest, RebootSetsTheRestartFlagAndQuits) {
    auto r = run_in_child([] {
        ESL_Object_Manager::initialize();
        std::thread other([] { Reboot(); });
        EXPECT_TRUE(WaitForQuitRequest(10000));
        other.join();
        EXPECT_TRUE(g_restart_requested);
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("***** REBOOTING *****")) << r.err;
}

TEST(QuitRequest, SigintAndSigtermReachTheWaiterAndAreHandedBackAfterwards) {
    for (int sig : {SIGINT, SIGTERM}) {
        auto r = run_in_child([sig] {
            ESL_Object_Manager::initialize();
            InstallQuitSignalHandlers();
            ::raise(sig);
            EXPECT_TRUE(WaitForQuitRequest(10000));
            RemoveQuitSignalHandlers();
            // Back to the runtime core's termination handler: the process survives.
            ::raise(sig);
            EXPECT_TRUE(termination_requested());
            ESL_Object_Manager::finalize();
            qdtest::exit_with_test_status();
        });
        EXPECT_TRUE(r.ok()) << sig << r.err;
    }
}

} // namespace
