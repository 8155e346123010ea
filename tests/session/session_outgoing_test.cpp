// test-labels: unit
// Outgoing calls of a line session on the real toolkit and call-object table: the
// address a dialled destination becomes (request URI, To, destination transport,
// shown name), local set-up failures, the INVITE's offer, and the answers: ringing,
// early media, acceptance (with the sipfrag NOTIFY of a REFER-placed call),
// failure (tones, line clearing, refused hold, retrieve and encryption, the
// encryption retry) and redirection.
#include "session_call_fixture.h"

#include "core/qd_button.h"

#include <cstring>

namespace {

using namespace sessiontest;

std::string to_text(SdfCallObject* call) {
    SdfNameInfo* to = nullptr;
    SipError err;
    if (!sdf_ivk_uaGetToInfoFromCallObject(call, &to, &err) || !to)
        return "none";
    std::string text = std::string(to->displayName ? to->displayName : "-") + " " + (to->address ? to->address : "") +
                       ":" + std::to_string(to->port);
    sdf_ivk_uaFreeNameInfo(to);
    return text;
}

std::string request_uri(SdfCallObject* call) {
    const char* uri = call->commonInfo->requestUri;
    return uri ? uri : "none";
}

std::string dest_transport(SdfCallObject* call) {
    const char* host = call->commonInfo->destHost;
    return std::string(host ? host : "none") + ":" + std::to_string(call->commonInfo->destPort);
}

SdpMediaInfo media_with_origin(const char* origin, bool encrypted = false) {
    SdpMediaInfo media;
    media.origin = origin;
    media.encrypted = encrypted;
    media.address.sin_family = AF_INET;
    media.address.sin_port = htons(30000);
    media.address.sin_addr.s_addr = htonl(0x7f000001);
    media.payload = 0;
    return media;
}

class OutgoingTest : public CallTest {
protected:
    void set_proxy(const char* address, uint16_t port, bool dnsSrv = false, const char* proxyAddr = "") {
        {
            sip_config_WA sip;
            sip->current_proxy_addr = address;
            sip->current_proxy_port = port;
            sip->use_dns_srv = dnsSrv;
            sip->proxy_addr = proxyAddr;
        }
        build_profiles();
    }
    // A dialled call that reached S_State_Trying.
    SdfCallObject* dial(const char* destination = "2001") {
        CallSession& s = session ? *session : make_session();
        s.MakeCall(destination, nullptr, nullptr);
        EXPECT_EQ(S_State_Trying, s.GetState());
        return last_call();
    }
};

// ------------------------------------------------------------------ addresses

TEST_F(OutgoingTest, DestinationsBecomeRequestUriToAndTransport) {
    const struct Case {
        const char* what;
        const char* proxy;
        uint16_t proxy_port;
        bool dns_srv;
        const char* proxy_addr;
        const char* destination;
        const char* display;
        const char* uri;
        const char* to;
        const char* transport;
        const char* shown;
        const char* number;
    } cases[] = {
        {"digits get the proxy host and its port", "127.0.0.1", 5070, false, "", "2001", nullptr,
         "sip:2001@127.0.0.1:5070", "- 2001@127.0.0.1:5070", "127.0.0.1:5070", "2001", "2001"},
        {"proxy port 5060", "127.0.0.1", 5060, false, "", "2001", nullptr, "sip:2001@127.0.0.1:5060",
         "- 2001@127.0.0.1:5060", "127.0.0.1:5060", "2001", "2001"},
        {"proxy port at most 1024 is ignored", "127.0.0.1", 1024, false, "", "2001", nullptr,
         "sip:2001@127.0.0.1:5060", "- 2001@127.0.0.1:5060", "127.0.0.1:5060", "2001", "2001"},
        {"DNS SRV names the domain", "127.0.0.1", 5070, true, "pbx.example", "2001", nullptr,
         "sip:2001@pbx.example:5070", "- 2001@pbx.example:5070", "pbx.example:5070", "2001", "2001"},
        {"a sip URL with its own port", "127.0.0.1", 5070, false, "", "sip:user@10.0.0.9:5090", nullptr,
         "sip:user@10.0.0.9:5090", "- user@10.0.0.9:5090", "10.0.0.9:5090", "user", "sip:user@10.0.0.9:5090"},
        {"user@host keeps its host", "127.0.0.1", 5070, false, "", "bob@host.example", nullptr,
         "sip:bob@host.example:5070", "- bob@host.example:5070", "host.example:5070", "bob", "bob@host.example"},
        {"a port that is no number falls back", "127.0.0.1", 5070, false, "", "bob@10.0.0.9:abc", nullptr,
         "sip:bob@10.0.0.9:5070", "- bob@10.0.0.9:5070", "10.0.0.9:5070", "bob", "bob@10.0.0.9:abc"},
        {"a name without @ gets the domain", "127.0.0.1", 5070, false, "", "alice", nullptr,
         "sip:alice@127.0.0.1:5070", "- alice@127.0.0.1:5070", "127.0.0.1:5070", "alice", "alice"},
        {"a given display name is quoted in the To", "127.0.0.1", 5070, false, "", "2001", "Front \"Desk\"",
         "sip:2001@127.0.0.1:5070", "\"Front \\\"Desk\\\"\" 2001@127.0.0.1:5070", "127.0.0.1:5070",
         "Front \"Desk\"", "2001@127.0.0.1"},
        {"escaped characters are sent escaped, shown decoded", "127.0.0.1", 5070, false, "", "a b", nullptr,
         "sip:a%20b@127.0.0.1:5070", "- a%20b@127.0.0.1:5070", "127.0.0.1:5070", "a b", "a b"},
        {"the address book names the number", "127.0.0.1", 5070, false, "", "2002", nullptr,
         "sip:2002@127.0.0.1:5070", "- 2002@127.0.0.1:5070", "127.0.0.1:5070", "Bob Smith", "2002"},
    };
    calls.address_book["2002"] = "Bob Smith";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_proxy(c.proxy, c.proxy_port, c.dns_srv, c.proxy_addr);
        CallSession& s = make_session();
        s.MakeCall(c.destination, nullptr, c.display);
        ASSERT_EQ(S_State_Trying, s.GetState());
        SdfCallObject* call = last_call();
        EXPECT_EQ(c.uri, request_uri(call));
        EXPECT_EQ(0u, calls.invites.back().text.find(std::string("INVITE ") + c.uri + " SIP/2.0\r\n"))
            << calls.invites.back().text;
        EXPECT_EQ(c.transport, dest_transport(call));
        EXPECT_STREQ(c.shown, s.GetRemoteParty().name.c_str());
        EXPECT_STREQ(c.number, s.GetRemoteParty().GetNumber().c_str());
        // The To carries a display name only when one was given.
        EXPECT_EQ(c.to, to_text(call));
        EXPECT_EQ(s.GetCallObjectKey() != nullptr, true);
        session.reset();
    }
}

TEST_F(OutgoingTest, UrlsForOtherRequests) {
    const struct {
        const char* proxy;
        uint16_t port;
        const char* destination;
        const char* url;
    } cases[] = {
        {"127.0.0.1", 5070, "2001", "sip:2001@127.0.0.1:5070"},
        {"127.0.0.1", 5060, "2001", "sip:2001@127.0.0.1"},
        {"127.0.0.1", 1000, "2001", "sip:2001@127.0.0.1"},
        {"", 5060, "2001", "sip:2001"},
        {"127.0.0.1", 5070, "bob@host.example", "sip:bob@host.example"},
        {"127.0.0.1", 5070, "sip:bob@host.example", "sip:bob@host.example"},
        {"127.0.0.1", 5070, "alice", "sip:alice@127.0.0.1:5070"},
    };
    for (const auto& c : cases) {
        set_proxy(c.proxy, c.port);
        EXPECT_STREQ(c.url, BuildSipUrlFromDestination(c.destination).c_str()) << c.destination;
    }
}

TEST_F(OutgoingTest, PagesAndParkCallsDialTheirExtensions) {
    {
        sip_config_WA sip;
        sip->page_extension = "*9";
        sip->call_park_extension = "*7";
    }
    calls.paging_groups["Sales"] = "55";
    CallSession& s = make_session();
    s.SetHookLineStatusValue(QDSession::HOOK_LINE_PAGE);
    s.MakeCall("Sales", nullptr, nullptr);
    ASSERT_EQ(S_State_Trying, s.GetState());
    EXPECT_EQ("sip:*955@127.0.0.1:5070", request_uri(last_call()));
    EXPECT_STREQ("Sales", s.GetRemoteParty().name.c_str());
    EXPECT_TRUE(calls.dialled.empty()) << "a page is no dialled call";

    session.reset();
    CallSession& park = make_session();
    park.SetHookLineStatusValue(QDSession::HOOK_LINE_PARK);
    park.MakeCall("*7123", nullptr, nullptr);
    ASSERT_EQ(S_State_Trying, park.GetState());
    EXPECT_STREQ("123", park.GetRemoteParty().name.c_str());
    // Park calls get no ring-back tone and report to unit-test channel 12.
    park.NotifyCallRinging(last_call());
    EXPECT_TRUE(park.tones.empty());
}

// ------------------------------------------------------------------ placing

TEST_F(OutgoingTest, LocalFailuresReportFailureFiveAndLeaveNothingBehind) {
    const std::string tooLong(400, '#'); // 1200 characters escaped
    const struct {
        const char* what;
        const char* destination;
        bool send_ok;
        const char* shown;
        size_t invites;
    } cases[] = {
        {"no destination", nullptr, true, "", 0},
        {"empty destination", "", true, "", 0},
        {"a byte above 127", "20\xe9" "1", true, "20\xe9" "1", 0},
        {"escaped text too long", tooLong.c_str(), true, "", 0},
        {"the INVITE cannot be sent, the line not in use", "2001", false, "2001", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.send_ok = c.send_ok;
        calls.invites.clear();
        ui.clear();
        CallSession& s = make_session();
        if (!c.send_ok)
            s.SetActive(0); // with its line in use it ends as a refused call (below)
        s.MakeCall(c.destination, nullptr, nullptr);
        EXPECT_EQ(S_State_Error, s.GetState());
        EXPECT_EQ(5, s.GetFailureCode());
        EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));
        EXPECT_STREQ(c.shown, s.GetRemoteParty().name.c_str());
        EXPECT_EQ(c.invites, calls.invites.size());
        session.reset();
    }
}

// Whatever is dialled (digits, the address book's or a speed dial's text, a redial,
// a typed name) goes to a host only when it names one or a proxy adds one: without
// a proxy in use (none set, or one the phone does not register with) a number is
// never read as an address ("2002" is 0.0.7.210 to the C library); the call ends as
// one that cannot be sent, with "Error" and the fast busy tone on the line in use.
TEST_F(OutgoingTest, ADialledNumberWithoutAHostIsNeverSentAsAnAddress) {
    const struct Case {
        const char* what;
        const char* proxy;      // the proxy in use; empty: none
        const char* proxy_addr; // PROXY_ADDR (set, not registered with)
        const char* destination;
        const char* transport;  // where the INVITE goes; null: not sent
    } cases[] = {
        {"digits, no proxy", "", "", "2002", nullptr},
        {"digits, a proxy set but not registered with", "", "10.0.0.5", "2002", nullptr},
        {"a park or feature code", "", "10.0.0.5", "*7123", nullptr},
        {"a hexadecimal number", "", "", "0x7d2", nullptr},
        {"numbers and a dot", "", "", "10.1", nullptr},
        {"a name, no proxy", "", "", "bob", nullptr},
        {"digits after @", "", "", "2002@3003", nullptr},
        {"a sip URL of digits", "", "", "sip:2002", nullptr},
        {"a sip URL of digits and a port", "", "", "sip:2002:5090", nullptr},
        {"digits at an address", "", "", "2002@10.0.0.9", "10.0.0.9:5060"},
        {"a sip URL with host and port", "", "", "sip:2002@10.0.0.9:5090", "10.0.0.9:5090"},
        {"digits at a host name", "", "", "2002@pbx.example", "pbx.example:5060"},
        {"digits through the proxy in use", "127.0.0.1", "127.0.0.1", "2002", "127.0.0.1:5070"},
    };
    {
        audio_info_WA audio;
        audio->int_call_disconnect = 0;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            sip_config_WA sip;
            sip->register_w_proxy = *c.proxy != 0;
        }
        set_proxy(c.proxy, 5070, false, c.proxy_addr);
        calls.invites.clear();
        ui.clear();
        CallSession& s = make_session();
        s.tones.clear();
        s.MakeCall(c.destination, nullptr, nullptr);
        if (c.transport) {
            ASSERT_EQ(S_State_Trying, s.GetState());
            ASSERT_EQ(1u, calls.invites.size());
            EXPECT_EQ(c.transport, dest_transport(last_call()));
        } else {
            EXPECT_TRUE(calls.invites.empty()) << calls.invites.back().text;
            EXPECT_EQ(S_State_Call_End, s.GetState());
            EXPECT_EQ(5, s.GetFailureCode());
            EXPECT_EQ(std::vector<int>{FastBusyTone}, s.tones);
        }
        session.reset();
    }
}

// A forwarding address or transfer target is such a text too: a URL made of it
// names a host only when the text or the proxy in use gives one.
TEST_F(OutgoingTest, UrlsOfForwardingAndTransferTargetsNameAHostOrNone) {
    const struct {
        const char* proxy;
        const char* destination;
        bool host;
    } cases[] = {
        {"", "2002", false},           {"", "0x7d2", false},         {"", "bob", false},
        {"", "2002@3003", false},      {"", "sip:2002:5090", false}, {"", "2002@10.0.0.9", true},
        {"", "sip:b@pbx.example", true}, {"", "sip:b@[::1]:5090", true}, {"127.0.0.1", "2002", true},
    };
    for (const auto& c : cases) {
        set_proxy(c.proxy, 5070);
        EXPECT_EQ(c.host, SipUrlNamesHost(BuildSipUrlFromDestination(c.destination).c_str())) << c.destination;
    }
}

// No proxy, say: the user on the line hears the failure tone of a refused call
// and sees "Error" until hanging up, unless the line is to be cleared at once.
TEST_F(OutgoingTest, AnInviteThatCannotBeSentEndsAsARefusedCallWhileTheLineIsInUse) {
    const struct {
        const char* what;
        int disconnect_mode;
        int state;
        int tone; // NoTone: none
        bool timer;
        int sub_state;
    } cases[] = {
        {"held until hung up", 0, S_State_Call_End, FastBusyTone, false, 2},
        {"cleared after the display time", 1, S_State_Call_End, FastBusyTone, true, 2},
        {"cleared at once", 2, S_State_Error, NoTone, false, 0},
    };
    {
        general_info_WA general;
        general->display_events = 4000;
    }
    calls.send_ok = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            audio_info_WA audio;
            audio->int_call_disconnect = c.disconnect_mode;
        }
        calls.invites.clear();
        CallSession& s = make_session();
        s.tones.clear();
        s.MakeCall("2001", nullptr, nullptr);
        EXPECT_EQ(1u, calls.invites.size());
        EXPECT_EQ(c.state, s.GetState());
        EXPECT_EQ(5, s.GetFailureCode());
        EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));
        EXPECT_EQ(c.tone == NoTone ? std::vector<int>{} : std::vector<int>{c.tone}, s.tones);
        EXPECT_EQ(c.timer ? std::vector<unsigned long>{4000} : std::vector<unsigned long>{}, s.disconnect_timers);
        EXPECT_EQ(c.sub_state, s.GetSubState());
        session.reset();
    }
}

TEST_F(OutgoingTest, TheInviteOffersTheLinesMediaAndEntersTrying) {
    std::list<SipExtraHeader> headers;
    headers.emplace_back("Korvan-Data: monitoring_req_id=17;", SipHdrTypeUnknown);
    CallSession& s = make_session();
    s.MakeCall("2001", &headers, nullptr);
    ASSERT_EQ(S_State_Trying, s.GetState());
    ASSERT_EQ(1u, calls.invites.size());
    const auto& invite = calls.invites[0];
    EXPECT_EQ(s.GetLocalRtpPort(false), invite.port);
    EXPECT_EQ("(null)", invite.address);
    EXPECT_EQ("RTP/AVP", invite.protocol);
    EXPECT_EQ("", invite.mikey);
    EXPECT_EQ(std::vector<std::string>{"Korvan-Data: monitoring_req_id=17;"}, invite.headers);
    EXPECT_EQ(std::vector<std::string>{"2001|2001"}, calls.dialled);
    EXPECT_EQ(number_entry::DIALED, s.call_log_kind_);
    EXPECT_EQ(std::vector<int>{QD_Tel_Proceeding_Ev_Type}, ui.seen());
    EXPECT_NE(0, s.call_timer_);
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(invite.call)) << "alive through the table only";
    EXPECT_EQ(invite.call, s.FindCallObject(false));

    session.reset();
    calls.stun = true;
    CallSession& enc = make_session();
    enc.media_encrypted_.store(true);
    enc.MakeCall("2001", nullptr, nullptr);
    const auto& secure = calls.invites.back();
    EXPECT_EQ("RTP/SAVP", secure.protocol);
    EXPECT_EQ("MIKEYOFFER", secure.mikey);
    EXPECT_EQ(enc.GetLocalRtpPort(true), secure.port);
    EXPECT_EQ(std::string(enc.GetLocalRtpAddress().c_str()), secure.address);
}

// ------------------------------------------------------------------ answers

TEST_F(OutgoingTest, RingingAndEarlyMedia) {
    SdfCallObject* call = dial();
    CallSession& s = *session;
    ui.clear();
    s.NotifyCallRinging(call);
    EXPECT_EQ(std::vector<int>{QD_Tel_Proceeding_Ev_Type}, ui.seen());
    EXPECT_EQ(std::vector<int>{RingBackTone}, s.tones);
    EXPECT_TRUE(ut.has("8:1"));
    EXPECT_EQ(S_State_Trying, s.GetState());

    // 183 with SDP after the 180: the ring-back tone stops, no second report.
    SdpMediaInfo first = media_with_origin("o=a 1 1 IN IP4 127.0.0.1");
    s.NotifyEarlyMedia(call, &first);
    EXPECT_EQ(S_State_Early_Media, s.GetState());
    EXPECT_FALSE(s.GetMediaFlags() & QDbaseSession::MEDIA_TONE);
    EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));
    EXPECT_EQ(std::vector<std::string>{"o=a 1 1 IN IP4 127.0.0.1"}, s.destinations);

    // The same SDP again is ignored; another one replaces the media.
    s.NotifyEarlyMedia(call, &first);
    EXPECT_EQ(1u, s.destinations.size());
    SdpMediaInfo second = media_with_origin("o=a 1 2 IN IP4 127.0.0.1");
    s.NotifyEarlyMedia(call, &second);
    EXPECT_EQ(2u, s.destinations.size());

    // A 180 while early media plays changes nothing; a 183 without SDP stops it.
    s.NotifyCallRinging(call);
    EXPECT_EQ(std::vector<int>{RingBackTone}, s.tones);
    s.NotifyEarlyMedia(call, nullptr);
    EXPECT_EQ(S_State_Early_Media, s.GetState());
    EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));

    // In other states both are only logged.
    s.SetState(S_State_In_Call);
    s.NotifyCallRinging(call);
    s.NotifyEarlyMedia(call, &second);
    EXPECT_EQ(S_State_In_Call, s.GetState());
    EXPECT_EQ(2u, s.destinations.size());
}

TEST_F(OutgoingTest, EarlyMediaWithoutSdpWhileTryingIsRinging) {
    SdfCallObject* call = dial();
    ui.clear();
    session->NotifyEarlyMedia(call, nullptr);
    EXPECT_EQ(S_State_Trying, session->GetState());
    EXPECT_EQ(std::vector<int>{RingBackTone}, session->tones);
    EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));
}

TEST_F(OutgoingTest, AcceptedCallsConnect) {
    SdfCallObject* call = dial();
    CallSession& s = *session;
    set_response(call, response_text(200, "OK"), false);
    ui.clear();
    SdpMediaInfo media = media_with_origin("o=b 5 5 IN IP4 127.0.0.1");
    s.NotifyCallAccepted(call, &media);
    EXPECT_EQ(S_State_In_Call, s.GetState());
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, ops.acks);
    EXPECT_TRUE(ops.byes.empty());
    EXPECT_EQ(1, ui.count(QD_Tel_Connected_Ev_Type));
    EXPECT_STREQ("o=b 5 5 IN IP4 127.0.0.1", s.remote_sdp_origin_.c_str());
    EXPECT_EQ((std::vector<std::pair<bool, bool>>{{false, false}}), s.encrypted_reports);
    EXPECT_TRUE(s.IsTalkTimeRunning());
    EXPECT_NE(0, s.GetConnectTime().tv_sec);
    EXPECT_TRUE(ut.has("5:1:" + std::string(media.dump().c_str())));
    EXPECT_TRUE(calls.requests.empty());

    // A second 2xx (another fork) is acknowledged and ended.
    s.NotifyCallAccepted(call, nullptr);
    EXPECT_EQ(2u, ops.acks.size());
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, ops.byes);
}

TEST_F(OutgoingTest, ConferenceLinesReportConferenceStarted) {
    SdfCallObject* call = dial();
    set_conference(1, true);
    ui.clear();
    session->NotifyCallAccepted(call, nullptr);
    EXPECT_EQ(1, ui.count(QD_Tel_Conf_Started_Ev_Type));
    EXPECT_EQ(0, ui.count(QD_Tel_Connected_Ev_Type));
}

TEST_F(OutgoingTest, ReferPlacedCallsReportToTheTransferor) {
    // The call the REFER came on, in the table.
    SdfCallObject* referCall = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&referCall, &err));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(referCall->commonInfo->key, "refer@127.0.0.1", &err));
    ASSERT_TRUE(qdtest::add_to_call_table(referCall));
    CallSession& s = make_session();
    SdfCallObjectKey* auxKey = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(referCall, &auxKey, &err));
    s.SetAuxCallObjectKey(auxKey);
    SdfCallObject* call = dial("3001");
    set_response(call, response_text(200, "OK"), false);
    s.NotifyCallAccepted(call, nullptr);
    ASSERT_EQ(1u, calls.requests.size());
    const SentRequest& notify = calls.requests[0];
    EXPECT_EQ(referCall, notify.call);
    EXPECT_EQ(SIP_REQ_NOTIFY, notify.kind);
    EXPECT_EQ((std::vector<std::string>{"Event: refer", "Content-Type: message/sipfrag",
                                        "Subscription-State: terminated;reason=noresource"}),
              notify.headers);
    EXPECT_EQ("SIP/2.0 200 OK\r\n", notify.body); // the sipfrag's status line ends with its line end
    EXPECT_EQ(S_State_In_Call, s.GetState());

    // The transferor's call ended by a BYE the session has not heard of yet: no
    // NOTIFY in that dialog.
    session.reset();
    calls.requests.clear();
    referCall->callInfo.state = SDF_CALL_TERMINATED;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(referCall, &auxKey, &err));
    CallSession& ended = make_session();
    ended.SetAuxCallObjectKey(auxKey);
    call = dial("3001");
    set_response(call, response_text(200, "OK"), false);
    ended.NotifyCallAccepted(call, nullptr);
    EXPECT_TRUE(calls.requests.empty());
    EXPECT_EQ(S_State_In_Call, ended.GetState());

    // The transferor's call gone: no NOTIFY, the call still connects fully.
    qdtest::remove_from_call_table(referCall);
    sdf_ivk_uaFreeCallObject(referCall);
    session.reset();
    calls.requests.clear();
    ASSERT_TRUE(sdf_ivk_uaInitCallObjectKey(&auxKey, &err));
    CallSession& lost = make_session();
    lost.SetAuxCallObjectKey(auxKey);
    call = dial("3001");
    set_response(call, response_text(200, "OK"), false);
    ui.clear();
    lost.NotifyCallAccepted(call, nullptr);
    EXPECT_TRUE(calls.requests.empty());
    EXPECT_EQ(S_State_In_Call, lost.GetState());
    EXPECT_EQ(1, ui.count(QD_Tel_Connected_Ev_Type));
    EXPECT_TRUE(lost.IsTalkTimeRunning());
}

TEST_F(OutgoingTest, AnEncryptionTheFarEndDidNotTakeIsSwitchedOffOrEndsTheCall) {
    const struct {
        int policy;
        bool retry_allowed;
        bool switched_off;
    } cases[] = {{0, true, true}, {1, true, true}, {2, true, false}, {3, true, false}, {0, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        {
            sip_config_WA sip;
            sip->encryption_mode = c.policy;
        }
        SdfCallObject* call = dial();
        CallSession& s = *session;
        s.encryption_change_failed_ = 1;
        s.encryption_retry_allowed_ = c.retry_allowed ? 1 : 0;
        s.NotifyCallAccepted(call, nullptr);
        EXPECT_EQ(0, s.encryption_change_failed_);
        if (c.switched_off) {
            EXPECT_EQ(std::vector<bool>{false}, s.encrypt_requests);
            EXPECT_EQ(S_State_In_Call, s.GetState());
        } else {
            EXPECT_TRUE(s.encrypt_requests.empty());
            EXPECT_EQ(12, s.GetFailureCode());
            EXPECT_EQ(S_State_Call_End, s.GetState());
        }
        session.reset();
    }
}

// ------------------------------------------------------------------ failures

TEST_F(OutgoingTest, FailedCallsPlayTheirToneOrClearTheLine) {
    const struct {
        const char* what;
        int code;
        int disconnect_mode;
        int call_type;
        bool active;
        int tone;          // NoTone: none
        bool timer;        // disconnect timer armed
        bool hook;         // line-key hook posted
        int state;
        bool monitoring = false; // a call to a supervisor, linked to the agent's call
    } cases[] = {
        {"busy", 1, 0, CT_NONE, true, BusyTone, false, false, S_State_Call_End},
        {"other failure", 2, 0, CT_NONE, true, FastBusyTone, false, false, S_State_Call_End},
        {"declined", 8, 0, CT_NONE, true, FastBusyTone, false, false, S_State_Call_End},
        {"clear after the display time", 1, 1, CT_NONE, true, BusyTone, true, false, S_State_Call_End},
        {"clear at once", 1, 2, CT_NONE, true, NoTone, false, true, S_State_Call_End},
        {"third-party call", 1, 0, CT_THIRD_PARTY, true, NoTone, false, true, S_State_Call_End},
        {"inactive line", 1, 0, CT_NONE, false, NoTone, false, false, S_State_Idle},
        // The controller clears a failed monitoring call's line at once; a key
        // event behind it would find the line free and seize it anew.
        {"monitoring call, clear at once", 1, 2, CT_NONE, true, NoTone, false, false, S_State_Call_End, true},
    };
    {
        general_info_WA general;
        general->display_events = 4000;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            audio_info_WA audio;
            audio->int_call_disconnect = c.disconnect_mode;
        }
        calls.posted_hooks.clear();
        ops.deletes.clear();
        SdfCallObject* call = dial();
        CallSession& s = *session;
        s.call_type_.store(c.call_type);
        if (!c.active)
            s.SetActive(0);
        std::unique_ptr<CallSession> agent(c.monitoring ? new CallSession(2) : nullptr);
        s.SetPeerSession(agent.get());
        ui.clear();
        ut.clear();
        s.tones.clear();
        const size_t acks = ops.acks.size();
        s.NotifyCallFailed(c.code, call);
        EXPECT_EQ(c.state, s.GetState());
        EXPECT_EQ(acks, ops.acks.size()) << "the SIP stack acknowledged the failure";
        EXPECT_EQ(std::vector<SdfCallObject*>{call}, ops.deletes);
        if (c.tone == NoTone) {
            EXPECT_TRUE(s.tones.empty());
        } else {
            EXPECT_EQ(std::vector<int>{c.tone}, s.tones);
            EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));
            EXPECT_EQ(c.code, s.GetFailureCode());
            EXPECT_EQ(c.code, s.last_failure_code_);
        }
        EXPECT_EQ(c.timer ? std::vector<unsigned long>{4000} : std::vector<unsigned long>{}, s.disconnect_timers);
        EXPECT_EQ(c.hook ? std::vector<int>{BN_CALL1} : std::vector<int>{}, calls.posted_hooks);
        EXPECT_EQ(c.code == 8, ut.has("27:1"));
        session.reset();
    }
}

TEST_F(OutgoingTest, AFailureInCallSendsByeAndFreezesTheTimer) {
    SdfCallObject* call = dial();
    CallSession& s = *session;
    s.NotifyCallAccepted(call, nullptr);
    s.call_timer_ = s.call_timer_ - 7;
    s.NotifyCallFailed(13, nullptr);
    EXPECT_EQ(S_State_Call_End, s.GetState());
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, ops.byes);
    EXPECT_GE(s.call_timer_, 7);
    EXPECT_LT(s.call_timer_, 100);
    EXPECT_TRUE(ops.deletes.empty());
}

TEST_F(OutgoingTest, RefusedHoldRetrieveAndEncryptionKeepTheCall) {
    const struct {
        const char* what;
        int state;
        int code;
        int result_state;
        int failure;
        int event;
    } cases[] = {
        {"hold refused", S_State_Trans_To_On_Hold, 2, S_State_In_Call, 9, QD_Tel_Proceeding_Ev_Type},
        {"retrieve refused", S_State_Trans_To_Off_Hold, 2, S_State_On_Hold, 10, QD_Tel_Proceeding_Ev_Type},
        {"hold on a call the far end lost", S_State_Trans_To_On_Hold, 13, S_State_Call_End, 13,
         QD_Tel_Proceeding_Ev_Type},
        {"encryption refused", S_State_Encrypt_Trans, 3, S_State_In_Call, 0, QD_Tel_Encrypt_Rejected_Ev_Type},
    };
    calls.transferred_line = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SdfCallObject* call = dial();
        CallSession& s = *session;
        s.NotifyCallAccepted(call, nullptr);
        if (c.state == S_State_Trans_To_Off_Hold)
            s.SetState(S_State_On_Hold);
        s.SetState(c.state);
        s.requested_encryption_ = 1;
        set_conference(1, c.state == S_State_Encrypt_Trans);
        ui.clear();
        calls.consult_cancels = 0;
        calls.conf_encrypt.clear();
        s.NotifyCallFailed(c.code, nullptr);
        EXPECT_EQ(c.result_state, s.GetState());
        EXPECT_EQ(1, ui.count(c.event));
        if (c.failure) {
            EXPECT_EQ(c.failure, s.GetFailureCode());
        }
        EXPECT_EQ(c.failure == 9 ? 1 : 0, calls.consult_cancels);
        if (c.state == S_State_Encrypt_Trans) {
            EXPECT_EQ(0, s.requested_encryption_);
            EXPECT_EQ((std::vector<std::pair<int, bool>>{{1, false}}), calls.conf_encrypt);
        }
        set_conference(1, false);
        session.reset();
    }
}

TEST_F(OutgoingTest, MediaRefusedRetriesOnceWithTheOtherEncryption) {
    {
        sip_config_WA sip;
        sip->encryption_mode = 0;
    }
    CallSession& s = make_session();
    s.media_encrypted_.store(true);
    SdfCallObject* first = dial();
    ui.clear();
    s.NotifyCallFailed(3, first);
    ASSERT_EQ(2u, calls.invites.size());
    EXPECT_EQ("RTP/AVP", calls.invites[1].protocol);
    EXPECT_EQ("", calls.invites[1].mikey);
    EXPECT_FALSE(s.IsEncrypted());
    EXPECT_EQ(2, s.requested_encryption_);
    EXPECT_EQ(S_State_Trying, s.GetState());
    EXPECT_EQ(0, ui.count(QD_Tel_Proceeding_Ev_Type)) << "still trying: no new report";
    EXPECT_EQ(std::vector<SdfCallObject*>{first}, ops.deletes);
    EXPECT_EQ(QDSession::HOOK_LINE_ORDINARY, s.GetHookLineStatusValue());
    EXPECT_EQ(1u, calls.dialled.size()) << "the repeat is not logged again";
    EXPECT_EQ(s.FindCallObject(false), calls.invites[1].call);

    // A second refusal ends the call.
    s.NotifyCallFailed(3, calls.invites[1].call);
    EXPECT_EQ(2u, calls.invites.size());
    EXPECT_EQ(S_State_Call_End, s.GetState());

    // No retry through a third-party proxy or with a fixed policy.
    for (int32_t thirdParty : {1, 2}) {
        session.reset();
        calls.third_party = thirdParty;
        CallSession& other = make_session();
        SdfCallObject* call = dial();
        other.NotifyCallFailed(3, call);
        EXPECT_EQ(S_State_Call_End, other.GetState());
    }
}

// ------------------------------------------------------------------ redirection

TEST_F(OutgoingTest, RedirectionsDialTheContact) {
    SdfCallObject* call = dial();
    CallSession& s = *session;
    set_response(call, response_text(302, "Moved Temporarily", "Contact: <sip:3001@127.0.0.1:5070>\r\n"), true);
    s.NotifyCallRedirected(call);
    EXPECT_TRUE(ops.acks.empty()) << "the SIP stack acknowledged the 3xx";
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, ops.deletes);
    ASSERT_EQ(2u, calls.invites.size());
    SdfCallObject* next = calls.invites[1].call;
    EXPECT_EQ("sip:3001@127.0.0.1:5070", request_uri(next));
    EXPECT_EQ(S_State_Trying, s.GetState());
    EXPECT_EQ(next, s.FindCallObject(false));

    // Without a usable Contact the call fails as at any other final answer: the
    // failure shown with the fast busy tone until the handset goes down.
    const struct {
        const char* what;
        const char* contact;
    } nowhere[] = {
        {"no Contact", ""},
        {"a tel URI", "Contact: <tel:+4930123456>\r\n"},
        {"the wildcard", "Contact: *\r\n"},
    };
    {
        audio_info_WA audio;
        audio->int_call_disconnect = 0;
    }
    for (const auto& c : nowhere) {
        SCOPED_TRACE(c.what);
        session.reset();
        ops.deletes.clear();
        calls.invites.clear();
        CallSession& failed = make_session();
        SdfCallObject* redirected = dial("3001");
        ui.clear();
        failed.tones.clear();
        set_response(redirected, response_text(302, "Moved Temporarily", c.contact), true);
        failed.NotifyCallRedirected(redirected);
        EXPECT_EQ(S_State_Call_End, failed.GetState());
        EXPECT_EQ(2, failed.GetFailureCode());
        EXPECT_EQ(std::vector<int>{FastBusyTone}, failed.tones);
        EXPECT_EQ(1, ui.count(QD_Tel_Proceeding_Ev_Type));
        EXPECT_EQ(1u, calls.invites.size());
        EXPECT_TRUE(ops.acks.empty()) << "the SIP stack acknowledged the 3xx";
        EXPECT_EQ(std::vector<SdfCallObject*>{redirected}, ops.deletes);
    }
}

// A call placed for a REFER and redirected nowhere fails as at any other answer:
// the transferor is told the 3xx's status line.
TEST_F(OutgoingTest, AReferredCallRedirectedNowhereIsReportedToTheTransferor) {
    SdfCallObject* referCall = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&referCall, &err));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(referCall->commonInfo->key, "refer@127.0.0.1", &err));
    ASSERT_TRUE(qdtest::add_to_call_table(referCall));
    CallSession& s = make_session();
    SdfCallObjectKey* auxKey = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(referCall, &auxKey, &err));
    s.SetAuxCallObjectKey(auxKey);
    SdfCallObject* call = dial("3001");
    set_response(call, response_text(302, "Moved Temporarily"), true);
    s.NotifyCallRedirected(call);
    ASSERT_EQ(1u, calls.requests.size());
    EXPECT_EQ(referCall, calls.requests[0].call);
    EXPECT_EQ(SIP_REQ_NOTIFY, calls.requests[0].kind);
    EXPECT_EQ("SIP/2.0 302 Moved Temporarily\r\n", calls.requests[0].body);
    EXPECT_EQ(1u, calls.invites.size());
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, ops.deletes);
    EXPECT_EQ(nullptr, s.GetAuxCallObjectKey());
    qdtest::remove_from_call_table(referCall);
    sdf_ivk_uaFreeCallObject(referCall);
}

TEST_F(OutgoingTest, AFarEndThatKeepsRedirectingIsGivenUp) {
    SdfCallObject* call = dial();
    CallSession& s = *session;
    for (int i = 0; i < 10 && s.GetState() == S_State_Trying; ++i) {
        set_response(call, response_text(302, "Moved", "Contact: <sip:2001@127.0.0.1:5070>\r\n"), true);
        s.NotifyCallRedirected(call);
        call = last_call();
    }
    EXPECT_EQ(6u, calls.invites.size()) << "the first INVITE and five redirections";
    EXPECT_EQ(S_State_Call_End, s.GetState());
    EXPECT_EQ(2, s.GetFailureCode());
}

} // namespace
