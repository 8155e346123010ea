#include "esl/esl_os.h"
#include "sim/sim_path.h"
#include "esl_thread_fixture.h"
#include "support/sim_root.h"

#include <cstdlib>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

class OsTest : public esltest::ThreadLibraryTest {};

} // namespace

TEST_F(OsTest, DirectoryOfAPathEndsInASlash) {
    std::string long_name(4094, 'a');
    struct {
        std::string path;
        const char* dir;
    } cases[] = {
        {"/usr/bin/app", "/usr/bin/"},
        {"app", "./"},
        {"/", "//"},
        {"", "./"},
        {"/usr/bin/", "/usr/"},
        {"/app", "//"},
        // Cut to 4095 characters before the folder is taken: "aaa.../" has none.
        {long_name + "/bc", "./"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(ESL_OS::get_directory(c.path.c_str()).c_str(), c.dir) << c.path.size();
}

TEST_F(OsTest, CurrentTimeIsTheWallClockInMicroseconds) {
    for (int i = 0; i < 50; ++i) {
        timeval before;
        ::gettimeofday(&before, nullptr);
        timespec ts;
        ESL_OS::current_time(&ts);
        EXPECT_EQ(ts.tv_nsec % 1000, 0);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000);
        EXPECT_GE(ts.tv_sec, before.tv_sec);
        EXPECT_LE(ts.tv_sec, before.tv_sec + 1);
        ::usleep(37);
    }
}

TEST_F(OsTest, ThreadIdentity) {
    EXPECT_TRUE(::pthread_equal(ESL_OS::current_thread_id(), ::pthread_self()));
    EXPECT_STREQ(ESL_OS::current_thread_name(), "");
}

class OsPathTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        esltest::start_thread_library();
        const char* old = std::getenv("QD_EXE_PATH");
        had_exe_ = old != nullptr;
        if (old)
            old_exe_ = old;
        qd::sim::set_exe_path(nullptr);
    }
    void TearDown() override {
        if (had_exe_)
            qd::sim::set_exe_path(old_exe_.c_str());
        esltest::stop_thread_library();
        qdtest::SimRootTest::TearDown();
    }
    bool had_exe_ = false;
    std::string old_exe_;
};

TEST_F(OsPathTest, ExecutablePathComesFromTheOverrideTheSimulationRootOrTheKernel) {
    char host[4096];
    ssize_t n = ::readlink("/proc/self/exe", host, sizeof host - 1);
    ASSERT_GT(n, 0);
    host[n] = 0;
    EXPECT_STREQ(ESL_OS::get_executable_path().c_str(), host);

    make_dirs("/proc/self");
    ASSERT_EQ(::symlink("/opt/phone/qd7", path("/proc/self/exe").c_str()), 0);
    EXPECT_STREQ(ESL_OS::get_executable_path().c_str(), "/opt/phone/qd7");

    qd::sim::set_exe_path("/usr/local/bin/qd7");
    EXPECT_STREQ(ESL_OS::get_executable_path().c_str(), "/usr/local/bin/qd7");
    EXPECT_STREQ(ESL_OS::get_directory(ESL_OS::get_executable_path()).c_str(), "/usr/local/bin/");
}
