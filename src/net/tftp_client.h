// TFTP read client: fetches one whole file from a TFTP server into memory
// (provisioning files, ring tones).
#pragma once

#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <cstddef>
#include <cstdint>

// The trace group "tftp" (enabled, maximum level 1, format 35).
class TftpDebugGroup : public ESL_Debug_Group {
public:
    TftpDebugGroup();
};

class TFTPClient : public QD::KLog {
public:
    enum { DEFAULT_PORT = 69, BLOCK_SIZE = 512, BUFFER_STEP = 8196, TIMEOUT_MS = 1000, TRIES = 5 };

    // The server by name or dotted address; a name that does not resolve logs and
    // throws ESL_Exception "Can not construct tftp client. Wrong remote ip
    // address.". A null or empty local address and interface bind to any local
    // address. `port` is the server's port.
    TFTPClient(const char* remote, const char* local, const char* interface, int flags,
               uint16_t port = DEFAULT_PORT);
    ~TFTPClient() override;
    TFTPClient(const TFTPClient&) = delete;
    TFTPClient& operator=(const TFTPClient&) = delete;

    // Reads the whole file into *buffer (allocated with malloc, or grown with
    // realloc when *buffer is not null; the caller frees it) in steps of 8196
    // bytes. `mode` 0 reads "netascii", any other value "octet". The number of
    // bytes read, or -1 on failure; last_error() then holds the TFTP error code.
    // A file longer than `limit` bytes (0: no limit) is refused: the transfer is
    // ended with the error "Disk full or allocation exceeded" (3) sent to the
    // server, and that code is the last error.
    int get(const char* file, char** buffer, int mode, size_t limit = 0);

    // The code of the last transfer (0 also when the failure was not the
    // server's), and its text.
    int last_error() const { return error_; }
    const char* error_string() const;
    static const char* error_text(int code);

private:
    uint32_t remote_ = 0; // host order
    uint16_t port_;
    int socket_ = -1;
    int error_ = 0;
};
