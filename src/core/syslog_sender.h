// Local syslog messages in the form of the C library's syslog(): the priority
// value in angle brackets, "Mmm dd hh:mm:ss " (C locale, local time), the
// identity, "[pid]" with LOG_PID, ": " and the text, sent as one datagram to the
// phone's syslog socket "/dev/log".
//
// The C library's syslog() always writes to the host's own socket; this sender
// writes to the phone's, which in simulation lies below the simulation root.
// Without a simulation root nothing is sent, so the host's logging is never fed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace QD {

// As openlog(): identity (kept by pointer, like the C library), options (LOG_PID
// is the one used) and the facility of messages sent without one.
void OpenSyslog(const char* ident, int option, int facility);
// As syslog(priority, "%s", text). Errors are not reported; a message that no
// one receives is lost. Never waits: when the socket's queue is full the message
// is dropped and counted.
void SendSyslog(int priority, const char* text);
// As SendSyslog, for the fatal-signal report inside a signal handler: formats
// into a fixed buffer (the local time from the offset of the last normal
// message), sends without waiting, allocates nothing, and sends nothing (false)
// when the sender is in use, by another thread or by the interrupted one. The
// socket and its address are those the last normal message used.
bool SendSyslogFromSignal(int priority, const char* text);
// The sender's lock, for tests that hold it while a report is made.
std::mutex& SyslogSenderLock();
// Messages dropped so far because the socket's queue was full.
uint32_t SyslogDroppedCount();
// As closelog(): closes the socket and forgets the identity and options.
void CloseSyslog();

// The datagram SendSyslog sends for priority and text at the time `now`.
std::string FormatSyslogMessage(int priority, const char* text, long now);

} // namespace QD
