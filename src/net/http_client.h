// HTTP/1.0 client: one GET of one URL on a thread of its own ("HTTP_cli"), the
// body kept in memory for the creator. The creator polls getData until the job
// has ended (or gives up with cancel), takes the body and destroys the client.
// No persistent connections, chunked bodies, redirects or authentication; only
// the reply's status line is read. A proxy is used when the environment
// variable "http_proxy" is set. Ring sounds, the sound server's directory
// listing and two test-terminal commands use it.
#pragma once

#include "core/qd_string.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

// The trace group "http_cli" (enabled, maximum level 1, format 35).
class HttpDebugGroup : public ESL_Debug_Group {
public:
    HttpDebugGroup();
};

// The failure of a job: its error code (see HTTP_client) and message.
class HC_Exception : public ESL_Exception {
public:
    HC_Exception(int32_t code, const char* format, ...);
    int32_t code() const { return code_; }

private:
    int32_t code_;
};

class HTTP_client : public ESL_Thread {
public:
    // Error codes of a failed job (getError).
    enum Error : int32_t {
        ERR_CANCELLED = 0,
        ERR_MEMORY = 1,
        ERR_NETWORK = 2,
        ERR_TIMEOUT = 3,     // no connection or no data within 30 s
        ERR_REQUEST = 4,     // bad or too long URL, other scheme without proxy, unknown host
        ERR_UNAUTHORIZED = 5, // status 401
        ERR_FORBIDDEN = 6,   // status 403
        ERR_STATUS = 7,      // any other status, a "200" without body, no status line
        ERR_SERVER = 8,      // status 5xx
        ERR_TOO_LARGE = 9,   // a body longer than the maximum
    };
    enum { MAX_URL = 8192, WAIT_MS = 30000, READ_SIZE = 8192, GROW_STEP = 65536, MAX_SCHEME = 50, MAX_HOST = 4096 };

    // Starts the job: the URL (each space sent as "%20") and the largest body
    // accepted, in bytes.
    HTTP_client(const char* url, long max);
    // Stops the job (a waiting connect or read ends at once) and joins it. A body
    // handed out by getData is the caller's; one never collected is freed.
    ~HTTP_client() override;

    // Ends the job early: true, with the job failed with code 0; false when the
    // job had already ended.
    bool cancel();
    // 1 while the job runs (outputs untouched); else the outcome, 0 with the body
    // (malloc'ed, NUL-terminated after its length; the caller frees it with free)
    // or 2 with null and 0. The body is handed out once; later calls give null.
    int getData(void** data, long* length);
    // The error code of a failed job.
    int32_t getError();

    // The names of the files with the extension (case ignored) linked from a
    // directory listing; each "<br>" in the text becomes a line feed. A new list
    // (the caller deletes it), or null when there is no text or the pattern does
    // not compile.
    static std::list<QD::String>* parse_listing(char* text, const char* extension);
    // Test-terminal commands: prints the files with the extension listed at the
    // URL; installs the sound file at the URL as the custom ring of internal calls.
    static void get_data(const char* url, const char* extension);
    static void download_ring_file(const char* url);

    // The size of a reply's header: up to and with the first blank line (a line
    // feed followed by a line feed or by CR LF), the whole reply without one. The
    // status (3 characters after the status line's first space) and the reason
    // behind it (at most 31 characters, without the CR) are copied, zero-filled.
    static long split_reply(const char* reply, long length, char status[4], char reason[32]);
    // The header's size when its blank line is in the data, else -1.
    static long header_end(const char* reply, long length);

    // Breaks a waiting connect or read (the stop and cancel wake-up).
    void wakeup() override;

protected:
    void execute() override;

private:
    struct Url {
        std::string scheme, host, path;
        int port = 80;
    };
    void transfer();
    void parse_url(const std::string& text, Url& url);
    bool cancelled();
    void check_point();
    // Waits until the socket is ready for `events`; false after WAIT_MS.
    bool wait_socket(short events);

    int socket_ = -1;
    char* data_ = nullptr;
    int32_t data_len_ = 0;
    char status_text_[4] = {};
    char reason_[32] = {};
    int result_ = 0;
    int32_t error_ = 0;
    std::string url_;
    long max_size_;
    ESL_Mutex lock_;
    std::atomic<bool> active_{true};
    bool handed_out_ = false;
    int wake_fd_ = -1;
};
