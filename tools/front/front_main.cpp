// qd7front: the simulated desk set in the terminal. It starts the phone program
// (the arguments after "--") with its output in the simulation root's log folder,
// watches the glass and the LEDs through the root's control socket "hwsim.ctl"
// and the hook and backlight through their files, draws them on every change,
// and turns the keys typed into the phone's keys (the hook by its file).
//
//   qd7front --root DIR [--log] -- PROGRAM [ARGUMENTS...]
//
// "--log" shows the log's last lines below the phone as well. Ctrl-C stops the
// phone (SIGTERM, then SIGKILL on a second Ctrl-C); the front-end ends with the
// phone's exit code.
#include "front_panel.h"

#include <cerrno>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace qd::front;

const size_t kLogLinesKept = 200;
const int kConnectRetries = 50;        // after the socket appears, 100 ms apart
// Taps reach the keypad this far apart: its thread reads one event every 10 ms
// and drops a press that it reads in the same pass as the release before it, so
// keys typed in a burst (or pasted) are queued and sent one by one.
const uint64_t kKeyGapMs = 60;
const size_t kKeysQueued = 64;

uint64_t now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void write_all(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

// A small number from a file of the root ("1\n"); -1 when it cannot be read.
int read_number(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    int v = -1;
    if (std::fscanf(f, "%d", &v) != 1)
        v = -1;
    std::fclose(f);
    return v;
}

// The last 16 KiB of a file (all of a shorter one); empty when it cannot be read.
std::string read_tail(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return text;
    constexpr long kTail = 16384;
    if (std::fseek(f, -kTail, SEEK_END) != 0)
        std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Replaces a file whole (a reader sees the old or the new text, never a part).
bool replace_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".front";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

class Front {
public:
    Front(std::string root, bool show_log) : root_(std::move(root)), show_log_(show_log) {}
    int run(char** program);

private:
    bool start_program(char** program);
    void setup_terminal();
    void restore_terminal();
    void try_connect();
    void read_socket();
    void read_keys();
    void read_log();
    void read_signals();
    void read_files();
    void act(const Action& a);
    void send(const std::string& line);
    void queue_key(int raw);
    void send_due_key();
    void draw();
    void log_text(const char* data, size_t n);

    std::string root_;
    bool show_log_;
    Panel panel_;
    KeyReader keys_;
    bool help_ = false;
    bool force_redraw_ = true;
    std::vector<std::string> shown_;
    int cols_ = 80, rows_ = 24;

    pid_t child_ = -1;
    int exit_code_ = -1;
    int quits_ = 0;
    int log_fd_ = -1;  // the log file
    int pipe_fd_ = -1; // the program's output, when shown
    std::string log_partial_;
    int sock_ = -1;
    std::string sock_partial_;
    int connect_tries_ = 0;
    uint64_t connect_due_ = 0;
    std::deque<int> keys_queued_;
    uint64_t key_due_ = 0; // when the next queued key may go; 0: at once
    int inotify_ = -1;
    int kv_watch_ = -1, root_watch_ = -1;
    int signal_fd_ = -1;
    struct termios saved_ {};
    bool raw_ = false;
};

bool Front::start_program(char** program) {
    const std::string log_dir = root_ + "/log";
    ::mkdir(log_dir.c_str(), 0755);
    const std::string log_path = log_dir + "/qd7.log";
    // Each run starts a fresh log; the one before is kept as qd7.log.1.
    if (::rename(log_path.c_str(), (log_path + ".1").c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "qd7front: cannot keep %s as %s.1: %s\n", log_path.c_str(), log_path.c_str(),
                     std::strerror(errno));
    log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) {
        std::fprintf(stderr, "qd7front: cannot open %s: %s\n", log_path.c_str(), std::strerror(errno));
        return false;
    }
    int out[2] = {-1, -1};
    if (show_log_ && ::pipe2(out, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "qd7front: pipe: %s\n", std::strerror(errno));
        return false;
    }
    child_ = ::fork();
    if (child_ < 0) {
        std::fprintf(stderr, "qd7front: fork: %s\n", std::strerror(errno));
        return false;
    }
    if (child_ == 0) {
        // Its own process group: keys typed here never signal it by the terminal.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int to = show_log_ ? out[1] : log_fd_;
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(to, STDOUT_FILENO) < 0 || ::dup2(to, STDERR_FILENO) < 0)
            ::_exit(126);
        ::execv(program[0], program);
        std::fprintf(stderr, "qd7front: cannot run %s: %s\n", program[0], std::strerror(errno));
        ::_exit(127);
    }
    if (show_log_) {
        ::close(out[1]);
        pipe_fd_ = out[0];
    }
    return true;
}

void Front::setup_terminal() {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        struct termios raw = saved_;
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    // The alternate screen, without the cursor.
    write_all(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l\x1b[2J");
}

void Front::restore_terminal() {
    write_all(STDOUT_FILENO, "\x1b[?25h\x1b[?1049l");
    if (raw_)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    raw_ = false;
}

void Front::try_connect() {
    if (sock_ >= 0)
        return;
    const std::string path = root_ + "/hwsim.ctl";
    struct sockaddr_un addr = {};
    if (path.size() >= sizeof addr.sun_path) {
        panel_.status = "The control socket's path is too long: " + path;
        return;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // Made but not listening yet (or left by an earlier run): try again soon,
        // a bounded number of times; a new socket file starts the count again.
        if (errno != ENOENT && connect_tries_ < kConnectRetries) {
            ++connect_tries_;
            connect_due_ = now_ms() + 100;
        }
        return;
    }
    sock_ = fd;
    connect_due_ = 0;
    panel_.connected = true;
    panel_.status.clear();
    send("watch");
}

void Front::send(const std::string& line) {
    if (sock_ < 0) {
        panel_.status = "The phone is not up yet; the key is lost.";
        return;
    }
    const std::string out = line + "\n";
    if (::send(sock_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        panel_.status = "The phone's control socket went away.";
        ::close(sock_);
        sock_ = -1;
        panel_.connected = false;
    }
}

void Front::read_socket() {
    char buf[4096];
    const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        ::close(sock_);
        sock_ = -1;
        panel_.connected = false;
        panel_.status = "The phone's control socket closed.";
        connect_tries_ = 0;
        return;
    }
    sock_partial_.append(buf, size_t(n));
    size_t end;
    while ((end = sock_partial_.find('\n')) != std::string::npos) {
        const std::string line = sock_partial_.substr(0, end);
        sock_partial_.erase(0, end + 1);
        if (line.rfind("EV ", 0) == 0)
            panel_.apply_event(line, now_ms());
        else if (line.rfind("ERR", 0) == 0)
            panel_.status = "The phone said: " + line.substr(0, 200);
    }
    if (sock_partial_.size() > 65536) // no line end in sight: not our peer
        sock_partial_.clear();
}

void Front::act(const Action& a) {
    if (help_ && a.kind != ActionKind::Quit) {
        help_ = false; // any key closes the map, and does nothing else
        return;
    }
    switch (a.kind) {
    case ActionKind::PhoneKey:
        queue_key(a.raw);
        break;
    case ActionKind::Hook: {
        const std::string path = root_ + "/proc/sys/dev/kv/hook";
        const int on_hook = read_number(path);
        // The file holds 1 while the handset rests on its hook, 0 while lifted.
        if (!replace_file(path, on_hook == 0 ? "1\n" : "0\n"))
            panel_.status = "Cannot write " + path + ": " + std::strerror(errno);
        break;
    }
    case ActionKind::Help:
        help_ = true;
        break;
    case ActionKind::Redraw:
        force_redraw_ = true;
        break;
    case ActionKind::Quit:
        if (child_ > 0) {
            ::kill(child_, quits_ ? SIGKILL : SIGTERM);
            panel_.status = quits_ ? "Killing the phone..." : "Stopping the phone (Ctrl-C again kills it)...";
        }
        ++quits_;
        break;
    case ActionKind::None:
        break;
    }
}

void Front::queue_key(int raw) {
    if (keys_queued_.size() >= kKeysQueued) {
        panel_.status = "Keys typed faster than the phone takes them were dropped.";
        return;
    }
    keys_queued_.push_back(raw);
    send_due_key();
}

void Front::send_due_key() {
    const uint64_t now = now_ms();
    if (keys_queued_.empty() || (key_due_ != 0 && now < key_due_))
        return;
    send("key press " + std::to_string(keys_queued_.front()));
    keys_queued_.pop_front();
    key_due_ = now + kKeyGapMs;
}

void Front::read_keys() {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        // The terminal is gone: stop the phone.
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            if (quits_ == 0)
                act(Action{ActionKind::Quit, -1});
        }
        return;
    }
    for (const Action& a : keys_.feed(buf, size_t(n), now_ms()))
        act(a);
}

void Front::log_text(const char* data, size_t n) {
    log_partial_.append(data, n);
    size_t end;
    while ((end = log_partial_.find('\n')) != std::string::npos) {
        std::string line = log_partial_.substr(0, end);
        log_partial_.erase(0, end + 1);
        std::string clean;
        for (char c : line)
            if (c == '\t')
                clean += ' ';
            else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
                clean += c;
        panel_.log.push_back(clean);
        if (panel_.log.size() > kLogLinesKept)
            panel_.log.erase(panel_.log.begin());
    }
    if (log_partial_.size() > 4096)
        log_partial_.clear();
}

void Front::read_log() {
    char buf[8192];
    const ssize_t n = ::read(pipe_fd_, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(pipe_fd_);
            pipe_fd_ = -1;
        }
        return;
    }
    write_all(log_fd_, std::string(buf, size_t(n)));
    log_text(buf, size_t(n));
}

void Front::read_files() {
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    bool socket_made = false;
    for (ssize_t at = 0; n > 0 && at < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->wd == root_watch_ && e->len && std::strcmp(e->name, "hwsim.ctl") == 0)
            socket_made = true;
        at += ssize_t(sizeof(struct inotify_event) + e->len);
    }
    const std::string kv = root_ + "/proc/sys/dev/kv/";
    panel_.hook = read_number(kv + "hook");
    panel_.backlight = read_number(kv + "lcd_backlight");
    if (socket_made && sock_ < 0) {
        connect_tries_ = 0;
        try_connect();
    }
}

void Front::read_signals() {
    struct signalfd_siginfo si;
    while (::read(signal_fd_, &si, sizeof si) == ssize_t(sizeof si)) {
        switch (si.ssi_signo) {
        case SIGWINCH:
            force_redraw_ = true;
            break;
        case SIGCHLD: {
            int status = 0;
            if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                child_ = -1;
            }
            break;
        }
        default: // SIGTERM, SIGINT, SIGHUP: stop the phone first
            if (quits_ == 0)
                act(Action{ActionKind::Quit, -1});
            break;
        }
    }
}

void Front::draw() {
    struct winsize ws;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        if (ws.ws_col != cols_ || ws.ws_row != rows_)
            force_redraw_ = true;
        cols_ = ws.ws_col;
        rows_ = ws.ws_row;
    }
    const std::vector<std::string> lines = render(panel_, cols_, rows_, help_, now_ms());
    std::string out;
    if (force_redraw_) {
        out += "\x1b[H\x1b[2J";
        shown_.clear();
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i < shown_.size() && shown_[i] == lines[i])
            continue;
        out += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i] + "\x1b[K";
    }
    if (!out.empty())
        write_all(STDOUT_FILENO, out);
    shown_ = lines;
    force_redraw_ = false;
}

int Front::run(char** program) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGWINCH, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&mask, s);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal_fd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signal_fd_ < 0 || inotify_ < 0) {
        std::fprintf(stderr, "qd7front: %s\n", std::strerror(errno));
        return 1;
    }
    // The socket appears in the root; the hook and backlight files change in kv/.
    root_watch_ = ::inotify_add_watch(inotify_, root_.c_str(), IN_CREATE | IN_MOVED_TO);
    kv_watch_ = ::inotify_add_watch(inotify_, (root_ + "/proc/sys/dev/kv").c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
    if (root_watch_ < 0) {
        std::fprintf(stderr, "qd7front: cannot watch %s: %s\n", root_.c_str(), std::strerror(errno));
        return 1;
    }
    if (!start_program(program))
        return 1;
    setup_terminal();
    const std::string kv = root_ + "/proc/sys/dev/kv/";
    panel_.hook = read_number(kv + "hook");
    panel_.backlight = read_number(kv + "lcd_backlight");
    try_connect();

    bool stdin_open = true;
    while (child_ > 0) {
        draw();
        // The next due time: a connection retry, the next queued key, the end of
        // a key's string still open (an escape alone), or a LED whose blink may
        // have stopped.
        const uint64_t now = now_ms();
        uint64_t due = connect_due_;
        if (!keys_queued_.empty() && (due == 0 || key_due_ < due))
            due = key_due_;
        if (keys_.due_ms() && (due == 0 || keys_.due_ms() < due))
            due = keys_.due_ms();
        for (const LedTrack& t : panel_.leds)
            if (t.due_ms() > now && (due == 0 || t.due_ms() < due))
                due = t.due_ms();
        const int timeout = due == 0 ? -1 : int(due > now ? due - now : 0);
        struct pollfd p[5] = {{signal_fd_, POLLIN, 0},
                              {stdin_open ? STDIN_FILENO : -1, POLLIN, 0},
                              {sock_, POLLIN, 0},
                              {inotify_, POLLIN, 0},
                              {pipe_fd_, POLLIN, 0}};
        if (::poll(p, 5, timeout) < 0 && errno != EINTR)
            break;
        send_due_key();
        if (connect_due_ && now_ms() >= connect_due_) {
            connect_due_ = 0;
            try_connect();
        }
        if (p[0].revents)
            read_signals();
        if (p[1].revents) {
            if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL) && !(p[1].revents & POLLIN)) {
                stdin_open = false;
                if (quits_ == 0)
                    act(Action{ActionKind::Quit, -1});
            } else {
                read_keys();
            }
        }
        // After the keys read now, which may complete the string still open.
        for (const Action& a : keys_.expire(now_ms()))
            act(a);
        if (sock_ >= 0 && p[2].revents)
            read_socket();
        if (p[3].revents)
            read_files();
        if (pipe_fd_ >= 0 && p[4].revents)
            read_log();
    }
    // What the program wrote last (a process it left behind may hold the pipe:
    // only what is there now).
    if (pipe_fd_ >= 0) {
        ::fcntl(pipe_fd_, F_SETFL, ::fcntl(pipe_fd_, F_GETFL) | O_NONBLOCK);
        char buf[8192];
        ssize_t n;
        while ((n = ::read(pipe_fd_, buf, sizeof buf)) > 0)
            write_all(log_fd_, std::string(buf, size_t(n)));
        ::close(pipe_fd_);
        pipe_fd_ = -1;
    }
    restore_terminal();
    // A start that could not go on says why in its log's last line: shown here,
    // where the phone was.
    const std::string log = read_tail(root_ + "/log/qd7.log");
    const std::string marker = "qd7: the phone did not start: ";
    const size_t failed = log.rfind(marker);
    if (failed != std::string::npos)
        std::fprintf(stdout, "%s\n", log.substr(failed, log.find('\n', failed) - failed).c_str());
    std::fprintf(stdout, "qd7 ended with exit code %d; its log is %s/log/qd7.log\n", exit_code_, root_.c_str());
    std::fflush(stdout);
    return exit_code_ < 0 ? 1 : exit_code_;
}

void usage() { std::fprintf(stderr, "usage: qd7front --root DIR [--log] -- PROGRAM [ARGUMENTS...]\n"); }

} // namespace

int main(int argc, char** argv) {
    std::string root;
    bool show_log = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--log")
            show_log = true;
        else {
            usage();
            return 2;
        }
    }
    if (root.empty() || i >= argc) {
        usage();
        return 2;
    }
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "qd7front: standard input and output must be a terminal\n");
        return 2;
    }
    Front front(root, show_log);
    return front.run(argv + i);
}
