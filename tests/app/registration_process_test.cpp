// test-labels: netns peer
// Registration end to end: qd7 started over a simulated desk set whose primary
// proxy is a SIPp registrar on the loopback of the program's own network
// namespace. The REGISTER leaves after the start-up's 1000 ms, is challenged,
// goes again with credentials on the same Call-ID, is accepted, and the phone
// leaves the registration state for the idle phone.
#include "app/qd7_process_fixture.h"
#include "support/dns_responder.h"
#include "support/dnsmasq.h"
#include "support/kamailio_process.h"
#include "support/sipp_process.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <memory>
#include <regex>
#include <sched.h>
#include <string>
#include <thread>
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

// SIPp as a registrar that grants a second to every REGISTER, on every call
// (each proxy's REGISTERs share one), for as long as it runs.
const char* const kOneSecondRegistrarScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar granting a second">
  <label id="again" />
  <recv request="REGISTER" />
  <send next="again"><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Contact:];expires=1
Expires: 1
Content-Length: 0

]]></send>
</scenario>
)";

// The requests of a method ("REGISTER") SIPp's message trace shows it received,
// counted by Call-ID.
std::map<std::string, int> requests_by_call(const std::string& trace, const std::string& method) {
    std::map<std::string, int> count;
    const std::string start = "message received [";
    for (size_t at = trace.find(start); at != std::string::npos; at = trace.find(start, at + 1)) {
        const size_t body = trace.find("\n\n", at);
        if (body == std::string::npos || trace.compare(body + 2, method.size() + 1, method + " ") != 0)
            continue;
        const size_t end = trace.find("\n\n", body + 2);
        const size_t id = trace.find("\nCall-ID:", body);
        if (id == std::string::npos || id > end)
            continue;
        const size_t value = trace.find_first_not_of(' ', id + 9);
        ++count[trace.substr(value, trace.find('\n', value) - value)];
    }
    return count;
}

class RegistrationProcess : public qdtest::Qd7Process {
protected:
    void SetUp() override {
        Qd7Process::SetUp();
        if (IsSkipped())
            return;
        seed_desk_set();
        // The registration's own lines too.
        write_file("/work/qd7.ini", "[QD7phone]\nenabled = 1\nmax_level = 2\n[SIP]\nenabled = 1\nmax_level = 2\n");
    }
    // Starts SIPp inside the network namespace of the running program.
    void start_sipp_beside_program() {
        write_file("/work/registrar.xml", kRegistrarScenario);
        start_sipp({"-sf", work("registrar.xml"), "-i", "127.0.0.1", "-p", std::to_string(kRegistrarPort), "-m", "1",
                    "-nostdin", "-timeout", "30s", "-trace_msg", "-message_file", work("sipp.msg")});
    }

    // Settings of the phone "2001" (password "secret") with the given lines of its
    // SIP section.
    void write_phone_settings(const std::string& sip_lines) {
        write_file("/work/TOVB1.cfg",
                   "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
                   "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
                   "[SIP_CONFIG]\n" +
                       sip_lines +
                       "DEVICE_ID=2001\nAUTH_PASSWORD=secret\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                       board_validity_section());
    }
    // kamailio in the program's (shared) network namespace, knowing the phone.
    std::unique_ptr<qdtest::KamailioProcess> start_registrar(int max_expires = 0, int min_expires = -1) {
        qdtest::KamailioOptions options;
        options.users["2001"] = "secret";
        options.max_expires = max_expires;
        options.min_expires = min_expires;
        options.netns = netns_path();
        auto k = std::make_unique<qdtest::KamailioProcess>(options);
        EXPECT_TRUE(k->start()) << k->log();
        return k;
    }
    void start_phone() { start({"-e", "-eb", "-nfs", "-noredir", "-hip", "127.0.0.1", "-notftp"}); }
    // Sleeps that many seconds; the whole seconds that passed, rounded up.
    static long let_seconds_pass(int seconds) {
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count() + 1;
    }
    void expect_in_order(const std::vector<std::string>& lines) {
        const std::string text = read_text_file(work("stderr"));
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = text.find(line, at);
            ASSERT_NE(std::string::npos, found) << line << "\n" << text;
            at = found;
        }
    }

};

TEST_F(RegistrationProcess, PrimaryRegistrarAcceptsThePhoneWhichGoesIdle) {
    write_file("/work/TOVB1.cfg",
               "[NET_CONFIG]\nUSE_DHCP=No\nIP_ADDR=127.0.0.1\nSUBNET_MASK=255.0.0.0\n"
               "DEFAULT_GATEWAY=127.0.0.1\nTFTP_ADDR_FIXED=Yes\nTFTP_SERVER_ADDR=\n\n"
               "[SIP_CONFIG]\nPROXY_ADDR=127.0.0.1\nPROXY_PORT=" +
                   std::to_string(kRegistrarPort) +
                   "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n"
                   "DEVICE_ID=2001\nAUTH_PASSWORD=secret\n\n[AUDIO_INFO]\nSTARTUP_TONE=0\n\n" +
                   board_validity_section());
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
    // A first start in a namespace without eth0 takes the stored settings (the
    // board's address is the root's) and logs nothing at error level.
    const std::string until_ready = text.substr(0, text.find("Startup complete."));
    EXPECT_EQ(std::string::npos, until_ready.find("[ERR]")) << until_ready;
    // Both REGISTERs of the role went out on one call.
    const std::string wire = read_text_file(work("sipp.msg"));
    // The board names no firmware: the User-Agent carries the program's version.
    std::smatch banner;
    ASSERT_TRUE(std::regex_search(text, banner, std::regex(" v([0-9.]+) \\(build ([0-9]+)\\)"))) << text;
    EXPECT_NE(std::string::npos,
              wire.find("\nUser-Agent: Korvan TOVB2 - " + banner[1].str() + "." + banner[2].str() + "\r\n"))
        << wire;
    std::vector<std::string> call_ids;
    for (size_t pos = wire.find("\nCall-ID:"); pos != std::string::npos; pos = wire.find("\nCall-ID:", pos + 1))
        call_ids.push_back(wire.substr(pos, wire.find('\n', pos + 1) - pos));
    ASSERT_GE(call_ids.size(), 2u) << wire;
    for (const std::string& id : call_ids)
        EXPECT_EQ(call_ids[0], id) << wire;

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

// kamailio grants 10 s in the phone's Contact: the phone takes the grant, sends
// its next REGISTER on its own timer after half of it on the same call, and sends
// its unregistration on that call when it is stopped, answering its challenge.
TEST_F(RegistrationProcess, RegistrarGrantDrivesTheReRegistrationAndShutDownUnregisters) {
    ASSERT_TRUE(use_shared_network());
    auto registrar = start_registrar(10, 1);
    write_phone_settings("PROXY_ADDR=127.0.0.1\nPROXY_PORT=" + std::to_string(registrar->port()) +
                         "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n");
    start_phone();
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr")) << registrar->log();
    ASSERT_TRUE(registrar->wait_saved(1, 10000)) << registrar->log();
    EXPECT_EQ(1u, registrar->bindings("2001").size()) << registrar->rpc({"ul.dump"});
    ASSERT_TRUE(registrar->wait_saved(2, 15000)) << registrar->log() << read_text_file(work("stderr"));

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));

    // (The "Registration passed" line comes after the result, in any order with the
    // start-up's own lines.)
    expect_in_order({"Enter state QD7_START_SIP_REGISTR", "Primary registration result 0: Registration Successfull",
                     "Enter state QD7_IDLE", "Startup complete."});
    expect_in_order({"Primary registration result 0", "Registration passed for Primary proxy"});
    EXPECT_NE(std::string::npos, read_text_file(work("stderr")).find("REGISTER: Set new expiration time: 10."));
    // Every REGISTER on the role's one call: the first and the timer's renewal with
    // credentials, then the shut-down's unregistration.
    const std::vector<qdtest::KamailioRegister> seen = registrar->registers();
    ASSERT_GE(seen.size(), 5u) << registrar->log();
    std::vector<std::string> expiries;
    for (const qdtest::KamailioRegister& r : seen) {
        EXPECT_EQ(seen[0].call_id, r.call_id) << registrar->log();
        if (r.authorized)
            expiries.push_back(r.expires);
    }
    ASSERT_GE(expiries.size(), 2u) << registrar->log();
    EXPECT_EQ("3600", expiries[0]);
    EXPECT_EQ("10", expiries[1]);
    EXPECT_EQ("0", seen.back().expires) << registrar->log();
    // The registrar challenged the unregistration too: the phone answered it before
    // closing its SIP network, so the binding is gone.
    EXPECT_TRUE(seen.back().authorized) << registrar->log();
    EXPECT_TRUE(registrar->bindings("2001").empty()) << registrar->rpc({"ul.dump"});
    // The unregistration's answer ends the binding and is not taken for a registration:
    // no "passed", no proxy switch, no renewal after the shut-down began.
    const std::string log = read_text_file(work("stderr"));
    const size_t stop = log.find("Shutdown SIP...");
    ASSERT_NE(std::string::npos, stop) << log;
    const std::string after = log.substr(stop);
    EXPECT_EQ(std::string::npos, after.find("Registration passed")) << after;
    EXPECT_EQ(std::string::npos, after.find("Switching to primary proxy")) << after;
    EXPECT_EQ(std::string::npos, after.find("Calling for registration")) << after;
    const size_t first = after.find("Calling for unregistration of primary proxy");
    EXPECT_NE(std::string::npos, first) << after;
    EXPECT_EQ(std::string::npos, after.find("Calling for unregistration", first + 1)) << after;
    EXPECT_NE(std::string::npos, after.find("Unregistration from primary proxy answered")) << after;
}

// Nothing answers at the primary proxy: the backup's registrar accepts the phone,
// which goes idle with its calls on the backup.
TEST_F(RegistrationProcess, BackupRegistrarServesWhileThePrimaryIsSilent) {
    ASSERT_TRUE(use_shared_network());
    auto backup = start_registrar();
    write_phone_settings("PROXY_ADDR=127.0.0.1\nPROXY_PORT=" + std::to_string(kRegistrarPort) +
                         "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=127.0.0.1\n"
                         "BACKUP_PROXY_PORT=" +
                         std::to_string(backup->port()) + "\nREGISTER_W_BACKUP_PROXY=Yes\nBACKUP_REG_EXPIRES=3600\n");
    start_phone();
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr")) << backup->log();
    ASSERT_TRUE(backup->wait_saved(1, 5000)) << backup->log();
    ASSERT_TRUE(wait_for(work("stderr"), "Registration passed for Backup proxy")) << read_text_file(work("stderr"));
    expect_in_order({"Backup registration result 0: Registration Successfull", "Enter state QD7_IDLE",
                     "Startup complete."});
    EXPECT_EQ(std::string::npos, read_text_file(work("stderr")).find("Registration passed for Primary proxy"));
    EXPECT_EQ(1u, backup->bindings("2001").size()) << backup->rpc({"ul.dump"});

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

// A registrar that grants a second, to the primary and the backup proxy alike:
// each renews its registration, but a second apart at the least, not in a loop
// that floods the registrar.
TEST_F(RegistrationProcess, OneSecondGrantIsRenewedWithoutFloodingTheRegistrar) {
    ASSERT_TRUE(use_shared_network());
    write_file("/work/registrar.xml", kOneSecondRegistrarScenario);
    start_sipp({"-sf", work("registrar.xml"), "-i", "127.0.0.1", "-p", std::to_string(kRegistrarPort), "-nostdin",
                "-timeout", "120s", "-trace_msg", "-message_file", work("sipp.msg")});
    write_phone_settings("PROXY_ADDR=127.0.0.1\nPROXY_PORT=" + std::to_string(kRegistrarPort) +
                         "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=127.0.0.1\n"
                         "BACKUP_PROXY_PORT=" +
                         std::to_string(kRegistrarPort) + "\nREGISTER_W_BACKUP_PROXY=Yes\nBACKUP_REG_EXPIRES=3600\n");
    start_phone();
    ASSERT_TRUE(wait_for(work("stderr"), "Registration passed for Primary proxy")) << read_text_file(work("stderr"));
    ASSERT_TRUE(wait_for(work("stderr"), "Registration passed for Backup proxy")) << read_text_file(work("stderr"));

    // Each proxy's call renews (the first REGISTER and two more at least).
    std::map<std::string, int> before;
    for (int i = 0; i < 200; ++i) {
        before = requests_by_call(read_text_file(work("sipp.msg")), "REGISTER");
        if (before.size() == 2 && before.begin()->second >= 3 && before.rbegin()->second >= 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(2u, before.size()) << read_text_file(work("stderr"));
    ASSERT_GE(before.begin()->second, 3) << read_text_file(work("stderr"));
    ASSERT_GE(before.rbegin()->second, 3) << read_text_file(work("stderr"));

    // Over a few seconds each call brings a handful of REGISTERs a second at most.
    const long seconds = let_seconds_pass(3);
    const std::map<std::string, int> after = requests_by_call(read_text_file(work("sipp.msg")), "REGISTER");
    ASSERT_EQ(2u, after.size());
    for (const auto& call : after)
        EXPECT_LE(call.second - before[call.first], 3 * seconds) << call.first;
    EXPECT_NE(std::string::npos, read_text_file(work("stderr")).find("REGISTER: Set new expiration time: 1."));

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

// A final answer of the PBX to the request it received last; with `next` the
// scenario goes on at that label.
std::string pbx_answer(const std::string& status, const std::string& extra, const std::string& next = "") {
    return "  <send" + (next.empty() ? std::string() : " next=\"" + next + "\"") + "><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n" +
           extra + "Content-Length: 0\n\n]]></send>\n";
}

// SIPp as the PBX: its REGISTER answer names the phone's own kind of PBX, so the
// phone subscribes to its events; the SUBSCRIBE takes the row's steps, whose last
// send goes on at "done". Every request that opens a call of its own (a new
// dialog) starts the scenario again.
std::string refusing_pbx_scenario(const std::string& subscribe_steps) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="PBX refusing the subscription">
  <recv request="REGISTER" optional="true" next="register" />
)" + subscribe_steps +
           "  <label id=\"register\" />\n" +
           pbx_answer("200 OK", "[last_Contact:]\nExpires: 3600\nServer: Korvan KV 9.1\n") +
           "  <label id=\"done\" />\n</scenario>\n";
}

// How a PBX refuses the phone's subscription, each time.
struct RefusingPbx {
    const char* name;
    std::string subscribe_steps;
};

void PrintTo(const RefusingPbx& pbx, std::ostream* out) { *out << pbx.name; }

const RefusingPbx kRefusingPbxes[] = {
    {"SubscribeAnswered481", "  <recv request=\"SUBSCRIBE\" />\n" + pbx_answer("481 Call/Transaction Does Not Exist", "", "done")},
    // The minimum is above the phone's expiry, then (once the expiry is raised to
    // it) not.
    {"SubscribeAnswered423", "  <recv request=\"SUBSCRIBE\" />\n" +
                                 pbx_answer("423 Interval Too Brief", "Min-Expires: 7200\n", "done")},
    // The subscription is taken and confirmed, the phone's status report in it
    // refused as if the dialog were gone.
    {"StatusReportAnswered481", R"(  <recv request="SUBSCRIBE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="sub_from" />
      <ereg regexp=".*" search_in="hdr" header="To:" check_it="true" assign_to="sub_to" />
      <ereg regexp=".*" search_in="hdr" header="Call-ID:" check_it="true" assign_to="sub_cid" />
      <ereg regexp="&lt;(sip:[^&gt;]*)&gt;" search_in="hdr" header="Contact:" check_it="true" assign_to="sub_all,sub_contact" />
    </action>
  </recv>
  <Reference variables="sub_all" />
)" + pbx_answer("200 OK", "Contact: <sip:pbx@[local_ip]:[local_port]>\nExpires: 3600\n") +
                                    R"(  <send retrans="500"><![CDATA[
NOTIFY [$sub_contact] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$sub_to];tag=[pid]SIPpTag[call_number]
To: [$sub_from]
Call-ID: [$sub_cid]
CSeq: 1 NOTIFY
Contact: <sip:pbx@[local_ip]:[local_port]>
Max-Forwards: 70
Event: korvan.event
Subscription-State: active;expires=3600
Content-Length: 0

]]></send>
  <recv response="200" />
  <recv response="200" optional="true" />
  <recv request="NOTIFY" />
)" + pbx_answer("481 Call/Transaction Does Not Exist", "", "done")},
};

class SubscriptionRefusedProcess : public RegistrationProcess, public ::testing::WithParamInterface<RefusingPbx> {};

// A PBX that refuses the subscription every time: the phone subscribes again at
// once after the first refusal, and a second later after each further one, not
// in a loop that floods the PBX.
TEST_P(SubscriptionRefusedProcess, RefusedSubscriptionIsRenewedWithoutFloodingThePbx) {
    ASSERT_TRUE(use_shared_network());
    write_file("/work/pbx.xml", refusing_pbx_scenario(GetParam().subscribe_steps));
    start_sipp({"-sf", work("pbx.xml"), "-i", "127.0.0.1", "-p", std::to_string(kRegistrarPort), "-nostdin",
                "-timeout", "120s", "-trace_msg", "-message_file", work("sipp.msg")});
    write_phone_settings("PROXY_ADDR=127.0.0.1\nPROXY_PORT=" + std::to_string(kRegistrarPort) +
                         "\nREGISTER_W_PROXY=Yes\nREGISTRATION_EXPIRES=3600\nSUBSCRIPTION_EXPIRES=3600\n"
                         "BACKUP_PROXY_ADDR=\n");
    start_phone();

    // The first SUBSCRIBE, the one at once after its refusal and a later one.
    auto subscribes = [&] {
        int total = 0;
        for (const auto& call : requests_by_call(read_text_file(work("sipp.msg")), "SUBSCRIBE"))
            total += call.second;
        return total;
    };
    int before = 0;
    for (int i = 0; i < 200 && (before = subscribes()) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(before, 3) << read_text_file(work("stderr")) << read_text_file(work("sipp.out"));

    // Over a few seconds a couple of SUBSCRIBEs a second at most.
    const long seconds = let_seconds_pass(3);
    EXPECT_LE(subscribes() - before, 2 * seconds);

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

INSTANTIATE_TEST_SUITE_P(Refusals, SubscriptionRefusedProcess, ::testing::ValuesIn(kRefusingPbxes),
                         [](const ::testing::TestParamInfo<RefusingPbx>& info) { return info.param.name; });

// The proxy is given as a domain with DNS SRV on: the phone asks the name server
// for "_sip._udp.<domain>" and tries the servers in the order of the answer, not
// by priority (dnsmasq answers with the records of its command line last first).
// The first one (priority 20) has no address: its REGISTER cannot be formed, its
// call object is dropped, and after 2 s the registrar of the next one (priority
// 10) accepts the phone on a new one.
TEST_F(RegistrationProcess, ProxyDomainResolvedByDnsSrv) {
    ASSERT_TRUE(use_shared_network());
    const std::string etc = path("/resolver");
    make_dirs("/resolver");
    qdtest::DnsResponder::write_resolv_conf(etc + "/resolv.conf", 1);
    qdtest::write_text_file(etc + "/hosts", "127.0.0.1 localhost\n");
    qdtest::write_text_file(etc + "/nsswitch.conf", "hosts: files dns\n");
    use_resolver_files(etc);
    auto registrar = start_registrar();
    // dnsmasq in the program's network namespace.
    const std::string dns_log = path("/dnsmasq.log");
    qdtest::Dnsmasq dns;
    const bool dns_started = dns.start(
        {"--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--log-queries",
         "--srv-host=_sip._udp.qd7.test,pbx.qd7.test," + std::to_string(registrar->port()) + ",10,0",
         "--srv-host=_sip._udp.qd7.test,gone.qd7.test,5060,20,0", "--host-record=pbx.qd7.test,127.0.0.1"},
        53, dns_log, netns_path());
    ASSERT_TRUE(dns_started) << read_text_file(dns_log);

    // The configured port is not the registrar's: the SRV record's port counts.
    write_phone_settings("PROXY_ADDR=qd7.test\nPROXY_PORT=5999\nUSE_DNS_SRV=Yes\nREGISTER_W_PROXY=Yes\n"
                         "REGISTRATION_EXPIRES=3600\nBACKUP_PROXY_ADDR=\n");
    start_phone();
    ASSERT_TRUE(wait_for(work("stderr"), "Startup complete.")) << read_text_file(work("stderr"))
                                                              << read_text_file(dns_log) << registrar->log();
    ASSERT_TRUE(registrar->wait_saved(1, 5000)) << registrar->log();
    EXPECT_EQ(1u, registrar->bindings("2001").size()) << registrar->rpc({"ul.dump"});
    EXPECT_NE(std::string::npos, read_text_file(dns_log).find("query[SRV] _sip._udp.qd7.test"))
        << read_text_file(dns_log);
    expect_in_order({"Calling for registration of primary proxy (new call object)",
                     "Failed to resolve the gone.qd7.test", "Failed to set the profile of the REGISTER.",
                     "Calling for registration of primary proxy (new call object)",
                     "Primary registration result 0: Registration Successfull", "Enter state QD7_IDLE"});
    ASSERT_TRUE(wait_for(work("stderr"), "Registration passed for Primary proxy")) << read_text_file(work("stderr"));

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(0, wait_exit()) << read_text_file(work("stderr"));
}

} // namespace
