// test-labels: netns slow
// scripts/run over a pipe (its console carries the log and the test terminal),
// in a network namespace of the test on a fresh root: the test terminal's
// "reboot" ends qd7 with its restart code 75, and scripts/run says so in one line
// and starts it again; "quit" then ends both, with exit code 0. Factory defaults
// on the web site remove the settings scripts/run wrote, and it writes them again
// before the next start. Run as the README says, in a copy of the checkout with
// no sim/, it makes sim/ and starts the phone. A SIGTERM or SIGINT to scripts/run
// or to its process group, at any moment (also while it prepares or seeds the
// root, or seeds it again after the restart code), and a SIGHUP (its terminal
// closed), ends it without a new start,
// once the phone has ended and with the phone's status, or the signal's when no
// phone ran or it ended with the restart code (a stand-in phone). A test killed
// while scripts/run runs takes the phone along. Two instances run side by side
// (scripts/run and scripts/run 2, each with its own root, settings file and
// address), a third on a root in use ends at once, and each script's SIGTERM
// ends its own phone. A first argument that is neither an instance number nor
// an option is refused with the usage.
#include "app/qd7_process_fixture.h"
#include "core/program_options.h"
#include "support/strings_environment.h"
#include "support/child.h"
#include "support/command.h"
#include "support/netns.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qdtest::count_in;
using qdtest::read_text_file;

// A stand-in for the phone: its first run, deaf to SIGTERM and SIGINT, tells the
// test through the FIFO "ending" of its root that it ends, and ends with the
// restart code 75; a later run lasts until a signal ends it.
const char* const kStandInPhone = R"(#!/bin/sh
if [ ! -e ran ]; then
    trap '' TERM INT
    : >ran
    echo ending >ending
    exit 75
fi
exec sleep 300
)";

// A stand-in for the phone that stops slowly: it says "running" in the file
// "said" of its root and runs until SIGTERM (deaf to SIGHUP, which qd7 only
// notes); then, deaf to more signals, it says
// "stopping", waits (at most 60 s) until the test lets it go on (the file
// "release"), notes its end ("stopped") and ends with 3.
const char* const kSlowStoppingPhone = R"(#!/bin/sh
trap '' HUP
trap '
    trap "" TERM INT HUP
    echo stopping >>said
    i=0
    while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    : >stopped
    exit 3
' TERM
echo running >>said
sleep 300 &
wait $!
)";

// A stand-in for the phone whose first run removes the root's folder tmp/ (so
// that the next seeding makes it again), has that making wait (the file
// "slow-mkdir", below) and ends with the restart code 75; a later run says
// "running" in the file "said" and lasts until a signal ends it.
const char* const kRestartingPhone = R"(#!/bin/sh
if [ ! -e ran ]; then
    : >ran
    rm -rf tmp
    printf /tmp >slow-mkdir
    exit 75
fi
echo running >>said
exec sleep 300
)";

// mkdir as a command in PATH before the real one: the making of the folder
// whose path ends as the file "slow-mkdir" of the root says "mkdir" in the
// file "said" there and waits (at most 60 s) until the test lets it go on (the
// file "release" there).
const char* const kSlowMkdir = R"(#!/bin/sh
slow=$(cat "$QD_RUN_ROOT/slow-mkdir")
case "$*" in
*"$slow")
    echo mkdir >>"$QD_RUN_ROOT/said"
    i=0
    while [ ! -e "$QD_RUN_ROOT/release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    ;;
esac
exec /bin/mkdir "$@"
)";

// The processes whose working folder is folder, each as "pid command".
std::vector<std::string> processes_in(const std::string& folder) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const struct dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        char link[PATH_MAX];
        const ssize_t n = ::readlink((dir + "/cwd").c_str(), link, sizeof link);
        if (n > 0 && std::string(link, size_t(n)) == folder)
            found.push_back(std::string(entry->d_name) + " " + read_text_file(dir + "/comm"));
    }
    ::closedir(proc);
    return found;
}

class RunScriptProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        // scripts/run seeds the root as on a first start.
        ::unlink(path("/proc/cpuinfo").c_str());
        ::unlink(path("/proc/cmdline").c_str());
        ASSERT_TRUE(use_shared_network());
    }
    // Waits (at most 40 s) until the output of scripts/run (in that file of the
    // root) holds the text n times.
    bool output_holds(const std::string& text, size_t n, const std::string& out = "/run.out") const {
        for (int i = 0; i < 800; ++i) {
            if (count_in(path(out), text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool type(const std::string& line) const {
        return ::write(run_input_, line.data(), line.size()) == ssize_t(line.size());
    }
    // A build folder "/stand-in" whose program is the script: scripts/run copies
    // the DSP image and the terminal description from it too.
    void make_stand_in_build(const char* phone) const {
        make_dirs("/stand-in/terminfo");
        write_file("/stand-in/inca_dsp.bin", "");
        write_file("/stand-in/qd7", phone);
        ASSERT_EQ(0, ::chmod(path("/stand-in/qd7").c_str(), 0755));
    }
    // A copy of what scripts/run takes from its checkout, as a clone has it (no
    // sim/): its folder.
    std::string make_checkout() const {
        const std::string checkout = path("/checkout");
        make_dirs("/checkout/src/web");
        for (const char* part : {"scripts", "data", "src/web/qd7web"}) {
            std::string output;
            EXPECT_EQ(0, qdtest::run_command(std::string("cp -r '") + QD_SOURCE_DIR + "/" + part + "' '" + checkout +
                                                 "/" + part + "' 2>&1",
                                             &output))
                << output;
        }
        return checkout;
    }
    // Whether scripts/run still runs (its end is left to wait_exit).
    bool script_runs() const {
        siginfo_t info = {};
        return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
};

// The ways a signal reaches scripts/run: to it alone, or to its process group
// (Ctrl-C on a terminal, timeout(1), a service manager).
struct SignalWay {
    int signal;
    bool group;
    const char* name;
};
const SignalWay kSignalWays[] = {
    {SIGTERM, true, "SIGTERM to the group"},
    {SIGINT, true, "SIGINT to the group"},
    {SIGTERM, false, "SIGTERM to the script"},
    {SIGINT, false, "SIGINT to the script"},
    {SIGHUP, true, "SIGHUP to the group (its terminal hung up)"},
    {SIGHUP, false, "SIGHUP to the script"},
};

// A stand-in for the phone that writes the arguments it was given, each on a
// line of the file "args" of its root, and ends.
const char* const kArgumentsPhone = R"(#!/bin/sh
printf '%s\n' "$0" "$@" >args
)";

TEST_F(RunScriptProcess, RebootAtTheTestTerminalStartsThePhoneAgainAndQuitEndsIt) {
    start_run_script({"--console"});
    ASSERT_TRUE(output_holds("Startup complete.", 1)) << read_text_file(path("/run.out"));
    ASSERT_TRUE(type("reboot\n"));
    ASSERT_TRUE(output_holds("scripts/run: qd7 ended with its restart code 75: starting it again\n", 1))
        << read_text_file(path("/run.out"));
    ASSERT_TRUE(output_holds("Startup complete.", 2)) << read_text_file(path("/run.out"));
    EXPECT_EQ(2u, count_in(path("/run.out"), "Starting phone"));
    ASSERT_TRUE(type("quit\n"));
    EXPECT_EQ(0, wait_exit()) << read_text_file(path("/run.out"));
    // Started twice, and not a third time.
    EXPECT_EQ(2u, count_in(path("/run.out"), "Starting phone"));
    EXPECT_EQ(1u, count_in(path("/run.out"), "starting it again"));
}

TEST_F(RunScriptProcess, TheReadmesCommandInAFreshCopyOfTheCheckoutMakesSimAndStartsThePhone) {
    const std::string checkout = make_checkout();
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(0, ::access(path("/checkout/sim").c_str(), F_OK));
    RunScriptPlace place;
    place.checkout = checkout;
    start_run_script({}, place);
    ASSERT_TRUE(output_holds("Startup complete.", 1)) << read_text_file(path("/run.out"));
    EXPECT_TRUE(read_text_file(path("/checkout/sim/TOVB1.cfg")).find("USE_DHCP=No\n") != std::string::npos);
    EXPECT_EQ(0, ::access(path("/checkout/sim/inca_dsp.bin").c_str(), F_OK));
    ASSERT_TRUE(type("quit\n"));
    EXPECT_EQ(0, wait_exit()) << read_text_file(path("/run.out"));
}

TEST_F(RunScriptProcess, FactoryDefaultsOnTheWebSiteRestartAPhoneWithTheSettingsScriptsRunWrites) {
    if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "nsenter or curl is missing";
    start_run_script({"--console"});
    ASSERT_TRUE(output_holds("Startup complete.", 1)) << read_text_file(path("/run.out"));
    ASSERT_TRUE(site_login("418263")) << read_text_file(path("/run.out"));
    const std::string page = site_curl("'http://127.0.0.1/qd7config?action=USettings_FD'");
    const std::string field = "name='csrf' value='";
    const size_t at = page.find(field);
    ASSERT_NE(std::string::npos, at) << page;
    const std::string token = page.substr(at + field.size(), page.find('\'', at + field.size()) - at - field.size());
    const std::string answer =
        site_curl("--data-raw 'form=USettings_FD&nextAction=USettings_FD&csrf=" + token +
                  "&reboot=Yes' http://127.0.0.1/qd7config");
    ASSERT_NE(std::string::npos, answer.find("Reboot")) << answer;
    // The settings and the log settings are gone; the reboot page restarts the phone.
    EXPECT_NE(0, ::access(path("/TOVB1.cfg").c_str(), F_OK));
    EXPECT_NE(0, ::access(path("/qd7.ini").c_str(), F_OK));
    site_curl("'http://127.0.0.1/qd7config?action=Reboot'");
    ASSERT_TRUE(output_holds("scripts/run: qd7 ended with its restart code 75: starting it again\n", 1))
        << read_text_file(path("/run.out"));

    // Started on the static address again, not on the factory's DHCP: it walks its
    // start-up, and the site answers the same password.
    ASSERT_TRUE(output_holds("Startup complete.", 2)) << read_text_file(path("/run.out"));
    EXPECT_EQ(0u, count_in(path("/run.out"), "[dhcp]")) << read_text_file(path("/run.out"));
    EXPECT_TRUE(site_login("418263")) << read_text_file(path("/run.out"));
    const std::string settings = read_text_file(path("/TOVB1.cfg"));
    EXPECT_NE(std::string::npos, settings.find("USE_DHCP=No\n")) << settings;
    EXPECT_NE(std::string::npos, settings.find("PASSWORD=418263\n")) << settings;
    EXPECT_NE(std::string::npos, read_text_file(path("/qd7.ini")).find("[QD7phone]"));
    ASSERT_TRUE(type("quit\n"));
    EXPECT_EQ(0, wait_exit()) << read_text_file(path("/run.out"));
}

TEST_F(RunScriptProcess, ASignalAtAnyMomentEndsTheScriptWithoutANewStartAndWithThePhonesStatus) {
    make_stand_in_build(kStandInPhone);
    std::mt19937 random(std::random_device{}());
    int restarts = 0;
    for (int attempt = 0; attempt < 48 && !HasFailure(); ++attempt) {
        const int signal = attempt % 2 ? SIGINT : SIGTERM;
        const std::string run_root = "/run" + std::to_string(attempt);
        make_dirs(run_root);
        ASSERT_EQ(0, ::mkfifo(path(run_root + "/ending").c_str(), 0600));
        const int ending = ::open(path(run_root + "/ending").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(ending, 0);
        start_run_script({"--console"}, path("/stand-in"), path(run_root));
        struct pollfd said = {ending, POLLIN, 0};
        const int ready = ::poll(&said, 1, 20000);
        ::close(ending);
        ASSERT_EQ(1, ready) << read_text_file(path("/run.out"));
        // Not a wait for anything: the signal lands at a random moment, in a
        // third of the attempts within 2 ms of the first run's end (that run ends
        // as it comes), in the others up to 30 ms or 300 ms after it, past the
        // next start.
        const int spreads[] = {2000, 30000, 300000};
        const int spread = spreads[(attempt / 2) % 3];
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, spread)(random)));
        ASSERT_EQ(0, ::kill(pid_, signal));
        const int code = wait_exit();
        const std::string out = read_text_file(path("/run.out"));
        // A start begun before the signal came is ended by it (the stand-in by
        // SIGTERM, which the script passes on); none is begun after it, and the
        // restart code of the run before becomes the signal's status.
        const bool restarted = out.find("starting it again") != std::string::npos;
        restarts += restarted ? 1 : 0;
        EXPECT_EQ(restarted ? 128 + SIGTERM : 128 + signal, code)
            << "attempt " << attempt << ", " << ::strsignal(signal) << " (-1: not ended within 20 s)\n"
            << out;
        kill_left_over();
    }
    std::printf("%d of 48 signals came after the new start had begun\n", restarts);
}

TEST_F(RunScriptProcess, ASignalWhileThePhoneStopsSlowlyEndsTheScriptOnlyAfterItWithItsStatus) {
    make_stand_in_build(kSlowStoppingPhone);
    int attempt = 0;
    for (const SignalWay& way : kSignalWays) {
        SCOPED_TRACE(way.name);
        const std::string run_root = "/run" + std::to_string(attempt++);
        make_dirs(run_root);
        start_run_script({"--console"}, path("/stand-in"), path(run_root));
        ASSERT_TRUE(wait_for(path(run_root + "/said"), "running")) << read_text_file(path("/run.out"));
        ASSERT_EQ(0, ::kill(way.group ? -pid_ : pid_, way.signal));
        // The phone stops; the script waits for it.
        ASSERT_TRUE(wait_for(path(run_root + "/said"), "stopping")) << read_text_file(path("/run.out"));
        EXPECT_TRUE(script_runs()) << read_text_file(path("/run.out"));
        write_file(run_root + "/release", "");
        EXPECT_EQ(3, wait_exit()) << read_text_file(path("/run.out"));
        // The phone ended of itself, not with the script's namespace.
        EXPECT_EQ(0, ::access(path(run_root + "/stopped").c_str(), F_OK));
        EXPECT_EQ(1u, count_in(path(run_root + "/said"), "running"));
        kill_left_over();
    }
}

TEST_F(RunScriptProcess, ASignalWhileTheRootIsPreparedOrSeededEndsTheScriptBeforeAnyStart) {
    make_stand_in_build(kSlowStoppingPhone);
    make_dirs("/shim");
    write_file("/shim/mkdir", kSlowMkdir);
    ASSERT_EQ(0, ::chmod(path("/shim/mkdir").c_str(), 0755));
    // The folders made while scripts/run prepares the root (its own files) and
    // while it seeds it.
    int attempt = 0;
    for (const char* folder : {"/var/run/scripts-run", "/log"}) {
        for (const SignalWay& way : kSignalWays) {
            SCOPED_TRACE(std::string(way.name) + " while making " + folder);
            const std::string run_root = "/run" + std::to_string(attempt++);
            make_dirs(run_root);
            write_file(run_root + "/slow-mkdir", folder);
            RunScriptPlace place;
            place.build = path("/stand-in");
            place.run_root = path(run_root);
            place.path_first = path("/shim");
            start_run_script({"--console"}, place);
            ASSERT_TRUE(wait_for(path(run_root + "/said"), "mkdir")) << read_text_file(path("/run.out"));
            ASSERT_EQ(0, ::kill(way.group ? -pid_ : pid_, way.signal));
            write_file(run_root + "/release", "");
            // No phone has run: the status of a shell that the signal ended.
            EXPECT_EQ(128 + way.signal, wait_exit()) << read_text_file(path("/run.out"));
            EXPECT_EQ(0u, count_in(path(run_root + "/said"), "running")) << read_text_file(path(run_root + "/said"));
            kill_left_over();
        }
    }
}

TEST_F(RunScriptProcess, ASignalWhileTheRootIsSeededAgainAfterTheRestartCodeEndsTheScriptWithTheSignalsStatus) {
    make_stand_in_build(kRestartingPhone);
    make_dirs("/shim");
    write_file("/shim/mkdir", kSlowMkdir);
    ASSERT_EQ(0, ::chmod(path("/shim/mkdir").c_str(), 0755));
    int attempt = 0;
    for (const SignalWay& way : kSignalWays) {
        SCOPED_TRACE(way.name);
        const std::string run_root = "/run" + std::to_string(attempt++);
        make_dirs(run_root);
        write_file(run_root + "/slow-mkdir", "/none-such"); // the first seeding waits for nothing
        RunScriptPlace place;
        place.build = path("/stand-in");
        place.run_root = path(run_root);
        place.path_first = path("/shim");
        start_run_script({"--console"}, place);
        ASSERT_TRUE(wait_for(path(run_root + "/said"), "mkdir")) << read_text_file(path("/run.out"));
        ASSERT_EQ(0, ::kill(way.group ? -pid_ : pid_, way.signal));
        write_file(run_root + "/release", "");
        // Not 75, on which a supervisor would start it again.
        EXPECT_EQ(128 + way.signal, wait_exit()) << read_text_file(path("/run.out"));
        EXPECT_EQ(0u, count_in(path(run_root + "/said"), "running")) << read_text_file(path(run_root + "/said"));
        kill_left_over();
    }
}

TEST_F(RunScriptProcess, ATestKilledWhileScriptsRunRunsTakesThePhoneAlong) {
    char* real = ::realpath(root().c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    const std::string folder = real;
    std::free(real);
    // A child stands for the test process: it starts scripts/run and, once the
    // phone has started, dies by SIGKILL, leaving no tear-down to run.
    qdtest::ChildOptions options;
    options.timeout_ms = 60000;
    const qdtest::ChildResult test = qdtest::run_in_child(
        [&] {
            start_run_script({"--console"});
            if (pid_ <= 0 || !output_holds("Startup complete.", 1))
                ::_exit(1);
            ::kill(::getpid(), SIGKILL);
        },
        options);
    ASSERT_TRUE(test.signaled && test.signal == SIGKILL)
        << test.exit_code << test.err << read_text_file(path("/run.out"));
    // scripts/run and the phone, whose working folder is the root, end with it.
    std::vector<std::string> left;
    for (int i = 0; i < 200; ++i) {
        left = processes_in(folder);
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string listed;
    for (const std::string& process : left) {
        listed += process;
        ::kill(std::stoi(process), SIGKILL);
    }
    EXPECT_TRUE(left.empty()) << "left running:\n" << listed;
}

// The arguments given to scripts/run reach qd7 as it reads them: an option
// given wins over the one the script supplies (qd7 takes the first of an
// option given twice, and an instance number only as its first argument), and
// the script's own options stay where none is given.
TEST_F(RunScriptProcess, TheArgumentsGivenWinOverTheOptionsTheScriptSupplies) {
    make_stand_in_build(kArgumentsPhone);
    qdtest::start_strings(); // the values qd7 reads
    struct Case {
        std::vector<const char*> args;
        const char* hip;       // the value qd7 reads for -hip, null for none
        const char* hif;       // the same for -hif
        unsigned instance;     // the instance number it reads
        const char* also;      // an option given that it must see too, or null
    } cases[] = {
        {{}, "127.0.0.1", nullptr, 0, nullptr},
        {{"-hip", "10.9.8.7"}, "10.9.8.7", nullptr, 0, nullptr},
        {{"-hif", "eth1"}, nullptr, "eth1", 0, nullptr},
        {{"-hif", "eth1", "-hip", "10.9.8.7"}, "10.9.8.7", "eth1", 0, nullptr},
        {{"3"}, "127.0.0.4", nullptr, 3, nullptr}, // the instance's own address
        {{"3", "-hip", "10.9.8.7", "-notftp"}, "10.9.8.7", nullptr, 3, "-notftp"},
        {{"-embedded", "-nfs"}, "127.0.0.1", nullptr, 0, "-embedded"},
        {{"-rt", "8024"}, "127.0.0.1", nullptr, 0, "-rt"},
    };
    int attempt = 0;
    for (const Case& c : cases) {
        std::string given;
        for (const char* arg : c.args)
            given += std::string(" ") + arg;
        SCOPED_TRACE("scripts/run --console" + given);
        const std::string run_root = "/run" + std::to_string(attempt++);
        make_dirs(run_root);
        std::vector<const char*> args{"--console"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start_run_script(args, path("/stand-in"), path(run_root));
        ASSERT_EQ(0, wait_exit()) << read_text_file(path("/run.out"));
        std::vector<std::string> words;
        std::istringstream lines(read_text_file(path(run_root + "/args")));
        for (std::string line; std::getline(lines, line);)
            words.push_back(line);
        ASSERT_FALSE(words.empty());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        SetProgramArguments(int(words.size()), argv.data());
        QD::String hip, hif, port;
        EXPECT_EQ(c.hip != nullptr, GetOption("-hip", &hip));
        EXPECT_EQ(c.hip ? c.hip : "", std::string(hip.c_str()));
        EXPECT_EQ(c.hif != nullptr, GetOption("-hif", &hif));
        EXPECT_EQ(c.hif ? c.hif : "", std::string(hif.c_str()));
        uint16_t instance[2] = {0, 0};
        ParseInstanceNumbers(int(words.size()), argv.data(), instance);
        EXPECT_EQ(c.instance, instance[0]);
        // The script's own options: the log on standard error, the settings in
        // files, the phone's own keypad and display.
        EXPECT_TRUE(GetOption("-noredir"));
        EXPECT_TRUE(GetOption("-nfs"));
        EXPECT_TRUE(GetOption("-e") || GetOption("-embedded"));
        if (c.also) {
            EXPECT_TRUE(GetOption(c.also));
        }
        if (GetOption("-rt", &port)) {
            EXPECT_EQ("8024", std::string(port.c_str()));
        }
        SetProgramArguments(0, nullptr);
        kill_left_over();
    }
    qdtest::stop_strings();
    // An instance without an address of its own (127.0.0.1 plus the number)
    // is refused before anything starts.
    make_dirs("/run-beyond");
    start_run_script({"--console", "254"}, path("/stand-in"), path("/run-beyond"));
    EXPECT_EQ(64, wait_exit()) << read_text_file(path("/run.out"));
    EXPECT_NE(std::string::npos, read_text_file(path("/run.out")).find("the instances are 1 to 253"));
    EXPECT_NE(0, ::access(path("/run-beyond/args").c_str(), F_OK));
}

// What a person types as scripts/run's first argument: an instance number
// (decimal, leading zeros too) runs that instance, with the address and the
// settings file of the number qd7 reads from the same argument; an option runs
// the instance without a number; anything else, or an instance beyond 253, is
// refused with the usage before anything is prepared or started.
TEST_F(RunScriptProcess, TheFirstArgumentIsAnInstanceNumberOrAnOptionOrRefusedWithTheUsage) {
    make_stand_in_build(kArgumentsPhone);
    struct Case {
        std::vector<const char*> args;
        int instance; // the instance run, -1: refused
    } cases[] = {
        {{"--console", "2"}, 2},
        {{"--console", "0002"}, 2},
        {{"--console", "0253"}, 253},
        {{"--console", "010"}, 10}, // not octal
        {{"0009"}, 9},
        {{"--console", "-nfs"}, 0},
        {{"--console"}, 0},
        {{"--console", "254"}, -1},
        {{"--console", "00000000254"}, -1},
        {{"--console", "abc"}, -1},
        {{"--console", "-1"}, -1},
        {{"--console", "+2"}, -1},
        {{"--console", " 2"}, -1},
        {{"--console", "2 "}, -1},
        {{"--console", "2x"}, -1},
        {{"abc"}, -1},
        {{"--log", "-2"}, -1},
    };
    qdtest::start_strings(); // for the instance number qd7 reads
    int attempt = 0;
    for (const Case& c : cases) {
        std::string given;
        for (const char* arg : c.args)
            given += std::string(" '") + arg + "'";
        SCOPED_TRACE("scripts/run" + given);
        const std::string run_root = "/first" + std::to_string(attempt++);
        make_dirs(run_root);
        start_run_script(c.args, path("/stand-in"), path(run_root));
        const int code = wait_exit();
        const std::string out = read_text_file(path("/run.out"));
        if (c.instance < 0) {
            EXPECT_EQ(64, code) << out;
            EXPECT_NE(std::string::npos, out.find("usage: scripts/run [--log | --console] [INSTANCE]")) << out;
            // Nothing was prepared, nothing started.
            EXPECT_NE(0, ::access(path(run_root + "/args").c_str(), F_OK));
            EXPECT_NE(0, ::access(path(run_root + "/var").c_str(), F_OK));
            continue;
        }
        EXPECT_EQ(0, code) << out;
        std::vector<std::string> words;
        std::istringstream lines(read_text_file(path(run_root + "/args")));
        for (std::string line; std::getline(lines, line);)
            words.push_back(line);
        if (words.empty()) {
            ADD_FAILURE() << "the phone did not start";
            continue;
        }
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        uint16_t read[2] = {0, 0};
        ParseInstanceNumbers(int(words.size()), argv.data(), read);
        EXPECT_EQ(c.instance, read[0]);
        SetProgramArguments(int(words.size()), argv.data());
        QD::String hip;
        EXPECT_TRUE(GetOption("-hip", &hip));
        const std::string address = "127.0.0." + std::to_string(c.instance + 1);
        EXPECT_EQ(address, std::string(hip.c_str()));
        SetProgramArguments(0, nullptr);
        const std::string settings = c.instance ? "/TOVB1_" + std::to_string(c.instance) + ".cfg" : "/TOVB1.cfg";
        EXPECT_NE(std::string::npos, read_text_file(path(run_root + settings)).find("IP_ADDR=" + address + "\n"));
        kill_left_over();
    }
    qdtest::stop_strings();
}

// A scripts/run the test started beside the fixture's own: its group is
// killed when the test ends before it did.
struct OtherScript {
    pid_t pid = -1;
    int input = -1;
    ~OtherScript() {
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The first line of the answer to an OPTIONS sent to the address's SIP port
// 5060 from inside the network namespace; empty when none comes within 3 s.
std::string sip_answer(const std::string& netns, const std::string& address) {
    static std::atomic<int> sent{0};
    const int n = ++sent;
    std::string answer;
    qdtest::on_thread_in_netns(netns, [&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof own;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &size) != 0) {
            if (s >= 0)
                ::close(s);
            return;
        }
        const std::string port = std::to_string(ntohs(own.sin_port));
        const std::string datagram = "OPTIONS sip:" + address + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                     ";branch=z9hG4bK-ping" + std::to_string(n) +
                                     "\r\nFrom: <sip:test@127.0.0.1:" + port + ">;tag=ping\r\nTo: <sip:" + address +
                                     ">\r\nCall-ID: ping-" + std::to_string(n) +
                                     "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            ssize_t(datagram.size())) {
            struct pollfd ready = {s, POLLIN, 0};
            char buffer[4096];
            ssize_t got = 0;
            if (::poll(&ready, 1, 3000) == 1 && (got = ::recv(s, buffer, sizeof buffer, 0)) > 0) {
                answer.assign(buffer, size_t(got));
                answer = answer.substr(0, answer.find("\r\n"));
            }
        }
        ::close(s);
    });
    return answer;
}

// As the README runs them in one checkout: scripts/run and scripts/run 2, side
// by side, each with its own root (sim/, sim_2/), settings file and address
// (127.0.0.1, 127.0.0.3), both answering on SIP and on their web sites (the
// second on the next free port, which its log names); a third scripts/run on a
// root in use ends at once without touching the first; and each script's
// SIGTERM ends its own phone.
TEST_F(RunScriptProcess, TwoInstancesRunSideBySideAndEachScriptStopsItsOwnPhone) {
    if (::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "nsenter or curl is missing";
    const std::string checkout = make_checkout();
    ASSERT_FALSE(HasFailure());
    RunScriptPlace place;
    place.checkout = checkout;
    const auto site_answer = [this](const std::string& url) {
        return site_curl("-o /dev/null -w '%{http_code}' '" + url + "'");
    };

    place.out = "/first.out";
    start_run_script({"--console"}, place);
    OtherScript first;
    std::swap(first.pid, pid_);
    std::swap(first.input, run_input_);
    run_script_ = false;
    ASSERT_TRUE(output_holds("Startup complete.", 1, "/first.out")) << read_text_file(path("/first.out"));
    // Its site first, on port 80.
    std::string answer;
    for (int i = 0; i < 100 && (answer = site_answer("http://127.0.0.1/")) != "302"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ("302", answer) << read_text_file(path("/first.out"));

    place.out = "/second.out";
    start_run_script({"--console", "2"}, place);
    OtherScript second;
    std::swap(second.pid, pid_);
    std::swap(second.input, run_input_);
    run_script_ = false;
    ASSERT_TRUE(output_holds("Startup complete.", 1, "/second.out")) << read_text_file(path("/second.out"));
    EXPECT_NE(std::string::npos, read_text_file(checkout + "/sim/TOVB1.cfg").find("IP_ADDR=127.0.0.1\n"));
    EXPECT_NE(std::string::npos, read_text_file(checkout + "/sim_2/TOVB1_2.cfg").find("IP_ADDR=127.0.0.3\n"));
    EXPECT_NE(0, ::access((checkout + "/sim/TOVB1_2.cfg").c_str(), F_OK));
    EXPECT_EQ(0u, count_in(path("/second.out"), "[dhcp]")) << read_text_file(path("/second.out"));

    // Both answer, on SIP and on the web.
    EXPECT_EQ("SIP/2.0 200 OK", sip_answer(netns_path(), "127.0.0.1"));
    EXPECT_EQ("SIP/2.0 200 OK", sip_answer(netns_path(), "127.0.0.3"));
    // (Its holder, the first phone, is in another PID namespace of the test's.)
    ASSERT_TRUE(output_holds("The web site's port 80 (TCP) is in use by ", 1, "/second.out"))
        << read_text_file(path("/second.out"));
    EXPECT_TRUE(output_holds("the site is on port 81 instead", 1, "/second.out"))
        << read_text_file(path("/second.out"));
    EXPECT_EQ("302", site_answer("http://127.0.0.3:81/"));
    EXPECT_EQ("302", site_answer("http://127.0.0.1/"));

    // A third on the first's root ends at once, saying why, and leaves the
    // first's files alone.
    place.out = "/third.out";
    start_run_script({"--console"}, place);
    EXPECT_EQ(69, wait_exit()) << read_text_file(path("/third.out"));
    EXPECT_NE(std::string::npos, read_text_file(path("/third.out")).find("is in use by another scripts/run"))
        << read_text_file(path("/third.out"));

    // The first script's SIGTERM ends the first phone, not the second.
    ASSERT_EQ(0, ::kill(first.pid, SIGTERM));
    EXPECT_EQ(0, wait_exit_of(first.pid)) << read_text_file(path("/first.out"));
    EXPECT_EQ("", sip_answer(netns_path(), "127.0.0.1"));
    EXPECT_EQ("SIP/2.0 200 OK", sip_answer(netns_path(), "127.0.0.3"));
    ASSERT_EQ(0, ::kill(second.pid, SIGTERM));
    EXPECT_EQ(0, wait_exit_of(second.pid)) << read_text_file(path("/second.out"));
    EXPECT_EQ("", sip_answer(netns_path(), "127.0.0.3"));
}

} // namespace
