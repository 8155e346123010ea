#include "core/syslog_sender.h"

#include "esl/esl_format.h"
#include "esl/esl_time_zone.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace QD {

namespace {

std::mutex g_lock;
const char* g_ident = nullptr;
int g_option = 0;
int g_facility = LOG_USER;
int g_socket = -1;
std::atomic<uint32_t> g_dropped{0};
// The phone's syslog socket address, kept by normal sends for the signal path
// (which cannot map the path: that allocates).
sockaddr_un g_address;
bool g_address_ready = false;
// The local time's offset from UTC of the last normal message, in seconds.
std::atomic<long> g_utc_offset{0};

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

void OpenSyslog(const char* ident, int option, int facility) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (ident)
        g_ident = ident;
    g_option = option;
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0)
        g_facility = facility;
}

void CloseSyslog() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_socket >= 0)
        ::close(g_socket);
    g_socket = -1;
    g_ident = nullptr;
    g_option = 0;
    g_facility = LOG_USER;
}

static std::string format_locked(int priority, const char* text, long now) {
    if ((priority & LOG_FACMASK) == 0)
        priority |= g_facility;
    std::string out;
    char head[64];
    std::snprintf(head, sizeof head, "<%d>", priority);
    out = head;
    time_t t = static_cast<time_t>(now);
    struct tm tm;
    if (qd::tz::local_time(t, &tm) && tm.tm_mon >= 0 && tm.tm_mon < 12) {
        g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
        std::snprintf(head, sizeof head, "%s %2d %02d:%02d:%02d ", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
        out += head;
    }
    out += g_ident ? g_ident : program_invocation_short_name;
    if (g_option & LOG_PID) {
        std::snprintf(head, sizeof head, "[%d]", static_cast<int>(::getpid()));
        out += head;
    }
    out += ": ";
    out += text ? text : "";
    return out;
}

std::string FormatSyslogMessage(int priority, const char* text, long now) {
    std::lock_guard<std::mutex> guard(g_lock);
    return format_locked(priority, text, now);
}

void SendSyslog(int priority, const char* text) {
    if (!qd::sim::active())
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    std::string message = format_locked(priority, text, static_cast<long>(std::time(nullptr)));
    if (g_socket < 0) {
        // Non-blocking: a tracing thread (which may hold the debug manager's lock)
        // never waits for a slow reader; a full queue drops the line instead.
        g_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (g_socket < 0)
            return;
    }
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string path = qd::sim::map_path("/dev/log");
    if (path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    g_address = address;
    g_address_ready = true;
    ssize_t sent;
    do
        sent = ::sendto(g_socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
        g_dropped.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(long days, int* month, int* day) {
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

} // namespace

bool SendSyslogFromSignal(int priority, const char* text) {
    if (!g_lock.try_lock())
        return false;
    std::lock_guard<std::mutex> guard(g_lock, std::adopt_lock);
    if (g_socket < 0 || !g_address_ready)
        return false;
    if ((priority & LOG_FACMASK) == 0)
        priority |= g_facility;
    const long local = static_cast<long>(::time(nullptr)) + g_utc_offset.load(std::memory_order_relaxed);
    long days = local / 86400;
    long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int month = 1, day = 1;
    civil_from_days(days, &month, &day);
    char message[1200];
    int n = esl_snprintf(message, sizeof message, "<%d>%s %2d %02d:%02d:%02d %s", priority, kMonths[month - 1], day,
                         static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                         static_cast<int>(seconds % 60), g_ident ? g_ident : program_invocation_short_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof message)
        return false;
    if (g_option & LOG_PID)
        n += esl_snprintf(message + n, sizeof message - static_cast<size_t>(n), "[%d]", static_cast<int>(::getpid()));
    if (static_cast<size_t>(n) >= sizeof message)
        return false;
    n += esl_snprintf(message + n, sizeof message - static_cast<size_t>(n), ": %s", text ? text : "");
    size_t length = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;
    ssize_t sent;
    do
        sent = ::sendto(g_socket, message, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address);
    while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

std::mutex& SyslogSenderLock() { return g_lock; }

uint32_t SyslogDroppedCount() { return g_dropped.load(std::memory_order_relaxed); }

} // namespace QD
