#include "ui/terminal.h"

#include "core/qd_button.h"
#include "core/qd_exception.h"
#include "core/qd_key_event.h"
#include "core/qd_thread.h"
#include "core/ui_event_sink.h"
#include "drivers/kbd.h"
#include "esl/esl_assert.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"
#include "ui/curses_lock.h"
#include "ui/ui_manager.h"

#include <cerrno>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <curses.h>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Only a leak-checking build reads this. ncurses's terminal-database iterator
// drops its cached copy of a search path without freeing it when its cache
// expires (a second boundary) in the middle of opening a screen, and a screen
// that cannot be opened (unknown description) keeps its half-made record; those
// blocks are the library's, not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:_nc_first_db\nleak:new_prescr\n";
}

namespace QD {

Terminal::~Terminal() = default;

TermLog::TermLog() : ESL_Debug_Group("term", true, 1, 35) {}

void CloseStream(FILE*& stream) {
    if (stream)
        std::fclose(stream);
    stream = nullptr;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Pseudo-terminal pairs and raw mode ------------------------------------------

namespace {

int c_open_master() { return ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); }
int c_grant(int fd) { return ::grantpt(fd); }
int c_unlock(int fd) { return ::unlockpt(fd); }
int c_slave_name(int fd, char* buf, size_t size) { return ::ptsname_r(fd, buf, size); }
int c_open_slave(const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }
int c_get_attr(int fd, struct termios* mode) { return ::tcgetattr(fd, mode); }
int c_set_attr(int fd, int when, const struct termios* mode) { return ::tcsetattr(fd, when, mode); }

const PtyCalls kCLibraryCalls = {c_open_master, c_grant, c_unlock, c_slave_name,
                                 c_open_slave,  c_get_attr, c_set_attr};

std::mutex& pty_calls_lock() {
    static std::mutex lock;
    return lock;
}
PtyCalls& pty_calls_slot() {
    static PtyCalls calls = kCLibraryCalls;
    return calls;
}
PtyCalls pty_calls() {
    std::lock_guard<std::mutex> guard(pty_calls_lock());
    return pty_calls_slot();
}

} // namespace

PtyCalls SetPtyCalls(const PtyCalls* calls) {
    std::lock_guard<std::mutex> guard(pty_calls_lock());
    PtyCalls before = pty_calls_slot();
    pty_calls_slot() = calls ? *calls : kCLibraryCalls;
    return before;
}

void PseudoTerminalPair(int* master, int* slave) {
    const PtyCalls calls = pty_calls();
    const int m = calls.open_master();
    if (m < 0)
        throw QDException("Cannot open master terminal device");
    if (calls.grant(m) != 0 || calls.unlock(m) != 0) {
        ::close(m);
        throw QDException("Cannot unlock master terminal device");
    }
    char name[128];
    if (calls.slave_name(m, name, sizeof name) != 0) {
        ::close(m);
        throw QDException("Cannot get master terminal device name");
    }
    const int s = calls.open_slave(name);
    if (s < 0) {
        ::close(m);
        throw QDException("Cannot open slave terminal device name");
    }
    *master = m;
    *slave = s;
}

int set_raw_mode(int fd) {
    const PtyCalls calls = pty_calls();
    struct termios mode;
    if (calls.get_attr(fd, &mode) != 0)
        return -1;
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT | PARMRK);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return calls.set_attr(fd, TCSADRAIN, &mode);
}

void UseTerminfoFolder(const char* folder) {
    if (!folder || !*folder)
        return;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const char* current = std::getenv("TERMINFO_DIRS");
    std::string dirs = current ? current : "";
    const std::string first = std::string(folder);
    if (dirs == first || dirs.compare(0, first.size() + 1, first + ":") == 0)
        return;
    // An empty entry stands for the system's database, which stays searched.
    dirs = dirs.empty() ? first + ":" : first + ":" + dirs;
    ::setenv("TERMINFO_DIRS", dirs.c_str(), 1);
}

std::string ProgramTerminfoFolder() {
    ESL_String exe = ESL_OS::get_executable_path();
    if (exe.length() == 0)
        return std::string();
    ESL_String dir = ESL_OS::get_directory(exe.c_str());
    return std::string(dir.c_str()) + "terminfo";
}

// The phone's terminal ------------------------------------------------------

namespace {

// The folder beside the binary itself, where the build puts the description
// when QD_EXE_PATH names a simulation folder without one.
std::string binary_terminfo_folder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    ESL_String dir = ESL_OS::get_directory(path);
    return std::string(dir.c_str()) + "terminfo";
}

bool is_folder(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Whether folder is one of TERMINFO_DIRS's entries.
bool listed(const std::string& folder) {
    const char* dirs = std::getenv("TERMINFO_DIRS");
    if (!dirs)
        return false;
    const std::string list = std::string(":") + dirs + ":";
    return list.find(":" + folder + ":") != std::string::npos;
}

} // namespace

void UseProgramTerminfo() {
    for (const std::string& folder : {binary_terminfo_folder(), ProgramTerminfoFolder()})
        if (is_folder(folder) && !listed(folder))
            UseTerminfoFolder(folder.c_str());
}

QD7Terminal::QD7Terminal(const char* name, Display* display, Keyboard* keyboard)
    : KLog(ESL_Singleton<TermLog>::instance()), display_(display ? display : lcd_driver) {
    if (!name)
        esl_assertion_failed("UI/QD7Terminal", 42, "name != NULL");
    name_ = name;
    // The description "qd7" comes from the program's own database (the program's
    // start has named it already, before its threads).
    UseProgramTerminfo();

    std::unique_ptr<AnsiDriver> driver(new AnsiDriver(keyboard ? keyboard : TKBD::instance(), display_));
    int master = -1, slave = -1;
    PseudoTerminalPair(&master, &slave);
    if (set_raw_mode(slave) != 0) {
        ::close(slave);
        ::close(master);
        throw QDException("Cannot set slave terminal device to raw mode");
    }
    if (set_raw_mode(master) != 0) {
        ::close(slave);
        ::close(master);
        throw QDException("Cannot set master terminal device to raw mode");
    }
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    FILE* stream = ::fdopen(slave, "r+");
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!stream || wake < 0) {
        const int err = errno;
        if (stream)
            std::fclose(stream);
        else
            ::close(slave);
        if (wake >= 0)
            ::close(wake);
        ::close(master);
        throw QDException("Cannot open slave terminal device stream: %s", std::strerror(err));
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    stream_ = stream;
    master_ = master;
    wake_ = wake;
    driver_ = driver.release();
    input_thread_ = new Thread_Adaptor<QD7Terminal>(this, &QD7Terminal::input_loop, "term_in");
    output_thread_ = new Thread_Adaptor<QD7Terminal>(this, &QD7Terminal::output_loop, "term_out");
    running_ = true;
    input_thread_->start();
    output_thread_->start();
}

QD7Terminal::~QD7Terminal() {
    if (running_)
        shutdown();
    delete input_thread_;
    delete output_thread_;
    delete driver_;
    if (stream_)
        std::fclose(stream_);
    if (master_ >= 0)
        ::close(master_);
    if (wake_ >= 0)
        ::close(wake_);
}

int QD7Terminal::setCursorVisibility(int mode) {
    if (!display_)
        return 0;
    return display_->SetCursorMode(mode) ? 1 : 0;
}

void QD7Terminal::shutdown() {
    if (!running_.exchange(false))
        return;
    diag("shutdown begin");
    if (display_)
        display_->Clear();
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; a failure leaves the
        // output thread to its next byte of curses output.
    }
    input_thread_->wait();
    output_thread_->wait();
    diag("shutdown end");
}

// Replies (cursor reports) back to curses; the driver posts keypad keys itself.
void QD7Terminal::input_loop() {
    while (running_) {
        String reply;
        if (driver_->get_key(reply, WAIT_MS) > 0) {
            if (::write(master_, reply.c_str(), reply.length()) < 0) {
                // Lost; curses asks again.
            }
        }
    }
}

// Curses output to the display. Blocks until curses writes or the shut-down.
void QD7Terminal::output_loop() {
    unsigned char buffer[READ_SIZE];
    while (running_) {
        struct pollfd p[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error("Error reading from master terminal device");
            return;
        }
        if (!running_ || p[1].revents)
            return;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            // The slave side is closed only after shutdown.
            error("Error reading from master terminal device");
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char c = buffer[i];
            if (c >= 32 && c < 127)
                diag("'%c'  %d", c, c);
            else
                diag("'?'  %d", c);
            driver_->put_char(c);
        }
    }
}

// The relay terminal ---------------------------------------------------------

RelayTerminal::RelayTerminal(const char* name, const char* type)
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), name_(name ? name : ""), type_(type ? type : "") {}

RelayTerminal::~RelayTerminal() {
    RelayTerminal::shutdown();
}

bool RelayTerminal::open(int rows, int cols, int extra_fd) {
    try {
        PseudoTerminalPair(&master_, &slave_);
    } catch (const QDException& e) {
        error("Terminal %s: %s", name_.c_str(), e.message());
        master_ = slave_ = -1;
        return false;
    }
    // Curses sets the screen's modes itself; until then nothing is echoed.
    struct termios mode;
    if (set_raw_mode(slave_) != 0 || ::tcgetattr(slave_, &mode) != 0) {
        error("Terminal %s: cannot set the pseudo-terminal's modes: %s", name_.c_str(), std::strerror(errno));
        shutdown();
        return false;
    }
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(slave_, TCSANOW, &mode);
    struct winsize size;
    std::memset(&size, 0, sizeof size);
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &size);
    // Keys that the screen does not read are dropped rather than blocking the
    // relay thread, which also drains what the screen writes.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error("Terminal %s: cannot create its wake-up pipe: %s", name_.c_str(), std::strerror(errno));
        shutdown();
        return false;
    }
    int in_fd = ::fcntl(slave_, F_DUPFD_CLOEXEC, 0);
    int out_fd = ::fcntl(slave_, F_DUPFD_CLOEXEC, 0);
    in_ = in_fd >= 0 ? ::fdopen(in_fd, "r") : nullptr;
    out_ = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
    if (!in_ || !out_) {
        if (!in_ && in_fd >= 0)
            ::close(in_fd);
        if (!out_ && out_fd >= 0)
            ::close(out_fd);
        error("Terminal %s: cannot open its streams", name_.c_str());
        shutdown();
        return false;
    }
    std::setvbuf(in_, nullptr, _IONBF, 0);
    rows_ = rows;
    cols_ = cols;
    extra_fd_ = extra_fd;
    stop_ = false;
    relay_ = std::thread(&RelayTerminal::run, this);
    return true;
}

bool RelayTerminal::SendInput(const char* data, size_t length) {
    std::lock_guard<std::mutex> guard(write_lock_);
    if (master_ < 0)
        return false;
    return WriteAll(master_, data, length);
}

void RelayTerminal::run() {
    char thread_name[16];
    std::snprintf(thread_name, sizeof thread_name, "term_%s", name_.c_str());
    ::pthread_setname_np(::pthread_self(), thread_name);
    int extra = extra_fd_;
    char buffer[1024];
    while (!stop_) {
        struct pollfd p[3] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}, {extra, POLLIN, 0}};
        int n = ::poll(p, extra >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error("Terminal %s: poll failed: %s", name_.c_str(), std::strerror(errno));
            return;
        }
        if (p[0].revents)
            break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::read(master_, buffer, sizeof buffer);
            if (r > 0) {
                on_screen_output(buffer, static_cast<size_t>(r));
            } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
                // EIO: no slave side is open any more.
                warning("Terminal %s: screen side closed", name_.c_str());
                return;
            }
        }
        if (extra >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            ssize_t r = (p[2].revents & POLLNVAL) ? -1 : ::read(extra, buffer, sizeof buffer);
            if (r > 0) {
                on_extra_input(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                info("Terminal %s: input ended", name_.c_str());
                extra = -1; // the screen stays
            }
        }
    }
}

void RelayTerminal::shutdown() {
    if (relay_.joinable()) {
        stop_ = true;
        char c = 0;
        if (::write(wake_[1], &c, 1) < 0) {
            // The pipe is non-blocking and was empty; a full pipe already wakes.
        }
        relay_.join();
    }
    CloseStream(in_);
    CloseStream(out_);
    std::lock_guard<std::mutex> guard(write_lock_);
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

StdTerminal::StdTerminal(const char* type, int in_fd, int out_fd)
    : RelayTerminal("std", type), in_fd_(in_fd), out_fd_(out_fd) {
    int rows = 24;
    int cols = 80;
    struct winsize size;
    if (::ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        cols = size.ws_col;
    }
    if (::tcgetattr(in_fd_, &saved_mode_) == 0) {
        // Keys reach curses one by one and unechoed; curses sets the rest on its side.
        mode_saved_ = true;
        struct termios raw = saved_mode_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(in_fd_, TCSANOW, &raw);
    }
    open(rows, cols, in_fd_);
    // Standard output written by others (the log) goes out at once.
    if (out_fd_ == STDOUT_FILENO)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    key_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (key_wake_ < 0)
        error("Terminal %s: cannot create the key thread's wake-up: %s", name(), std::strerror(errno));
    running_ = true;
    key_thread_ = new Thread_Adaptor<StdTerminal>(this, &StdTerminal::key_loop, "term_keys");
    key_thread_->start();
}

StdTerminal::~StdTerminal() {
    StdTerminal::shutdown();
    delete key_thread_;
    if (key_wake_ >= 0)
        ::close(key_wake_);
}

void StdTerminal::shutdown() {
    if (key_thread_ && running_.exchange(false)) {
        const uint64_t one = 1;
        if (key_wake_ >= 0 && ::write(key_wake_, &one, sizeof one) < 0) {
            // The counter is far from full; the thread sees running_ within 200 ms anyway.
        }
        key_thread_->wait();
    }
    RelayTerminal::shutdown();
    if (mode_saved_) {
        ::tcsetattr(in_fd_, TCSANOW, &saved_mode_);
        mode_saved_ = false;
    }
}

void StdTerminal::on_screen_output(const char* data, size_t length) {
    if (!WriteAll(out_fd_, data, length))
        warning("Terminal %s: cannot write the screen: %s", name(), std::strerror(errno));
}

int StdTerminal::setCursorVisibility(int mode) {
    CursesGuard curses;
    return ::curs_set(mode);
}

void StdTerminal::addKeys() {
    struct Binding {
        const char* sequence;
        int key;
    };
    static const Binding bindings[] = {
        // Home and End: tmux, screen, the Linux console; xterm in normal and in
        // application cursor mode; rxvt.
        {"\033[1~", KEY_HOME}, {"\033[H", KEY_HOME}, {"\033OH", KEY_HOME}, {"\033[7~", KEY_HOME},
        {"\033[4~", KEY_END}, {"\033[F", KEY_END}, {"\033OF", KEY_END}, {"\033[8~", KEY_END},
        {"\033[2~", KEY_IC}, {"\033[3~", KEY_DC},
        // The cursor keys in either mode.
        {"\033[A", KEY_UP}, {"\033OA", KEY_UP}, {"\033[B", KEY_DOWN}, {"\033OB", KEY_DOWN},
        {"\033[C", KEY_RIGHT}, {"\033OC", KEY_RIGHT}, {"\033[D", KEY_LEFT}, {"\033OD", KEY_LEFT},
        // F1 to F6: xterm, tmux and screen; rxvt; the Linux console.
        {"\033OP", KEY_F(1)}, {"\033OQ", KEY_F(2)}, {"\033OR", KEY_F(3)}, {"\033OS", KEY_F(4)},
        {"\033[11~", KEY_F(1)}, {"\033[12~", KEY_F(2)}, {"\033[13~", KEY_F(3)}, {"\033[14~", KEY_F(4)},
        {"\033[[A", KEY_F(1)}, {"\033[[B", KEY_F(2)}, {"\033[[C", KEY_F(3)}, {"\033[[D", KEY_F(4)},
        {"\033[[E", KEY_F(5)}, {"\033[15~", KEY_F(5)}, {"\033[17~", KEY_F(6)},
        // Shift+F3 and Shift+F5: xterm, tmux.
        {"\033[1;2R", KEY_F(15)}, {"\033[15;2~", KEY_F(17)},
    };
    // The strings the Linux console and rxvt both send for shifted function
    // keys, their descriptions' F13 to F20. The Linux console sends them for
    // Shift+F1 to Shift+F8, rxvt for Shift+F3 to Shift+F10 (its Shift+F1 and
    // Shift+F2 are F11 and F12). Keys here are numbered as xterm's, whose
    // Shift+Fn is F(12 + n); the description of the terminal the program runs
    // in tells which of the two sends them: the Linux console's own F1 marks it.
    static const char* const shifted[] = {"\033[25~", "\033[26~", "\033[28~", "\033[29~",
                                          "\033[31~", "\033[32~", "\033[33~", "\033[34~"};
    const bool linux_console = DescriptionString(std::getenv("TERM"), "kf1") == "\033[[A";
    const int shift_f1 = linux_console ? 1 : 3; // the Shift+Fn of the first string
    auto bind = [this](const char* sequence, int key) {
        if (::key_defined(sequence) == 0 && ::define_key(sequence, key) == ERR)
            warning("Terminal %s: cannot bind a key sequence to key %d", name(), key);
    };
    for (const Binding& b : bindings)
        bind(b.sequence, b.key);
    for (int i = 0; i < int(std::size(shifted)); ++i)
        bind(shifted[i], KEY_F(12 + shift_f1 + i));
}

bool StdTerminal::wait_keys(int fd, int ms, bool* readable) {
    struct pollfd p[2] = {{key_wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    *readable = false;
    const int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
    if (!running_ || (n > 0 && p[0].revents))
        return false;
    if (n > 0 && fd >= 0) {
        if (p[1].revents & POLLIN) {
            *readable = true;
        } else if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // No keys will come on this side; wait out the pass instead of spinning.
            ::poll(p, 1, ms);
        }
    }
    return running_;
}

bool StdTerminal::read_keys() {
    // Curses may hold more than one key from one read (an unknown escape
    // sequence comes back character by character): take all it has.
    for (;;) {
        int key;
        {
            CursesGuard curses;
            if (!stdscr)
                return running_;
            ::wtimeout(stdscr, 0);
            key = ::wgetch(stdscr);
        }
        if (key == ERR)
            return running_;
        PostToUI(new KeyEvent(key, BN_NONE));
        bool readable;
        if (!wait_keys(-1, KEY_PAUSE_MS, &readable))
            return false;
    }
}

void StdTerminal::key_loop() {
    while (running_) {
        bool screen;
        {
            CursesGuard curses;
            screen = stdscr != nullptr;
        }
        FILE* input = inputFile();
        const int fd = screen && input ? ::fileno(input) : -1;
        bool readable = false;
        if (!wait_keys(fd, KEY_WAIT_MS, &readable))
            break;
        if (readable && !read_keys())
            break;
    }
}

} // namespace QD
