// The download of provisioning files, which the configuration store needs of the
// network services above it: a client that reads one whole file from the
// provisioning server, and the factory that creates such a client for a server.
// The network services install the factory (net/cfg_tftp_download.h); without one
// no client can be created and provisioning reports that.
#pragma once

#include <cstddef>

namespace QD {

class CfgDownloadClient {
public:
    virtual ~CfgDownloadClient() = default;

    // Reads the whole file into *buffer (allocated with malloc; the caller frees it,
    // also after a failure) and returns the number of bytes read, or a negative
    // number on failure. `mode` 1 reads the bytes unchanged. A file longer than
    // `limit` bytes (0: no limit) aborts the transfer and fails.
    virtual int get(const char* file, char** buffer, int mode, size_t limit) = 0;
    // The server's error code of the last transfer (1 "File not found"; 0 also when
    // the failure was not the server's) and its text.
    virtual int last_error() const = 0;
    virtual const char* error_string() const = 0;
};

// Creates a client for the server (a name or a dotted address); throws
// ESL_Exception when it cannot (a name that does not resolve).
using CfgDownloadClientFactory = CfgDownloadClient* (*)(const char* server);

// Installs the factory (null removes it) and returns the one installed before.
// Safe from any thread.
CfgDownloadClientFactory SetCfgDownloadClientFactory(CfgDownloadClientFactory factory);
CfgDownloadClientFactory GetCfgDownloadClientFactory();

} // namespace QD
