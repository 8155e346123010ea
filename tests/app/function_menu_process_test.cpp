// test-labels: netns peer pty slow
// The function menu on a running program: qd7 in simulation in a network
// namespace of its own, registered with a SIPp registrar on the namespace's
// loopback, its console in a tmux pane (the display's 14 x 2 window at its top
// left). The Func key at the idle screen opens F01; Func walks on, leaving out
// F03 while forwarding is off (no time server is given, so F05, the date and
// time, is offered) to the DHCP mode and the phone's address; Pound gives the
// idle screen with its clock back.
#include "app/console_pane_process.h"

#include <string>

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
        write_file("/work/TOVB2.cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                   "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\nSNTP_SERVER_ADDR=\n\n"
                   "[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                       std::to_string(kRegistrarPort) +
                       "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                       "DEVICE_ID=3000\nFWD_CONDITION=0\n\n[HW_CONFIG]\nLCD_CONTRAST=10\n\n"
                       "[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                       board_validity_section());
        write_file("/work/registrar.xml", kRegistrarScenario);
        ASSERT_TRUE(use_shared_network());
        start_sipp({"-sf", work("registrar.xml"), "-i", "127.0.0.1", "-p", std::to_string(kRegistrarPort),
                    "-nostdin", "-trace_msg", "-message_file", work("sipp.msg")});
        start_on_pane({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 200 OK")) << read_text_file(work("sipp.out"));
    }
    // The Func key: Insert as the console's terminal spells it.
    bool func() { return tmux({"send-keys", "-t", "phone", "-l", "\x1b[2~"}) == 0; }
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

} // namespace
