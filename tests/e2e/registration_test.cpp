// test-labels: peer netns slow
// Registration on the wire, against SIPp registrars on 127.0.0.1:5070 (primary)
// and 5080 (backup): the first REGISTER asks for 3600 s at both; a shorter Expires
// in the 200 brings the next REGISTER after half of it on the same Call-ID with
// the next CSeq; a 423 is followed at once by a REGISTER with the Min-Expires
// value; a primary refused while the backup accepts leaves SIP up, both refused
// take it down so that the hook finds no line; only a registrar whose Server
// header names the PBX gets the PBX subscription. The phone's display name,
// whatever is stored, goes out as a quoted string in its REGISTER and INVITE.
#include "e2e/phone_harness.h"
#include "support/udp_listener.h"

#include <algorithm>

#include <cstdlib>

namespace {

using namespace e2e;

int cseq_number(const std::string& msg) { return std::atoi(header_of(msg, "CSeq").c_str()); }

class RegistrationE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
        sip->register_w_backup_proxy = true;
        sip->current_proxy_addr = "";
        sip->current_proxy_port = 0;
    }
};

// A registrar that answers each REGISTER with the given responses in turn.
std::string registrar(const std::vector<std::string>& answers, const std::vector<std::string>& first_checks = {}) {
    std::string body;
    for (size_t i = 0; i < answers.size(); ++i) {
        body += recv_request("REGISTER", i == 0 ? first_checks : std::vector<std::string>{});
        body += answers[i];
    }
    return scenario("registrar", body + reference_all(body));
}

std::string ok(const std::string& extra = "Expires: 3600\n") {
    return "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n"
           "[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:]\n" +
           extra + "Content-Length: 0\n\n]]></send>\n";
}

TEST_F(RegistrationE2E, BothProxiesAreAskedForAnHourAndSipComesUp) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        SippPeer primary("primary", registrar({ok()}, {"Expires: 3600"}),
                         kProxyPort);
        SippPeer backup("backup", registrar({ok()}, {"Expires: 3600"}),
                        kBackupPort);
        ASSERT_TRUE(primary.started() && backup.started());
        Phone phone(Phone::Options{false});
        phone.start_registration(true, true);
        EXPECT_EQ(0, primary.finish());
        EXPECT_EQ(0, backup.finish());
        EXPECT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }));
        EXPECT_TRUE(eventually([&] {
            return phone.mgr().PrimaryRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_OK &&
                   phone.mgr().BackupRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_OK;
        }));
        EXPECT_TRUE(wait_traced("Registration passed for Primary proxy"));
        EXPECT_TRUE(wait_traced("Registration passed for Backup proxy"));
        EXPECT_FALSE(phone.mgr().IsUsingBackupProxy());
    });
}

// The server's Expires shortens the expiry: the next REGISTER comes after half of
// it, on the same call.
TEST_F(RegistrationE2E, ShorterExpiresBringsTheNextRegisterAfterHalfOfIt) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->register_w_backup_proxy = false;
    }
    QD_RUN_IN_NETNS([&] {
        SippPeer primary("primary", registrar({ok("Expires: 6\n"), ok("Expires: 6\n")}), kProxyPort);
        ASSERT_TRUE(primary.started());
        Phone phone(Phone::Options{false});
        phone.start_registration(true, false);
        ASSERT_EQ(0, primary.finish());
        const std::string trace = primary.messages();
        const std::vector<std::string> regs = sipp_messages_starting(trace, "REGISTER ");
        ASSERT_EQ(2u, regs.size()) << trace;
        EXPECT_EQ(header_of(regs[0], "Call-ID"), header_of(regs[1], "Call-ID"));
        EXPECT_EQ(cseq_number(regs[0]) + 1, cseq_number(regs[1]));
        EXPECT_EQ("3600", header_of(regs[0], "Expires"));
        EXPECT_EQ("6", header_of(regs[1], "Expires"));
        const std::vector<double> at = message_times(trace, "REGISTER ");
        ASSERT_EQ(2u, at.size());
        EXPECT_GE(at[1] - at[0], 2.5) << "the next REGISTER is due after half of the 6 s";
        EXPECT_TRUE(wait_traced("REGISTER: Set new expiration time: 6."));
        EXPECT_TRUE(eventually([] { return sip_config_RA()->registration_expires == 6; }));
    });
}

// 423 Interval Too Brief: the REGISTER goes again at once with Min-Expires.
TEST_F(RegistrationE2E, IntervalTooBriefIsAnsweredWithTheMinimum) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->register_w_backup_proxy = false;
    }
    QD_RUN_IN_NETNS([&] {
        // The retry is a new registration call: the first call of the registrar
        // gets 423, the second (with the raised expiry) 200.
        const std::string body =
            "  <recv request=\"REGISTER\" next=\"accept\" test=\"raised\">\n    <action>\n"
            "      <ereg regexp=\"Expires: 7200\" search_in=\"msg\" assign_to=\"raised\"/>\n    </action>\n  </recv>\n" +
            send_response("423 Interval Too Brief", "Min-Expires: 7200\n") + pause_ms(0) +
            "  <nop next=\"end\" />\n  <label id=\"accept\" />\n" + ok("Expires: 7200\n") + "  <label id=\"end\" />\n";
        SippPeer primary("primary", scenario("registrar", body + reference_all(body)), kProxyPort, "", {}, 2);
        ASSERT_TRUE(primary.started());
        Phone phone(Phone::Options{false});
        phone.start_registration(true, false);
        EXPECT_EQ(0, primary.finish());
        EXPECT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }));
        const std::vector<std::string> regs = sipp_messages_starting(primary.messages(), "REGISTER ");
        ASSERT_EQ(2u, regs.size());
        EXPECT_EQ("3600", header_of(regs[0], "Expires"));
        EXPECT_EQ("7200", header_of(regs[1], "Expires"));
        EXPECT_TRUE(eventually([] { return sip_config_RA()->registration_expires == 7200; }));
    });
}

// Refusals: the primary's alone leaves SIP up on the backup; both take SIP down,
// raise the registration events, and the hook then finds no line.
TEST_F(RegistrationE2E, RefusedPrimaryFallsBackAndBothRefusedTakeSipDown) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    struct Case {
        const char* name;
        bool backup_accepts;
    } cases[] = {{"backup accepts", true}, {"both refuse", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QD_RUN_IN_NETNS([&] {
            SippPeer primary("primary", registrar({send_response("403 Forbidden")}), kProxyPort);
            SippPeer backup("backup", registrar({c.backup_accepts ? ok() : send_response("403 Forbidden")}),
                            kBackupPort);
            ASSERT_TRUE(primary.started() && backup.started());
            Phone phone(Phone::Options{false});
            phone.start_registration(true, true);
            EXPECT_EQ(0, primary.finish());
            EXPECT_EQ(0, backup.finish());
            ASSERT_TRUE(eventually([&] {
                return phone.mgr().PrimaryRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_REJECTED &&
                       phone.mgr().BackupRegistrationStatus().GetStatusCode() ==
                           (c.backup_accepts ? SIP_REGISTRATION_OK : SIP_REGISTRATION_REJECTED);
            }));
            const std::vector<int> events = phone.hooks().events();
            if (c.backup_accepts) {
                EXPECT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }));
                EXPECT_TRUE(eventually([&] { return phone.mgr().IsUsingBackupProxy(); }));
                // The primary's refusal may come first (both failed for a moment);
                // the backup's success brings SIP up again.
                EXPECT_TRUE(eventually([&] {
                    const std::vector<int> now = phone.hooks().events();
                    return !now.empty() && now.back() == 11;
                }));
            } else {
                EXPECT_FALSE(phone.ctl().IsSipUp());
                EXPECT_NE(std::count(events.begin(), events.end(), 10), 0);
                EXPECT_NE(std::count(events.begin(), events.end(), 6), 0);
                phone.off_hook();
                EXPECT_TRUE(wait_traced("Hook is ignored: no line is available."));
            }
        });
    }
}

// The PBX subscription follows the Server header of the primary's 200.
TEST_F(RegistrationE2E, OnlyThePbxGetsTheSubscription) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->register_w_backup_proxy = false;
    }
    struct Case {
        const char* server;
        bool subscribes;
    } cases[] = {{"Server: Korvan KV 9.1\n", true}, {"Server: Other Proxy 2.0\n", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        QD_RUN_IN_NETNS([&] {
            // The registrar stays 3 s after its 200; a SUBSCRIBE (a new call to
            // SIPp) shows in its message trace.
            std::string body = recv_request("REGISTER") + ok(std::string("Expires: 3600\n") + c.server) + pause_ms(3000);
            SippPeer primary("primary", scenario("registrar", body), kProxyPort);
            ASSERT_TRUE(primary.started());
            Phone phone(Phone::Options{false});
            phone.start_registration(true, false);
            EXPECT_EQ(0, primary.finish());
            const std::vector<std::string> subs = sipp_messages_starting(primary.messages(), "SUBSCRIBE ");
            if (c.subscribes) {
                ASSERT_FALSE(subs.empty()) << primary.messages();
                EXPECT_EQ("korvan.event", header_of(subs[0], "Event"));
            } else {
                EXPECT_TRUE(subs.empty()) << subs[0];
            }
            EXPECT_TRUE(eventually([&] { return phone.mgr().IsPrimaryThirdPartyProxy() == (c.subscribes ? 0 : 1); }));
        });
    }
}

// The stored display name goes out as a well-formed quoted string (RFC 3261
// 25.1) in the From and To of the REGISTER and the From of an INVITE: quotes and
// backslashes escaped, control characters dropped; an empty name, or one of
// control characters alone, is the phone's number. SIPp registers each; the
// INVITE that follows is read at the proxy's port.
TEST_F(RegistrationE2E, DisplayNameGoesOutAsAQuotedString) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    {
        sip_config_WA sip;
        sip->register_w_backup_proxy = false;
    }
    struct Case {
        const char* stored;
        const char* sent;
    } cases[] = {
        {"Bob \"the\" Desk", "\"Bob \\\"the\\\" Desk\""},
        {"C:\\Desk\\", "\"C:\\\\Desk\\\\\""},
        {"Front\tDesk\x1b[0m", "\"FrontDesk[0m\""},
        {"J\xC3\xBCrgen M\xC3\xBCller", "\"J\xC3\xBCrgen M\xC3\xBCller\""},
        {"", "\"1001\""},
        {"   ", "\"   \""},
        {"\x07\x7f", "\"1001\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        {
            sip_config_WA sip;
            sip->display_name = c.stored;
        }
        QD_RUN_IN_NETNS([&] {
            SippPeer registrar_peer("registrar", registrar({ok()}), kProxyPort);
            ASSERT_TRUE(registrar_peer.started());
            Phone phone(Phone::Options{false});
            phone.start_registration(true, false, 100);
            EXPECT_EQ(0, registrar_peer.finish());
            ASSERT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); })) << registrar_peer.messages();
            const std::vector<std::string> registers = sipp_requests_starting(registrar_peer.messages(), "REGISTER");
            ASSERT_EQ(1u, registers.size()) << registrar_peer.messages();

            // The call goes to the proxy, where the registrar was.
            qdtest::UdpListener proxy(kProxyPort);
            ASSERT_TRUE(proxy.ok());
            phone.off_hook("2002");
            std::string invite;
            for (int i = 0; i < 5 && invite.rfind("INVITE ", 0) != 0; ++i)
                ASSERT_TRUE(proxy.receive(&invite, 5000)) << "no INVITE";
            ASSERT_EQ(0u, invite.rfind("INVITE ", 0)) << invite;
            phone.on_hook();

            for (const std::string& value :
                 {header_of(registers[0], "From"), header_of(registers[0], "To"), header_of(invite, "From")})
                EXPECT_EQ(0u, value.find(std::string(c.sent) + " <sip:1001@")) << value;
        });
    }
}

} // namespace
