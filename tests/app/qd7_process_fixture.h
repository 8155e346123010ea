// The program qd7 run as a child process over a private simulation root: started
// in the root's "work" folder (which the program takes as its own folder, so its
// settings files and sounds live there) inside a network namespace of its own
// with only a loopback interface (its DHCP client, web server and SIP socket never
// reach the host's network), stopped by signals or its test terminal, its log and
// exit code read back.
#pragma once

#include "app/qd7_exec.h"
#include "support/command.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/pty.h"
#include "support/server_netns.h"
#include "support/sim_root.h"
#include "support/sipp_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qdtest {

// In the child: a network namespace with its loopback up; false when refused.
inline bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

// How often the text occurs in the file.
inline size_t count_in(const std::string& file, const std::string& text) {
    const std::string content = read_text_file(file);
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++count;
    return count;
}

// LED 0's lamps in the emulator's lit mask: green bit 0, red bit 4.
constexpr unsigned kLed0Green = 1u << 0;
constexpr unsigned kLed0Red = 1u << 4;

// What sampling a blinking lamp saw: the lamp lit, the lamp dark, the other
// lamp lit.
struct BlinkSeen {
    bool lit = false;
    bool dark = false;
    bool other_lit = false;
};

class Qd7Process : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        std::string why;
        if (!netns_available(&why))
            GTEST_SKIP() << why;
        SimRootTest::SetUp();
        make_dirs("/work");
        make_dirs("/proc");
        // A phone booted with a serial console: the log device copies to stderr.
        write_file("/proc/cmdline", "console=ttyS0,115200\n");
        write_file("/proc/cpuinfo", "machine : TOVD5\n");
    }
    void TearDown() override {
        stop_sipp();
        kill_left_over();
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            ::waitpid(holder_, nullptr, 0);
            holder_ = -1;
        }
        if (!root().empty())
            SimRootTest::TearDown();
    }

    // A desk set of that assembly (01440 one line, 01446 two lines) with the link up,
    // the handset on its hook and the program's own log lines on.
    void seed_desk_set(const std::string& assembly = "01440") const {
        write_file("/proc/cpuinfo", "system type : INCA-IP\nassembly : " + assembly + "\n");
        write_file("/proc/sys/dev/kv/hook", "1\n"); // 0 would be off hook
        write_file("/proc/sys/dev/kv/lan_link", "1\n");
        write_file("/proc/sys/dev/kv/powerup_key", "0\n");
        write_file("/proc/sys/dev/kv/lcd_contrast", "11\n");
        make_dirs("/var/run");
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n");
    }

    // The simulated board's own Ethernet address (a locally administered one) and
    // the serial number that settings stored for it carry.
    static constexpr const char* kBoardAddress = "02:51:d7:00:00:01";
    static constexpr const char* kSerialNo = "0251D7000001";

    // Gives the root the board's address and answers the validity section of
    // settings stored for it (the last section of a settings text).
    std::string board_validity_section() const {
        write_file("/sys/class/net/eth0/address", std::string(kBoardAddress) + "\n");
        return std::string("[QD7_CONFIG]\nSERIAL_NO=") + kSerialNo + "\n";
    }

    // Settings text of the model (its file in the work folder) for the board of
    // board_validity_section: the static address 127.0.0.1 (the program runs with
    // "-hip 127.0.0.1"), no provisioning server, no proxy; `extra` is put before
    // the serial's section.
    void seed_settings(const std::string& model, const std::string& extra = "") const {
        write_file("/work/" + model + ".cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                   "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                   "[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                       extra + board_validity_section());
    }

    // The web site's pages in the program's folder.
    void install_site_pages() const {
        ASSERT_EQ(0, std::system(("cp -r " QD_SOURCE_DIR "/src/web/qd7web " + work("qd7web")).c_str()));
    }

    // Starts the program embedded on the segment display's driver, its settings
    // in files, on 127.0.0.1 with no TFTP, and waits until it has started.
    void start_embedded() {
        start({"-e", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    }

    void kill_left_over() {
        if (run_input_ >= 0) {
            ::close(run_input_);
            run_input_ = -1;
        }
        if (pid_ > 0) {
            // scripts/run's group holds the program it started too.
            ::kill(run_script_ ? -pid_ : pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        run_script_ = false;
    }

    std::string work(const std::string& name) const { return path("/work/" + name); }

    // The next runs of the program join one network namespace (loopback up) that
    // exists before them, so that peers (name server, registrar) can be started in
    // it first; false when it cannot be made.
    bool use_shared_network() {
        int ready[2];
        if (::pipe(ready) != 0)
            return false;
        holder_ = ::fork();
        if (holder_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            const char ok = enter_private_network() ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1 || !ok)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        const bool made = holder_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
        ::close(ready[0]);
        return made;
    }
    // After use_shared_network: gives the shared namespace the board's link "eth0"
    // (the board's Ethernet address) whose far end "peer0" moves into the server
    // namespace made here with the address server_cidr, and lets the next runs of
    // the program set up their interface (it stays inside their namespace); false
    // with the reason in *why when that cannot be done.
    bool link_to_server(qdtest::ServerNetns& server, const std::string& server_cidr, std::string* why) {
        bool linked = false;
        std::thread([&] {
            const int ns = ::open(netns_path().c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                *why = "cannot enter the program's network namespace";
            } else if (std::system(("(ip link add eth0 type veth peer name peer0 && ip link set eth0 address " +
                                    std::string(kBoardAddress) + " && ip link set eth0 up) >/dev/null 2>&1")
                                       .c_str()) != 0) {
                *why = "no veth pair for eth0";
            } else {
                // The server namespace is made from this thread, so peer0 is found here.
                linked = server.create(server_cidr, why);
            }
            if (ns >= 0)
                ::close(ns);
        }).join();
        network_changes_ = linked;
        return linked;
    }
    // The network namespace of the program ("/proc/<pid>/ns/net"): the shared one, or
    // that of the running program.
    std::string netns_path() const { return "/proc/" + std::to_string(holder_ > 0 ? holder_ : pid_) + "/ns/net"; }
    // curl inside the program's namespace, with the web session's cookie once
    // site_login has one: what it writes, the answer's head included.
    std::string site_curl(const std::string& arguments) const {
        std::string command = "nsenter --net=" + netns_path() + " curl -s -i --max-time 20";
        if (!site_cookie_.empty())
            command += " -H 'Cookie: " + site_cookie_ + "'";
        return qdtest::command_output(command + " " + arguments + " 2>&1");
    }
    // Logs in to the program's web site; the session's cookie goes with every
    // later site_curl.
    bool site_login(const std::string& password) {
        site_cookie_.clear();
        const std::string answer =
            site_curl("--data-raw 'form=Login&nextAction=Login&Save=Login&password=" + password +
                      "' http://127.0.0.1/qd7config");
        const size_t at = answer.find("Set-Cookie: ");
        if (at == std::string::npos)
            return false;
        site_cookie_ = answer.substr(at + 12, answer.find_first_of(";\r\n", at) - at - 12);
        return !site_cookie_.empty();
    }
    // The next runs of the program see the files "resolv.conf", "hosts" and
    // "nsswitch.conf" of the folder as those of /etc (in a mount namespace of their
    // own), so that the C library asks the test's name server.
    void use_resolver_files(const std::string& folder) { resolver_files_ = folder; }

    // The simulated DSP's firmware, which the build writes beside the program, in
    // the program's folder (the hardware's start loads it).
    static void install_dsp_image(const std::string& dir) {
        std::string image = QD7_BINARY;
        image = image.substr(0, image.rfind('/') + 1) + "inca_dsp.bin";
        const std::string target = dir + "/inca_dsp.bin";
        if (::access(target.c_str(), F_OK) != 0)
            write_text_file(target, read_text_file(image));
    }

    // Starts qd7 in the work folder; standard input from tty_fd, else /dev/null;
    // standard error into the file "stderr" there, and standard output to tty_fd,
    // else with "-e" into that file too (into the file "stdout" with
    // shell_output_apart_), else to /dev/null.
    void start(const std::vector<const char*>& args, int tty_fd = -1) {
        kill_left_over();
        std::string dir = path("/work");
        if (dsp_image_)
            install_dsp_image(dir);
        std::string err = work("stderr");
        const std::string out = shell_output_apart_ ? work("stdout") : err;
        // What the run before wrote must not be taken for this run's lines.
        ::unlink(err.c_str());
        ::unlink(out.c_str());
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            end_with_parent(parent);
            // The program's own folder is the work folder: its settings files,
            // sounds and pages are looked for there.
            ::setenv("QD_EXE_PATH", work("qd7").c_str(), 1);
            if (network_changes_)
                ::setenv("QD_SIM_NETNS", "1", 1);
            if (holder_ > 0) {
                const int ns = ::open(netns_path().c_str(), O_RDONLY);
                if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                    ::_exit(125);
                ::close(ns);
            } else if (!enter_private_network()) {
                ::_exit(125);
            }
            if (!resolver_files_.empty()) {
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    ::_exit(125);
                for (const char* file : {"resolv.conf", "hosts", "nsswitch.conf"}) {
                    const std::string source = resolver_files_ + "/" + file;
                    const std::string target = std::string("/etc/") + file;
                    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                        ::_exit(125);
                }
            }
            if (::chdir(dir.c_str()) != 0)
                ::_exit(126);
            int in = tty_fd >= 0 ? tty_fd : ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The screen of a run without "-e" goes to standard output; an
            // embedded run's standard output (its debug shell's while no client is
            // connected) joins the log, as under the front-end, unless it is kept
            // apart.
            bool embedded = false;
            for (const char* arg : args)
                embedded = embedded || std::strcmp(arg, "-e") == 0 || std::strcmp(arg, "-embedded") == 0;
            const int shell = shell_output_apart_ ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : log;
            ::dup2(tty_fd >= 0 ? tty_fd : embedded ? shell : ::open("/dev/null", O_WRONLY), STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            qdtest::exec_qd7(args);
        }
    }

    // Where scripts/run comes from and what it is given besides its arguments.
    struct RunScriptPlace {
        std::string build;    // QD_RUN_BUILD; empty: the folder of the program under test
        std::string run_root; // QD_RUN_ROOT; empty: the test's root, or none with a checkout
        // A checkout (a copy) whose scripts/run runs, with no QD_RUN_ROOT unless
        // run_root names one: its root is its own sim/, as for a user. Empty: the
        // source's scripts/run.
        std::string checkout;
        std::string path_first; // a folder put before the folders of PATH
        std::string out;        // the file of its output in the test's root; empty: "/run.out"
        std::vector<std::string> env; // more of its environment ("NAME=value")
    };
    // scripts/run with these arguments and without a terminal (QD_RUN_ROOT the
    // root, else run_root; QD_RUN_BUILD the folder of the program under test, else
    // build; QD_SIM_NETNS only as the place gives it), in the shared network namespace, with its console reading a pipe
    // whose writing end is run_input_ and its output going to the root's file
    // "run.out". It is the first process of a PID namespace of its own (with its
    // own /proc) and ends with the test, however the test ends: when it ends, the
    // kernel ends every process of the namespace, the phone it started and
    // whatever the phone started, which the parent-death signal alone would leave
    // running. The tear-down ends it.
    void start_run_script(const std::vector<const char*>& args = {}, const std::string& build = "",
                          const std::string& run_root = "") {
        RunScriptPlace place;
        place.build = build;
        place.run_root = run_root;
        start_run_script(args, place);
    }
    void start_run_script(const std::vector<const char*>& args, const RunScriptPlace& place) {
        kill_left_over();
        std::string program = QD7_BINARY;
        const std::string folder = place.build.empty() ? program.substr(0, program.rfind('/')) : place.build;
        RunScriptStart start;
        const std::string ns = netns_path(), out = path(place.out.empty() ? "/run.out" : place.out);
        const std::string script =
            (place.checkout.empty() ? std::string(QD_SOURCE_DIR) : place.checkout) + "/scripts/run";
        start.netns = ns.c_str();
        start.out = out.c_str();
        start.script = script.c_str();
        std::vector<const char*> argv{script.c_str()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        start.argv = argv.data();
        const std::string run_root_var =
            "QD_RUN_ROOT=" + (place.run_root.empty() ? place.checkout.empty() ? root() : "" : place.run_root);
        const std::string build_var = "QD_RUN_BUILD=" + folder;
        const char* const host_path = std::getenv("PATH");
        const std::string path_var = "PATH=" + (place.path_first.empty() ? "" : place.path_first + ":") +
                                     (host_path ? host_path : "/usr/bin:/bin");
        std::vector<const char*> envp;
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "QD_RUN_", 7) != 0 && std::strncmp(*entry, "PATH=", 5) != 0 &&
                std::strncmp(*entry, "QD_SIM_NETNS=", 13) != 0)
                envp.push_back(*entry);
        for (const std::string& entry : place.env)
            envp.push_back(entry.c_str());
        if (run_root_var != "QD_RUN_ROOT=")
            envp.push_back(run_root_var.c_str());
        envp.push_back(build_var.c_str());
        envp.push_back(path_var.c_str());
        envp.push_back(nullptr);
        start.envp = envp.data();
        int pipe_fds[2];
        ASSERT_EQ(0, ::pipe2(pipe_fds, O_CLOEXEC));
        start.input = pipe_fds[0];
        start.parent = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
        ASSERT_GE(start.parent, 0) << std::strerror(errno);
        std::vector<char> stack(256 * 1024);
        pid_ = ::clone(run_script_child, stack.data() + stack.size(), CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &start);
        const int clone_error = errno;
        ::close(start.parent);
        ::close(pipe_fds[0]);
        if (pid_ < 0) {
            ::close(pipe_fds[1]);
            FAIL() << "no PID namespace for scripts/run: " << std::strerror(clone_error);
        }
        ::setpgid(pid_, pid_);
        run_script_ = true;
        run_input_ = pipe_fds[1];
    }

    // What the first process of scripts/run's namespace needs, made before it is
    // cloned: it makes only system calls until its exec.
    struct RunScriptStart {
        const char* netns = nullptr;
        const char* out = nullptr;
        const char* script = nullptr;
        const char* const* argv = nullptr;
        const char* const* envp = nullptr;
        int input = -1;  // the console's pipe
        int parent = -1; // the test process (a pidfd)
    };
    static int run_script_child(void* data) {
        const RunScriptStart& start = *static_cast<const RunScriptStart*>(data);
        // Killed when the test ends; a test already gone (its pidfd readable) ends
        // it at once.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct pollfd parent = {start.parent, POLLIN, 0};
        if (::poll(&parent, 1, 0) != 0)
            ::_exit(124);
        ::setpgid(0, 0);
        const int fd = ::open(start.netns, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(125);
        // A /proc of the namespace (in a mount namespace of its own), so that the
        // processes' own numbers are found in it.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            ::_exit(125);
        ::dup2(start.input, STDIN_FILENO);
        const int log = ::open(start.out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execve(start.script, const_cast<char* const*>(start.argv), const_cast<char* const*>(start.envp));
        ::_exit(127);
    }

    // Waits (at most 20 s) until the file holds text.
    bool wait_for(const std::string& file, const std::string& text) const {
        for (int i = 0; i < 400; ++i) {
            if (read_text_file(file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The exit code, -1 when it did not end by exit() within 20 s.
    int wait_exit() { return wait_exit_of(pid_); }
    // The same for another child of the test; pid becomes -1 once it ended.
    static int wait_exit_of(pid_t& pid) {
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    // Starts, waits until the phone runs, stops it with SIGTERM: the exit code.
    int run_until_term(const std::vector<const char*>& args, const std::string& log) {
        start(args);
        EXPECT_TRUE(wait_for(work(log), "Starting phone")) << log;
        ::kill(pid_, SIGTERM);
        return wait_exit();
    }

    // Starts qd7 on the terminal and waits until its test terminal prompts. The
    // terminal discards what was typed before it was set up: Enter until the
    // shell answers with its prompt.
    bool start_at_prompt(qdtest::PtyPair& pty, const std::vector<const char*>& args = {"-e", "-eb"}) {
        // Embedded, the test terminal's shell runs on the remote terminal, which
        // takes keys from the console and writes on it while no client is
        // connected.
        start(args, pty.slave);
        if (!wait_for(work("qd7.log"), "Starting phone"))
            return false;
        for (int i = 0; i < 80; ++i) {
            pty.type("\n");
            if (pty.read_until("QD7 > ", 250).find("QD7 > ") != std::string::npos)
                return true;
        }
        return false;
    }

    // SIPp's built-in caller ("uac") calls the phone's SIP port once, inside the
    // program's namespace; what it writes goes to the work file "sipp.out".
    void call_phone_with_sipp() {
        start_sipp({"-sn", "uac", "127.0.0.1:5060", "-i", "127.0.0.1", "-p", "5070", "-m", "1", "-nostdin", "-timeout",
                    "30s"});
    }
    // SIPp with these arguments inside the program's namespace; what it writes
    // goes to the work file "sipp.out". stop_sipp ends it.
    void start_sipp(const std::vector<std::string>& sipp_args) {
        const std::string ns = netns_path();
        const std::string out = work("sipp.out");
        const pid_t parent = ::getpid();
        sipp_ = ::fork();
        ASSERT_GE(sipp_, 0);
        if (sipp_ == 0) {
            end_with_parent(parent);
            int fd = ::open(ns.c_str(), O_RDONLY);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                ::_exit(125);
            int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
            std::vector<std::string> args{qdtest::kSippPath};
            args.insert(args.end(), sipp_args.begin(), sipp_args.end());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(qdtest::kSippPath, argv.data());
            ::_exit(127);
        }
    }
    // SIPp's exit code; -1 when it did not end by exit() within ms (or none runs).
    int wait_sipp(int ms) {
        for (int waited = 0; waited <= ms && sipp_ > 0; waited += 50) {
            int status = 0;
            if (::waitpid(sipp_, &status, WNOHANG) == sipp_) {
                sipp_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    void stop_sipp() {
        if (sipp_ > 0) {
            ::kill(sipp_, SIGKILL);
            ::waitpid(sipp_, nullptr, 0);
            sipp_ = -1;
        }
    }
    // A line to the simulation's control socket and its answer (bounded waits;
    // the socket may come up after the program started).
    std::string ask_hwsim(const std::string& line) {
        const std::string socket_path = path("/hwsim.ctl");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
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

    // Waits (at most 20 s) until the glass's answer holds the text.
    bool glass_shows(const std::string& text, std::string* answer) {
        for (int i = 0; i < 400; ++i) {
            *answer = ask_hwsim("lcd");
            if (answer->find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Samples the emulator's lit mask (at most 100 times, 60 ms apart) until the
    // lamp was seen both lit and dark; notes whether the other lamp was ever lit.
    void sample_blink(unsigned lamp, unsigned other, BlinkSeen* seen) {
        for (int i = 0; i < 100 && !(seen->lit && seen->dark); ++i) {
            const std::string answer = ask_hwsim("led");
            ASSERT_EQ(0u, answer.find("OK 0x")) << answer;
            const unsigned mask = static_cast<unsigned>(std::stoul(answer.substr(3), nullptr, 16));
            seen->lit = seen->lit || (mask & lamp);
            seen->dark = seen->dark || !(mask & lamp);
            seen->other_lit = seen->other_lit || (mask & other);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }

    pid_t pid_ = -1;
    pid_t holder_ = -1; // process that keeps the shared network namespace
    std::string site_cookie_; // the web session site_login opened
    pid_t sipp_ = -1;
    int run_input_ = -1;      // scripts/run's console (start_run_script)
    bool run_script_ = false; // pid_ is scripts/run, its group holds the program
    std::string resolver_files_;
    bool network_changes_ = false; // runs may set up their interface (link_to_server)
    bool dsp_image_ = true;        // start() puts the DSP's firmware in the work folder
    // An embedded run's standard output goes to the work file "stdout", apart
    // from the log: the relay writes the shell's output as it reads it, and a
    // log line can land inside one of its lines in a file they share.
    bool shell_output_apart_ = false;
};

} // namespace qdtest
