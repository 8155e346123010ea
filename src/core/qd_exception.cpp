#include "core/qd_exception.h"

#include "esl/esl_string.h"

#include <cstdarg>

namespace QD {

namespace {

// The message of an exception built from a format and its argument list.
ESL_Exception formatted(const char* format, va_list ap) {
    ESL_String text;
    text.vformat(format, ap);
    return ESL_Exception("%s", text.c_str());
}

} // namespace

QDException::QDException(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ESL_Exception::operator=(formatted(format, ap));
    va_end(ap);
}

UIException::UIException(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ESL_Exception::operator=(formatted(format, ap));
    va_end(ap);
}

RTPException::RTPException(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ESL_Exception::operator=(formatted(format, ap));
    va_end(ap);
}

SRTP_Exception::SRTP_Exception(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ESL_Exception::operator=(formatted(format, ap));
    va_end(ap);
}

} // namespace QD
