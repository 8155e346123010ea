// Shared pieces of the signal tests: a private root with a log folder, children
// that start the library and the process's signal handling, and readers of what
// a report left behind.
//
// A test binary that includes this header runs its sanitizer without its own
// fault handlers, so the handlers under test see SIGSEGV, SIGBUS and SIGABRT.
#pragma once

#include "core/crash_report_info.h"
#include "sim/sim_path.h"
#include "core/signals.h"
#include "esl/esl_object_manager.h"

#include "support/child.h"
#include "support/sim_root.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1";
}

namespace sigtest {

// A page that faults on any access.
inline volatile int* fault_page() {
    static void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(page);
}

// Writes to the faulting page (kept out of line so that the report's first frame
// lies in this function).
__attribute__((noinline)) inline void fault_here() {
    *fault_page() = 1;
    __asm__ __volatile__("" ::: "memory");
}

// In a child: no core files, the library started (debug output on standard
// error), the signal handlers installed. Prints "pid=<n>" on standard output.
inline void start_child() {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ESL_Object_Manager::initialize();
    install_default_signal_handlers();
    std::printf("pid=%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
}

inline int child_pid(const qdtest::ChildResult& r) {
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("pid=([0-9]+)")))
        return std::atoi(m[1].str().c_str());
    return -1;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The path of the running test program (children run the same file).
inline std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The function addr2line names for a link address of this program.
inline std::string function_at(unsigned address) {
    std::string command = "addr2line -f -C -e '" + self_exe() + "' 0x";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", address);
    command += hex;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return std::string();
    char line[1024] = "";
    if (std::fgets(line, sizeof line, p) == nullptr)
        line[0] = '\0';
    ::pclose(p);
    return line;
}

// Frame lines "[0x%08x]\n" + NUL, 14 bytes each; false when text is not made of them.
inline bool parse_frames(const std::string& text, std::vector<unsigned>* frames) {
    if (text.size() % 14 != 0)
        return false;
    static const std::regex line("\\[0x([0-9a-f]{8})\\]\n");
    for (size_t at = 0; at < text.size(); at += 14) {
        std::string one = text.substr(at, 13);
        std::smatch m;
        if (text[at + 13] != '\0' || !std::regex_match(one, m, line))
            return false;
        frames->push_back(static_cast<unsigned>(std::strtoul(m[1].str().c_str(), nullptr, 16)));
    }
    return true;
}

// A private root whose "prog.ini" is the (missing) debug ini file, so debug
// output goes to standard error.
class SignalTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        qdtest::SimRootTest::SetUp();
        qd::sim::set_exe_path(path("/prog").c_str());
    }
    void TearDown() override {
        qd::sim::set_exe_path(nullptr);
        qdtest::SimRootTest::TearDown();
    }
    std::string crash_file(int sig, int pid) const {
        return path("/log//stack_trace." + std::to_string(sig) + "." + std::to_string(pid) + ".QD7");
    }
};

} // namespace sigtest
