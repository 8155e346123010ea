#include "sip/sip_error.h"

#include <cstdlib>
#include <cstring>

TSipError::TSipError(const char* file, int32_t line, const char* message)
    : file_(file ? strdup(file) : nullptr), line_(line), message_(message ? strdup(message) : nullptr)
{
}

TSipError::~TSipError()
{
    free(file_);
    free(message_);
    file_ = nullptr;
    message_ = nullptr;
    line_ = 0;
}

void TSipError::Print() {}

TStackError::TStackError(const char* file, int32_t line, const char* message, int32_t code)
    : TSipError(file, line, message), code_(code)
{
}

TStackError::~TStackError() = default;

void TStackError::Print() {}

TSdfError::TSdfError(const char* file, int32_t line, const char* message, int32_t code)
    : TSipError(file, line, message), code_(code)
{
}

TSdfError::~TSdfError() = default;

void TSdfError::Print() {}
