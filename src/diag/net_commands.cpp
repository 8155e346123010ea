#include "diag/net_commands.h"

#include "core/terminal.h"
#include "diag/diag_phone.h"
#include "net/http_client.h"

#include <strings.h>

void dns_printer::add_server(const char* host, uint16_t port) {
    TTerminal::active()->printf("%s:%d\n", host ? host : "", int(port));
}

int dhcp_status_code(const char* word) {
    static const struct {
        const char* word;
        int code;
    } kWords[] = {{"BUSY", 0}, {"READY", 1}, {"UNAVAIL", 2}, {"ERROR", 4}};
    for (const auto& w : kWords)
        if (strcasecmp(word, w.word) == 0)
            return w.code;
    return -1;
}

// The domain only with exactly three words; further words are ignored.
void cmd_dns(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    const char* service = argv[1];
    const char* proto = argv[2];
    const char* domain = argc == 4 ? argv[3] : nullptr;
    TTerminal::active()->printf("Calling insrv_lookup(%s, %s, %s)\n", service, proto, domain ? domain : "(null)");
    dns_printer printer;
    const int result = insrv_lookup(&printer, service, proto, domain);
    TTerminal::active()->printf("insrv_lookup completed(res=%d)\n", result);
}

void cmd_dhcp_cb(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    const int code = argc == 2 ? dhcp_status_code(argv[1]) : -1;
    if (code < 0) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    if (QD::DiagPhoneProvider* phone = QD::GetDiagPhoneProvider())
        phone->ReportDhcpStatus(code);
    else
        TTerminal::active()->printf("dhcp_cb: no phone to report to\n");
}

void cmd_http_list(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    HTTP_client::get_data(argv[1], argv[2]);
}

void cmd_http_tone(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    HTTP_client::download_ring_file(argv[1]);
}
