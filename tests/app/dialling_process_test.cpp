// test-labels: netns peer pty slow
// Dialling on a running program: qd7 in simulation in a network namespace of its
// own, its console in a tmux pane (the display's 14 x 2 window at its top left),
// its proxy a SIPp far end on the namespace's loopback that accepts the
// registration and answers every INVITE with 100, 180 and, after a while, 486.
// Digits and the pound key at the idle screen call the number; lifting the
// handset, digits and the digit time-out call too, line 1's LED showing the
// line as dialling from the first digit. The outgoing-call window follows the
// call: the far end ringing with the call's running time, then its failure
// ("8USY" for the busy far end). Embedded, line 1's LED blinks on the LED
// emulator while the line is dialled, and quitting at the test terminal while
// digits wait in the dialling window ends the program cleanly.
#include "app/console_pane_process.h"
#include "support/pty.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

using qdtest::read_text_file;

constexpr int kFarEndPort = 5070;

// The registration is accepted; an INVITE gets 100 and 180, then 486 after
// 1.5 s, whose ACK ends the call.
const char* const kFarEndScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="busy far end">
  <recv request="REGISTER" optional="true" next="register" />
  <recv request="INVITE" />
  <send><![CDATA[
SIP/2.0 100 Trying
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <send><![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Length: 0

]]></send>
  <pause milliseconds="1500" />
  <send><![CDATA[
SIP/2.0 486 Busy Here
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK" next="end" />
  <label id="register" />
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
  <label id="end" />
</scenario>
)";

class DiallingProcess : public qdtest::ConsolePaneProcess {
protected:
    void SetUp() override {
        ConsolePaneProcess::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[leds]\nenabled = 1\nmax_level = 3\n");
        write_file("/work/TOVB2.cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                   "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                   "[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                       std::to_string(kFarEndPort) +
                       "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                       "DEVICE_ID=3000\n\n[GENERAL_INFO]\nDIGITS_TIMEOUT=3\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                       board_validity_section());
        write_file("/work/far_end.xml", kFarEndScenario);
        ASSERT_TRUE(use_shared_network());
        start_sipp({"-sf", work("far_end.xml"), "-i", "127.0.0.1", "-p", std::to_string(kFarEndPort), "-nostdin",
                    "-trace_msg", "-message_file", work("sipp.msg")});
        start_on_pane({"-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(wait_for(work("sipp.msg"), "SIP/2.0 200 OK")) << read_text_file(work("sipp.out"));
    }

    std::string wire() const { return read_text_file(work("sipp.msg")); }
};

TEST_F(DiallingProcess, DigitsAndPoundCallTheNumberAndTheWindowFollowsTheCall) {
    ASSERT_TRUE(keys("2001"));
    ASSERT_TRUE(pane_shows("1 2001")) << shown();
    ASSERT_TRUE(keys("#"));
    ASSERT_TRUE(wait_for(work("sipp.msg"), "INVITE sip:2001@")) << wire() << read_text_file(work("stderr"));
    // The far end ringing: the call's running time; then its failure.
    EXPECT_TRUE(pane_shows("1", "        00:0")) << shown();
    EXPECT_TRUE(pane_shows("1", "8USY")) << shown();
    EXPECT_TRUE(wait_for(work("sipp.msg"), "ACK sip:")) << wire();
}

TEST_F(DiallingProcess, TheHandsetDigitsAndTheTimeOutCallTheNumber) {
    ASSERT_TRUE(hook());
    ASSERT_TRUE(pane_shows("1")) << shown();
    ASSERT_TRUE(keys("2002"));
    ASSERT_TRUE(pane_shows("1 2002")) << shown();
    // The first digit shows line 1 as dialling.
    EXPECT_TRUE(wait_for(work("stderr"), "LED set: 0, color: OGOG")) << read_text_file(work("stderr"));
    // No send key: the digit time-out sends the number.
    ASSERT_TRUE(wait_for(work("sipp.msg"), "INVITE sip:2002@")) << wire() << read_text_file(work("stderr"));
    EXPECT_EQ(std::string::npos, wire().find("INVITE sip:2001@"));
    EXPECT_TRUE(pane_shows("1", "        00:0")) << shown(); // the outgoing-call window
}

// Embedded, with the test terminal on the console: the handset lifted at the
// idle screen opens the dialling window; from the first digit line 1's LED
// blinks "OGOG" on the LED emulator (green on and off, red never),
// and "quit" while the window holds digits ends the program with 0 and
// nothing left behind (a leak report ends it with another code and writes
// into the log).
class EmbeddedDialling : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set("01446");
        // The digit time-out does not send the number while the test looks.
        seed_settings("TOVB2", "[GENERAL_INFO]\nDIGITS_TIMEOUT=30\n\n");
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[leds]\nenabled = 1\nmax_level = 3\n");
    }
};

TEST_F(EmbeddedDialling, LineOneBlinksWhileDiallingAndAQuitThenEndsCleanly) {
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    ASSERT_TRUE(start_at_prompt(pty, {"-e", "-nfs", "-hip", "127.0.0.1", "-notftp"})) << read_text_file(work("qd7.log"));
    ASSERT_TRUE(wait_for(work("qd7.log"), "Startup complete.")) << read_text_file(work("qd7.log"));
    // The handset lifted, then digits: the digit time-out runs.
    pty.type("key OffHook\n");
    std::string answer;
    ASSERT_TRUE(glass_shows("OK [1 ", &answer)) << answer;
    pty.type("dig 2001\n");
    ASSERT_TRUE(glass_shows("OK [1 2001", &answer)) << answer;
    ASSERT_TRUE(wait_for(work("qd7.log"), "LED set: 0, color: OGOG")) << read_text_file(work("qd7.log"));
    // Off and green in turn: green lit at some samples and dark at others,
    // red never.
    qdtest::BlinkSeen green;
    ASSERT_NO_FATAL_FAILURE(sample_blink(qdtest::kLed0Green, qdtest::kLed0Red, &green));
    EXPECT_TRUE(green.lit);
    EXPECT_TRUE(green.dark);
    EXPECT_FALSE(green.other_lit);
    pty.type("quit\n");
    EXPECT_EQ(0, wait_exit());
    const std::string log = read_text_file(work("qd7.log"));
    EXPECT_NE(std::string::npos, log.find("============ Stop =")) << log;
    for (const char* absent : {"LeakSanitizer", "ERROR: AddressSanitizer", "runtime error"})
        EXPECT_EQ(std::string::npos, log.find(absent)) << absent << "\n" << log;
}

} // namespace
