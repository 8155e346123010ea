#include "net/tftp_client.h"

#include "core/qd_power_mgr.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { OP_RRQ = 1, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5 };

const char* const error_texts[] = {
    "Undefined error",     "File not found",        "Access violation",    "Disk full or allocation exceeded",
    "Illegal TFTP operation", "Unknown transfer ID", "File already exists", "No such user",
    "Option negotiation failed",
};

bool resolve(const char* name, uint32_t* address) {
    if (!name || !*name)
        return false;
    struct in_addr in;
    if (::inet_pton(AF_INET, name, &in) == 1) {
        *address = ntohl(in.s_addr);
        return true;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
        return false;
    *address = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return true;
}

} // namespace

TftpDebugGroup::TftpDebugGroup() : ESL_Debug_Group("tftp", true, 1, 35) {}

TFTPClient::TFTPClient(const char* remote, const char* local, const char* interface, int /*flags*/, uint16_t port)
    : QD::KLog(ESL_Singleton<TftpDebugGroup>::instance()), port_(port) {
    static const char* const wrong = "Can not construct tftp client. Wrong remote ip address.";
    if (!resolve(remote, &remote_)) {
        error("%s", wrong);
        throw ESL_Exception("%s", wrong);
    }
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        error("no socket: %s", std::strerror(errno));
        throw ESL_Exception("tftp client: no socket");
    }
    if (interface && *interface &&
        ::setsockopt(socket_, SOL_SOCKET, SO_BINDTODEVICE, interface, socklen_t(std::strlen(interface) + 1)) != 0)
        warning("cannot bind to interface %s: %s", interface, std::strerror(errno));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    uint32_t local_address = INADDR_ANY;
    if (local && *local && !resolve(local, &local_address))
        warning("local address %s not usable; any address taken", local);
    addr.sin_addr.s_addr = htonl(local_address);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error("bind failed: %s", std::strerror(errno));
        ::close(socket_);
        throw ESL_Exception("tftp client: bind failed");
    }
}

TFTPClient::~TFTPClient() {
    if (socket_ >= 0)
        ::close(socket_);
}

const char* TFTPClient::error_text(int code) {
    return code >= 0 && code <= 8 ? error_texts[code] : error_texts[0];
}

const char* TFTPClient::error_string() const { return error_text(error_); }

int TFTPClient::get(const char* file, char** buffer, int mode, size_t limit) {
    error_ = 0;
    if (!file || !*file || !buffer || std::strlen(file) > 255) {
        error("invalid file name");
        return -1;
    }
    unsigned char packet[4 + BLOCK_SIZE];
    // Request: opcode, file name, mode.
    unsigned char request[300];
    size_t len = 0;
    request[len++] = 0;
    request[len++] = OP_RRQ;
    const char* mode_text = mode ? "octet" : "netascii";
    std::memcpy(request + len, file, std::strlen(file) + 1);
    len += std::strlen(file) + 1;
    std::memcpy(request + len, mode_text, std::strlen(mode_text) + 1);
    len += std::strlen(mode_text) + 1;

    struct sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(remote_);
    struct sockaddr_in peer = {}; // the server's transfer port, once known
    bool have_peer = false;

    size_t used = 0, capacity = 0;
    char* data = *buffer; // grown with realloc from the first block on
    // Every failure hands back what the buffer pointer now is (realloc may move it).
    auto fail = [&] {
        *buffer = data;
        return -1;
    };
    uint16_t expected = 1;
    const unsigned char* last = request;
    size_t last_len = len;
    const sockaddr_in* last_to = &server;
    unsigned char ack[4] = {0, OP_ACK, 0, 0};

    for (;;) {
        bool got = false;
        ssize_t n = 0;
        for (int attempt = 0; attempt < TRIES && !got; ++attempt) {
            if (::sendto(socket_, last, last_len, 0, reinterpret_cast<const sockaddr*>(last_to), sizeof *last_to) < 0) {
                error("send failed: %s", std::strerror(errno));
                return fail();
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
            for (;;) {
                const long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count());
                struct pollfd pfd = {socket_, POLLIN, 0};
                if (left <= 0 || ::poll(&pfd, 1, int(left)) <= 0)
                    break;
                struct sockaddr_in from = {};
                socklen_t from_len = sizeof from;
                n = ::recvfrom(socket_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n < 4 || from.sin_addr.s_addr != server.sin_addr.s_addr)
                    continue;
                if (have_peer && from.sin_port != peer.sin_port)
                    continue; // another transfer's packet
                const unsigned op = (unsigned(packet[0]) << 8) | packet[1];
                const unsigned block = (unsigned(packet[2]) << 8) | packet[3];
                if (op == OP_ERROR) {
                    error_ = int(block);
                    packet[sizeof packet - 1] = 0;
                    if (n < ssize_t(sizeof packet))
                        packet[n] = 0;
                    error("%s: %s (%s)", file, error_text(error_), reinterpret_cast<char*>(packet + 4));
                    return fail();
                }
                if (op != OP_DATA || block != expected)
                    continue; // a duplicate or something else: wait on
                if (!have_peer) {
                    peer = from;
                    have_peer = true;
                }
                got = true;
                break;
            }
        }
        if (!got) {
            error("%s: no answer from the server", file);
            return fail();
        }
        QD::PowerMgr::instance()->NotifyNetworkActivity();
        const size_t chunk = size_t(n) - 4;
        if (limit > 0 && used + chunk > limit) {
            // Tell the server to stop, so that it does not send the rest.
            static const unsigned char too_long[] = {0, OP_ERROR, 0, 3, 't', 'o', 'o', ' ', 'l', 'a', 'r', 'g', 'e', 0};
            ::sendto(socket_, too_long, sizeof too_long, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            error_ = 3;
            error("%s: longer than %u bytes; transfer aborted", file, unsigned(limit));
            return fail();
        }
        if (used + chunk + 1 > capacity) {
            const size_t wanted = capacity + BUFFER_STEP;
            char* grown = static_cast<char*>(data ? std::realloc(data, wanted) : std::malloc(wanted));
            if (!grown) {
                error("malloc error: %s(%d)", std::strerror(errno), errno);
                return fail();
            }
            data = grown;
            capacity = wanted;
        }
        std::memcpy(data + used, packet + 4, chunk);
        used += chunk;
        data[used] = 0;
        ack[2] = packet[2];
        ack[3] = packet[3];
        last = ack;
        last_len = sizeof ack;
        last_to = &peer;
        if (chunk < BLOCK_SIZE) {
            ::sendto(socket_, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            *buffer = data;
            debug("%s: %u bytes", file, unsigned(used));
            return int(used);
        }
        ++expected;
    }
}
