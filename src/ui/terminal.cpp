#include "ui/terminal.h"

#include "core/qd_log.h"
#include "esl/esl_singleton.h"
#include "ui/ui_manager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace QD {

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

Terminal::Terminal(const char* name, const char* type)
    : KLog(ESL_Singleton<UIDebugGroup>::instance()), name_(name ? name : ""), type_(type ? type : "") {}

Terminal::~Terminal() {
    Terminal::shutdown();
}

bool Terminal::open(int rows, int cols, int extra_fd) {
    struct termios mode;
    ::cfmakeraw(&mode);
    struct winsize size;
    std::memset(&size, 0, sizeof size);
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    if (::openpty(&master_, &slave_, nullptr, &mode, &size) != 0) {
        error("Terminal %s: cannot open a pseudo-terminal: %s", name_.c_str(), std::strerror(errno));
        master_ = slave_ = -1;
        return false;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Keys that the screen does not read are dropped rather than blocking the
    // reader thread, which also drains what the screen writes.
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
    reader_ = std::thread(&Terminal::run, this);
    return true;
}

bool Terminal::SendInput(const char* data, size_t length) {
    std::lock_guard<std::mutex> guard(write_lock_);
    if (master_ < 0)
        return false;
    return WriteAll(master_, data, length);
}

void Terminal::run() {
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

void Terminal::shutdown() {
    if (reader_.joinable()) {
        stop_ = true;
        char c = 0;
        if (::write(wake_[1], &c, 1) < 0) {
            // The pipe is non-blocking and was empty; a full pipe already wakes.
        }
        reader_.join();
    }
    if (in_) {
        std::fclose(in_);
        in_ = nullptr;
    }
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
    std::lock_guard<std::mutex> guard(write_lock_);
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

StdTerminal::StdTerminal(const char* type, int in_fd, int out_fd)
    : Terminal("std", type), in_fd_(in_fd), out_fd_(out_fd) {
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
}

StdTerminal::~StdTerminal() {
    StdTerminal::shutdown();
}

void StdTerminal::shutdown() {
    Terminal::shutdown();
    if (mode_saved_) {
        ::tcsetattr(in_fd_, TCSANOW, &saved_mode_);
        mode_saved_ = false;
    }
}

void StdTerminal::on_screen_output(const char* data, size_t length) {
    if (!WriteAll(out_fd_, data, length))
        warning("Terminal %s: cannot write the screen: %s", name(), std::strerror(errno));
}

QD7Terminal::QD7Terminal(const char* name, Display* display)
    : Terminal(name, kType),
      driver_(display, [this](const std::string& answer) { SendInput(answer.data(), answer.size()); }) {
    open(Display::SCREEN_LINE, Display::SCREEN_COL, -1);
}

QD7Terminal::~QD7Terminal() {
    shutdown();
}

void QD7Terminal::on_screen_output(const char* data, size_t length) {
    driver_.Write(data, length);
}

} // namespace QD
