#include "net/tftp_client.h"

#include "core/qd_power_mgr.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "net/host_lookup.h"
#include "system/net_interface.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5 };

const char* const kErrorTexts[] = {
    "Undefined error",        "File not found",      "Access violation",    "Disk full or allocation error",
    "Illegal TFTP operation", "Unknown transfer ID", "File already exists", "No such user",
    "Server not found",
};

// What the client sends to end a transfer it gives up: code 0, "Communication error".
const unsigned char kCommunicationError[] = {0,   OP_ERROR, 0,   0,   'C', 'o', 'm', 'm', 'u', 'n', 'i', 'c',
                                             'a', 't',      'i', 'o', 'n', ' ', 'e', 'r', 'r', 'o', 'r', 0};

const char* const kWrongRemote = "Can not construct tftp client. Wrong remote ip address.";

void put16(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
    at[1] = static_cast<unsigned char>(value & 0xFF);
}

unsigned get16(const unsigned char* at) { return (unsigned(at[0]) << 8) | at[1]; }

// Sends one datagram, repeating a call interrupted by a signal.
ssize_t send_to(int sock, const void* data, size_t length, const sockaddr_in& to) {
    ssize_t n;
    do {
        QD::PowerMgr::instance()->NotifyNetworkActivity();
        n = ::sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Waits up to `ms` for the socket to become readable; signals do not shorten the
// wait. poll's result.
int wait_readable(int sock, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        struct pollfd pfd = {sock, POLLIN, 0};
        const int n = ::poll(&pfd, 1, left > 0 ? int(left) : 0);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

// One transfer: what moves where, and how far it got. The bytes moved and the
// highest block stored outlive an attempt, so that a new attempt of a download
// continues the file.
struct TFTPClient::Transfer {
    bool download;
    const char* file;
    int fd;        // above 0: the descriptor form
    char** in;     // download into memory
    size_t capacity;
    size_t max;    // largest download into memory, 0: none
    const char* out; // upload from memory
    size_t out_length;
    bool quick;

    uint32_t expected = 1; // block number, compared by its low 16 bits
    uint32_t highest = 0;  // highest block stored
    size_t moved = 0;
    bool seen = false; // a datagram arrived
    bool last = false; // the last block was reached
    bool fatal = false; // no further attempt
    unsigned opcode = 0;
    struct sockaddr_in peer = {};
};

TftpDebugGroup::TftpDebugGroup() : ESL_Debug_Group("tftp", true, 1, 35) {}

TFTPClient::TFTPClient(const char* remote, const char* local_ip, const char* iface, unsigned local_port,
                       uint16_t server_port)
    : QD::KLog(ESL_Singleton<TftpDebugGroup>::instance()), local_port_(local_port) {
    diag("remote='%s' local_ip='%s' iface='%s'", remote ? remote : "", local_ip ? local_ip : "", iface ? iface : "");
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    uint32_t server;
    if (QD::LookUpHost(remote, &server, *this) != 0) {
        KLog::error("%s", kWrongRemote);
        throw ESL_Exception("%s", kWrongRemote);
    }
    server_.sin_addr.s_addr = htonl(server);
    local_.sin_family = AF_INET;
    local_.sin_addr.s_addr = htonl(INADDR_ANY);
    if (local_ip && *local_ip) {
        if (::inet_pton(AF_INET, local_ip, &local_.sin_addr) != 1) {
            warning("local address '%s' is not a dotted address; any address taken", local_ip);
            local_.sin_addr.s_addr = htonl(INADDR_ANY);
        }
    } else if (iface && *iface) {
        const uint32_t address = get_interface_address(iface);
        if (address != 0xFFFFFFFFu)
            local_.sin_addr.s_addr = htonl(address);
        else
            warning("interface '%s' has no address; any address taken", iface);
    }
}

TFTPClient::~TFTPClient() = default;

const char* TFTPClient::error_text(int code) { return code >= 0 && code <= 8 ? kErrorTexts[code] : ""; }

long TFTPClient::write_all(int fd, const void* data, size_t count) {
    const char* at = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, at + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? long(n) : -1;
        done += size_t(n);
    }
    return long(done);
}

long TFTPClient::read_all(int fd, void* data, size_t count) {
    char* at = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, at + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return long(n);
        if (n == 0)
            break;
        done += size_t(n);
    }
    return long(done);
}

int TFTPClient::get(const char* remote_file, char** buffer, bool quick, size_t max) {
    last_error_ = 0;
    char* grown = static_cast<char*>(std::realloc(*buffer, BUFFER_STEP));
    if (!grown) {
        KLog::error("malloc error: %s(%d)", std::strerror(errno), errno);
        return -1;
    }
    *buffer = grown;
    Transfer t{true, remote_file, 0, buffer, BUFFER_STEP, max, nullptr, 0, quick};
    return transfer(t);
}

int TFTPClient::get_fd(const char* remote_file, int fd, bool quick) {
    last_error_ = 0;
    if (fd <= 0) {
        KLog::error("no descriptor to write to (%d)", fd);
        return -1;
    }
    Transfer t{true, remote_file, fd, nullptr, 0, 0, nullptr, 0, quick};
    return transfer(t);
}

int TFTPClient::put(const char* remote_file, buffer data) {
    last_error_ = 0;
    Transfer t{false, remote_file, 0, nullptr, 0, 0, data.data, data.length > 0 ? size_t(data.length) : 0, false};
    return transfer(t);
}

int TFTPClient::put_fd(const char* remote_file, int fd) {
    last_error_ = 0;
    if (fd <= 0) {
        KLog::error("no descriptor to read from (%d)", fd);
        return -1;
    }
    Transfer t{false, remote_file, fd, nullptr, 0, 0, nullptr, 0, false};
    return transfer(t);
}

int TFTPClient::transfer(Transfer& t) {
    if (!t.file)
        t.file = "";
    unsigned char* packet = static_cast<unsigned char*>(std::malloc(2 * PKTSIZE)); // to send, and received
    if (!packet) {
        KLog::error("can't allocate buffer");
        return -1;
    }
    const int attempts = t.download ? (t.quick ? 1 : 3) : 1;
    bool done = false;
    for (int attempt = 1;; ++attempt) {
        t.last = false;
        t.expected = 1;
        t.opcode = t.download ? OP_RRQ : OP_WRQ;
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            KLog::error("open socket error: %s(%d)", std::strerror(errno), errno);
            break;
        }
        warning("%s remote file: '%s'", t.highest > 0 ? "retrying" : "requesting", t.file);
        struct sockaddr_in local = local_;
        if (local_port_ != 0) {
            local.sin_port = htons(uint16_t((local_port_ + port_toggle_) & 0xFFFF));
            port_toggle_ ^= 1;
        }
        if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            KLog::error("bind error: %s(%d)", std::strerror(errno), errno);
            ::close(sock);
            std::free(packet);
            return -1;
        }
        t.peer = server_;
        done = run_attempt(t, sock, packet);
        if (!done)
            send_to(sock, kCommunicationError, sizeof kCommunicationError, t.peer);
        ::close(sock);
        if (done || t.fatal || attempt >= attempts)
            break;
    }
    std::free(packet);
    const int result = done ? int(t.moved) : -1;
    if (result > 0)
        warning("received %u bytes", unsigned(result));
    diag("done: %d", result);
    if (!t.seen) {
        last_error_ = 8;
        info("Absolutely nothing was received from TFTP server");
    }
    return result;
}

TFTPClient::Reading TFTPClient::read_packet(unsigned char* packet, size_t n, bool download, uint32_t expected,
                                            bool last) {
    Reading r;
    if (n < 4)
        return r;
    if (n > PKTSIZE)
        n = PKTSIZE;
    const unsigned op = get16(packet), value = get16(packet + 2);
    const unsigned next = expected & 0xFFFF, before = (expected - 1) & 0xFFFF;
    r.value = value;
    if (op == OP_ERROR) {
        packet[PKTSIZE - 1] = 0;
        if (n < PKTSIZE)
            packet[n] = 0;
        r.kind = Reading::ERROR;
        r.text = packet[4] ? reinterpret_cast<const char*>(packet + 4) : value <= 8 ? kErrorTexts[value] : nullptr;
    } else if (!download) {
        // Once the last block went out any reply ends the upload.
        if (last || (op == OP_ACK && value == before))
            r.kind = Reading::ACK;
    } else if (op == OP_DATA && value == next) {
        r.kind = Reading::DATA;
        r.length = n - 4;
    } else if (op == OP_DATA && value == before && expected > 1) {
        r.kind = Reading::REPEAT;
    }
    return r;
}

bool TFTPClient::store_block(Transfer& t, const unsigned char* data, size_t length) {
    if (t.fd > 0) {
        const long written = write_all(t.fd, data, length);
        debug("fd_write: %d", int(written));
        if (written < 0) {
            KLog::error("write error: %s(%d)", std::strerror(errno), errno);
            return false;
        }
    } else {
        if (t.max > 0 && t.moved + length > t.max) {
            KLog::error("'%s' is larger than %u bytes: transfer refused", t.file, unsigned(t.max));
            last_error_ = 3;
            return false;
        }
        if (t.moved + PKTSIZE + 256 >= t.capacity) {
            char* grown = static_cast<char*>(std::realloc(*t.in, t.capacity + BUFFER_STEP));
            if (!grown) {
                KLog::error("write error: %s(%d)", std::strerror(errno), errno);
                return false;
            }
            *t.in = grown;
            t.capacity += BUFFER_STEP;
        }
        std::memcpy(*t.in + t.moved, data, length);
    }
    t.moved += length;
    return true;
}

// One attempt on its socket: true when the last block was reached. A failure
// that must end the whole transfer sets t.fatal.
bool TFTPClient::run_attempt(Transfer& t, int sock, unsigned char* packet) {
    unsigned char* received = packet + PKTSIZE;
    const int waits = t.download && t.quick ? 2 : 5;
    for (;;) {
        // The packet of the current opcode.
        std::memset(packet, 0, PKTSIZE);
        put16(packet, t.opcode);
        size_t length = 2;
        if (t.opcode == OP_RRQ || t.opcode == OP_WRQ) {
            const size_t name = std::strlen(t.file);
            if (name > MAX_NAME) {
                KLog::error("remote-filename too long");
                return false;
            }
            std::memcpy(packet + 2, t.file, name);
            std::memcpy(packet + 2 + name + 1, "octet", 6);
            length = 2 + name + 1 + 6;
        } else if (t.opcode == OP_ACK) {
            put16(packet + 2, t.expected++);
            length = 4;
        } else if (t.opcode == OP_DATA) {
            put16(packet + 2, t.expected++);
            size_t chunk = 0;
            if (t.fd > 0) {
                const long n = read_all(t.fd, packet + 4, SEGSIZE);
                if (n < 0) {
                    KLog::error("read error: %s(%d)", std::strerror(errno), errno);
                    return false;
                }
                chunk = size_t(n);
            } else if (t.moved < t.out_length) {
                chunk = std::min<size_t>(SEGSIZE, t.out_length - t.moved);
                std::memcpy(packet + 4, t.out + t.moved, chunk);
            }
            t.moved += chunk;
            if (chunk < SEGSIZE)
                t.last = true;
            length = 4 + chunk;
        }

        // Send it and wait for the answer from the server's transfer port.
        ssize_t n = 0;
        Reading reading;
        for (int count = waits;;) {
            if (send_to(sock, packet, length, t.peer) < 0) {
                KLog::error("send error: %s(%d)", std::strerror(errno), errno);
                return false;
            }
            if (t.last && t.opcode == OP_ACK)
                return true; // the final ACK goes out once
            const int ready = wait_readable(sock, WAIT_MS);
            if (ready < 0) {
                KLog::error("select error: %s(%d)", std::strerror(errno), errno);
                t.fatal = true;
                return false;
            }
            if (ready > 0) {
                t.seen = true;
                struct sockaddr_in from = {};
                socklen_t from_length = sizeof from;
                do
                    n = ::recvfrom(sock, received, PKTSIZE, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    KLog::error("recvfrom error: %s(%d)", std::strerror(errno), errno);
                    return false;
                }
                // Only the server may answer, and only from its transfer port once
                // that is known; a datagram too short for a header is nobody's.
                bool ours = n >= 4 && from.sin_addr.s_addr == server_.sin_addr.s_addr;
                if (ours && t.peer.sin_port == server_.sin_port)
                    t.peer.sin_port = from.sin_port;
                ours = ours && from.sin_port == t.peer.sin_port;
                if (ours) {
                    reading = read_packet(received, size_t(n), t.download, t.expected, t.last);
                    if (reading.kind != Reading::DISCARD)
                        break;
                }
                count = waits; // discarded: the packet is sent again
            }
            KLog::error("receive packet timeout");
            if (--count == 0) {
                KLog::error("last retry");
                return t.last; // an upload whose last block went out is done
            }
        }

        // Interpret the answer.
        switch (reading.kind) {
        case Reading::ERROR:
            if (reading.text)
                KLog::error("server error: %s", reading.text);
            last_error_ = int(reading.value);
            t.fatal = true;
            return false;
        case Reading::ACK:
            if (t.last)
                return true;
            t.opcode = OP_DATA; // the next block
            continue;
        case Reading::DATA:
            if (t.expected > t.highest) {
                t.highest = t.expected;
                if (!store_block(t, received + 4, reading.length)) {
                    t.fatal = true;
                    return false;
                }
            }
            if (reading.length < SEGSIZE)
                t.last = true;
            break;
        default: // REPEAT
            KLog::error("ACK missing");
            --t.expected; // acknowledged again
            break;
        }
        t.opcode = OP_ACK;
    }
}
