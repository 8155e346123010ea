// TFTP client (octet mode, 512-byte blocks, no options): moves one whole file at
// a time between the phone and a TFTP server, on the caller's thread. The
// provisioning files are fetched into memory with get() in quick mode; the
// other operations download into a descriptor and upload from a buffer or a
// descriptor.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_debug_group.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The trace group "tftp" (enabled, maximum level 1, format 35).
class TftpDebugGroup : public ESL_Debug_Group {
public:
    TftpDebugGroup();
};

class TFTPClient : public QD::KLog {
public:
    enum {
        DEFAULT_PORT = 69,
        SEGSIZE = 512,        // data bytes of a full block
        PKTSIZE = SEGSIZE + 4, // the one packet buffer of a transfer
        BUFFER_STEP = 8196,   // growth of a download buffer
        MAX_NAME = 506,       // longest remote file name
        WAIT_MS = 5000,       // one wait for a datagram
    };

    // An upload's source in memory.
    struct buffer {
        const char* data;
        int length;
    };

    // `remote`: the server by name or dotted address (IPv4 only); anything else
    // logs and throws ESL_Exception "Can not construct tftp client. Wrong remote
    // ip address.". Sockets bind to `local_ip` when given and not empty, else to
    // the address of interface `iface` when given, else to any address; to
    // `local_port` and the port above it in turn when it is not 0 (else an
    // ephemeral port). Requests go to `server_port` of the server.
    TFTPClient(const char* remote, const char* local_ip, const char* iface, unsigned local_port,
               uint16_t server_port = DEFAULT_PORT);
    ~TFTPClient() override;
    TFTPClient(const TFTPClient&) = delete;
    TFTPClient& operator=(const TFTPClient&) = delete;

    // Downloads into a heap buffer: *buffer is allocated (or, when not null,
    // resized) to 8196 bytes and grows in steps of 8196; it always holds the
    // current buffer, also after a failure, and the caller frees it. The data is
    // not NUL-terminated. A file longer than `max` bytes (0: no limit) is refused:
    // the server gets an ERROR packet and the last error is 3. Quick mode waits
    // twice for each packet in one attempt instead of five times in three.
    // Returns the number of bytes received, or -1.
    int get(const char* remote_file, char** buffer, bool quick, size_t max = 0);
    // Downloads, writing each block to `fd` (above 0).
    int get_fd(const char* remote_file, int fd, bool quick);
    // Uploads `data.length` bytes of `data.data`.
    int put(const char* remote_file, buffer data);
    // Uploads what can be read from `fd` (above 0) until its end.
    int put_fd(const char* remote_file, int fd);

    using QD::KLog::error; // the log's error line beside the accessor

    // The error code of the last transfer (0 before and at the start of each; the
    // server's code, or 8 when nothing at all was received) and its text.
    int error() const { return last_error_; }
    const char* error_string() const { return error_text(last_error_); }
    // The text of a code: RFC 1350's for 0 to 7, "Server not found" for 8, empty
    // from 9 on.
    static const char* error_text(int code);

    // Writes all bytes (repeating interrupted calls); the negative result of a
    // failed write, else the count.
    static long write_all(int fd, const void* data, size_t count);
    // Reads until `count` bytes or the end; the bytes read, or the negative result
    // of a failed read.
    static long read_all(int fd, void* data, size_t count);

    // What a datagram from the server's transfer port means to a transfer in its
    // state: a download or an upload, the block number it expects next (compared
    // by its low 16 bits) and whether its last block went out.
    struct Reading {
        enum Kind {
            DISCARD, // too short, or it does not fit the transfer
            ERROR,   // the server ends the transfer: value is its code
            DATA,    // download: the expected block, `length` bytes from offset 4
            REPEAT,  // download: the block before again (our ACK was lost)
            ACK,     // upload: the block sent was acknowledged (or the reply to the last one came)
        } kind = DISCARD;
        unsigned value = 0;
        const char* text = nullptr; // ERROR: the message, else the code's text; null for neither
        size_t length = 0;
    };
    // `packet` is a 516-byte packet buffer that holds `n` received bytes; an
    // ERROR message is ended with a NUL inside it.
    static Reading read_packet(unsigned char* packet, size_t n, bool download, uint32_t expected, bool last);

private:
    struct Transfer;
    int transfer(Transfer& t);
    bool run_attempt(Transfer& t, int sock, unsigned char* packet);
    bool store_block(Transfer& t, const unsigned char* data, size_t length);

    struct sockaddr_in server_ = {}; // address and request port
    int last_error_ = 0;
    struct sockaddr_in local_ = {};
    unsigned local_port_;
    unsigned port_toggle_ = 0;
};
