// test-labels: netns peer
// Registration end to end: qd7 started over a simulated desk set whose primary
// proxy is a SIPp registrar on the loopback of the program's own network
// namespace. The REGISTER leaves after the start-up's 1000 ms, is challenged,
// goes again with credentials on the same Call-ID, is accepted, and the phone
// leaves the registration state for the idle phone.
#include "app/qd7_process_fixture.h"
#include "support/sipp_process.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using qdtest::read_text_file;

constexpr int kRegistrarPort = 5070;

// SIPp as the registrar: 401 with a digest challenge, then 200 to the REGISTER
// that carries credentials on the same call.
const char* const kRegistrarScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER" />
  <send><![CDATA[
SIP/2.0 401 Unauthorized
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag[call_number]
[last_Call-ID:]
[last_CSeq:]
WWW-Authenticate: Digest realm="qd7test", nonce="4f1c2d3e", algorithm=MD5
Content-Length: 0

]]></send>
  <recv request="REGISTER">
    <action>
      <ereg regexp="Authorization: Digest .*username=" search_in="msg" check_it="true" assign_to="a"/>
      <ereg regexp="Expires: 3600" search_in="msg" check_it="true" assign_to="e"/>
    </action>
  </recv>
  <Reference variables="a,e" />
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Contact:]
Expires: 3600
Server: Test registrar 1.0
Content-Length: 0

]]></send>
</scenario>
)";

class RegistrationProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set();
    }
    void TearDown() override {
        stop_sipp();
        Qd7Process::TearDown();
    }

    // Starts SIPp inside the network namespace of the running program.
    void start_sipp_beside_program() {
        const std::string xml = work("registrar.xml");
        write_file("/work/registrar.xml", kRegistrarScenario);
        const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/net";
        const std::string out = work("sipp.out");
        const std::string msg = work("sipp.msg");
        sipp_ = ::fork();
        ASSERT_GE(sipp_, 0);
        if (sipp_ == 0) {
            int fd = ::open(ns.c_str(), O_RDONLY);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                ::_exit(125);
            int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
            const std::string port = std::to_string(kRegistrarPort);
            std::vector<std::string> args{qdtest::kSippPath, "-sf", xml,     "-i",         "127.0.0.1",   "-p",
                                          port,              "-m",  "1",     "-nostdin",   "-timeout",    "30s",
                                          "-trace_msg",      "-message_file", msg};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(qdtest::kSippPath, argv.data());
            ::_exit(127);
        }
    }
    // SIPp's exit code; -1 when it did not end within ms.
    int wait_sipp(int ms) {
        for (int waited = 0; waited <= ms; waited += 50) {
            int status = 0;
            if (::waitpid(sipp_, &status, WNOHANG) == sipp_) {
                sipp_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    void stop_sipp() {
        if (sipp_ > 0) {
            ::kill(sipp_, SIGKILL);
            ::waitpid(sipp_, nullptr, 0);
            sipp_ = -1;
        }
    }

    pid_t sipp_ = -1;
};

TEST_F(RegistrationProcess, PrimaryRegistrarAcceptsThePhoneWhichGoesIdle) {
    write_file("/work/TOVB1.cfg",
               "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
               "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
               "[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                   std::to_string(kRegistrarPort) +
                   "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                   "DEVICE_ID=2001\nAUTH_PASSWORD=secret\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n"
                   "[QD7_CONFIG]\nSERIAL_NO=FFFFFFFFFFFF\n");
    start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"});
    ASSERT_TRUE(wait_for(work("stderr"), "Startup begin")) << read_text_file(work("stderr"));
    start_sipp_beside_program();
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"));
    EXPECT_EQ(0, wait_sipp(10000)) << read_text_file(work("sipp.out")) << read_text_file(work("sipp.msg"));

    const std::string text = read_text_file(work("stderr"));
    const std::vector<std::string> order = {"Enter state QD7_START_SIP_REGISTR",
                                            "Enter state QD7_IDLE", "Startup complete."};
    size_t at = 0;
    for (const std::string& line : order) {
        const size_t found = text.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\n" << text;
        at = found;
    }
    // Both REGISTERs of the role went out on one call.
    const std::string wire = read_text_file(work("sipp.msg"));
    std::vector<std::string> call_ids;
    for (size_t pos = wire.find("\nCall-ID:"); pos != std::string::npos; pos = wire.find("\nCall-ID:", pos + 1))
        call_ids.push_back(wire.substr(pos, wire.find('\n', pos + 1) - pos));
    ASSERT_GE(call_ids.size(), 2u) << wire;
    for (const std::string& id : call_ids)
        EXPECT_EQ(call_ids[0], id) << wire;

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

} // namespace
