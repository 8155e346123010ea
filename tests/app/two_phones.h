// Whole phones talking to each other: qd7 programs in simulation, each with a
// simulation root of its own, each in a network namespace of its own, the two
// namespaces joined by a veth pair ("eth0" on both sides, 10.99.0.1/24 and
// 10.99.0.2/24). Peers (kamailio as registrar and proxy, baresip, SIPp, tshark)
// are started in either namespace. A phone is driven as a person would: its hook
// file, its keys and microphone through the control socket "<root>/hwsim.ctl";
// it is heard through the sound files the simulated DSP writes ("sound/*.wav").
#pragma once

#include "app/qd7_exec.h"
#include "support/command.h"
#include "support/kamailio_process.h"
#include "support/peer_child.h"
#include "support/pty.h"
#include "support/sim_root.h"
#include "support/sound_recording.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qdtest {

inline const char* const kNetA = "10.99.0.1";
inline const char* const kNetB = "10.99.0.2";

// Polls a condition every 50 ms for at most timeout_ms.
template <typename F> bool eventually_true(F&& f, int timeout_ms = 15000) {
    for (int waited = 0;; waited += 50) {
        if (f())
            return true;
        if (waited >= timeout_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The two namespaces, each kept by a holder process (which dies with the test).
class NamespacePair {
public:
    NamespacePair() = default;
    ~NamespacePair() {
        for (pid_t& p : holder_)
            if (p > 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
                p = -1;
            }
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // False with the reason when the namespaces or the link cannot be made here.
    bool create(std::string* why) {
        for (int i = 0; i < 2; ++i)
            if (!hold(i, why))
                return false;
        const std::string link = "ip link add eth0 type veth peer name eth0 netns " + std::to_string(holder_[1]);
        if (run(0, link) != 0) {
            *why = "cannot make the veth pair";
            return false;
        }
        const char* address[2] = {kNetA, kNetB};
        for (int i = 0; i < 2; ++i)
            if (run(i, std::string("ip addr add ") + address[i] + "/24 dev eth0 && ip link set eth0 up") != 0) {
                *why = "cannot set up eth0";
                return false;
            }
        return true;
    }
    // "/proc/<holder>/ns/net" of namespace 0 (10.99.0.1) or 1 (10.99.0.2).
    std::string path(int i) const { return "/proc/" + std::to_string(holder_[i]) + "/ns/net"; }
    // A shell command inside namespace i: its exit status.
    int run(int i, const std::string& command) const {
        const std::string line = "nsenter --net=" + path(i) + " sh -c '" + command + "' >/dev/null 2>&1";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool hold(int i, std::string* why) {
        int ready[2];
        if (::pipe(ready) != 0) {
            *why = "pipe";
            return false;
        }
        holder_[i] = ::fork();
        if (holder_[i] == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            char ok = 0;
            if (::unshare(CLONE_NEWNET) == 0) {
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                struct ifreq ifr = {};
                std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
                ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
                ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
                ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
            }
            if (::write(ready[1], &ok, 1) != 1 || !ok)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        const bool made = holder_[i] > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
        ::close(ready[0]);
        if (!made)
            *why = "network namespaces cannot be made here";
        return made;
    }

    pid_t holder_[2] = {-1, -1};
};

// Raw key numbers of the keypad as the control socket takes them (the key's code
// less one).
inline int raw_key(char c) {
    static const std::map<char, int> codes = {{'1', 22}, {'2', 18}, {'3', 13}, {'4', 21}, {'5', 17}, {'6', 12},
                                              {'7', 20}, {'8', 16}, {'9', 11}, {'0', 15}, {'*', 19}, {'#', 10}};
    auto it = codes.find(c);
    return it == codes.end() ? -1 : it->second - 1;
}
enum PhoneKey { kKeyCall1 = 1, kKeyCall2 = 2, kKeyConference = 6, kKeyTransfer = 7, kKeyHold = 8, kKeySpeaker = 9 };

struct PhoneOptions {
    std::string name = "A";       // for messages
    std::string user = "2001";    // DEVICE_ID
    std::string address = kNetA;  // its static address
    std::string netns;            // "/proc/<pid>/ns/net" it runs in
    std::string proxy;            // "address:port" of its proxy and registrar; empty: none
    std::string microphone;       // QD_SIM_MIC at start ("tone 1004 -10"); empty: silence
    std::string settings;         // more lines of its settings, before the board's section
    std::string sip_settings;     // more lines of its SIP section
    std::string log_groups;       // more sections of its qd7.ini
    bool display = false;         // its display drawn (the control socket's "lcd"); else none
};

// One qd7 over a root of its own (a two-line desk set, handset on its hook).
class PhoneProcess {
public:
    explicit PhoneProcess(const PhoneOptions& options) : o_(options), root_(make_temp_dir("qd_phone")) {}
    ~PhoneProcess() {
        stop();
        if (!root_.empty() && !std::getenv("QD_KEEP_PHONE_ROOTS"))
            remove_tree(root_);
    }
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + rel; }
    const PhoneOptions& options() const { return o_; }

    // Seeds the root and starts the program; false when it cannot be started.
    // Unseeded, it starts again on the root as the run before left it (the
    // settings it saved kept), as after a restart.
    bool start(bool seed_root = true) {
        if (seed_root)
            seed();
        const std::string work = path("/work");
        const std::string err = work + "/stderr";
        if (console_.master < 0 && !console_.open())
            return false;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            qdtest::end_with_parent(parent);
            ::setenv("QD_SIM_ROOT", root_.c_str(), 1); // for the program it executes
            ::setenv("KV_LOG_PATH", (root_ + "/log/").c_str(), 1);
            ::setenv("QD_EXE_PATH", (work + "/qd7").c_str(), 1);
            if (!o_.microphone.empty())
                ::setenv("QD_SIM_MIC", o_.microphone.c_str(), 1);
            else
                ::unsetenv("QD_SIM_MIC");
            const int ns = ::open(o_.netns.c_str(), O_RDONLY);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(125);
            ::close(ns);
            if (::chdir(work.c_str()) != 0)
                ::_exit(126);
            // The console: the test terminal's shell reads it and writes its
            // standard output, which joins the log.
            ::dup2(console_.slave, STDIN_FILENO);
            const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            if (o_.display)
                exec_qd7({"-e", "-nfs", "-noredir", "-hip", o_.address.c_str(), "-notftp"});
            exec_qd7({"-e", "-eb", "-nfs", "-noredir", "-hip", o_.address.c_str(), "-notftp"});
        }
        return true;
    }
    // SIGTERM, at most 10 s, then SIGKILL; the exit code (-1 when killed).
    int stop() {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    pid_t pid() const { return pid_; }
    // Waits (at most timeout_ms) until the program ends by itself (a restart ends
    // it with 75): its exit code, -1 when it did not end by exit() in time.
    int wait_exit(int timeout_ms) {
        for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 50) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // curl inside its network namespace with the arguments: what it writes, the
    // answer's head included.
    std::string curl(const std::string& arguments) const {
        return command_output("nsenter --net=" + o_.netns + " curl -s -i --max-time 20 " + arguments + " 2>&1");
    }

    // Its log (standard error) so far.
    std::string log() const { return read_text_file(path("/work/stderr")); }
    int count_log(const std::string& text) const {
        const std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size()))
            ++n;
        return n;
    }
    // Waits until the log holds the text at least n times.
    bool wait_log(const std::string& text, int n = 1, int timeout_ms = 15000) const {
        return eventually_true([&] { return count_log(text) >= n; }, timeout_ms);
    }

    // A line to the control socket and its answer.
    std::string ask(const std::string& line) const {
        const std::string socket_path = path("/hwsim.ctl");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), std::min(socket_path.size(), sizeof addr.sun_path - 1));
        bool connected = false;
        for (int i = 0; i < 200 && !connected; ++i) {
            connected = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
            if (!connected)
                ::usleep(20000);
        }
        std::string answer;
        if (!connected) {
            answer = std::string("connect: ") + std::strerror(errno);
        } else {
            const std::string out = line + "\n";
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            char c;
            for (int i = 0; i < 500; ++i) {
                struct pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0)
                    continue;
                if (::recv(fd, &c, 1, 0) != 1 || c == '\n')
                    break;
                answer += c;
                i = 0;
            }
        }
        ::close(fd);
        return answer;
    }
    // A command of the test terminal typed on the console once its prompt is up;
    // true once the shell prompts again after it.
    bool shell(const std::string& line) const {
        const int prompts = count_log("QD7 > ");
        bool ready = false;
        for (int i = 0; i < 60 && !ready; ++i) {
            console_.type("\n");
            ready = wait_log("QD7 > ", prompts + 1, 250);
        }
        // Done once the shell prompts again.
        const int before = count_log("QD7 > ");
        return ready && console_.type(line + "\n") && wait_log("QD7 > ", before + 1);
    }
    bool press(int raw) const { return ask("key press " + std::to_string(raw)) == "OK"; }
    // Digits, * and # typed one by one, gap_ms apart.
    bool type(const std::string& keys, int gap_ms = 150) const {
        for (char c : keys) {
            if (!press(raw_key(c)))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        return true;
    }
    bool key(PhoneKey k) const { return press(int(k) - 1); }
    // The handset lifted (true) or put down.
    void hook(bool off) const { write_text_file(path("/proc/sys/dev/kv/hook"), off ? "0\n" : "1\n"); }
    bool microphone(const std::string& words) const { return ask("mic " + words).rfind("OK", 0) == 0; }

    // A sound file of its DSP ("earpiece", "speaker", "microphone"); empty when none.
    SoundRecording sound(const std::string& device) const {
        SoundRecording r;
        std::string why;
        read_sound_recording(path("/sound/" + device + ".wav"), &r, &why);
        return r;
    }

private:
    void seed() const {
        write_text_file(path("/proc/cmdline"), "console=ttyS0,115200\n");
        write_text_file(path("/proc/cpuinfo"), "system type : INCA-IP\nassembly : 01446\n");
        write_text_file(path("/proc/sys/dev/kv/hook"), "1\n");
        write_text_file(path("/proc/sys/dev/kv/lan_link"), "1\n");
        write_text_file(path("/proc/sys/dev/kv/powerup_key"), "0\n");
        write_text_file(path("/proc/sys/dev/kv/lcd_contrast"), "11\n");
        write_text_file(path("/proc/sys/dev/kv/lcd_backlight"), "1\n");
        make_dirs_p(path("/var/run"));
        make_dirs_p(path("/log"));
        write_text_file(path("/work/qd7.ini"), "[QD7phone]\nenabled = 1\nmax_level = 2\n" + o_.log_groups);
        write_text_file(path("/sys/class/net/eth0/address"), "02:51:d7:00:00:01\n");
        std::string proxy_addr, proxy_port = "5060";
        const size_t colon = o_.proxy.find(':');
        proxy_addr = o_.proxy.substr(0, colon);
        if (colon != std::string::npos)
            proxy_port = o_.proxy.substr(colon + 1);
        write_text_file(path("/work/TOVB2.cfg"),
                        "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=" + o_.address +
                            "\nSUBNET_MASK=255.255.255.0\nDEFAULT_GATEWAY=" + o_.address +
                            "\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n[SIP_CONFIG]\nPROXY_ADDR=" + proxy_addr +
                            "\nPROXY_PORT=" + proxy_port +
                            // It registers with its proxy unless its SIP lines say otherwise.
                            (o_.sip_settings.find("REGISTER_W_PROXY=") == std::string::npos
                                 ? "\nREGISTER_W_PROXY=Yes"
                                 : "") +
                            "\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\nDEVICE_ID=" +
                            o_.user + "\n" + o_.sip_settings +
                            "\n[GENERAL_INFO]\nDIGITS_TIMEOUT=2\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" + o_.settings +
                            "[QD7_CONFIG]\nSERIAL_NO=0251D7000001\n");
        // The simulated DSP's firmware beside the program.
        std::string image = QD7_BINARY;
        image = image.substr(0, image.rfind('/') + 1) + "inca_dsp.bin";
        write_text_file(path("/work/inca_dsp.bin"), read_text_file(image));
        // The web site's pages.
        std::system(("cp -r '" QD_SOURCE_DIR "/src/web/qd7web' '" + path("/work/") + "'").c_str());
        // Its sound files (ring tones, bleeps), which the build puts beside it too.
        const std::string sounds = image.substr(0, image.rfind('/') + 1) + "WAV";
        std::system(("cp -r '" + sounds + "' '" + path("/work/") + "'").c_str());
    }

    PhoneOptions o_;
    std::string root_;
    PtyPair console_;
    pid_t pid_ = -1;
};

} // namespace qdtest
