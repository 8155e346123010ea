// test-labels: unit root
// Starting the library gives up set-user-ID and set-group-ID rights while the
// saved ids stay, so a later switch to root for one call remains possible.
#include "esl/esl_object_manager.h"
#include "sim/sim_path.h"

#include "support/child.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using qdtest::run_in_child;

TEST(ObjectManagerRights, EffectiveIdsBecomeTheRealOnesAndTheSavedOnesStay) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child with real id 1000 and effective id 0";
    struct Case {
        bool set_uid, set_gid;
        std::string messages;
    } cases[] = {
        {true, false, "Setuid access is detected, uid = 1000, euid = 0, disabling...\n"},
        {false, true, "Setgid access is detected, gid = 1000, egid = 0, disabling...\n"},
        {true, true,
         "Setuid access is detected, uid = 1000, euid = 0, disabling...\n"
         "Setgid access is detected, gid = 1000, egid = 0, disabling...\n"},
    };
    for (const Case& k : cases) {
        auto r = run_in_child([&] {
            // As if started from a set-user-ID (set-group-ID) root program by user 1000.
            if (k.set_gid && ::setresgid(1000, 0, 0) != 0)
                ::_exit(10);
            if (k.set_uid && ::setresuid(1000, 0, 0) != 0)
                ::_exit(11);
            qd::sim::set_exe_path("/nonexistent/prog");
            ESL_Object_Manager::initialize();
            uid_t ru, eu, su;
            gid_t rg, eg, sg;
            ::getresuid(&ru, &eu, &su);
            ::getresgid(&rg, &eg, &sg);
            EXPECT_EQ(eu, ru);
            EXPECT_EQ(su, 0u);
            EXPECT_EQ(eg, rg);
            EXPECT_EQ(sg, 0u);
            EXPECT_EQ(ru, k.set_uid ? 1000u : 0u);
            EXPECT_EQ(rg, k.set_gid ? 1000u : 0u);
            // The rights are not given back at the stop.
            ESL_Object_Manager::finalize();
            EXPECT_EQ(::geteuid(), ru);
            qdtest::exit_with_test_status();
        });
        EXPECT_TRUE(r.ok()) << r.exit_code << r.err;
        EXPECT_EQ(r.err.find("ESL_Object_Manager is starting...\n" + k.messages), 0u) << r.err;
    }
}
