#include "diag/rtp_commands.h"

#include "core/terminal.h"
#include "esl/esl_time_zone.h"
#include "system/home_address.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

void append(std::string& text, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        text.append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

// The C library's fixed form of a moment in the phone's zone ("Tue Dec 15 15:31:29 2026\n").
std::string ctime_text(uint32_t seconds) {
    const time_t t = time_t(seconds);
    char text[64] = "";
    if (!qd::tz::local_ctime(t, text))
        return "\n";
    return text;
}

// Dotted form of an IPv4 address in network order.
std::string dotted(uint32_t network_order) {
    in_addr address{};
    address.s_addr = network_order;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Each record follows a separator line, and one more closes the list (so an
// empty list prints a single separator).
void print_records(const std::vector<RtpInfo>& records) {
    static const char kSeparator[] = "---------------------------\n";
    const uint32_t local = GetLocalIpAddress();
    for (const RtpInfo& record : records)
        TTerminal::active()->printf("%s%s", kSeparator, format_rtp_record(record, local).c_str());
    TTerminal::active()->printf("%s", kSeparator);
}

} // namespace

std::string format_rtp_record(const RtpInfo& r, uint32_t local_address) {
    std::string text;
    append(text, "start:     %-25s", ctime_text(r.tv_start.tv_sec).c_str());
    append(text, "timestamp: %-25s", ctime_text(r.tv_ts.tv_sec).c_str());
    append(text, "line:      %-25u\n", unsigned(r.line_));
    append(text, "ip:        %-25sremote ip:     %-25s\n", dotted(htonl(local_address)).c_str(),
           dotted(r.remote_addr_.sin_addr.s_addr).c_str());
    append(text, "port:      %-25uremote port:   %-25u\n", unsigned(r.local_port_), unsigned(ntohs(r.remote_addr_.sin_port)));
    append(text, "ssrc:      %-25uremote ssrc:   %-25u\n", unsigned(r.ssrc_), unsigned(r.remote_ssrc_));
    append(text, "jitter:    %-25uremote jitter: %-25u\n", unsigned(r.jitter_), unsigned(r.remote_jitter_));
    append(text, "jitter max:%-25u\n", unsigned(r.max_jitter_));
    append(text, "lost:      %-25dremote lost:   %-25d\n", int(r.lost_), int(r.remote_lost_));
    append(text, "overflow:  %-25u\n", unsigned(r.overflow_));
    append(text, "underflow: %-25u\n", unsigned(r.underflow_));
    append(text, "sent:      %-25u\n", unsigned(r.sent_));
    append(text, "received:  %-25u\n", unsigned(r.received_));
    append(text, "seq:       %-25uremote seq:    %-25d\n", unsigned(r.seq_), int(r.remote_seq_));
    return text;
}

void cmd_rtp_current(int, char**, const Shell_Cmnd_Context*) { print_records(QD::RTP_Monitor::instance()->GetCurrent()); }

void cmd_rtp_history(int argc, char** argv, const Shell_Cmnd_Context*) {
    if (argc > 1 && std::strcmp(argv[1], "clear") == 0) {
        QD::RTP_Monitor::instance()->ClearHistory();
        TTerminal::active()->printf("done\n");
        return;
    }
    print_records(QD::RTP_Monitor::instance()->GetHistory());
}
