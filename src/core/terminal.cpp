#include "core/terminal.h"

#include "core/shell.h"
#include "esl/esl_assert.h"
#include "esl/esl_format.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <unistd.h>

TTerminal* TTerminal::active_term_ = nullptr;
TTerminal* tterm = nullptr;

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

TTerminal::TTerminal(FILE* in, FILE* out)
    : in_(in), out_(out), saved_mode_(), erase_is_bs_(false), mode_saved_(false) {
    // Bytes are read one at a time after waiting on the descriptor; a read-ahead
    // buffer would hold typed keys that the wait can no longer see.
    std::setvbuf(in_, nullptr, _IONBF, 0);
    set_raw_mode();
    set_active(this);
    try {
        shell_ = new Shell(this);
    } catch (...) {
        if (active_term_ == this)
            active_term_ = nullptr;
        restore_mode();
        throw;
    }
}

TTerminal::~TTerminal() {
    shell_.reset();
    if (active_term_ == this)
        active_term_ = nullptr;
    restore_mode();
}

TTerminal* TTerminal::active() {
    ESL_ASSERT(active_term_);
    return active_term_;
}

TTerminal* TTerminal::active_or_null() { return active_term_; }

void TTerminal::set_active(TTerminal* term) {
    ESL_ASSERT(term);
    active_term_ = term;
}

void TTerminal::printf(const char* format, ...) {
    ESL_Guard<ESL_Mutex> guard(out_lock_);
    va_list args;
    va_start(args, format);
    esl_vfprintf(out_, format, args);
    va_end(args);
    std::fflush(out_);
}

int TTerminal::putc(int c) {
    ESL_Guard<ESL_Mutex> guard(out_lock_);
    int r = std::fputc(c, out_);
    std::fflush(out_);
    return r;
}

int TTerminal::puts(const char* s) {
    ESL_Guard<ESL_Mutex> guard(out_lock_);
    int r = std::fputs(s, out_);
    std::fflush(out_);
    return r;
}

namespace {

// Waits until fd is readable. SIGCONT (the thread library's wake-up) is let
// through only during the wait: a thread that keeps it blocked otherwise cannot
// lose a wake-up that arrives between its last look at its stop flag and the wait.
int wait_readable(struct pollfd* p) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGCONT);
    return ::ppoll(p, 1, nullptr, &mask);
}

} // namespace

int TTerminal::tgetc() {
    ESL_Guard<ESL_Mutex> guard(in_lock_);
    struct pollfd p = {::fileno(in_), POLLIN, 0};
    int n = wait_readable(&p);
    if (n > 0) {
        if (p.revents & POLLNVAL) {
            say("TTerminal::tgetc - invalid input file descriptor\n");
            return -1;
        }
        int c = std::fgetc(in_);
        return c == EOF ? -1 : c;
    }
    if (n < 0 && errno == EINTR) {
        say("TTerminal::tgetc interrupted\n");
        return 0;
    }
    if (n < 0 && errno == EBADF) {
        say("TTerminal::tgetc - invalid input file descriptor\n");
        return -1;
    }
    return 0;
}

int TTerminal::getc_raw() {
    // The rest of a sequence normally is there already; the wait only matters when
    // it is not, so that a wake-up still ends the read.
    struct pollfd p = {::fileno(in_), POLLIN, 0};
    if (wait_readable(&p) <= 0 || (p.revents & POLLNVAL))
        return -1;
    int c = std::fgetc(in_);
    return c == EOF ? -1 : c;
}

bool TTerminal::input_ready() {
    struct pollfd p = {::fileno(in_), POLLIN, 0};
    return ::poll(&p, 1, 0) >= 1;
}

char* TTerminal::gets(char* buffer, int size) {
    ESL_Guard<ESL_Mutex> guard(in_lock_);
    return std::fgets(buffer, size, in_);
}

void TTerminal::set_raw_mode() {
    int fd = ::fileno(in_);
    if (::tcgetattr(fd, &saved_mode_) != 0) {
        // Not a terminal: nothing to change or put back, and DEL erases.
        std::memset(&saved_mode_, 0, sizeof saved_mode_);
        erase_is_bs_ = false;
        mode_saved_ = false;
        say("Could not set attributes for terminal\n");
        return;
    }
    mode_saved_ = true;
    erase_is_bs_ = saved_mode_.c_cc[VERASE] == 8;

    struct termios raw = saved_mode_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0)
        say("Could not set attributes for terminal\n");
}

void TTerminal::restore_mode() {
    if (mode_saved_)
        ::tcsetattr(::fileno(in_), TCSANOW, &saved_mode_);
}
