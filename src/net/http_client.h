// HTTP download job: one GET of a "http://host[:port]/path" address on a thread
// of its own, with a limit on the size of the body (ring tones, firmware checks).
#pragma once

#include "core/qd_log.h"
#include "core/qd_thread.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class HttpDebugGroup : public ESL_Debug_Group {
public:
    HttpDebugGroup();
};

class HTTP_client : public QD::KLog {
public:
    enum Result { DONE = 0, RUNNING = 1, FAILED = -1 };
    enum { TIMEOUT_MS = 10000 }; // for the connection and each read

    // Starts the job at once. `limit`: the largest body accepted, in bytes;
    // `timeout_ms`: how long the connection and each read may stay silent.
    HTTP_client(const char* url, size_t limit, unsigned long timeout_ms = TIMEOUT_MS);
    // Cancels and joins the job; frees a body that was not handed over.
    ~HTTP_client() override;
    HTTP_client(const HTTP_client&) = delete;
    HTTP_client& operator=(const HTTP_client&) = delete;

    // RUNNING while the job runs; DONE once, handing over the body (allocated
    // with malloc, NUL-terminated; the caller frees it) and its length; FAILED
    // when the job failed (bad address, no connection, a status other than 200,
    // a body over the limit, cancelled) or the body was already handed over.
    int getData(char** data, size_t* length);
    // Asks the job to stop; it then fails.
    void cancel();
    // The status code of the answer, 0 before one arrived.
    int status() const { return status_; }

    // Splits an address into host, port (80 when not given) and path ("/" when
    // not given); false for anything but "http://".
    static bool parse_url(const char* url, std::string& host, uint16_t& port, std::string& path);

private:
    void run();
    bool fetch();

    std::string url_;
    size_t limit_;
    unsigned long timeout_ms_;
    std::atomic<bool> cancelled_{false};
    std::atomic<int> status_{0};
    std::mutex lock_;
    int result_ = RUNNING;
    char* body_ = nullptr;
    size_t length_ = 0;
    QD::Thread_Adaptor<HTTP_client> thread_;
};
