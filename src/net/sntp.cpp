#include "net/sntp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace QD {

namespace {

constexpr int64_t kNtpToUnixSeconds = 2208988800LL; // 1900-01-01 to 1970-01-01

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

int64_t now_us() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

} // namespace

uint64_t sntp_timestamp(int64_t unix_us) {
    int64_t seconds = unix_us / 1000000 + kNtpToUnixSeconds;
    int64_t micros = unix_us % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    uint64_t fraction = (uint64_t(micros) << 32) / 1000000;
    return uint64_t(uint32_t(seconds)) << 32 | fraction;
}

int64_t sntp_unix_us(uint64_t timestamp) {
    int64_t seconds = int64_t(timestamp >> 32) - kNtpToUnixSeconds;
    int64_t micros = int64_t(((timestamp & 0xFFFFFFFFu) * 1000000) >> 32);
    return seconds * 1000000 + micros;
}

void sntp_build_request(uint8_t* packet, uint64_t transmit) {
    std::memset(packet, 0, SNTP_PACKET);
    packet[0] = 0x23; // no leap warning, version 4, mode 3 (client)
    put64(packet + 40, transmit);
}

bool sntp_parse_answer(const uint8_t* data, size_t length, uint64_t sent, int64_t received_us, SntpSample* sample,
                       const char** why) {
    const char* reason = nullptr;
    if (!data || length < SNTP_PACKET)
        reason = "short answer";
    else if ((data[0] & 7) != 4)
        reason = "not a server answer";
    else if (((data[0] >> 3) & 7) < 3 || ((data[0] >> 3) & 7) > 4)
        reason = "unknown version";
    else if ((data[0] >> 6) == 3)
        reason = "server not synchronised";
    else if (data[1] == 0 || data[1] > 15)
        reason = "server refuses or has no time (stratum)";
    else if (get64(data + 24) != sent)
        reason = "answer to another request";
    else if (get64(data + 40) == 0 || get64(data + 32) == 0)
        reason = "no time in the answer";
    if (reason) {
        if (why)
            *why = reason;
        return false;
    }
    // t1 our send, t2 the server's receive, t3 the server's send, t4 our receive.
    const int64_t t1 = sntp_unix_us(sent);
    const int64_t t2 = sntp_unix_us(get64(data + 32));
    const int64_t t3 = sntp_unix_us(get64(data + 40));
    const int64_t t4 = received_us;
    sample->offset_us = ((t2 - t1) + (t3 - t4)) / 2;
    sample->delay_us = (t4 - t1) - (t3 - t2);
    if (sample->delay_us < 0)
        sample->delay_us = 0;
    sample->stratum = data[1];
    return true;
}

bool sntp_resolve(const char* server, uint32_t* address) {
    if (!server || !*server)
        return false;
    struct in_addr dotted;
    if (::inet_pton(AF_INET, server, &dotted) == 1) {
        *address = ntohl(dotted.s_addr);
        return true;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(server, nullptr, &hints, &found) != 0 || !found)
        return false;
    *address = ntohl(reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return true;
}

bool sntp_query(uint32_t address, uint16_t port, int timeout_ms, SntpSample* sample, std::string* why) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    struct sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(address);
    // Connected: only datagrams from the server's address and port arrive.
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&server), sizeof server) != 0) {
        *why = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The fraction's low bits are random, so that an answer cannot be guessed.
    static thread_local std::mt19937 noise{std::random_device{}()};
    const uint64_t sent = (sntp_timestamp(now_us()) & ~uint64_t(0xFFFF)) | (noise() & 0xFFFF);
    uint8_t packet[SNTP_PACKET];
    sntp_build_request(packet, sent);
    if (::send(fd, packet, sizeof packet, 0) != ssize_t(sizeof packet)) {
        *why = std::string("send: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ok = false;
    *why = "no answer";
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        uint8_t answer[512];
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        const int64_t received = now_us();
        if (n < 0) {
            *why = std::string("receive: ") + std::strerror(errno); // e.g. refused: nobody listens
            break;
        }
        const char* reason = nullptr;
        if (sntp_parse_answer(answer, size_t(n), sent, received, sample, &reason)) {
            ok = true;
            break;
        }
        *why = reason;
        if (n >= SNTP_PACKET && get64(answer + 24) == sent)
            break; // the server's own answer, refused: no use waiting
    }
    ::close(fd);
    return ok;
}

} // namespace QD
