// A test tool's side of the audio capture log's TCP service, on 127.0.0.1 with
// bounded waits.
#pragma once

#include "rtp/alog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace alogtest {

using Bytes = std::vector<unsigned char>;

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv = {5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(unsigned char command) { ASSERT_EQ(1, ::send(fd_, &command, 1, MSG_NOSIGNAL)); }
    Bytes receive(size_t n) {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    // Whether anything arrives within ms.
    bool quiet_for(int ms) {
        pollfd p = {fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    // The length field of a reply as a number; -1 when it is malformed.
    long length() {
        Bytes field = receive(10);
        if (field.size() != 10)
            return -1;
        std::string digits(field.begin(), field.end());
        digits = digits.substr(0, digits.find('\0'));
        for (size_t i = digits.size(); i < 10; ++i)
            if (field[i] != 0)
                return -1;
        return digits.empty() ? -1 : std::stol(digits);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Calls Service as the audio thread would, until a waiting client is taken.
inline bool take_client(ALog& log) {
    for (int i = 0; i < 500; ++i) {
        if (log.Service() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace alogtest
