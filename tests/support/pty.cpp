#include "support/pty.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace qdtest {

PtyPair::~PtyPair() { close(); }

bool PtyPair::open() {
    close();
    // cfmakeraw sets the modes only: the control characters start cleared.
    struct termios tio{};
    ::cfmakeraw(&tio);
    if (::openpty(&master, &slave, nullptr, &tio, nullptr) != 0) {
        master = slave = -1;
        return false;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
}

void PtyPair::close() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
}

bool PtyPair::type(const std::string& text) const {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(master, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string PtyPair::read_until(const std::string& until, int timeout_ms) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (until.empty() || got.find(until) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        struct pollfd p = {master, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n <= 0)
            continue;
        char buf[1024];
        ssize_t r = ::read(master, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

} // namespace qdtest
