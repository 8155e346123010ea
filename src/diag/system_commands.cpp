#include "diag/system_commands.h"

#include "core/hardware_info.h"
#include "core/signals.h"
#include "core/terminal.h"
#include "diag/key_commands.h"
#include "drivers/abstract_hardware.h"
#include "esl/esl_allocator.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/sim_path.h"
#include "system/os_stat.h"
#include "system/profile.h"
#include "system/version_block.h"

#include "diag/unit_test_link.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <malloc.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The unit-test manager's channels of query answers and of "test".
constexpr unsigned kAnswerChannel = 44;
constexpr unsigned kTestChannel = 47;

HeapFigures glibc_heap() {
    const struct mallinfo2 info = ::mallinfo2();
    HeapFigures figures;
    figures.total = info.arena;
    figures.allocated = info.uordblks;
    return figures;
}

std::atomic<HeapReader> heap_reader{glibc_heap};

// The figures of the previous and of the first "mem", shared by every terminal.
struct MemHistory {
    std::mutex lock;
    bool first_call = true;
    HeapFigures previous;
    HeapFigures first;
};

MemHistory& mem_history() {
    static MemHistory history;
    return history;
}

// "(+12/-3.000)": the changes since the previous and since the first call.
std::string changes(uint64_t now, uint64_t previous, uint64_t first) {
    auto signed_change = [now](uint64_t then) {
        return now >= then ? "+" + mem_figure(now - then) : "-" + mem_figure(then - now);
    };
    return "(" + signed_change(previous) + "/" + signed_change(first) + ")";
}

// Where "pit_start" records its run: this command set's own place.
constexpr const char* kProfileFile = "App/TTermCmds";
constexpr int kProfileLine = 1140;

} // namespace

HeapReader set_heap_reader(HeapReader reader) { return heap_reader.exchange(reader ? reader : glibc_heap); }

std::string mem_figure(uint64_t n) {
    char text[64];
    if (n < 1000)
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    else if (n < 1000000)
        std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(n / 1000),
                      static_cast<unsigned long long>(n % 1000));
    else
        std::snprintf(text, sizeof text, "%llu.%03llu.%03llu", static_cast<unsigned long long>(n / 1000000),
                      static_cast<unsigned long long>(n % 1000000 / 1000), static_cast<unsigned long long>(n % 1000));
    return text;
}

int signal_every_thread() {
    const std::string folder = qd::sim::map_read_path("/proc/self/task");
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) {
        std::fprintf(stderr, "bt: cannot read %s\n", folder.c_str());
        return 0;
    }
    const pid_t self = ::getpid();
    int signalled = 0;
    while (const struct dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0)
            continue;
        // One trace at a time: the handler skips a dump while another one runs.
        fatal_signal_seen.store(false);
        if (::syscall(SYS_tgkill, self, pid_t(tid), SIGUSR1) != 0)
            continue; // the thread ended meanwhile
        ++signalled;
        for (int i = 0; i < 10 && !fatal_signal_seen.load(); ++i)
            sleep_ms(10);
    }
    ::closedir(tasks);
    return signalled;
}

void cmd_version(int, char**, const Shell_Cmnd_Context*) {
    const QD::String model = ESL_Singleton<HardwareInfo>::instance()->model_name();
    char line[256];
    std::snprintf(line, sizeof line, "%s:Version=%s;Build=%s;Date=%s", model.c_str(), get_version(),
                  get_build_number(), get_build_date());
    TTerminal::active()->printf("%s\n", line);
    if (ut_is_connected())
        UTLog(kAnswerChannel, "%s", line);
}

void cmd_mem(int, char**, const Shell_Cmnd_Context*) {
    const HeapFigures now = heap_reader.load()();
    std::string line = "Memory:  Total: " + mem_figure(now.total) + " ";
    MemHistory& history = mem_history();
    {
        std::lock_guard<std::mutex> guard(history.lock);
        if (!history.first_call)
            line += changes(now.total, history.previous.total, history.first.total);
        line += " Alloc: " + mem_figure(now.allocated) + " ";
        if (!history.first_call)
            line += changes(now.allocated, history.previous.allocated, history.first.allocated);
        history.previous = now;
        if (history.first_call) {
            history.first_call = false;
            history.first = now;
        }
    }
    TTerminal::active()->printf("%s\n", line.c_str());
}

void cmd_top(int, char**, const Shell_Cmnd_Context*) {
    OS_Stat sampler;
    command_sleep(1000);
    sampler.update();
    const unsigned user = sampler.user_load(), nice = sampler.nice_load(), sys = sampler.system_load(),
                   idle = sampler.idle_load();
    TTerminal::active()->printf("User: %u.%u%%, nice: %u.%u%%, sys: %u.%u%%, idle: %u.%u%%\n", user / 10, user % 10,
                                nice / 10, nice % 10, sys / 10, sys % 10, idle / 10, idle % 10);
}

void cmd_bt(int, char**, const Shell_Cmnd_Context*) { signal_every_thread(); }

void cmd_test(int, char**, const Shell_Cmnd_Context*) {
    TTerminal::active()->printf("Test command received\n");
    if (ut_is_connected())
        UTLog(kTestChannel, "test");
    // 1 KiB to 2 GiB; the first block the heap refuses ends the command with
    // ESL_Out_Of_Memory, which the shell reports.
    for (uint64_t size = 1024; size <= 2147483648u; size *= 2) {
        std::printf("Allocating %llu\n", static_cast<unsigned long long>(size));
        std::fflush(stdout);
        ESL_Malloc_Allocator::deallocate(ESL_Malloc_Allocator::allocate(size_t(size)));
    }
}

void cmd_pit_print(int, char**, const Shell_Cmnd_Context*) { Profile::print(); }

// The run starts and ends with a point at the command set's place, so that the
// statistics hold the interval between "pit_start" and "pit_stop" besides the
// points recorded in between.
void cmd_pit_start(int, char**, const Shell_Cmnd_Context*) {
    Profile::start(kProfileFile, kProfileLine);
    Profile::point(kProfileFile, kProfileLine);
}

void cmd_pit_stop(int, char**, const Shell_Cmnd_Context*) {
    Profile::point(kProfileFile, kProfileLine);
    Profile::stop();
}

void cmd_power(int, char**, const Shell_Cmnd_Context*) {
    TAbstractHardware* hardware = TAbstractHardware::instance();
    const bool ac = hardware->IsAcAdaptorOn();
    const bool line_power = hardware->IsMinus48VOn();
    TTerminal::active()->printf("AC Adaptor: %s; -48V: %s\n", ac ? "on" : "off", line_power ? "on" : "off");
}
