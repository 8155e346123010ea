// test-labels: unit sipp
// The decoder and the transaction callbacks against SIPp on loopback: SIPp as a
// caller sends OPTIONS, MESSAGE, REFER and NOTIFY and checks each answer's status;
// SIPp as a registrar answers the phone's REGISTER, whose result reaches the
// registration of call control.
#include "sip_decoder_fixture.h"
#include "support/sipp_process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using siptest::DecoderTest;
using siptest::LoopSocket;
using Clock = std::chrono::steady_clock;

const char* kHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"qd7\">\n";
const char* kTail = "</scenario>\n";

// A request SIPp sends to the phone (CSeq number, extra header lines) and the
// status it expects back.
std::string ask(const std::string& method, int cseq, const std::string& extra, const std::string& status) {
    return "  <send retrans=\"500\"><![CDATA[\n" + method +
           " sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
           "To: <sip:1001@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\n"
           "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" + extra +
           "Content-Length: 0\n\n]]></send>\n"
           "  <recv response=\"" + status + "\" />\n";
}

class SipDecoderSippTest : public DecoderTest {
protected:
    void SetUp() override {
        if (access(qdtest::kSippPath, X_OK) != 0)
            GTEST_SKIP() << "SIPp (Debian package sip-tester) is not installed";
        DecoderTest::SetUp();
        char tmpl[] = "/tmp/qd7-sipp-dec-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        sipp_port_ = qdtest::free_port();
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        for (const char* f : {"/scenario.xml", "/sipp.out"})
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
        DecoderTest::TearDown();
    }

    std::unique_ptr<qdtest::SippProcess> sipp(const std::string& scenario) {
        std::ofstream(dir_ + "/scenario.xml") << kHead << scenario << kTail;
        std::vector<std::string> args = {"-sf", dir_ + "/scenario.xml"};
        for (const char* a : {"-m", "1", "-i", "127.0.0.1", "-timeout", "20", "-timeout_error", "-recv_timeout",
                              "8000", "-s", "1001"})
            args.push_back(a);
        args.push_back("-p");
        args.push_back(std::to_string(sipp_port_));
        args.push_back("127.0.0.1:" + std::to_string(port_));
        auto p = std::make_unique<qdtest::SippProcess>(args, dir_ + "/sipp.out");
        EXPECT_TRUE(p->started());
        return p;
    }
    std::string sipp_output() {
        std::ifstream in(dir_ + "/sipp.out");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str().substr(0, 4000);
    }
    // Feeds the decoder until SIPp ends; its exit code.
    int finish(qdtest::SippProcess& p, int ms = 20000) {
        int code = -1;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            pump(20);
            code = p.wait(0);
            if (code != -1)
                break;
        }
        return code;
    }

    std::string dir_;
    uint16_t sipp_port_ = 0;
};

TEST_F(SipDecoderSippTest, RequestsOfACallerAreAnswered) {
    control.primary_proxy = "127.0.0.1";
    auto p = sipp(ask("OPTIONS", 1, "", "200") + ask("MESSAGE", 2, "", "603") +
                  ask("REFER", 3, "Refer-To: <sip:2002@[local_ip]:5099>\n", "202") +
                  ask("REFER", 4, "", "606") + ask("NOTIFY", 5, "Event: presence\n", "606") +
                  ask("NOTIFY", 6, "Event: check-sync\n", "200"));
    EXPECT_EQ(0, finish(*p)) << sipp_output();
    EXPECT_TRUE(dhost.has("QD_Sip_Refer 2002@127.0.0.1:5099"));
    EXPECT_TRUE(control.asked("InvokeShutdown"));
    EXPECT_TRUE(control.asked("Send2XXResponse OPTIONS 200"));
}

TEST_F(SipDecoderSippTest, RegistrarsAnswerReachesTheRegistration) {
    struct Case {
        const char* server;
        const char* status;
        const char* expected[2];
    } cases[] = {
        {"Server: Korvan KV 9.1\n", "200 OK",
         {"OnRegistrationResult 0 Registration Successfull primary (null)", "SetPrimaryThirdPartyProxy 0"}},
        {"", "200 OK", {"OnRegistrationResult 0 Registration Successfull primary (null)", "SetPrimaryThirdPartyProxy 1"}},
        {"", "403 Forbidden", {"OnRegistrationResult 5 Registration Failed primary (null)", "DeleteCallFromHash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.server);
        control.calls.clear();
        auto p = sipp(std::string("  <recv request=\"REGISTER\" />\n"
                                  "  <send><![CDATA[\nSIP/2.0 ") +
                      c.status + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n"
                                 "[last_Call-ID:]\n[last_CSeq:]\n" + c.server +
                      "Contact: <sip:1001@127.0.0.1>;expires=3600\nContent-Length: 0\n\n]]></send>\n");
        // The phone registers with SIPp.
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, control.profile, nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetTo(call, nullptr, "1001@127.0.0.1", sipp_port_, "sip", nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetDestTransport(call, "127.0.0.1", sipp_port_, "UDP", nullptr));
        ASSERT_TRUE(sdf_ivk_uaStartTransaction(call, "REGISTER", nullptr));
        ASSERT_TRUE(sdf_ivk_uaMakeRegister(call, "3600", nullptr, nullptr));
        ASSERT_TRUE(control.AddCall(call));
        kept_.push_back(call);
        // SIPp may not listen yet: the toolkit repeats the REGISTER until it answers.
        ASSERT_TRUE(sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr,
                                             nullptr));
        ASSERT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
        EXPECT_EQ(0, finish(*p)) << sipp_output();
        pump(500);
        for (const char* e : c.expected)
            EXPECT_TRUE(control.asked(e)) << e << " in " << control.all();
    }
}

} // namespace
