#include "rtp/alog.h"

#include "config/config_guards.h"
#include "core/program_options.h"
#include "core/qd_log.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

ALog::~ALog() = default;

const char* const kALogHelp =
    "Audio log control. [clear | off | on] [ch] (Note: at phone start it is clean and on";

namespace {

QD::GlobalLog* glog() { return ESL_Singleton<QD::GlobalLog>::instance(); }
} // namespace

// Serves one client at a time on its own thread, so that neither the audio
// device thread nor any writer ever waits for a client.
class ALogImpl::Server : public ESL_Thread {
public:
    explicit Server(ALogImpl* log) : ESL_Thread("alog_serve"), log_(log) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0)
            throw ESL_Exception("Socket create error code %d", errno);
    }
    ~Server() override {
        stop();
        int fd = client_.exchange(-1);
        if (fd >= 0)
            ::close(fd);
        ::close(wake_fd_);
    }

    void wakeup() override {
        uint64_t one = 1;
        ssize_t r = ::write(wake_fd_, &one, sizeof one);
        (void)r;
    }

    bool busy() const { return busy_.load(); }

    // Takes over an accepted connection; the caller saw busy() false.
    void hand_over(int fd) {
        busy_ = true;
        client_ = fd;
        wakeup();
    }

protected:
    void execute() override {
        pthread_setname_np(pthread_self(), "alog_serve");
        while (!stop_requested()) {
            int fd = client_.exchange(-1);
            if (fd < 0) {
                wait_for(-1, 0);
                continue;
            }
            serve(fd);
            ::close(fd);
            busy_ = false;
        }
    }

private:
    // Blocks until the descriptor is ready for the events (none: only the wake-up)
    // or a stop; true when it is ready and no stop was asked.
    bool wait_for(int fd, short events) {
        pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd, events, 0}};
        for (;;) {
            int r = ::poll(p, fd >= 0 ? 2 : 1, -1);
            if (r < 0 && errno == EINTR) {
                if (stop_requested())
                    return false;
                continue;
            }
            if (r < 0)
                return false;
            if (p[0].revents) {
                uint64_t v;
                ssize_t n = ::read(wake_fd_, &v, sizeof v);
                (void)n;
            }
            if (stop_requested())
                return false;
            if (fd >= 0 && p[1].revents)
                return true;
            if (fd < 0)
                return false;
        }
    }

    bool send_all(int fd, const unsigned char* data, size_t n) {
        while (n > 0) {
            ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
            if (r > 0) {
                data += r;
                n -= static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait_for(fd, POLLOUT))
                    return false;
                continue;
            }
            return false; // the client left
        }
        return true;
    }

    // The byte count, then exactly that many bytes of the stream. Bytes written
    // meanwhile stay for the next request; when the stream was emptied meanwhile
    // (Clear) the rest of the announced length is sent as zeros.
    bool send_stream(int fd, int stream) {
        QD::RingBuffer<unsigned char>& ring = *log_->streams_[stream];
        int32_t n = ring.size();
        unsigned char field[10] = {};
        std::snprintf(reinterpret_cast<char*>(field), sizeof field, "%d", n);
        if (!send_all(fd, field, sizeof field))
            return false;
        unsigned char buf[1024];
        while (n > 0) {
            int32_t want = std::min<int32_t>(n, sizeof buf);
            int32_t got = ring.read(buf, want);
            if (got < want)
                std::memset(buf + got, 0, static_cast<size_t>(want - got));
            if (!send_all(fd, buf, static_cast<size_t>(want)))
                return false;
            n -= want;
        }
        return true;
    }

    void serve(int fd) {
        static const unsigned char greeting[10] = {};
        if (!send_all(fd, greeting, sizeof greeting))
            return;
        for (;;) {
            unsigned char command;
            ssize_t r = ::recv(fd, &command, 1, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait_for(fd, POLLIN))
                    return;
                continue;
            }
            if (r != 1)
                return; // closed or failed
            if (command >= 1 && command <= 3 && !send_stream(fd, command - 1))
                return;
        }
    }

    ALogImpl* log_;
    int wake_fd_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<bool> busy_{false};
};

uint16_t ALogImpl::DefaultPort() { return static_cast<uint16_t>((9900u + g_instance_numbers[0]) % 65536u); }

ALogImpl::ALogImpl(uint16_t port, Clock clock) : clock_(clock ? std::move(clock) : Clock(get_time_ms)) {
    for (auto& s : streams_)
        s.reset(new QD::RingBuffer<unsigned char>(kStreamBytes));
    Clear();

    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        throw ESL_Exception("Socket create error code %d", errno);
    int one = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(socket_, 1) < 0) {
        int error = errno;
        ::close(socket_);
        socket_ = -1;
        throw ESL_Exception("Socket bind error code %d", error);
    }
    socklen_t len = sizeof addr;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    try {
        server_.reset(new Server(this));
    } catch (...) {
        ::close(socket_);
        socket_ = -1;
        throw;
    }
    server_->start();
}

ALogImpl::~ALogImpl() {
    server_.reset();
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

void ALogImpl::Write(const void* data, int32_t length) {
    if (length > 0)
        streams_[RECORDS]->write(static_cast<const unsigned char*>(data), length);
}

void ALogImpl::WriteRx(const void* data, int32_t length) { WriteFrame(RX, data, length); }
void ALogImpl::WriteTx(const void* data, int32_t length) { WriteFrame(TX, data, length); }

void ALogImpl::WriteFrame(int stream, const void* data, int32_t length) {
    const uint32_t now = clock_();
    const uint32_t due = expected_[stream].load(std::memory_order_relaxed);
    // Wrapping ms clock: the gap is the signed difference; an early frame is no gap.
    const int32_t gap = due != 0 ? static_cast<int32_t>(now - due) : 0xFFFFFF;
    if (gap > 10) {
        unsigned char marker[kMarkerBytes] = {0x00, 0x12, 0x43, 0x56};
        alog_put32(marker + 4, (static_cast<uint32_t>(gap) & 0xFFFFFFu) | 1u);
        alog_put32(marker + 8, now);
        streams_[stream]->write(marker, kMarkerBytes);
    }
    const int32_t duration = length > 0 ? length / 8 : 0;
    expected_[stream].store(now + static_cast<uint32_t>(duration), std::memory_order_relaxed);
    if (length > 0)
        streams_[stream]->write(static_cast<const unsigned char*>(data), length);
}

void ALogImpl::Clear() {
    for (auto& e : expected_)
        e.store(0);
    for (auto& s : streams_)
        s->clear();
}

int32_t ALogImpl::Service() {
    if (server_->busy())
        return -1; // the next client waits in the backlog
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    glog()->info("Audio log client %s:%u", text, unsigned(ntohs(peer.sin_port)));
    server_->hand_over(fd);
    return 0;
}

namespace {

bool capture_wanted() {
    if (unit_test_mode())
        return true;
    general_info_RA general;
    return general->debug_sockets || general->utm;
}

// The capturing log, or none when its port could not be opened (then said once).
struct ALogImplHolder {
    ALogImplHolder() {
        try {
            log.reset(new ALogImpl());
        } catch (const ESL_Exception& e) {
            glog()->error("%s", e.message());
        }
    }
    std::unique_ptr<ALogImpl> log;
};


} // namespace

ALog* ALog::instance() {
    if (capture_wanted()) {
        if (ALogImpl* impl = ESL_Singleton<ALogImplHolder>::instance()->log.get())
            return impl;
    }
    return ESL_Singleton<ALogNull>::instance();
}

bool alog_control(ALog* log, const char* word) {
    if (std::strcmp(word, "clear") == 0)
        log->Clear();
    else if (std::strcmp(word, "on") == 0)
        log->SetEnabled(true);
    else if (std::strcmp(word, "off") == 0)
        log->SetEnabled(false);
    else
        return false;
    return true;
}
