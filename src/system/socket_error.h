// Error thrown by the socket classes, and the "sock" trace group they share.
#pragma once

#include "esl/esl_debug_group.h"
#include "esl/esl_exception.h"

#include <cstdarg>
#include <cstdint>

// Message: the caller's text, then ", error %d (%s)" with the error number (its
// absolute value: an interrupted wait is stored as -EINTR) and its system text.
class Socket_Error : public ESL_Exception {
public:
    // Takes the error number from errno.
    explicit Socket_Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Socket_Error(int32_t error, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The errno value of the failure (negated for an interrupted wait).
    int32_t error_;

private:
    void build(const char* format, va_list args);
};

// The process-wide trace group "sock": enabled, level 1, format 35. Levels: 0
// failures, 1 warnings, 2 notes, 3 one line per call, 4 byte counts. Creating it
// reads the IP mode, so the address letters of its lines exist.
class Sock_Log : public ESL_Debug_Group {
public:
    Sock_Log();
};

ESL_Debug_Group& sock_log();
