#include "support/netns.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qdtest {

namespace {

// A test body does not run in a plain fork of the test process: that process has
// threads by then (the library's, started by the fixture), and a fork keeps only
// the forking one, with every lock as it was; ThreadSanitizer refuses to start a
// thread in such a child. The forked child enters the namespace and executes the
// test binary again for the one running test. That process runs the test from the
// start (fixture and all) and, at the same call of run_in_netns, the body itself,
// in the namespace it was started in. It works in the simulation root of the test
// process that started it.
//
// run_in_fresh_process does the same without the namespace.
//
// "<test's full name>#<call>": the call of run_in_netns (or run_in_fresh_process)
// in the test that the process runs inline; the calls before it return as passed
// without their body.
constexpr const char kChildCase[] = "QD_NETNS_CASE";
constexpr const char kChildRoot[] = "QD_NETNS_SIM_ROOT";
// Exit status of such a process that ended without reaching its call.
constexpr int kCallNotReached = 88;

int sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string running_test() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// Counts the calls of run_in_netns and run_in_fresh_process in the running test.
class CallCounter : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { calls = 0; }
    int calls = 0;
};

// The index of this call in the running test.
int next_call() {
    static CallCounter* counter = [] {
        auto* c = new CallCounter; // owned by GoogleTest from here
        ::testing::UnitTest::GetInstance()->listeners().Append(c);
        return c;
    }();
    return counter->calls++;
}

// What this process was started for by run_in_netns (the case from kChildCase).
struct ChildCase {
    bool active = false; // this process runs one call's body inline
    std::string test;
    int call = -1;
    bool reached = false; // that call's body has started
};

ChildCase& child_case() {
    static ChildCase c;
    return c;
}

void report_unreached() {
    if (child_case().active && !child_case().reached) {
        std::fprintf(stderr, "test run again: the test ended before call %d of %s\n", child_case().call,
                     child_case().test.c_str());
        std::fflush(nullptr);
        ::_exit(kCallNotReached);
    }
}

// Read once when the test binary starts.
const bool g_child_case_read = [] {
    const char* value = std::getenv(kChildCase);
    if (!value || !*value)
        return false;
    const std::string text(value);
    const size_t hash = text.rfind('#');
    if (hash == std::string::npos)
        return false;
    ChildCase& c = child_case();
    c.active = true;
    c.test = text.substr(0, hash);
    c.call = std::atoi(text.c_str() + hash + 1);
    ::unsetenv(kChildCase); // not for the programs the test starts
    std::atexit(report_unreached);
    return true;
}();

// Arguments and environment of the test binary run for one call of a test,
// made before the fork.
struct CallExec {
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;

    // tmp: the folder for the process's temporary files (TMPDIR); netns: the
    // process runs in a network namespace of the test's.
    CallExec(const std::string& test, int call, const std::string& tmp, bool netns) {
        args = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests", "--gtest_repeat=1"};
        // One run of the one test, whatever the test process was asked for.
        static const char* const dropped[] = {"GTEST_OUTPUT",      "GTEST_REPEAT",       "GTEST_SHUFFLE",
                                              "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE",
                                              "GTEST_FILTER",       kChildCase,           kChildRoot,
                                              "QD_SIM_NETNS",       "TMPDIR"};
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const char* d : dropped)
                drop = drop || name == d;
            if (!drop)
                env.push_back(entry);
        }
        env.push_back(std::string(kChildCase) + "=" + test + "#" + std::to_string(call));
        if (!current_sim_root().empty())
            env.push_back(std::string(kChildRoot) + "=" + current_sim_root());
        // Network changes of the code under test stay in the namespace.
        if (netns)
            env.push_back("QD_SIM_NETNS=1");
        // What the test makes there before its call (and never removes, ending in
        // the body) goes when the process ends.
        if (!tmp.empty())
            env.push_back("TMPDIR=" + tmp);
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }

    // In the forked child, inside the namespace; does not return.
    [[noreturn]] void run() const {
        ::execve(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "test run again: exec of the test binary: %s\n", std::strerror(errno));
        std::fflush(nullptr);
        ::_exit(89);
    }
};

// In a process started for one call of a test: the body of that call runs and
// the process ends; an earlier call returns as passed (true, *result set). False
// in any other process, where the call runs the body itself.
bool run_call_inline(const std::function<void()>& body, int call, ChildResult* result) {
    ChildCase& inline_case = child_case();
    if (!inline_case.active || inline_case.reached)
        return false;
    if (call < inline_case.call) {
        // An earlier call: its own process ran it.
        *result = ChildResult();
        result->exited = true;
        result->exit_code = 0;
        return true;
    }
    if (call == inline_case.call && running_test() == inline_case.test) {
        inline_case.reached = true;
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ADD_FAILURE() << "test run again: call " << call << " of " << running_test() << " where call " << inline_case.call
                  << " of " << inline_case.test << " was to run";
    std::fflush(nullptr);
    ::_exit(kCallNotReached);
}

// The test to run again for a call: none inside such a process's body, or
// outside a test (no name to run again), where the body runs in the forked child
// itself.
std::string test_to_run_again() { return child_case().active ? std::string() : running_test(); }

} // namespace

bool netns_available(std::string* why_not) {
    if (::geteuid() != 0) {
        if (why_not) *why_not = "network namespaces need root";
        return false;
    }
    if (sh("command -v ip") != 0) {
        if (why_not) *why_not = "the ip tool (iproute2) is not installed";
        return false;
    }
    // Try in a throw-away child so this process keeps its namespace.
    ChildResult r = run_in_child([] { ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1); });
    if (!r.ok()) {
        if (why_not) *why_not = "unshare(CLONE_NEWNET) is refused here";
        return false;
    }
    return true;
}

bool run_in_netns(const std::function<void()>& body, ChildResult* result, std::string* why_not,
                  const NetnsOptions& options) {
    const int call = next_call();
    if (run_call_inline(body, call, result))
        return true;
    if (!netns_available(why_not))
        return false;
    const std::string test = test_to_run_again();
    const std::string tmp = test.empty() ? std::string() : make_temp_dir("qdnetns");
    const CallExec exec(test, call, tmp, true);
    ChildOptions co;
    co.timeout_ms = options.timeout_ms;
    *result = run_in_child(
        [&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
                ::_exit(90);
            }
            // Network changes of the code under test stay in this namespace.
            ::setenv("QD_SIM_NETNS", "1", 1);
            if (sh("ip link set lo up") != 0)
                ::_exit(91);
            if (options.phone_interfaces) {
                if (sh("ip link add eth0 type veth peer name peer0") != 0)
                    ::_exit(92);
                // The VLAN interface of the phone; kernels without 802.1Q support
                // get a veth of the same name instead.
                if (sh("ip link add link eth0 name eth0.4000 type vlan id 4000") != 0 &&
                    sh("ip link add eth0.4000 type veth peer name peer4000") != 0)
                    ::_exit(92);
                if (!options.eth0_cidr.empty() && sh("ip addr add " + options.eth0_cidr + " dev eth0") != 0)
                    ::_exit(93);
                if (!options.peer_cidr.empty() && sh("ip addr add " + options.peer_cidr + " dev peer0") != 0)
                    ::_exit(94);
                if (sh("ip link set eth0 up") != 0 || sh("ip link set peer0 up") != 0 ||
                    sh("ip link set eth0.4000 up") != 0)
                    ::_exit(95);
            }
            if (!test.empty())
                exec.run();
            body();
        },
        co);
    if (!tmp.empty())
        remove_tree(tmp);
    return true;
}

ChildResult run_in_fresh_process(const std::function<void()>& body, int timeout_ms) {
    const int call = next_call();
    ChildResult result;
    if (run_call_inline(body, call, &result))
        return result;
    const std::string test = test_to_run_again();
    const std::string tmp = test.empty() ? std::string() : make_temp_dir("qdfresh");
    const CallExec exec(test, call, tmp, false);
    ChildOptions options;
    options.timeout_ms = timeout_ms;
    // Until the exec the forked child makes system calls only.
    result = run_in_child(
        [&] {
            if (!test.empty())
                exec.run();
            body();
        },
        options);
    if (!tmp.empty())
        remove_tree(tmp);
    return result;
}

} // namespace qdtest
