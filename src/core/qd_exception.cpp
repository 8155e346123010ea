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

#define QD_FORMATTED_EXCEPTION(Class)                   \
    Class::Class(const char* format, ...) {             \
        va_list ap;                                     \
        va_start(ap, format);                           \
        ESL_Exception::operator=(formatted(format, ap)); \
        va_end(ap);                                     \
    }

QD_FORMATTED_EXCEPTION(QDException)
QD_FORMATTED_EXCEPTION(UIException)
QD_FORMATTED_EXCEPTION(RTPException)
QD_FORMATTED_EXCEPTION(SRTP_Exception)

#undef QD_FORMATTED_EXCEPTION

} // namespace QD
