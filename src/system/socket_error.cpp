#include "socket_error.h"

#include "ip_mode.h"
#include "system/sys_utils.h"

#include "esl/esl_singleton.h"
#include "esl/esl_string.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

Socket_Error::Socket_Error(const char* format, ...) : error_(errno) {
    va_list args;
    va_start(args, format);
    build(format, args);
    va_end(args);
}

Socket_Error::Socket_Error(int32_t error, const char* format, ...) : error_(error) {
    va_list args;
    va_start(args, format);
    build(format, args);
    va_end(args);
}

void Socket_Error::build(const char* format, va_list args) {
    ESL_String text;
    text.vformat(format, args);
    int32_t number = error_ < 0 ? -error_ : error_;
    message_.format("%s, error %d (%s)", text.c_str(), static_cast<int>(number), error_text(number));
}

Sock_Log::Sock_Log() : ESL_Debug_Group("sock", true, 1, 35) {
    // The socket traces print addresses with the IP letters of the formatter,
    // which exist once the IP mode has been read; a socket bound to an IPv4
    // address never asks for the mode itself.
    get_ip_mode();
}

ESL_Debug_Group& sock_log() { return *ESL_Singleton<Sock_Log>::instance(); }
