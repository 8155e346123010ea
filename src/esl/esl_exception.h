// Root of every error the program throws, and the out-of-memory error of the
// library's allocator. Exceptions are thrown by value and caught by reference; they
// have no virtual operations.
#pragma once

#include "esl/esl_string.h"

class ESL_Exception {
public:
    ESL_Exception() {}
    // The message is formatted with the library formatter (ESL_String::vformat).
    explicit ESL_Exception(const char* format, ...);
    // A copy shares the message text.
    ESL_Exception(const ESL_Exception& other) = default;
    ESL_Exception& operator=(const ESL_Exception& other) = default;
    ~ESL_Exception() = default;

    const char* message() const { return message_.c_str(); }

protected:
    ESL_String message_;
};

class ESL_Out_Of_Memory : public ESL_Exception {
public:
    ESL_Out_Of_Memory() {}
};
