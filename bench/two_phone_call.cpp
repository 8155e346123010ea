// What a call between two whole phones costs, next to two baresip instances making
// the same call: two qd7 programs (2001 and 2002, each over a simulation root of
// its own, each in a network namespace of its own joined by a veth pair) call
// each other through kamailio; A's microphone plays a file of 1004 Hz bursts (100
// ms every second), B's a 697 Hz tone. Over a window of the running call (60 s by
// default, "--seconds N") the CPU time (user + system) of both programs and of
// kamailio (all its processes) is summed and printed per second of call. The
// mouth-to-ear delay is the time from a burst's start in A's microphone file to
// its start in B's earpiece file, both stamped with the time of day of their
// first sample, averaged over the bursts.
//
// Then baresip 4001 (beside kamailio, its microphone the same burst file) calls
// baresip 4002 (in the other namespace, a 697 Hz sine) through the same kamailio,
// measured the same way. Its dumps carry no times, so its delay is taken from how
// they grow: from the moment 4001's encoder dump holds a sample to the moment
// 4002's decoder dump holds it. That dump is written as frames are decoded, after
// baresip's jitter buffer but before its player's buffer, so baresip's figure
// leaves the player out (qd7's earpiece file is written as the DSP plays). Each pair is printed with
// the ratio qd7 / baresip ("n": bursts matched, or baresip's sample points).
//
// Needs root (network namespaces), kamailio and baresip.
#include "app/two_phones.h"
#include "support/audio_signal.h"
#include "support/baresip_process.h"
#include "support/kamailio_process.h"
#include "support/peer_child.h"
#include "support/sim_root.h"
#include "support/sound_recording.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr int kProxyPort = 5070;
constexpr double kBurstHz = 1004.0;
constexpr size_t kBurstSamples = 800;    // 100 ms
constexpr size_t kBurstPeriod = 8000;    // one a second

// User plus system time of a process and of its children that still run, in seconds.
double cpu_seconds(pid_t pid) {
    double total = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    while (struct dirent* e = ::readdir(proc)) {
        const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t end = text.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        double ticks = 0;
        long parent = 0;
        for (int i = 3; fields >> field && i <= 15; ++i) {
            if (i == 4)
                parent = std::atol(field.c_str());
            if (i == 14 || i == 15)
                ticks += std::atof(field.c_str());
        }
        if (p == pid || parent == pid)
            total += ticks / double(::sysconf(_SC_CLK_TCK));
    }
    ::closedir(proc);
    return total;
}

void put16(std::string& s, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>(x >> (8 * i)));
}

// A WAV file (8 kHz mono 16-bit) of `seconds` with a burst at the start of each.
void write_bursts(const std::string& path, int seconds) {
    std::vector<int16_t> samples(size_t(seconds) * kBurstPeriod, 0);
    const std::vector<int16_t> burst = qdtest::tone(kBurstHz, -10.0, kBurstSamples);
    for (size_t at = 0; at + kBurstSamples <= samples.size(); at += kBurstPeriod)
        std::copy(burst.begin(), burst.end(), samples.begin() + std::ptrdiff_t(at));
    std::string w = "RIFF";
    put16(w, uint32_t(36 + 2 * samples.size()), 4);
    w += "WAVEfmt ";
    put16(w, 16, 4);
    put16(w, 1, 2);
    put16(w, 1, 2);
    put16(w, 8000, 4);
    put16(w, 16000, 4);
    put16(w, 2, 2);
    put16(w, 16, 2);
    w += "data";
    put16(w, uint32_t(2 * samples.size()), 4);
    for (int16_t s : samples)
        put16(w, uint16_t(s), 2);
    qdtest::write_text_file(path, w);
}

// The times of day at which bursts start in a recording: 5 ms windows whose 1004
// Hz level rises above -30 dBm0 after at least 300 ms below it.
std::vector<double> burst_starts(const qdtest::SoundRecording& r) {
    std::vector<double> starts;
    const size_t window = 40, hop = 8;
    double quiet_since = -1.0;
    bool in_burst = true; // a burst under way at the start is not counted
    for (size_t at = 0; at + window <= r.samples.size(); at += hop) {
        const std::vector<int16_t> w(r.samples.begin() + std::ptrdiff_t(at),
                                     r.samples.begin() + std::ptrdiff_t(at + window));
        const double t = r.start + double(at) / 8000.0;
        const bool loud = qdtest::level_dbm0(w, kBurstHz) > -30.0;
        if (loud && !in_burst && quiet_since >= 0 && t - quiet_since >= 0.3)
            starts.push_back(t);
        if (loud) {
            in_burst = true;
            quiet_since = -1.0;
        } else {
            if (quiet_since < 0)
                quiet_since = t;
            in_burst = false;
        }
    }
    return starts;
}

// The mean delay from each burst sent to the first burst received within 500 ms
// after it, in milliseconds; -1 when none matched.
double mean_delay_ms(const std::vector<double>& sent, const std::vector<double>& received, int* matched) {
    double sum = 0;
    *matched = 0;
    for (double s : sent) {
        auto it = std::lower_bound(received.begin(), received.end(), s);
        if (it != received.end() && *it - s < 0.5) {
            sum += *it - s;
            ++*matched;
        }
    }
    return *matched ? 1000.0 * sum / *matched : -1.0;
}

// The path of a dump of baresip ("enc" or "dec") in the folder; empty when none.
std::string dump_path(const std::string& folder, const std::string& kind) {
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return "";
    std::string name;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind("dump-", 0) == 0 && n.find("-" + kind + ".wav") != std::string::npos)
            name = n;
    }
    ::closedir(d);
    return name.empty() ? "" : folder + "/" + name;
}

double now_s() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// baresip's dumps hold every sample of the stream in order, the decoder's as the
// packets arrive: watching how both files grow gives, for each sample, when the
// encoder took it and when the far decoder gave it out. The median of those
// spans over `seconds` of polling every 2 ms, in milliseconds; -1 when the files
// do not grow.
double dump_delay_ms(const std::string& sent, const std::string& heard, double seconds, int* points) {
    std::vector<std::pair<size_t, double>> out, in; // size reached, first seen at
    const double until = now_s() + seconds;
    struct stat st;
    while (now_s() < until) {
        const double t = now_s();
        if (::stat(sent.c_str(), &st) == 0 && (out.empty() || size_t(st.st_size) > out.back().first))
            out.emplace_back(size_t(st.st_size), t);
        if (::stat(heard.c_str(), &st) == 0 && (in.empty() || size_t(st.st_size) > in.back().first))
            in.emplace_back(size_t(st.st_size), t);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<double> spans;
    for (size_t k = 1; k < out.size(); ++k) { // the first point may predate the watch
        auto it = std::lower_bound(in.begin(), in.end(), out[k].first,
                                   [](const std::pair<size_t, double>& p, size_t n) { return p.first < n; });
        if (it != in.end() && it != in.begin())
            spans.push_back(it->second - out[k].second);
    }
    *points = int(spans.size());
    if (spans.empty())
        return -1.0;
    std::nth_element(spans.begin(), spans.begin() + std::ptrdiff_t(spans.size() / 2), spans.end());
    return 1000.0 * spans[spans.size() / 2];
}

struct Result {
    double phones_cpu = 0, proxy_cpu = 0; // per second of call
    double delay_ms = -1;
    int bursts = 0;
};

// kamailio's main process, found by its command line (which names the proxy's
// folder): the one whose parent is not one of them.
pid_t proxy_pid(const qdtest::KamailioProcess& proxy) {
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (proc && found < 0) {
        struct dirent* e = ::readdir(proc);
        if (!e)
            break;
        const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p <= 0)
            continue;
        std::string cmd = qdtest::read_text_file("/proc/" + std::to_string(p) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.rfind(qdtest::kKamailioPath, 0) == 0 && cmd.find(proxy.dir()) != std::string::npos) {
            const std::string stat = qdtest::read_text_file("/proc/" + std::to_string(p) + "/stat");
            const size_t end = stat.rfind(')');
            std::istringstream fields(end == std::string::npos ? "" : stat.substr(end + 2));
            std::string state;
            long parent = 0;
            fields >> state >> parent;
            // The main process: its parent is not a kamailio of this folder.
            const std::string parent_cmd = qdtest::read_text_file("/proc/" + std::to_string(parent) + "/cmdline");
            if (parent_cmd.find(proxy.dir()) == std::string::npos)
                found = p;
        }
    }
    if (proc)
        ::closedir(proc);
    return found;
}

bool run_phones(qdtest::NamespacePair& net, qdtest::KamailioProcess& proxy, const std::string& bursts, int seconds,
                Result* r) {
    auto options = [&](const char* name, const char* user, int ns, const char* mic) {
        qdtest::PhoneOptions o;
        o.name = name;
        o.user = user;
        o.address = ns == 0 ? qdtest::kNetA : qdtest::kNetB;
        o.netns = net.path(ns);
        o.proxy = std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort);
        o.microphone = mic;
        o.log_groups = "[SS]\nenabled = 1\nmax_level = 2\n";
        return o;
    };
    qdtest::PhoneProcess a(options("A", "2001", 0, "")), b(options("B", "2002", 1, "tone 697 -10"));
    if (!a.start() || !b.start() || !proxy.wait_saved(2, 30000) || !a.wait_log("Startup complete.") ||
        !b.wait_log("Startup complete.")) {
        std::fprintf(stderr, "the phones did not register:\n%s\n%s\n", a.log().c_str(), b.log().c_str());
        return false;
    }
    a.hook(true);
    if (!a.wait_log("Session 1 started tone") || !a.type("2002#") ||
        !b.wait_log("SetDestination: " + std::string(qdtest::kNetA))) {
        std::fprintf(stderr, "A's call did not reach B:\n%s\n%s\n", a.log().c_str(), b.log().c_str());
        return false;
    }
    b.hook(true);
    if (!b.wait_log("Session 1 started receiving.") || !a.microphone("wav " + bursts)) {
        std::fprintf(stderr, "B did not answer:\n%s\n", b.log().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = cpu_seconds(a.pid()) + cpu_seconds(b.pid()), proxy_before = cpu_seconds(proxy_pid(proxy));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    r->phones_cpu = (cpu_seconds(a.pid()) + cpu_seconds(b.pid()) - before) / seconds;
    r->proxy_cpu = (cpu_seconds(proxy_pid(proxy)) - proxy_before) / seconds;
    r->delay_ms = mean_delay_ms(burst_starts(a.sound("microphone")), burst_starts(b.sound("earpiece")), &r->bursts);
    a.hook(false);
    b.hook(false);
    return true;
}

bool run_baresips(qdtest::NamespacePair& net, qdtest::KamailioProcess& proxy, const std::string& bursts,
                  int seconds, Result* r) {
    auto options = [&](const char* user, int ns) {
        qdtest::BaresipOptions o;
        o.address = ns == 0 ? qdtest::kNetA : qdtest::kNetB;
        o.port = 5092;
        o.user = user;
        o.registrar = std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort);
        o.net_interface = o.address;
        o.netns = net.path(ns);
        o.dump_folder = "D";
        return o;
    };
    qdtest::BaresipOptions oa = options("4001", 0);
    oa.audio_source = "aufile," + bursts;
    oa.modules = {"sndfile"};
    oa.extra_config = "ausrc_srate\t\t8000\nausrc_channels\t\t1\n";
    qdtest::BaresipOptions ob = options("4002", 1);
    ob.audio_source = "ausine,697";
    ob.modules = {"ausine", "sndfile"};
    ob.extra_config = "ausrc_srate\t\t48000\nausrc_channels\t\t2\n";
    qdtest::BaresipProcess a(oa), b(ob);
    if (!a.start() || !b.start()) {
        std::fprintf(stderr, "baresip did not start:\n%s\n%s\n", a.log().c_str(), b.log().c_str());
        return false;
    }
    bool ok = false;
    a.command("dial", "sip:4002@" + std::string(qdtest::kNetA) + ":" + std::to_string(kProxyPort), &ok);
    if (!ok || !a.wait_log("Call established", 15000) || !b.wait_log("Call established", 15000)) {
        std::fprintf(stderr, "baresip's call was not established:\n%s\n%s\n", a.log().c_str(), b.log().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = cpu_seconds(a.pid()) + cpu_seconds(b.pid()), proxy_before = cpu_seconds(proxy_pid(proxy));
    // The first 5 s of the window also watch the dumps grow.
    const std::string sent = dump_path(a.dir() + "/D", "enc"), heard = dump_path(b.dir() + "/D", "dec");
    if (!sent.empty() && !heard.empty())
        r->delay_ms = dump_delay_ms(sent, heard, 5.0, &r->bursts);
    else
        std::fprintf(stderr, "baresip's dumps are missing: no delay\n");
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 5));
    r->phones_cpu = (cpu_seconds(a.pid()) + cpu_seconds(b.pid()) - before) / seconds;
    r->proxy_cpu = (cpu_seconds(proxy_pid(proxy)) - proxy_before) / seconds;
    a.command("hangup");
    return true;
}

std::string ratio(double a, double b) {
    char text[32] = "-";
    if (a >= 0 && b > 0)
        std::snprintf(text, sizeof text, "%.2f", a / b);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(5, std::atoi(argv[i + 1]));
    qdtest::NamespacePair net;
    std::string why;
    if (!net.create(&why)) {
        std::fprintf(stderr, "%s (run as root)\n", why.c_str());
        return 1;
    }
    qdtest::KamailioOptions k;
    k.address = qdtest::kNetA;
    k.port = kProxyPort;
    k.netns = net.path(0);
    qdtest::KamailioProcess proxy(k);
    if (!proxy.start()) {
        std::fprintf(stderr, "kamailio did not start:\n%s\n", proxy.log().c_str());
        return 1;
    }
    const std::string dir = qdtest::make_temp_dir("qd_twophone_bench");
    const std::string bursts = dir + "/bursts.wav";
    write_bursts(bursts, seconds + 30);

    std::printf("measuring %d s of a call between two qd7, then between two baresip...\n", seconds);
    Result phones, baresips;
    const bool ok = run_phones(net, proxy, bursts, seconds, &phones) &&
                    run_baresips(net, proxy, bursts, seconds, &baresips);
    qdtest::remove_tree(dir);
    if (!ok)
        return 1;
    std::printf("%-22s %18s %18s %22s\n", "", "phones CPU-s/s", "kamailio CPU-s/s", "mouth-to-ear ms (n)");
    std::printf("%-22s %18.4f %18.4f %15.1f (%d)\n", "qd7 A + qd7 B", phones.phones_cpu, phones.proxy_cpu,
                phones.delay_ms, phones.bursts);
    std::printf("%-22s %18.4f %18.4f %15.1f (%d)\n", "baresip + baresip", baresips.phones_cpu, baresips.proxy_cpu,
                baresips.delay_ms, baresips.bursts);
    std::printf("%-22s %18s %18s %22s\n", "ratio qd7 / baresip", ratio(phones.phones_cpu, baresips.phones_cpu).c_str(),
                ratio(phones.proxy_cpu, baresips.proxy_cpu).c_str(), ratio(phones.delay_ms, baresips.delay_ms).c_str());
    return 0;
}
