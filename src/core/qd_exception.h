// Exceptions of the application: QDException (with UIException and RTPException
// below it) and SRTP_Exception, all ESL_Exceptions with a printf-style message.
#pragma once

#include "esl/esl_exception.h"

namespace QD {

class QDException : public ESL_Exception {
public:
    QDException() {}
    explicit QDException(const char* format, ...);
};

class UIException : public QDException {
public:
    UIException() {}
    explicit UIException(const char* format, ...);
};

class RTPException : public QDException {
public:
    RTPException() {}
    explicit RTPException(const char* format, ...);
};

class SRTP_Exception : public ESL_Exception {
public:
    SRTP_Exception() {}
    explicit SRTP_Exception(const char* format, ...);
};

} // namespace QD
