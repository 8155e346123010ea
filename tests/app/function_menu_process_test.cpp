// test-labels: netns peer pty slow
// The function menu on a running program: qd7 in simulation in a network
// namespace of its own, registered with a SIPp registrar on the namespace's
// loopback, its console in a tmux pane (the display's 14 x 2 window at its top
// left). The Func key at the idle screen opens F01; Func walks on, leaving out
// F03 while forwarding is off (no time server is given, so F05, the date and
// time, is offered) to the DHCP mode and the phone's address; Pound gives the
// idle screen with its clock back. A time server given by name is shown as the
// address dnsmasq, the name server in the program's namespace, gives for it.
#include "app/console_pane_process.h"
#include "support/dns_responder.h"
#include "support/dnsmasq.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <thread>

namespace {

using qdtest::read_text_file;

constexpr int kRegistrarPort = 5072;

const char* const kRegistrarScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER" />
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag02[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Contact:]
Expires: 3600
Content-Length: 0

]]></send>
</scenario>
)";

class FunctionMenuProcess : public qdtest::ConsolePaneProcess {
protected:
    void SetUp() override {
        ConsolePaneProcess::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        write_file("/work/registrar.xml", kRegistrarScenario);
        ASSERT_TRUE(use_shared_network());
    }
    // The registrar, then the program with the time server given (none: empty).
    void start_phone(const std::string& time_server) {
        write_file("/work/TOVB2.cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                   "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\nSNTP_SERVER_ADDR=" +
                       time_server + "\n\n[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                       std::to_string(kRegistrarPort) +
                       "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                       "DEVICE_ID=3000\nFWD_CONDITION=0\n\n[HW_CONFIG]\nLCD_CONTRAST=10\n\n"
                       "[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                       board_validity_section());
        start_sipp({"-sf", work("registrar.xml"), "-i", "127.0.0.1", "-p", std::to_string(kRegistrarPort),
                    "-nostdin", "-trace_msg", "-message_file", work("sipp.msg")});
        start_on_pane({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 200 OK")) << read_text_file(work("sipp.out"));
    }
    // The Func key: Insert as the console's terminal spells it.
    bool func() { return tmux({"send-keys", "-t", "phone", "-l", "\x1b[2~"}) == 0; }
    // Func, then waits (at most 15 s) until row 0 shows another function.
    bool next_function() {
        const std::string before = rows_.empty() ? "" : rows_[0].substr(0, 3);
        if (!func())
            return false;
        for (int i = 0; i < 300; ++i) {
            if (pane_shows("F") && rows_[0].substr(0, 3) != before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits (at most 15 s) for the idle screen: its clock ("--:--" while no
    // time is set), no function title.
    bool idle_shown() {
        for (int i = 0; i < 300; ++i) {
            if (pane_shows("") && (rows_[0] + rows_[1]).find(':') != std::string::npos &&
                rows_[0].compare(0, 1, "F") != 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(FunctionMenuProcess, FuncWalksTheMenuAndPoundGoesBackToTheIdleScreen) {
    start_phone("");
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(idle_shown()) << shown();

    ASSERT_TRUE(func());
    ASSERT_TRUE(pane_shows("F01 Lcd   :10")) << shown();
    for (const char* title : {"F02 CALL F-d", "F04 t OFFSEt", "F05", "F06 H Addr", "F07 dHCP"}) {
        ASSERT_TRUE(func());
        ASSERT_TRUE(pane_shows(title)) << title << " " << shown();
    }
    EXPECT_TRUE(pane_shows("F07 dHCP", "OFF")) << shown();
    // The phone's own address as four octets.
    ASSERT_TRUE(func());
    EXPECT_TRUE(pane_shows("F08 IP", "127  0  0  1")) << shown();
    ASSERT_TRUE(keys("#"));
    EXPECT_TRUE(idle_shown()) << shown();
}

TEST_F(FunctionMenuProcess, ATimeServerGivenByNameIsShownAsItsAddress) {
    // The program's C library asks dnsmasq, in the program's namespace (started
    // from a thread that entered it), for names.
    const std::string etc = path("/resolver");
    make_dirs("/resolver");
    qdtest::DnsResponder::write_resolv_conf(etc + "/resolv.conf", 1);
    qdtest::write_text_file(etc + "/hosts", "127.0.0.1 localhost\n");
    qdtest::write_text_file(etc + "/nsswitch.conf", "hosts: files dns\n");
    use_resolver_files(etc);
    const std::string dns_log = path("/dnsmasq.log");
    qdtest::Dnsmasq dns;
    const bool dns_started =
        dns.start({"--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                   "--log-queries", "--host-record=time.qd7.test,127.0.0.9"},
                  53, dns_log, netns_path());
    ASSERT_TRUE(dns_started) << read_text_file(dns_log);
    start_phone("time.qd7.test");
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(idle_shown()) << shown();
    ASSERT_TRUE(func());
    ASSERT_TRUE(pane_shows("F01 Lcd")) << shown();
    // Whether F05 is offered depends on the time server's answer: Func on until F11.
    for (int i = 0; i < 12 && rows_[0].compare(0, 3, "F11") != 0; ++i)
        ASSERT_TRUE(next_function()) << shown();
    EXPECT_TRUE(pane_shows("F11 ntP", "127  0  0  9")) << shown() << read_text_file(dns_log);
    EXPECT_NE(std::string::npos, read_text_file(dns_log).find("time.qd7.test")) << read_text_file(dns_log);
    ASSERT_TRUE(keys("#"));
    EXPECT_TRUE(idle_shown()) << shown();
}

} // namespace
