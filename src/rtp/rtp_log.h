// The log of the RTP stream code (debug group "qd_rtp") with its two printf-style
// writers, and the exception the stream code throws.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_exception.h"

#include <cstdint>

class ESL_Debug_Group;

// One process-wide instance on the group "qd_rtp" (enabled, maximum level 1,
// format 35).
class RTPLog : public QD::KLog {
public:
    static RTPLog* instance();
    RTPLog();
    static ESL_Debug_Group* group();
};

// Through RTPLog at error and diag level.
void RTP_Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void RTP_Diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure inside the stream code; its text keeps at most 253 characters.
class RTP_Exception : public ESL_Exception {
public:
    static constexpr size_t kTextLimit = 254; // with the terminating zero

    explicit RTP_Exception(const char* format, ...);
    // Writes the text with RTP_Error.
    void Log() const;
    const char* text() const { return text_; }
    // The port a bind found in use by another socket (EADDRINUSE); 0 for any
    // other failure.
    uint16_t port_in_use() const { return port_in_use_; }
    void set_port_in_use(uint16_t port) { port_in_use_ = port; }

private:
    char text_[256];
    uint16_t port_in_use_ = 0;
};
