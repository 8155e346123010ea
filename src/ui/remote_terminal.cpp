#include "ui/remote_terminal.h"

#include "config/config_guards.h"
#include "core/qd_exception.h"
#include "core/qd_thread.h"
#include "core/shell.h"
#include "core/shell_exec.h"
#include "core/terminal.h"
#include "esl/esl_singleton.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace QD {

namespace {

FILE* default_open_stream(int fd, const char* mode) { return ::fdopen(fd, mode); }
int default_make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

const RTerminalCalls kDefaultCalls = {default_open_stream, default_make_pipe};
std::atomic<const RTerminalCalls*> g_calls{&kDefaultCalls};
RTerminalCalls g_installed_calls;

// The terminal whose relay copies the captured standard error.
std::atomic<RTerminal*> g_capturing{nullptr};

// Writes to a client or a descriptor without ever blocking the relay (a client
// that does not read would otherwise stop standard error, and with it the log)
// and without SIGPIPE. False when the peer is gone or does not keep up (errno).
bool write_out(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EPIPE;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Tells a held address, in one line, for how long it is held; whether the line
// got through changes nothing, the connection is closed next.
void say_held(int fd, long seconds) {
    const std::string line = LoginHold::HeldText(seconds) + "\r\n";
    write_out(fd, line.data(), line.size());
}

// Compares without stopping at the first difference, so the time taken tells
// nothing about how much of a guess was right.
bool same_secret(const std::string& typed, const char* secret) {
    const size_t length = std::strlen(secret);
    unsigned char diff = typed.size() == length ? 0 : 1;
    for (size_t i = 0; i < typed.size(); ++i)
        diff |= static_cast<unsigned char>(typed[i] ^ (i < length ? secret[i] : 0));
    return diff == 0 && length > 0;
}

void close_fd(int* fd) {
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

void print_stdout(const String& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

RTermDebugGroup::RTermDebugGroup() : ESL_Debug_Group("RTERM", true, 1, 35) {}

RTerminalCalls SetRTerminalCalls(const RTerminalCalls* calls) {
    RTerminalCalls before = *g_calls.load();
    if (calls) {
        g_installed_calls = *calls;
        g_calls = &g_installed_calls;
    } else {
        g_calls = &kDefaultCalls;
    }
    return before;
}

// ---------------------------------------------------------------- sh command

int RTerminal::run_command(const char* command) {
    if (!command)
        return -1;
    ShellChildGuard* guard = ShellChildGuard::instance();
    if (!guard->MayStart()) {
        std::fputs(ShellChildGuard::kNoRoom, stderr);
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The command runs in a session, and so a process group, of its own,
        // which an interrupt kills whole: the shell forks for some commands, and
        // killing the shell alone left their programs running, writing to the
        // relay. A session rather than only a group: a group of the program's
        // session is a background group of its terminal, and a command that reads
        // the console or sets its mode ("read x", "stty sane") was stopped there
        // for good; outside the session the console is an ordinary file to it.
        // It keeps none of the program's signal handling and descriptors: a
        // command left in the background held the phone's sockets into its next
        // start, and ignored the signals this thread blocks.
        prepare_command_child();
        // All of its output joins its standard error, which is the relay's pipe
        // (a redirection added to the text bound only to its last command).
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        exec_shell_child(command, "1>&2");
    }
    guard->Begin(child);
    // Left unreaped: the guard reaps it once nothing can signal it by number.
    const int status = ShellChildGuard::Wait(child, true);
    guard->End();
    guard->Finished(child);
    return status;
}

int RTerminal::result_code(int status) {
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void RTerminal::sh_command(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    // The rest of the line as typed: the shell's word splitting would drop the
    // commas and the runs of blanks of the command.
    String text;
    const char* line = argv[argc];
    const char* rest = line ? std::strstr(line, argv[0]) : nullptr;
    if (rest) {
        text = trim(rest + std::strlen(argv[0]), " \t\r\n");
    } else {
        String joined;
        for (int i = 1; i < argc; ++i) {
            joined += " ";
            joined += argv[i];
        }
        text = trim(joined.c_str(), " \t\r\n");
    }
    const int status = run_command(text.c_str());
    TTerminal::active()->printf("\n\nResult code: %d\n", result_code(status));
}

const Shell_Cmnd rterm_cmd_table[] = {
    {"sh", &RTerminal::sh_command, "Execute shell command. sh <cmd>", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {
Shell_Cmnd_Registrar g_rterm_commands(rterm_cmd_table);
} // namespace

// ---------------------------------------------------------------- the server

RTerminal* RTerminal::instance() { return ESL_Singleton<RTerminal>::instance(); }

RTerminal::RTerminal() : KLog(ESL_Singleton<RTermDebugGroup>::instance()) {}

RTerminal::~RTerminal() { Shutdown(); }

int RTerminal::Init(int port, uint32_t address, bool enable) {
    bool serving;
    {
        std::lock_guard<std::mutex> guard(lock_);
        serving = running_;
    }
    // Already serving: only the TCP side changes.
    if (serving)
        return EnableSocketConnection(enable, port, address) ? 0 : -1;
    {
        const RTerminalCalls calls = *g_calls.load();
        try {
            PseudoTerminalPair(&master_, &slave_);
        } catch (const QDException& e) {
            error("Init: %s. %s(%d)", e.message(), std::strerror(errno), errno);
            master_ = slave_ = -1;
            return -1;
        }
        if (set_raw_mode(slave_) != 0) {
            const int e = errno;
            close_all();
            error("Init: failed to set slave terminal device to raw mode. %s(%d)", std::strerror(e), e);
            return -1;
        }
        if (set_raw_mode(master_) != 0) {
            const int e = errno;
            close_all();
            error("Init: failed to set master terminal device to raw mode. %s(%d)", std::strerror(e), e);
            return -1;
        }
        // The shell echoes itself; CR typed arrives as LF and its line ends go out
        // as CR LF, as a remote terminal program expects.
        struct termios mode;
        if (::tcgetattr(slave_, &mode) == 0) {
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            mode.c_iflag |= ICRNL;
            mode.c_oflag |= OPOST | ONLCR;
            ::tcsetattr(slave_, TCSANOW, &mode);
        }
        // Typed input that the shell does not take is dropped rather than blocking
        // the relay, which also drains the shell's output.
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        const int in_fd = ::fcntl(slave_, F_DUPFD_CLOEXEC, 0);
        const int out_fd = ::fcntl(slave_, F_DUPFD_CLOEXEC, 0);
        in_ = in_fd >= 0 ? calls.open_stream(in_fd, "r") : nullptr;
        out_ = out_fd >= 0 ? calls.open_stream(out_fd, "w") : nullptr;
        if (!in_ || !out_) {
            const int e = errno;
            if (!in_ && in_fd >= 0)
                ::close(in_fd);
            if (!out_ && out_fd >= 0)
                ::close(out_fd);
            close_all();
            error("Init: failed to fdopen slave terminal device. %s(%d)", std::strerror(e), e);
            return -1;
        }
        std::setvbuf(in_, nullptr, _IONBF, 0);
        std::setvbuf(out_, nullptr, _IONBF, 0);
        if (calls.make_pipe(pipe_) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int e = errno;
            close_all();
            error("Init: failed to create pipe failed. %s(%d)", std::strerror(e), e);
            return -1;
        }
        // Room for bursts of log lines while the relay is busy.
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
        ::fcntl(pipe_[0], F_SETFL, ::fcntl(pipe_[0], F_GETFL) | O_NONBLOCK);
        // Standard error goes into the pipe from now on.
        std::fflush(stderr);
        saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(pipe_[1], STDERR_FILENO);
        // Standard input goes to the shell while there is no client, terminal or
        // not (until it ends). The shell's output then goes to standard output.
        // Log lines go to the client alone while it is connected, unless standard
        // error was a record (a file or a pipe) that would lose them.
        console_in_ = ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? STDIN_FILENO : -1;
        stdout_is_terminal_ = ::isatty(STDOUT_FILENO) != 0;
        stderr_is_terminal_ = saved_stderr_ >= 0 && ::isatty(saved_stderr_) != 0;
        take_console();
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = false;
            running_ = true;
            socket_enabled_ = false;
        }
        if (enable) {
            const int fd = listen_socket(port, address);
            if (fd >= 0) {
                listener_ = fd;
                std::lock_guard<std::mutex> guard(lock_);
                socket_enabled_ = true;
                sockaddr_in sa;
                socklen_t len = sizeof sa;
                port_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : port;
            }
        }
        thread_ = new Thread_Adaptor<RTerminal>(this, &RTerminal::work_loop, "RTerminal");
        g_capturing = this;
        thread_->start();
        info("Init: remote terminal server started on %pa:%d", static_cast<unsigned>(address), port);
        return 0;
    }
}

int RTerminal::listen_socket(int port, uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error("Init: create socket failed. %s(%d)", std::strerror(errno), errno);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct linger linger = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error("Init: bind failed on %pa:%d. %s(%d)", static_cast<unsigned>(address), port, std::strerror(errno),
              errno);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, BACKLOG) != 0) {
        error("Init: listen failed on server socket %d. %s(%d)", fd, std::strerror(errno), errno);
        ::close(fd);
        return -1;
    }
    info("Remote terminal: listening on %pa:%d", static_cast<unsigned>(address), port);
    return fd;
}

bool RTerminal::EnableSocketConnection(bool enable, int port, uint32_t address) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (enable == socket_enabled_)
            return true;
    }
    if (!enable) {
        apply(false, -1);
        std::lock_guard<std::mutex> guard(lock_);
        socket_enabled_ = false;
        port_ = 0;
        return true;
    }
    const int fd = listen_socket(port, address);
    if (fd < 0) {
        error("RTerminal::EnableSocketConnection failed!");
        return false;
    }
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    const int bound = ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : port;
    apply(true, fd);
    std::lock_guard<std::mutex> guard(lock_);
    socket_enabled_ = true;
    port_ = bound;
    return true;
}

void RTerminal::apply(bool open, int fd) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!running_ || !thread_) {
        guard.unlock();
        // No relay: nothing polls the descriptors.
        close_client(false);
        close_listener();
        if (open)
            listener_ = fd;
        return;
    }
    // One change at a time.
    done_.wait(guard, [this] { return !request_.pending; });
    request_.pending = true;
    request_.open = open;
    request_.fd = fd;
    wake();
    done_.wait(guard, [this] { return !request_.pending || stop_; });
    if (request_.pending) {
        // Stopped meanwhile.
        request_.pending = false;
        if (open)
            ::close(fd);
    }
}

void RTerminal::wake() {
    char c = 0;
    if (wake_[1] >= 0 && ::write(wake_[1], &c, 1) < 0) {
        // Full: the relay wakes anyway.
    }
}

void RTerminal::close_listener() {
    close_fd(&listener_);
    close_fd(&visitor_.fd);
}

void RTerminal::close_client(bool report) {
    if (client_ >= 0) {
        close_fd(&client_);
        if (report)
            print_stdout("Remote terminal connection closed\n");
        info("Remote terminal: client disconnected");
    }
    std::lock_guard<std::mutex> guard(lock_);
    has_client_ = false;
}

void RTerminal::accept_visitor() {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        error("work_loop: accept failed. %s(%d)", std::strerror(errno), errno);
        return;
    }
    const uint32_t address = peer.sin_addr.s_addr;
    // Refused connections are closed at once: none of them keeps a descriptor.
    if (client_ >= 0) {
        info("Remote terminal: %pA refused, a client has the shell", unsigned(address));
        ::close(fd);
        return;
    }
    if (const long held = hold_.HeldSeconds(address)) {
        warning("Remote terminal: %pA refused, too many wrong passwords", unsigned(address));
        say_held(fd, held);
        ::close(fd);
        return;
    }
    if (visitor_.fd >= 0) {
        info("Remote terminal: %pA gave no password before the next connection", unsigned(visitor_.peer));
        close_fd(&visitor_.fd);
    }
    visitor_.fd = fd;
    visitor_.peer = address;
    visitor_.typed.clear();
    visitor_.deadline = Clock::now() + std::chrono::milliseconds(PASSWORD_WAIT_MS);
    static const char prompt[] = "Password: ";
    if (!write_out(fd, prompt, sizeof prompt - 1)) {
        close_fd(&visitor_.fd);
        return;
    }
    info("Remote terminal: connection from %pA, asking for the password", unsigned(visitor_.peer));
}

void RTerminal::read_visitor() {
    char buffer[READ_SIZE];
    const ssize_t n = ::recv(visitor_.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        info("Remote terminal: %pA left before giving the password", unsigned(visitor_.peer));
        close_fd(&visitor_.fd);
        return;
    }
    const long used = TakePasswordInput(visitor_.typed, buffer, static_cast<size_t>(n));
    if (used >= 0)
        login(std::string(buffer + used, static_cast<size_t>(n) - static_cast<size_t>(used)));
}

long RTerminal::TakePasswordInput(std::string& typed, const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            size_t next = i + 1;
            // One line end ("\r\n", "\r\0") ends the password.
            if (c == '\r' && next < length && (data[next] == '\n' || data[next] == '\0'))
                ++next;
            return static_cast<long>(next);
        }
        if (typed.size() >= PASSWORD_MAX) {
            typed.assign(1, '\0'); // too long: never the password
            return static_cast<long>(length);
        }
        typed += c;
    }
    return -1;
}

void RTerminal::login(const std::string& rest) {
    bool granted = false;
    const long held = hold_.HeldSeconds(visitor_.peer);
    if (!held) {
        {
            general_info_RA general;
            granted = same_secret(visitor_.typed, general->password.c_str());
        }
        hold_.Result(visitor_.peer, granted);
    }
    std::fill(visitor_.typed.begin(), visitor_.typed.end(), '\0');
    visitor_.typed.clear();
    if (!granted) {
        if (held) {
            warning("Remote terminal: %pA refused, too many wrong passwords", unsigned(visitor_.peer));
            say_held(visitor_.fd, held);
        } else {
            warning("Remote terminal: wrong password from %pA", unsigned(visitor_.peer));
        }
        close_fd(&visitor_.fd);
        return;
    }
    // A visitor is taken only while no client has the shell.
    client_ = visitor_.fd;
    visitor_.fd = -1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        has_client_ = true;
    }
    String line;
    line.format("Remote terminal connected: %pA\n", unsigned(visitor_.peer));
    print_stdout(line);
    info("Remote terminal: %pA gave the password", unsigned(visitor_.peer));
    if (!rest.empty())
        WriteAll(master_, rest.data(), rest.size());
}

void RTerminal::expire_visitors() {
    const Clock::time_point now = Clock::now();
    if (visitor_.fd >= 0 && now >= visitor_.deadline) {
        warning("Remote terminal: no password from %pA within %d s", unsigned(visitor_.peer), PASSWORD_WAIT_MS / 1000);
        close_fd(&visitor_.fd);
    }
}

int RTerminal::wait_ms() const {
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(WAIT_MS);
    if (visitor_.fd >= 0 && visitor_.deadline < next)
        next = visitor_.deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

namespace {

// Carriage returns are for the terminal program, not for a log file.
void write_without_cr(int fd, const char* data, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || data[i] == '\r') {
            if (i > start && !WriteAll(fd, data + start, i - start))
                break;
            start = i + 1;
        }
    }
}

} // namespace

void RTerminal::to_saved_stderr(const char* data, size_t length) {
    if (saved_stderr_ >= 0)
        write_without_cr(saved_stderr_, data, length);
}

void RTerminal::to_stdout(const char* data, size_t length) {
    if (stdout_is_terminal_)
        WriteAll(STDOUT_FILENO, data, length);
    else
        write_without_cr(STDOUT_FILENO, data, length);
}

void RTerminal::from_shell(const char* data, size_t length) {
    if (client_ < 0) {
        to_stdout(data, length);
        return;
    }
    if (!write_out(client_, data, length)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            warning("Remote terminal: the client does not take its output");
        else
            error("work_loop: write failed. %s(%d)", std::strerror(errno), errno);
        close_client(true);
    }
}

bool RTerminal::from_pipe() {
    char buffer[READ_SIZE + 1];
    const ssize_t n = ::read(pipe_[0], buffer, READ_SIZE);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    if (client_ < 0 || !stderr_is_terminal_)
        to_saved_stderr(buffer, static_cast<size_t>(n));
    if (write_terminal(client_, buffer) != 0)
        close_client(true);
    return true;
}

void RTerminal::append_history(const char* line, size_t length) {
    history_.emplace_back(String(line, length, length + 1));
}

void RTerminal::trim_history() {
    while (history_.size() > HISTORY_LINES)
        history_.pop_front();
}

int RTerminal::write_terminal(int fd, char* text) {
    MonitorLock guard(this);
    int result = 0;
    char* line = text;
    for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
        append_history(line, static_cast<size_t>(end - line) + 1);
        if (result == 0 && fd >= 0 &&
            (!write_out(fd, line, static_cast<size_t>(end - line)) || !write_out(fd, "\r\n", 2)))
            result = -1;
    }
    if (*line) {
        append_history(line, std::strlen(line));
        if (result == 0 && fd >= 0 && !write_out(fd, line, std::strlen(line)))
            result = -1;
    }
    trim_history();
    if (result != 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK)
            warning("Remote terminal: the client does not take its output");
        else
            error("write_terminal: write failed. %s(%d)", std::strerror(e), e);
    }
    return result;
}

String RTerminal::tail(int count) {
    MonitorLock guard(this);
    String text;
    const size_t size = history_.size();
    if (count <= 0)
        return text;
    const size_t from = static_cast<size_t>(count) >= size ? 0 : size - static_cast<size_t>(count);
    for (size_t i = from; i < size; ++i)
        text += history_[i];
    return text;
}

size_t RTerminal::HistorySize() {
    MonitorLock guard(this);
    return history_.size();
}

void RTerminal::work_loop() {
    char buffer[READ_SIZE];
    for (;;) {
        Request request;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                break;
            request = request_;
        }
        // Listener changes asked for by other threads.
        if (request.pending) {
            close_client(true);
            close_listener();
            if (request.open)
                listener_ = request.fd;
            std::lock_guard<std::mutex> guard(lock_);
            request_.pending = false;
            done_.notify_all();
        }
        expire_visitors();
        struct pollfd p[7];
        nfds_t n = 0;
        p[n++] = {wake_[0], POLLIN, 0};
        p[n++] = {master_, POLLIN, 0};
        p[n++] = {pipe_[0], POLLIN, 0};
        int input = -1, listener = -1, visitor = -1;
        const int source = client_ >= 0 ? client_ : console_in_;
        if (source >= 0) {
            input = static_cast<int>(n);
            p[n++] = {source, POLLIN, 0};
        }
        if (listener_ >= 0) {
            listener = static_cast<int>(n);
            p[n++] = {listener_, POLLIN, 0};
        }
        if (visitor_.fd >= 0) {
            visitor = static_cast<int>(n);
            p[n++] = {visitor_.fd, POLLIN, 0};
        }
        const int r = ::poll(p, n, wait_ms());
        if (r < 0) {
            if (errno == EINTR)
                continue;
            error("work_loop: poll failed. %s(%d)", std::strerror(errno), errno);
            break;
        }
        if (r == 0)
            continue;
        if (p[0].revents) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (listener >= 0 && (p[listener].revents & POLLIN))
            accept_visitor();
        // Standard error before the shell's terminal: a "sh" command's output,
        // written there before the command ended, goes out before the result
        // line the shell prints after it.
        if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            copying_ = true;
            // Several blocks a pass, so that the log keeps pace with its writers.
            for (int i = 0; i < 16 && from_pipe(); ++i) {
            }
            copying_ = false;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            copying_ = true;
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got > 0)
                from_shell(buffer, static_cast<size_t>(got));
            copying_ = false;
        }
        if (input >= 0 && p[input].revents) {
            const ssize_t got = ::read(source, buffer, sizeof buffer);
            if (got > 0) {
                WriteAll(master_, buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (source == client_) {
                    close_client(true);
                } else {
                    // The console's input ended: watched no more.
                    info("Remote terminal: standard input ended");
                    console_in_ = -1;
                }
            }
        }
        if (visitor >= 0 && visitor_.fd >= 0 && p[visitor].revents)
            read_visitor();
    }
    close_client(false);
    close_listener();
}

int RTerminal::ListeningPort() {
    std::lock_guard<std::mutex> guard(lock_);
    return port_;
}

bool RTerminal::HasClient() {
    std::lock_guard<std::mutex> guard(lock_);
    return has_client_;
}

void RTerminal::DrainCapturedOutput(unsigned long max_ms) {
    RTerminal* terminal = g_capturing.load();
    if (!terminal)
        return;
    // Written bytes pass the slave's output queue and the kernel's hand-over to
    // the master, or the pipe, before the relay can read them: wait until all of
    // them stay empty for a few checks in a row.
    int quiet = 0;
    for (unsigned long waited = 0; waited < max_ms && quiet < 5; waited += 2) {
        int queued = 0;
        int readable = 0;
        int piped = 0;
        if (::ioctl(terminal->slave_, TIOCOUTQ, &queued) != 0 || ::ioctl(terminal->master_, FIONREAD, &readable) != 0 ||
            ::ioctl(terminal->pipe_[0], FIONREAD, &piped) != 0)
            return;
        quiet = (queued == 0 && readable == 0 && piped == 0 && !terminal->copying_.load()) ? quiet + 1 : 0;
        ::usleep(2000);
    }
}

void RTerminal::take_console() {
    console_ = console_in_ >= 0 && ::isatty(console_in_) != 0;
    // The shell reads the keys one by one and echoes them itself: the console
    // hands each key over at once and echoes nothing (Ctrl-C still signals).
    // A program in the background of its terminal leaves its mode alone.
    const pid_t foreground = console_in_ >= 0 ? ::tcgetpgrp(console_in_) : -1;
    if (!console_ || (foreground >= 0 && foreground != ::getpgrp()) ||
        ::tcgetattr(console_in_, &console_mode_) != 0)
        return;
    console_mode_saved_ = true;
    struct termios keys = console_mode_;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(console_in_, TCSANOW, &keys) != 0)
        warning("Init: the console's keys cannot be read one by one. %s(%d)", std::strerror(errno), errno);
}

void RTerminal::give_back_console() {
    // The console is standard input (its relay may have stopped watching it).
    if (console_mode_saved_)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &console_mode_);
    console_mode_saved_ = false;
    console_ = false;
}

void RTerminal::close_all() {
    CloseStream(in_);
    CloseStream(out_);
    for (int* fd : {&master_, &slave_, &pipe_[0], &pipe_[1], &wake_[0], &wake_[1]})
        close_fd(fd);
}

void RTerminal::Shutdown() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_)
            return;
    }
    diag("Shutdown: begin");
    g_capturing = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        done_.notify_all();
    }
    if (thread_) {
        wake();
        thread_->wait();
    }
    // Standard error is the process's own again; what is still in the pipe
    // follows it there.
    std::fflush(stderr);
    if (saved_stderr_ >= 0) {
        ::dup2(saved_stderr_, STDERR_FILENO);
        close_fd(&pipe_[1]);
        char buffer[READ_SIZE + 1];
        for (int i = 0; i < 4096; ++i) {
            const ssize_t n = ::read(pipe_[0], buffer, READ_SIZE);
            if (n <= 0)
                break;
            buffer[n] = '\0';
            to_saved_stderr(buffer, static_cast<size_t>(n));
            write_terminal(-1, buffer);
        }
        close_fd(&saved_stderr_);
    }
    delete thread_;
    thread_ = nullptr;
    close_client(false);
    close_listener();
    close_all();
    give_back_console();
    console_in_ = -1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        socket_enabled_ = false;
        port_ = 0;
    }
    diag("Shutdown: end");
}

} // namespace QD
