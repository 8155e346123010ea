// test-labels: netns peer pty slow
// The system window of a running program on its console (a tmux pane whose
// terminal is the program's console, the display's 14 x 2 window at its top
// left): static settings show the start-up banner until the phone is ready,
// then the idle clock; a provisioning server that never answers shows the
// TFTP lookup with its counter, then its error, held for the event display
// time after the phone is ready; a registrar (SIPp) that refuses the phone's
// REGISTER with 403 leaves the registration's progress window saying
// "SIP Err" while its counter runs.
#include "app/console_pane_process.h"
#include "support/sipp_process.h"
#include "support/tmux_server.h"

#include <fcntl.h>
#include <sched.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr int kRegistrarPort = 5070;

const char* const kRefusingRegistrar = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="refusing registrar">
  <recv request="REGISTER" />
  <send><![CDATA[
SIP/2.0 403 Forbidden
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

class SystemWindowProcess : public qdtest::ConsolePaneProcess {
protected:
    void SetUp() override {
        ConsolePaneProcess::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set();
    }

    // The pane's first row, cut to the display's 14 columns.
    std::string first_row() {
        std::string text;
        tmux({"capture-pane", "-p", "-t", "phone"}, &text);
        return text.substr(0, std::min(text.find('\n'), size_t(14)));
    }
    // Waits (at most 20 s) until the pane's first row passes the test.
    template <class Test>
    bool pane_row(Test test, std::string* row) {
        for (int i = 0; i < 400; ++i) {
            *row = first_row();
            if (test(*row))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The pane's two display rows (trailing blanks are not part of a row).
    std::vector<std::string> display_rows() {
        std::vector<std::string> rows = server_->rows("phone", 2, 14);
        for (std::string& row : rows)
            row.erase(row.find_last_not_of(' ') + 1);
        return rows;
    }
    // Waits (at most 20 s) until the pane's display rows pass the test.
    template <class Test>
    bool pane_rows(Test test, std::vector<std::string>* rows) {
        for (int i = 0; i < 400; ++i) {
            *rows = display_rows();
            if (test(*rows))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static std::string shown(const std::vector<std::string>& rows) {
        std::string text = "[";
        for (const std::string& row : rows)
            text += row + "|";
        return text + "]";
    }
    // A shell command run in the program's network namespace; its exit code.
    int in_network(const std::string& command) {
        const std::string line = "nsenter --net=" + netns_path() + " sh -c '" + command + "' >/dev/null 2>&1";
        const int rc = std::system(line.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // Static settings without proxy; `extra` sections go before the serial's.
    void seed_static(const std::string& net_extra, const std::string& extra = "") {
        write_file("/work/TOVB1.cfg", "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                                      "DEFAULT_GATEWAY=127.0.0.1\n" +
                                          net_extra + "\n[SIP_CONFIG]\nPROXY_ADDR=\nBACKUP_PROXY_ADDR=\n\n"
                                                      "[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                                          extra + board_validity_section());
    }

    // SIPp refusing one registration, in the running program's namespace.
    void start_registrar() {
        write_file("/work/registrar.xml", kRefusingRegistrar);
        start_sipp({"-sf", work("registrar.xml"), "-i", "127.0.0.1", "-p", std::to_string(kRegistrarPort), "-m", "1",
                    "-nostdin", "-timeout", "30s"});
    }
};

// The idle clock: the time in the second row ("12:05", or "--:--" while the
// phone has no time yet).
bool idle_clock(const std::vector<std::string>& rows) {
    static const std::regex time("[0-9-][0-9-]:[0-9-][0-9-]");
    return rows[0] != "StArting" && std::regex_search(rows[1], time);
}

TEST_F(SystemWindowProcess, StaticSettingsShowTheBannerThenTheIdleClock) {
    // The time server is a loopback address nobody answers on: the start-up
    // waits for it while the banner is up.
    seed_static("TFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\nSNTP_SERVER_ADDR=127.0.0.2\n");
    open_pane();
    start({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"}, tty_);
    std::vector<std::string> rows;
    ASSERT_TRUE(pane_rows([](const std::vector<std::string>& r) { return r[0] == "StArting" && r[1].empty(); },
                          &rows))
        << shown(rows) << read_text_file(work("stderr"));
    ASSERT_TRUE(pane_rows(idle_clock, &rows)) << shown(rows);
    EXPECT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    const std::string log = read_text_file(work("stderr"));
    EXPECT_NE(std::string::npos, log.find("reason=System ready")) << log;
    EXPECT_EQ(std::string::npos, log.find("reason=TFTP_lookup")) << log;
}

TEST_F(SystemWindowProcess, AnUnreachableTftpServerShowsItsLookupThenItsErrorHeld) {
    // 10.77.0.9 lies behind a link where nobody answers: every request of the
    // lookup goes unanswered until its waits have run out.
    ASSERT_TRUE(use_shared_network());
    ASSERT_EQ(0, in_network("ip link add tftp0 type veth peer name void0 && ip addr add 10.77.0.2/24 dev tftp0 && "
                            "ip link set tftp0 up && ip link set void0 up"));
    seed_static("TFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=10.77.0.9\n", "[GENERAL_INFO]\nDISPLAY_EVENTS=10\n\n");
    open_pane();
    start({"-nfs", "-noredir", "-hip", "127.0.0.1"}, tty_);

    std::vector<std::string> rows;
    // "tFtP" and the lookup's running time, "    00:05".
    auto lookup = [](const std::vector<std::string>& r) {
        return r[0].compare(0, 4, "tFtP") == 0 && r[0].find(" 00:") != std::string::npos;
    };
    ASSERT_TRUE(pane_rows(lookup, &rows)) << shown(rows) << read_text_file(work("stderr"));
    const std::string first = rows[0];
    EXPECT_TRUE(pane_rows([&](const std::vector<std::string>& r) { return lookup(r) && r[0] != first; }, &rows))
        << shown(rows);
    auto error = [](const std::vector<std::string>& r) { return r[0] == "Err tFtP" && r[1] == "Addr not Found"; };
    ASSERT_TRUE(pane_rows(error, &rows)) << shown(rows) << read_text_file(work("stderr"));
    // The phone is ready meanwhile; the error stays for its display time,
    // then the idle clock follows.
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    rows = display_rows();
    EXPECT_TRUE(error(rows)) << shown(rows);
    EXPECT_TRUE(pane_rows(idle_clock, &rows)) << shown(rows);
    const std::string log = read_text_file(work("stderr"));
    EXPECT_LT(log.find("reason=no_TFTP"), log.find("reason=System ready")) << log;
}

TEST_F(SystemWindowProcess, ARefusedRegistrationShowsSipErrWhileItsCounterRuns) {
    write_file("/work/TOVB1.cfg",
               "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
               "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
               "[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                   std::to_string(kRegistrarPort) +
                   "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                   "DEVICE_ID=2001\nAUTH_PASSWORD=secret\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                   board_validity_section());
    open_pane();
    start({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"}, tty_);
    ASSERT_TRUE(wait_for(work("stderr"), "Startup begin")) << read_text_file(work("stderr"));
    start_registrar();

    std::string row;
    ASSERT_TRUE(pane_row([](const std::string& r) { return r.compare(0, 11, "SIP Err 00:") == 0; }, &row))
        << "[" << row << "]\n" << read_text_file(work("sipp.out"));
    const std::string first = row;
    EXPECT_TRUE(pane_row([&](const std::string& r) { return r.compare(0, 11, "SIP Err 00:") == 0 && r != first; },
                         &row))
        << "[" << row << "]";
}

} // namespace
