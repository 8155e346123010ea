// How much an idle, registered phone costs the machine: qd7 in simulation and
// baresip, both registered to one kamailio on loopback (in a network namespace of
// the benchmark's own when it may make one), are left idle; then, over a window
// (30 s by default, "--seconds N"), the context switches of all their threads and
// their CPU time (user + system) are summed and printed per second, with the
// ratio of the two; then every thread of qd7, busiest first, with its wake-ups
// (voluntary switches: the thread slept and was woken), its preemptions
// (involuntary switches, which a loaded machine adds) and its CPU time, each per
// second, beside its period and the wake-ups that period allows.
//
// Some threads keep a period even when the phone is idle (the audio device
// thread's 5 ms wait for the DSP's frames, the keypad poll, the RTP receive pass,
// ...): they set the floor of an idle phone's wake-ups. Each thread is compared
// with its own period: the wake-ups it makes a second, plus a tenth and two for
// the odd extra wake-up (a log line, a timer); a thread without a period sleeps
// until it has work and may wake twice a second. The threads that wake more often
// than that are named at the end.
#include "support/baresip_process.h"
#include "sim/sim_path.h"
#include "support/kamailio_process.h"
#include "support/peer_child.h"
#include "support/sim_root.h"
#include "support/thread_wakeups.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The threads of qd7 that wake on a period of their own while the phone is idle,
// by the name the kernel knows them by (a name ending in '*' covers every thread
// whose name starts with the rest), with that period and the wake-ups it makes a
// second.
struct Period {
    const char* thread;
    const char* period;
    double per_second;
};
const Period kPeriods[] = {
    // Its wait for the next frame of DSP channel 0 ends after 5 ms, or earlier
    // with the frame (every 10 ms).
    {"audio", "5 ms", 1000.0 / 5 + 1000.0 / 10},
    // The keypad poll; each pass also waits up to 1 ms on the keypad device.
    {"kbd", "10 ms", 2 * 1000.0 / 11},
    {"dsp_clock", "10 ms", 1000.0 / 10},     // the simulated DSP's frame clock
    {"KoRTPManager", "10 ms", 1000.0 / 10},  // the RTP receive pass
    {"term_in", "20 ms", 1000.0 / 20},       // the display's keypad reader (its wait steps)
    {"UI", "100 ms", 1000.0 / 100 + 1},      // the UI queue's wait, and the clock's tick
    {"IpSwitch", "200 ms", 1000.0 / 200},    // the LAN link's status
    {"led_blink", "250 ms", 1000.0 / 250},   // the LEDs' blink phases
    {"UI_tmr*", "1000 ms", 1000.0 / 1000},   // the UI's timer service: the clock
    {"RTerminal", "1000 ms", 1000.0 / 1000}, // the remote terminal's relay
    {"WebServer", "1000 ms", 1000.0 / 1000}, // the web server's wait
};

// The period of a thread, or nullptr when it has none.
const Period* period_of(const std::string& thread) {
    for (const Period& p : kPeriods) {
        const std::string name = p.thread;
        const bool prefix = name.back() == '*';
        if (prefix ? thread.compare(0, name.size() - 1, name, 0, name.size() - 1) == 0 : thread == name)
            return &p;
    }
    return nullptr;
}

// The wake-ups a second a thread may make: its period's, with a margin for the
// odd extra wake-up.
double allowed_wakeups(const Period* period) { return period ? period->per_second * 1.1 + 2 : 2; }

// A network namespace with only loopback, up; false when it may not be made.
bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

// User plus system time of a process or thread from its stat file, in seconds.
double cpu_seconds_of(const std::string& path) {
    std::ifstream stat(path);
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// User plus system time of a whole process, in seconds.
double cpu_seconds(pid_t pid) { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }

// One thread's voluntary and involuntary switches and its CPU time (seconds).
struct ThreadUse {
    long voluntary = 0, involuntary = 0;
    double cpu = 0;
};

ThreadUse thread_use(pid_t pid, const std::string& tid) {
    ThreadUse use;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + tid;
    use.cpu = cpu_seconds_of(task + "/stat");
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long* field = line.rfind("voluntary_ctxt_switches:", 0) == 0      ? &use.voluntary
                      : line.rfind("nonvoluntary_ctxt_switches:", 0) == 0 ? &use.involuntary
                                                                           : nullptr;
        if (field)
            *field = std::atol(line.c_str() + line.find(':') + 1);
    }
    return use;
}

struct Sample {
    std::vector<qdtest::ThreadWakeups> threads;
    std::vector<ThreadUse> use; // per entry of threads
    double cpu = 0;
};

Sample sample(pid_t pid) {
    Sample s{qdtest::thread_wakeups(pid), {}, cpu_seconds(pid)};
    for (const auto& t : s.threads)
        s.use.push_back(thread_use(pid, t.tid));
    return s;
}

long total_switches(const Sample& s) {
    long total = 0;
    for (const auto& t : s.threads)
        total += t.switches;
    return total;
}

// The settings of a phone registering as 2001 at the proxy.
std::string settings(uint16_t proxy_port, const std::string& serial) {
    return "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\nDEFAULT_GATEWAY=127.0.0.1\n"
           "TFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
           std::to_string(proxy_port) +
           "\nREGISTER_W_PROXY=Yes\nBACKUP_PROXY_ADDR=\nDEVICE_ID=2001\nAUTH_PASSWORD=secret\n\n"
           "[AUDIO_INFO]\nSTARTUP_TONE=0\n\n[QD7_CONFIG]\nSERIAL_NO=" +
           serial + "\n";
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
    if (!enter_private_network())
        std::printf("no network namespace of its own: the peers use the host's loopback\n");

    const std::string root = qdtest::make_temp_dir("qd7idle");
    auto put = [&](const std::string& rel, const std::string& text) {
        qdtest::make_dirs_p((root + rel).substr(0, (root + rel).rfind('/')));
        qdtest::write_text_file(root + rel, text);
    };
    put("/proc/cpuinfo", "machine : INCA-IP\nassembly : 01440\n");
    put("/proc/cmdline", "console=ttyS0,115200\n");
    put("/proc/sys/dev/kv/hook", "1\n"); // 1: the handset on its hook
    put("/proc/sys/dev/kv/lan_link", "1\n");
    put("/proc/sys/dev/kv/powerup_key", "0\n");
    put("/proc/sys/dev/kv/lcd_contrast", "11\n");
    put("/sys/class/net/eth0/address", "02:51:d7:00:00:01\n");
    put("/var/run/.keep", "");
    put("/log/.keep", "");
    put("/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n");
    // The simulated DSP's firmware, which the build writes beside the program:
    // the hardware's start loads it from the program's folder.
    {
        std::string image = QD7_BINARY;
        image = image.substr(0, image.rfind('/') + 1) + "inca_dsp.bin";
        const std::string firmware = qdtest::read_text_file(image);
        if (firmware.empty()) {
            std::fprintf(stderr, "no DSP image at %s\n", image.c_str());
            qdtest::remove_tree(root);
            return 1;
        }
        put("/inca_dsp.bin", firmware);
    }

    qdtest::KamailioOptions kam_options;
    kam_options.users = {{"2001", "secret"}, {"2002", "secret"}};
    qdtest::KamailioProcess kamailio(kam_options);
    if (!kamailio.start()) {
        std::fprintf(stderr, "kamailio did not start:\n%s\n", kamailio.log().c_str());
        qdtest::remove_tree(root);
        return 1;
    }
    put("/TOVB1.cfg", settings(kamailio.port(), "0251D7000001"));

    qdtest::BaresipOptions bare_options;
    bare_options.user = "2002";
    bare_options.password = "secret";
    bare_options.registrar = "127.0.0.1:" + std::to_string(kamailio.port());
    bare_options.net_interface = "127.0.0.1";
    qdtest::BaresipProcess baresip(bare_options);
    if (!baresip.start()) {
        std::fprintf(stderr, "baresip did not start:\n%s\n", baresip.log().c_str());
        qdtest::remove_tree(root);
        return 1;
    }

    qd::sim::set_root(root.c_str());
    ::setenv("KV_LOG_PATH", (root + "/log/").c_str(), 1);
    qd::sim::set_exe_path((root + "/qd7").c_str());
    if (::chdir(root.c_str()) != 0)
        return 1;
    const std::string log = root + "/qd7.err";
    pid_t phone = qdtest::spawn_peer({QD7_BINARY, "-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1"}, log);
    const bool idle = qdtest::wait_peer_ready(phone, 30000, [&] {
        return qdtest::read_text_file(log).find("Startup complete.") != std::string::npos && kamailio.saved() >= 2;
    });
    int rc = 0;
    if (!idle) {
        std::fprintf(stderr, "qd7 did not register and go idle:\n%s\n", qdtest::read_text_file(log).c_str());
        rc = 1;
    } else {
        // The start-up's last work settles first.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf("measuring %d s of an idle, registered qd7 and baresip...\n", seconds);
        const Sample phone_before = sample(phone);
        const Sample far_before = sample(baresip.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Sample phone_after = sample(phone);
        const Sample far_after = sample(baresip.pid());

        const double phone_wakeups = double(total_switches(phone_after) - total_switches(phone_before)) / seconds;
        const double far_wakeups = double(total_switches(far_after) - total_switches(far_before)) / seconds;
        const double phone_cpu = (phone_after.cpu - phone_before.cpu) / seconds;
        const double far_cpu = (far_after.cpu - far_before.cpu) / seconds;
        auto ratio = [](double a, double b) {
            char text[32] = "-"; // baresip did nothing measurable
            if (b > 0)
                std::snprintf(text, sizeof text, "%.1f", a / b);
            return std::string(text);
        };
        std::printf("%-8s %14s %16s\n", "", "wake-ups/s", "CPU-seconds/s");
        std::printf("%-8s %14.1f %16.5f\n", "qd7", phone_wakeups, phone_cpu);
        std::printf("%-8s %14.1f %16.5f\n", "baresip", far_wakeups, far_cpu);
        std::printf("%-8s %14s %16s\n", "ratio", ratio(phone_wakeups, far_wakeups).c_str(),
                    ratio(phone_cpu, far_cpu).c_str());

        struct Busy {
            std::string name;
            double switches, wakeups, preemptions, cpu; // per second
        };
        std::vector<Busy> busy;
        for (size_t a = 0; a < phone_after.threads.size(); ++a)
            for (size_t b = 0; b < phone_before.threads.size(); ++b)
                if (phone_before.threads[b].tid == phone_after.threads[a].tid) {
                    const ThreadUse& x = phone_after.use[a];
                    const ThreadUse& y = phone_before.use[b];
                    busy.push_back({phone_after.threads[a].name,
                                    double(phone_after.threads[a].switches - phone_before.threads[b].switches) / seconds,
                                    double(x.voluntary - y.voluntary) / seconds,
                                    double(x.involuntary - y.involuntary) / seconds, (x.cpu - y.cpu) / seconds});
                }
        std::sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) { return a.switches > b.switches; });
        std::printf("threads of qd7, busiest first (per second; a period's wake-ups include its margin):\n");
        std::printf("  %-16s %10s %10s %12s %14s %9s %9s\n", "thread", "switches", "wake-ups", "preemptions",
                    "CPU-seconds", "period", "allowed");
        double periodic = 0;
        std::string above;
        for (const Busy& t : busy) {
            const Period* period = period_of(t.name);
            const double allowed = allowed_wakeups(period);
            if (period)
                periodic += period->per_second;
            std::printf("  %-16s %10.1f %10.1f %12.1f %14.5f %9s %9.0f\n", t.name.c_str(), t.switches, t.wakeups,
                        t.preemptions, t.cpu, period ? period->period : "-", allowed);
            if (t.wakeups > allowed) {
                char text[96];
                std::snprintf(text, sizeof text, "%s%s (%.1f wake-ups a second, %.0f allowed)",
                              above.empty() ? "" : ", ", t.name.c_str(), t.wakeups, allowed);
                above += text;
            }
        }
        std::printf("the threads' periods make %.0f wake-ups a second\n", periodic);
        if (above.empty())
            std::printf("every thread wakes within its period\n");
        else
            std::printf("above their periods: %s\n", above.c_str());
    }
    qdtest::stop_peer(phone);
    baresip.stop();
    kamailio.stop();
    qdtest::remove_tree(root);
    return rc;
}
