// test-labels: peer netns slow
// A call that a forking proxy's two branches both answer: SIPp as the proxy
// (5070) answers the phone's INVITE with 180 and 200 of one branch (its own To
// tag) and a 200 of another branch ("branch2"), whose SDP names other media
// ports; the test plays both answerers' media (A at 127.0.0.1:6000 a 440 Hz tone,
// B at 127.0.0.1:6010 a 1500 Hz tone), B from the INVITE on and A only a moment
// after the phone's ACK, so that B's datagrams reach the phone's stream first.
// - Every 200 is acknowledged in its own dialog, a copy of B's 200 again; B's
//   dialog is ended at once with one BYE, whether its 200 comes before the phone's
//   ACK of the first, after it or well after the call is established; nothing ends
//   the first dialog until the handset goes down. A BYE that nothing answers (B's
//   route leads nowhere) times out without touching the call, SIP or the
//   registration.
// - The call stays with the first answerer: the phone's voice goes to A alone and
//   the earpiece plays A, not B, with and without symmetric RTP.
// - Through kamailio (5070) forking the call to two SIPp phones registered with
//   one number (5072, 5073), both answering at once: both 200s reach the phone,
//   each is acknowledged, one of the phones gets a BYE at once and the call goes
//   on with the other until the handset goes down.
#include "e2e/phone_harness.h"

#include "drivers/tov_inca_dsp_mgr.h"
#include "e2e/dsp_path_hardware.h"
#include "e2e/e2e_scenarios.h"
#include "e2e/far_media.h"
#include "e2e/phone_panel.h"
#include "support/audio_signal.h"
#include "support/kamailio_process.h"

#include <chrono>
#include <regex>
#include <thread>

namespace {

using namespace e2e;

const char* const kOtherTag = "branch2";
constexpr uint16_t kMediaA = 6000;
constexpr uint16_t kMediaB = 6010;
constexpr double kToneA = 440.0;
constexpr double kToneB = 1500.0;

// Both answerers' media, stepped on a thread of their own for the test's life.
class Media {
public:
    Media() : a(kMediaA, kToneA, 0xAAAA0001, 1000, 0), b(kMediaB, kToneB, 0xBBBB0002, 40000, 0x50000000) {}
    FarMedia a, b;
    FarMediaPump pump{{&a, &b}};
};

std::string sdp_at(uint16_t port) {
    return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio " + std::to_string(port) +
           " RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";
}

// An answer to the INVITE SIPp received (its header values kept by keeps_invite),
// with the To tag given (SIPp's own when empty) and the SDP.
std::string answer(const std::string& status, const std::string& tag, const std::string& sdp = "",
                   const std::string& extra = "") {
    return "  <send><![CDATA[\nSIP/2.0 " + status + "\nVia: [$via]\nFrom: [$from]\nTo: [$to];tag=" +
           (tag.empty() ? "[pid]SIPpTag[call_number]" : tag) +
           "\nCall-ID: [call_id]\nCSeq: [$cseq]\nContact: <sip:3004@[local_ip]:[local_port]>\n" + extra +
           (sdp.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "]]></send>\n";
}

// The phone's ACK of the first 200, and the ACK and BYE of the other dialog,
// which leave in that order, before or after the first ACK.
std::string takes_acks_and_bye() {
    const std::string ok = send_response("200 OK", "", "", false);
    return recv_request("ACK") + "  <recv request=\"ACK\" optional=\"true\" next=\"acked\" />\n" +
           recv_request("BYE") + ok + "  <recv request=\"ACK\" next=\"done\" />\n  <label id=\"acked\" />\n" +
           recv_request("BYE") + ok + "  <label id=\"done\" />\n";
}

// When the other branch's 200 comes: before the phone acknowledges the first (both
// wait in the phone's queue together), after that ACK, or well into the call.
enum class Order { BeforeAck, AfterAck, WellAfter };

// Where the other branch's dialog is routed when its requests get no answer.
constexpr uint16_t kSilentHop = 5099;

// The proxy's scenario: the first branch rings and answers, the second answers
// in the order of the row; its 200 comes again once its dialog is ended (when the
// test lets it, if that dialog's requests go to a hop that never answers); the
// phone's BYE of the call at the end.
std::string forking_proxy(Order order, bool lost) {
    std::string body = keeps_invite() + answer("180 Ringing", "") +
                       (order == Order::BeforeAck ? recv_request("OPTIONS") : pause_ms(300)) +
                       answer("200 OK", "", sdp_at(kMediaA));
    const std::string other =
        answer("200 OK", kOtherTag, sdp_at(kMediaB),
               lost ? "Record-Route: <sip:127.0.0.1:" + std::to_string(kSilentHop) + ";lr>\n" : "");
    // The ACK and BYE of the other dialog, when they reach SIPp.
    const std::string ended = lost ? "" : recv_request("ACK") + recv_request("BYE") + send_response("200 OK", "", "", false);
    switch (order) {
    case Order::BeforeAck:
        body += other + (lost ? recv_request("ACK") : takes_acks_and_bye());
        break;
    case Order::AfterAck:
        body += recv_request("ACK") + other + ended;
        break;
    case Order::WellAfter:
        body += recv_request("ACK") + recv_request("OPTIONS") + other + ended;
        break;
    }
    if (lost)
        body += recv_request("OPTIONS") + other;
    else
        body += other + recv_request("ACK");
    body += recv_request("BYE") + send_response("200 OK", "", "", false);
    return scenario("proxy", body + reference_all(body));
}

// How many of the requests are in the other branch's dialog (its To tag), or,
// with other false, in the first branch's.
size_t count_to(const std::vector<std::string>& requests, bool other) {
    size_t n = 0;
    for (const std::string& msg : requests)
        n += (tag_of(header_of(msg, "To")) == kOtherTag) == other;
    return n;
}

// Where in a SIPp trace the first message starts that starts with the text and is
// (or, with other false, is not) in the other branch's dialog; npos when none.
size_t position_of(const std::string& trace, const std::string& start, bool other) {
    for (size_t pos = trace.find("\n" + start); pos != std::string::npos; pos = trace.find("\n" + start, pos + 1)) {
        const size_t end = trace.find("\n-----", pos + 1);
        const std::string msg = trace.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        if ((tag_of(header_of(msg, "To")) == kOtherTag) == other)
            return pos;
    }
    return std::string::npos;
}

class ForkedAnswersE2E : public E2ETest {
protected:
    void configure() override {
        hw_config_WA hw;
        hw->handset_volume = 10;
        // A request that times out at the proxy counts against the registration.
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }
};

TEST_F(ForkedAnswersE2E, TheOtherBranchsAnswerIsAcknowledgedAndEndedAndTheCallStaysWithTheFirst) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    const struct {
        const char* name;
        Order order;
        int policy; // symmetric RTP
        bool lost;  // the other dialog's requests go where nothing answers
    } rows[] = {
        {"before the ACK of the first", Order::BeforeAck, 0, false},
        {"before the ACK of the first, symmetric RTP", Order::BeforeAck, 1, false},
        {"after the ACK of the first", Order::AfterAck, 1, false},
        {"well after the call is established", Order::WellAfter, 0, false},
        {"after the ACK of the first, its BYE unanswered", Order::AfterAck, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto body = [&] {
            {
                sip_config_WA sip;
                sip->sym_rtp_policy = row.policy;
            }
            ASSERT_NO_FATAL_FAILURE(start_dsp());
            {
                const size_t trace_from = trace_text().size();
                Media media;
                ASSERT_TRUE(media.a.ok() && media.b.ok());
                Phone phone;
                DspPathHardware hardware;
                LedPanel leds(phone);
                emu->set_mic_tones({{1004.0, -10.0}});
                SippPeer proxy("proxy", forking_proxy(row.order, row.lost), kProxyPort, "", {"-mp", "7000"});
                ASSERT_TRUE(proxy.started());
                phone.off_hook("3004");

                // B sends from the INVITE on, A once the phone has acknowledged its 200.
                std::vector<std::string> invites;
                ASSERT_TRUE(eventually([&] {
                    invites = sipp_messages_starting(proxy.messages(), "INVITE ");
                    return !invites.empty();
                })) << proxy.errors();
                std::smatch port;
                ASSERT_TRUE(std::regex_search(invites[0], port, std::regex("\nm=audio ([0-9]+) "))) << invites[0];
                media.pump.phone_port = uint16_t(std::stoi(port[1]));
                media.b.start();
                const std::string call_id = header_of(invites[0], "Call-ID");
                if (row.order == Order::BeforeAck) {
                    // Call control waits while both 200s arrive: the second is in
                    // the phone's queue before the first one is acknowledged.
                    ASSERT_TRUE(eventually([&] {
                        return trace_text().find("Far end call progress: RINGING", trace_from) != std::string::npos;
                    })) << describe(phone, leds);
                    auto received = [&] {
                        const std::string trace = trace_text();
                        const std::string mark = "Got a message on UDP from 127.0.0.1:5070";
                        int n = 0;
                        for (size_t at = trace.find(mark, trace_from); at != std::string::npos;
                             at = trace.find(mark, at + 1))
                            ++n;
                        return n;
                    };
                    phone.on_dispatch([&] {
                        const int before = received();
                        EXPECT_TRUE(trigger_sipp(kProxyPort, call_id, 1));
                        EXPECT_TRUE(eventually([&] { return received() >= before + 2; }));
                    });
                }
                auto acks = [&](bool other) {
                    return count_to(sipp_messages_starting(proxy.messages(), "ACK "), other);
                };
                ASSERT_TRUE(eventually([&] { return acks(false) == 1; }, 10000)) << proxy.errors();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                media.a.start();
                ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);
                if (row.order == Order::WellAfter) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                    ASSERT_TRUE(trigger_sipp(kProxyPort, call_id, 1));
                }

                // B's 200 and its copy acknowledged, B's dialog ended by one BYE.
                if (row.lost) {
                    // The BYE's time-out drops B's dialog and nothing else: the
                    // call, SIP and the registration stay.
                    auto timed_out = [&] {
                        const std::string trace = trace_text().substr(trace_from);
                        for (const char* text : {"BYE of another branch's dialog timed out", "Request BYE timeout",
                                                 "Resending BYE to backup proxy"})
                            if (trace.find(text) != std::string::npos)
                                return true;
                        return false;
                    };
                    ASSERT_TRUE(eventually(timed_out, 20000)) << "the BYE did not time out";
                    EXPECT_EQ(std::string::npos, trace_text().find("Resending BYE", trace_from));
                    EXPECT_EQ(S_State_In_Call, phone.state(1));
                    EXPECT_TRUE(phone.ctl().IsSipUp());
                    EXPECT_EQ(SIP_REGISTRATION_OK, phone.mgr().PrimaryRegistrationStatus().GetStatusCode());
                    ASSERT_TRUE(trigger_sipp(kProxyPort, call_id, 2));
                    ASSERT_TRUE(eventually([&] {
                        return count_to(phone_sent(trace_text().substr(trace_from), "ACK "), true) == 2;
                    })) << "the copy of B's 200 was not acknowledged";
                    const std::string trace = trace_text().substr(trace_from);
                    EXPECT_EQ(1u, count_to(phone_requests(trace, "BYE "), true));
                    EXPECT_EQ(0u, count_to(phone_requests(trace, "BYE "), false)) << "the first dialog was ended";
                    EXPECT_EQ(1u, acks(false));
                } else {
                    ASSERT_TRUE(eventually([&] { return acks(true) == 2; }, 15000)) << proxy.errors();
                    const std::string seen = proxy.messages();
                    EXPECT_EQ(1u, acks(false));
                    const std::vector<std::string> byes = sipp_requests_starting(seen, "BYE ");
                    EXPECT_EQ(1u, count_to(byes, true));
                    EXPECT_EQ(0u, count_to(byes, false)) << "the first dialog was ended";
                    if (row.order == Order::BeforeAck) {
                        EXPECT_LT(position_of(seen, "SIP/2.0 200", true), position_of(seen, "ACK ", false))
                            << "the first 200 was acknowledged before the other one was sent";
                    }
                }

                // The call goes on with A: the phone's voice reaches A alone, the
                // earpiece plays A's tone and not B's.
                // (What B's stream left in the jitter buffer before A was heard
                // has been played out by then.)
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                media.a.reset();
                media.b.reset();
                // A second of the earpiece and more than half a second of the
                // phone's voice at A.
                const std::vector<int16_t> heard = earpiece_second();
                ASSERT_GE(heard.size(), 8000u);
                EXPECT_TRUE(eventually([&] { return media.a.received() > 25; }, 10000)) << media.a.received();
                EXPECT_EQ(0, media.b.received());
                const double a = qdtest::level_dbm0(heard, kToneA), b = qdtest::level_dbm0(heard, kToneB);
                EXPECT_GT(a, -45.0);
                EXPECT_LT(b, a - 30.0) << "A at " << a << " dBm0";
                EXPECT_EQ(S_State_In_Call, phone.state(1));

                // The handset goes down: the first dialog ends.
                phone.on_hook();
                EXPECT_EQ(0, proxy.finish()) << proxy.errors();
                ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
                const std::vector<std::string> all_byes = sipp_requests_starting(proxy.messages(), "BYE ");
                EXPECT_EQ(1u, count_to(all_byes, false));
                EXPECT_EQ(row.lost ? 0u : 1u, count_to(all_byes, true));
                EXPECT_TRUE(phone.ctl().IsSipUp());
                EXPECT_EQ(SIP_REGISTRATION_OK, phone.mgr().PrimaryRegistrationStatus().GetStatusCode());

                // Nothing of B's dialog was lost or reached the call.
                const std::string trace = trace_text().substr(trace_from);
                for (const char* text : {"call not found in hash", "Forming ACK request failed.",
                                         "Invalid message (wrong state transition)", "Far end OK on INVITE: wrong state"})
                    EXPECT_EQ(std::string::npos, trace.find(text)) << text;
            }
            stop_dsp();
        };
        QD_RUN_IN_NETNS(body);
    }
}

// A phone that answers at once (in the route the proxy recorded); the proxy's
// CANCEL may cross its 200 (it is answered), then the ACK and a BYE come.
std::string answers_at_once(uint16_t media) {
    const std::string ok = send_response("200 OK", "", "", false);
    const std::string body = recv_request("INVITE") + send_response("200 OK", "[last_Record-Route:]\n", sdp_at(media)) +
                             "  <recv request=\"CANCEL\" optional=\"true\" next=\"cancelled\" />\n"
                             "  <recv request=\"ACK\" next=\"acked\" />\n  <label id=\"cancelled\" />\n" +
                             ok + recv_request("ACK") + "  <label id=\"acked\" />\n" + recv_request("BYE") + ok;
    return scenario("phone", body);
}

// A REGISTER of 3004 at the proxy for a contact on the port (its answer goes to
// the discard port).
std::string register_3004(uint16_t port) {
    const std::string p = std::to_string(port);
    return "REGISTER sip:127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-reg" + p +
           "\r\nFrom: <sip:3004@127.0.0.1>;tag=reg" + p + "\r\nTo: <sip:3004@127.0.0.1>\r\nCall-ID: reg-" + p +
           "\r\nCSeq: 1 REGISTER\r\nContact: <sip:3004@127.0.0.1:" + p +
           ">\r\nExpires: 3600\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class ForkingProxyE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->register_w_proxy = true;
    }
};

TEST_F(ForkingProxyE2E, TwoPhonesAnsweringAtOnceLeaveOneCall) {
    E2E_REQUIRE_PROGRAM(qdtest::kKamailioPath);
    E2E_REQUIRE_PROGRAM(kSippPath);
    auto body = [&] {
        qdtest::KamailioOptions options;
        options.address = kLoopback;
        options.port = kProxyPort;
        qdtest::KamailioProcess proxy(options);
        ASSERT_TRUE(proxy.start()) << proxy.log();
        const uint16_t ports[] = {kThirdPort, uint16_t(kThirdPort + 1)};
        for (uint16_t port : ports)
            ASSERT_TRUE(send_datagram(kProxyPort, register_3004(port)));
        ASSERT_TRUE(eventually([&] { return proxy.bindings("3004").size() == 2; })) << proxy.log();

        Phone phone(Phone::Options{false});
        LedPanel leds(phone);
        phone.start_registration(true, false, 100);
        ASSERT_TRUE(eventually([&] {
            return phone.mgr().PrimaryRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_OK &&
                   phone.ctl().IsSipUp();
        }, 10000)) << "the registration did not bring SIP up";
        const size_t trace_from = trace_text().size();
        SippPeer first("phone 1", answers_at_once(kMediaA), ports[0], "", {"-mp", "7000", "-cp", "7100"});
        SippPeer second("phone 2", answers_at_once(kMediaB), ports[1], "", {"-mp", "7010", "-cp", "7101"});
        ASSERT_TRUE(first.started() && second.started());
        phone.off_hook("3004");
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << describe(phone, leds);

        // Both phones answered and were acknowledged; one of them is sent a BYE at
        // once and its scenario ends, the call goes on with the other.
        auto ended = [&] { return first.finish(0) == 0 || second.finish(0) == 0; };
        ASSERT_TRUE(eventually(ended, 15000)) << first.errors() << second.errors();
        SippPeer& gone = first.finish(0) == 0 ? first : second;
        SippPeer& kept = &gone == &first ? second : first;
        EXPECT_EQ(1u, sipp_requests_starting(gone.messages(), "ACK ").size());
        EXPECT_EQ(1u, sipp_requests_starting(gone.messages(), "BYE ").size());
        EXPECT_TRUE(eventually([&] { return sipp_requests_starting(kept.messages(), "ACK ").size() == 1; }));
        EXPECT_TRUE(sipp_requests_starting(kept.messages(), "BYE ").empty());
        EXPECT_EQ(-1, kept.finish(1000)) << "the call's own dialog ended";
        EXPECT_EQ(S_State_In_Call, phone.state(1));

        phone.on_hook();
        EXPECT_EQ(0, kept.finish()) << kept.errors();
        ASSERT_TRUE(eventually([&] { return is_idle(phone, leds); })) << describe(phone, leds);
        EXPECT_TRUE(phone.ctl().IsSipUp());
        const std::string trace = trace_text().substr(trace_from);
        EXPECT_EQ(2u, phone_requests(trace, "BYE ").size());
        EXPECT_EQ(std::string::npos, trace.find("call not found in hash"));
    };
    QD_RUN_IN_NETNS(body);
}

} // namespace
