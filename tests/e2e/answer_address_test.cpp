// test-labels: netns slow
// Where the phone's SIP messages go when a stranger names the address: the
// phone in the test process (e2e harness), peers as plain UDP sockets in the
// test's network namespace.
// - Every answer to a request goes to the address the request came from, to the
//   port it came from when its top Via asks for "rport" (a far end behind NAT),
//   else to the Via's port (5060 when it names none), never to the host the Via
//   names, nor to a "received" or "rport" value the sender wrote: each kind of
//   request, with the phone idle and in a call, the phone's provisional, final
//   and repeated answers (a 200 repeated until its ACK, the answer to a repeated
//   request), and the direct 400 to a request that cannot be read.
// - 2xx of other branches to one of the phone's INVITEs (new To tags, naming
//   an address of their own): at most four of them are acknowledged and their
//   dialogs ended with a BYE, in all; during the call, after it, after a 486,
//   none 32 s after the INVITE's final answer, and, for an INVITE of before a
//   restart (what a restart forgets is forgotten, the clock set on), none more
//   than 3 minutes after it was sent; the copies of one of them are acknowledged
//   again only as often as a far end repeats its 2xx.
#include "e2e/phone_harness.h"
#include "e2e/udp_peer.h"

#include "sip/ended_dialogs.h"
#include "sip/own_tags.h"
#include "system/system_clock.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sys/time.h>

namespace {

using namespace e2e;

std::string tag_of(const std::string& header) {
    const size_t at = header.find(";tag=");
    return at == std::string::npos ? "" : header.substr(at + 5, header.find_first_of(";>", at + 5) - at - 5);
}

using SocketsByPort = std::map<uint16_t, std::unique_ptr<Udp>>;

class AnswerAddressE2E : public E2ETest {};

// Each request, and where its answers must arrive: the source address with the
// source port (rport) or the Via's port. The strangers' sockets (the host the Via
// names, and the ports nobody asked for) get nothing.
TEST_F(AnswerAddressE2E, EveryAnswerGoesToTheAddressTheRequestCameFrom) {
    const struct Row {
        const char* name;
        std::string via;       // sent-by and parameters of the top Via
        uint16_t answer_port;  // on 127.0.0.1
    } rows[] = {
        {"rport, the Via's port another than the source's (NAT)", "127.0.0.2:6002;rport;received=127.0.0.2", 6001},
        {"rport with a value the sender wrote", "127.0.0.2:6001;rport=6002", 6001},
        {"no rport: the Via's port", "127.0.0.2:6002;received=127.0.0.2", 6002},
        {"no rport, a host name and no port: 5060", "stranger.example", 5060},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QD_RUN_IN_NETNS([&] {
            Udp source(kLoopback, 6001);
            SocketsByPort near; // on 127.0.0.1
            for (uint16_t port : {6002, 5060})
                near[port].reset(new Udp(kLoopback, port));
            std::vector<std::unique_ptr<Udp>> strangers;
            for (uint16_t port : {6001, 6002, 5060})
                strangers.emplace_back(new Udp("127.0.0.2", port));
            ASSERT_TRUE(source.ok());
            for (auto& s : strangers)
                ASSERT_TRUE(s->ok()) << s->name();
            Udp& answers = row.answer_port == 6001 ? source : *near[row.answer_port];
            Phone phone;

            Caller far;
            far.via = row.via;
            int n = 0;
            // Sends the request (none when empty) and waits for its answer (the
            // start of its status line) where it must arrive; its datagram.
            auto ask = [&](const std::string& what, const std::string& request, const std::string& status,
                           const std::string& cseq) {
                SCOPED_TRACE(what);
                if (!request.empty()) {
                    EXPECT_TRUE(source.send_to(kPhonePort, request));
                }
                std::string got;
                EXPECT_TRUE(answers.wait_for("SIP/2.0 " + status, {"\r\nCSeq: " + cseq + "\r\n"}, &got))
                    << what << ": no " << status << " at " << row.answer_port << "\n" << request;
                return got;
            };
            auto fresh = [&](const char* name) {
                far.call_id = std::to_string(++n) + "-" + name + "@127.0.0.1";
                far.phone_tag.clear();
            };

            // The phone idle.
            fresh("options");
            const std::string options = far.request("OPTIONS", 1);
            ask("OPTIONS", options, "200", "1 OPTIONS");
            ask("the same OPTIONS again: its answer repeated", options, "200", "1 OPTIONS");
            fresh("bye");
            ask("BYE of no dialog", far.request("BYE", 1), "400", "1 BYE");
            fresh("cancel");
            ask("CANCEL of no INVITE", far.request("CANCEL", 1), "481", "1 CANCEL");
            fresh("notify");
            ask("NOTIFY of an unknown event", far.request("NOTIFY", 1, "", "Event: stranger\r\n"), "606",
                "1 NOTIFY");
            fresh("refer");
            ask("REFER to a tel: URI", far.request("REFER", 1, "", "Refer-To: <tel:+15550100>\r\n"), "606",
                "1 REFER");
            fresh("update");
            ask("UPDATE of no dialog", far.request("UPDATE", 1), "405", "1 UPDATE");
            fresh("info");
            ask("INFO of no dialog", far.request("INFO", 1), "405", "1 INFO");
            fresh("message");
            ask("MESSAGE", far.request("MESSAGE", 1), "603", "1 MESSAGE");
            fresh("length");
            {
                std::string huge = far.request("OPTIONS", 1);
                huge.replace(huge.find("Content-Length: 0"), 17, "Content-Length: 999999999");
                ask("a huge Content-Length", huge, "400", "1 OPTIONS");
            }
            {
                SCOPED_TRACE("a request that cannot be read: the direct 400 goes to the source");
                EXPECT_TRUE(source.send_to(kPhonePort, "HELLO THERE\r\nVia: SIP/2.0/UDP " + row.via +
                                                           ";branch=z9hG4bK-x\r\n\r\n"));
                std::string got;
                EXPECT_TRUE(source.wait_for("SIP/2.0 400 Bad Request", {"branch=z9hG4bK-x"}, &got));
            }

            // An INVITE the caller cancels: 100, 180, the CANCEL's 200, the 487.
            fresh("cancelled");
            const std::string invite = far.request("INVITE", 1, "", "", kFarSdp);
            const std::string invite_branch = far.last_branch;
            ask("INVITE: 100", invite, "100", "1 INVITE");
            ask("INVITE: 180", "", "180", "1 INVITE");
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            ask("CANCEL of the ringing INVITE", far.request("CANCEL", 1, "", "", "", false, invite_branch), "200",
                "1 CANCEL");
            const std::string terminated = ask("its INVITE's 487", "", "487", "1 INVITE");
            far.phone_tag = tag_of(value_of(terminated, "To"));
            source.send_to(kPhonePort, far.request("ACK", 1, "", "", "", true, invite_branch));
            ASSERT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }, 10000));

            // A call: the 200 repeated until its ACK, then requests in the call.
            fresh("call");
            ask("INVITE of the call: 180", far.request("INVITE", 1, "", "", kFarSdp), "180", "1 INVITE");
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            phone.off_hook();
            const std::string ok = ask("its 200", "", "200", "1 INVITE");
            ask("its 200 again, for want of an ACK", "", "200", "1 INVITE");
            far.phone_tag = tag_of(value_of(ok, "To"));
            ASSERT_FALSE(far.phone_tag.empty()) << ok;
            const std::string contact = value_of(ok, "Contact");
            far.target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
            source.send_to(kPhonePort, far.request("ACK", 1, "", "", "", true));
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            int cseq = 1;
            auto in_call = [&](const std::string& what, const std::string& method, const std::string& status,
                               const std::string& extra = "", const std::string& body = "") {
                ++cseq;
                return ask(what, far.request(method, cseq, "", extra, body, true), status,
                           std::to_string(cseq) + " " + method);
            };
            in_call("OPTIONS in the call", "OPTIONS", "200");
            in_call("NOTIFY of an unknown event in the call", "NOTIFY", "606", "Event: stranger\r\n");
            in_call("REFER to a tel: URI in the call", "REFER", "606", "Refer-To: <tel:+15550100>\r\n");
            in_call("INFO in the call", "INFO", "405");
            in_call("UPDATE in the call", "UPDATE", "405");
            in_call("MESSAGE in the call", "MESSAGE", "603");
            ask("CANCEL of the answered INVITE", far.request("CANCEL", 1, "", "", "", true), "481", "1 CANCEL");
            in_call("re-INVITE", "INVITE", "200", "", kFarSdp);
            source.send_to(kPhonePort, far.request("ACK", cseq, "", "", "", true));
            in_call("BYE", "BYE", "200");
            ASSERT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle || phone.state(1) == S_State_Call_End; },
                                   10000));
            phone.on_hook();

            // Nothing reached the strangers, nor a port nobody asked for.
            for (auto& s : strangers) {
                const std::vector<std::string> got = s->drain();
                EXPECT_TRUE(got.empty()) << s->name() << " got " << got.size() << ":\n"
                                         << (got.empty() ? "" : got.front());
            }
            for (auto& entry : near) {
                Udp* socket = entry.second.get();
                if (socket == &answers)
                    continue;
                const std::vector<std::string> got = socket->drain(100);
                EXPECT_TRUE(got.empty()) << socket->name() << " got " << got.size() << ":\n"
                                         << (got.empty() ? "" : got.front());
            }
        });
    }
}

// The phone's clock set on by a number of seconds (what the clock says after a
// restart that took that long).
class ClockSetOn : public QD::SystemClock {
public:
    explicit ClockSetOn(int64_t seconds) : seconds_(seconds) { previous_ = QD::SystemClock::install(this); }
    ~ClockSetOn() override { QD::SystemClock::install(previous_); }
    int gettimeofday(struct timeval* tv) override {
        const int r = ::gettimeofday(tv, nullptr);
        tv->tv_sec += time_t(seconds_);
        return r;
    }
    int settimeofday(const struct timeval*) override {
        errno = EPERM;
        return -1;
    }
    int adjtimex(struct timex*) override {
        errno = EPERM;
        return -1;
    }

private:
    int64_t seconds_;
    QD::SystemClock* previous_ = nullptr;
};

// The proxy and callee of the phone's call out (127.0.0.1:5070), and a forger
// (127.0.0.1:6100) who has seen the phone's INVITE and sends 2xx for it with To
// tags of its own, naming itself as their Contact.
struct CallOut {
    Udp proxy{kLoopback, kProxyPort};
    Udp forger{kLoopback, 6100};
    std::string invite;
    int forged = 0;
    std::set<std::string> acked;   // To tags of the forged 2xx the phone acknowledged
    std::map<std::string, int> acks; // ACKs for each of them
    std::set<std::string> byes;    // ... and of their dialogs it ended
    size_t bye_transactions = 0;   // BYEs of those dialogs, each once

    std::string line(const std::string& name) { return name + ": " + value_of(invite, name); }
    // An answer of the callee (or the forger) to the phone's INVITE.
    std::string answer(const std::string& status, const std::string& tag, uint16_t contact_port,
                       bool sdp = false) {
        std::string text = "SIP/2.0 " + status + "\r\n" + line("Via") + "\r\n" + line("From") + "\r\n" +
                           line("To") + (tag.empty() ? "" : ";tag=" + tag) + "\r\n" + line("Call-ID") + "\r\n" + line("CSeq") +
                           "\r\nContact: <sip:2001@127.0.0.1:" + std::to_string(contact_port) + ">\r\n";
        if (!sdp)
            return text + "Content-Length: 0\r\n\r\n";
        return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(std::strlen(kFarSdp)) +
               "\r\n\r\n" + kFarSdp;
    }
    // The phone dials; its INVITE reaches the proxy.
    bool dial(Phone& phone) {
        phone.off_hook("2001");
        return proxy.wait_for("INVITE ", {}, &invite, 10000);
    }
    // count 2xx with new To tags from the forger.
    void forge(int count) {
        for (int i = 0; i < count; ++i)
            forger.send_to(kPhonePort, answer("200 OK", "forged" + std::to_string(++forged), 6100, true));
        collect();
    }
    // count copies of the forged 2xx with the tag.
    void repeat(const std::string& tag, int count) {
        for (int i = 0; i < count; ++i)
            forger.send_to(kPhonePort, answer("200 OK", tag, 6100, true));
        collect();
    }
    // What the phone sent for the forged 2xx (its BYEs answered), once it has
    // taken them all (the answer to an OPTIONS sent after them).
    void collect() {
        const std::string probe = "OPTIONS sip:1001@127.0.0.1:5062 SIP/2.0\r\nVia: SIP/2.0/UDP "
                                  "127.0.0.1:6100;branch=z9hG4bK-probe" + std::to_string(forged) +
                                  "\r\nFrom: <sip:probe@127.0.0.1:6100>;tag=probe\r\nTo: <sip:1001@127.0.0.1>\r\n"
                                  "Call-ID: probe" + std::to_string(forged) +
                                  "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        forger.send_to(kPhonePort, probe);
        std::string got;
        EXPECT_TRUE(forger.wait_for("SIP/2.0 200", {"tag=probe"}, &got, 10000));
        std::vector<std::string> sent = forger.skipped;
        forger.skipped.clear();
        std::set<std::string> seen;
        for (int round = 0; round < 3; ++round) {
            for (Udp* u : {&proxy, &forger})
                for (const std::string& d : u->drain(round == 0 ? 300 : 600))
                    sent.push_back(d);
            for (const std::string& d : sent) {
                const std::string tag = tag_of(value_of(d, "To"));
                if (tag.rfind("forged", 0) != 0)
                    continue;
                if (d.rfind("ACK ", 0) == 0) {
                    acked.insert(tag);
                    ++acks[tag];
                }
                if (d.rfind("BYE ", 0) == 0) {
                    byes.insert(tag);
                    if (seen.insert(value_of(d, "Via") + value_of(d, "CSeq")).second)
                        ++bye_transactions;
                    forger.send_to(kPhonePort, answer_to(d));
                }
            }
            sent.clear();
        }
    }
};

class OtherBranchAnswersE2E : public E2ETest {};

// The 2xx of other branches that one INVITE of the phone gets acknowledged and
// ended: four in all, while they come in time.
TEST_F(OtherBranchAnswersE2E, AtMostFourAnswersOfOtherBranchesAreAcknowledgedAndEndedAndOnlyInTime) {
    const struct Row {
        const char* name;
        std::string end;     // how the call goes: "call", "486", "cancel"
        int wait_s;          // seconds after the final answer before the forged 200s
        int64_t restart_s;   // > 0: a restart, with the clock set on by that much
        size_t taken;        // forged 200s acknowledged and ended, of 10
        size_t after_end;    // of 10 more, after the call's end
    } rows[] = {
        {"during the call, and after it", "call", 0, 0, 4, 0},
        {"after a 486", "486", 0, 0, 4, 0},
        {"35 s after a 486", "486", 35, 0, 0, 0},
        {"a call left ringing, 100 s across a restart", "cancel", 0, 100, 4, 0},
        {"a call left ringing, 200 s across a restart", "cancel", 0, 200, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QD_RUN_IN_NETNS([&] {
            CallOut c;
            ASSERT_TRUE(c.proxy.ok() && c.forger.ok());
            Phone phone;
            ASSERT_TRUE(c.dial(phone));
            c.proxy.send_to(kPhonePort, c.answer("100 Trying", "", kProxyPort));
            c.proxy.send_to(kPhonePort, c.answer("180 Ringing", "callee1", kProxyPort));
            std::string got;
            if (row.end == "call") {
                c.proxy.send_to(kPhonePort, c.answer("200 OK", "callee1", kProxyPort, true));
                ASSERT_TRUE(c.proxy.wait_for("ACK ", {"tag=callee1"}, &got));
                ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            } else if (row.end == "486") {
                c.proxy.send_to(kPhonePort, c.answer("486 Busy Here", "callee1", kProxyPort));
                ASSERT_TRUE(c.proxy.wait_for("ACK ", {"tag=callee1"}, &got));
            } else {
                ASSERT_TRUE(wait_traced("Far end call progress: RINGING"));
                phone.on_hook();
                ASSERT_TRUE(c.proxy.wait_for("CANCEL ", {}, &got));
                c.proxy.send_to(kPhonePort, answer_to(got));
                c.proxy.send_to(kPhonePort, c.answer("487 Request Terminated", "callee1", kProxyPort));
                ASSERT_TRUE(c.proxy.wait_for("ACK ", {"tag=callee1"}, &got));
            }
            std::unique_ptr<ClockSetOn> clock;
            if (row.restart_s > 0) {
                // What a restart forgets; the clock has gone on meanwhile.
                ForgetEndedDialogs();
                ForgetOwnTagKey();
                clock.reset(new ClockSetOn(row.restart_s));
            }
            if (row.wait_s > 0)
                std::this_thread::sleep_for(std::chrono::seconds(row.wait_s));
            c.forge(10);
            EXPECT_EQ(row.taken, c.acked.size());
            EXPECT_EQ(row.taken, c.byes.size());
            EXPECT_EQ(row.taken, c.bye_transactions);
            if (row.taken > 0) {
                // A taken one repeated over and over: ACKed again as often as a far
                // end repeats its 2xx, no more.
                c.repeat("forged1", 20);
                EXPECT_LE(c.acks["forged1"], 11);
                EXPECT_GE(c.acks["forged1"], 2);
            }
            if (row.end == "call") {
                phone.on_hook();
                ASSERT_TRUE(c.proxy.wait_for("BYE ", {"tag=callee1"}, &got));
                c.proxy.send_to(kPhonePort, answer_to(got));
            }
            c.forge(10);
            EXPECT_EQ(row.taken + row.after_end, c.acked.size());
            EXPECT_EQ(row.taken + row.after_end, c.byes.size());
            EXPECT_EQ(row.taken + row.after_end, c.bye_transactions);
            phone.on_hook();
        });
    }
}

} // namespace
