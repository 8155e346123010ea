// SIP, telephony, park and system events, the media description and the mapping
// from SIP status to call-failure code.
#include "core/qd_sip_event.h"
#include "core/qd_telephony_event.h"
#include "strings_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <string>

namespace {

using SipEventTest = coretest::StringsTest;

class LineSession : public QDSessionBase {
public:
    explicit LineSession(int line) : line_(line) {}
    int GetLine() const override { return line_; }

private:
    int line_;
};

SipCallObject* fake_call(std::uintptr_t n) {
    return reinterpret_cast<SipCallObject*>(n);
}

SdpMediaInfo* media(const char* dotted, unsigned short port, const char* mikey) {
    auto* m = new SdpMediaInfo;
    inet_pton(AF_INET, dotted, &m->address.sin_addr);
    m->address.sin_port = htons(port);
    m->encrypted = true;
    m->mikey = mikey;
    m->payload = 0;
    m->dtmf_payload = 101;
    m->origin = "o=- 1 1 IN IP4 10.0.0.2";
    return m;
}

TEST_F(SipEventTest, FailureCodeOfSipStatus) {
    const struct {
        unsigned short status;
        int code;
    } cases[] = {
        {486, 1}, {487, 1}, {600, 1},   {410, 1}, {480, 1}, {404, 2}, {500, 2},
        {0, 2},   {200, 2}, {65535, 2}, {415, 3}, {606, 3}, {603, 8}, {481, 13},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.code, sip_status_to_failure_code(c.status)) << c.status;
}

TEST_F(SipEventTest, TypeNamesAndDump) {
    const struct {
        int type;
        const char* name;
    } cases[] = {
        {QD_Sip_Invite, "QD_Sip_Invite"},
        {QD_Sip_Session_Progress, "QD_Sip_Session_Progress"},
        {QD_Sip_ReInvt_Ack, "QD_Sip_ReInvt_Ack"},
        {QD_Sip_Cancel_Completed, "QD_Sip_Cancel_Completed"},
        {QD_Sip_Call_Failed, "QD_Sip_Call_Failed"},
        {QD_Sip_Refer, "QD_Sip_Refer"},
        {QD_Sip_Notify_On_Refer_Ok, "QD_Sip_Notify_On_Refer_Ok"},
        {QD_Sip_Timeout, "QD_Sip_Timeout"},
        {19, "Unknown"},
        {-1, "Unknown"},
        {INT_MAX, "Unknown"},
    };
    for (const auto& c : cases) {
        SipEvent event(c.type, fake_call(8));
        EXPECT_STREQ(c.name, event.SipEventTypeName().c_str()) << c.type;
        EXPECT_EQ("QD_Sip_Event(" + std::string(c.name) + ")", event.dump().c_str());
    }
}

TEST_F(SipEventTest, Constructors) {
    SipEvent plain(QD_Sip_Bye, fake_call(16));
    EXPECT_EQ(QD_Sip_Event, plain.GetCategory());
    EXPECT_EQ(QD_Sip_Bye, plain.GetType());
    EXPECT_EQ(fake_call(16), plain.GetCallObject());
    EXPECT_EQ(nullptr, plain.GetMediaInfo());
    EXPECT_EQ(0, plain.extra());
    EXPECT_FALSE(plain.IsInvalidated());
    EXPECT_EQ(nullptr, plain.GetReferTarget());

    SipEvent failed(QD_Sip_Call_Failed, fake_call(16), sip_status_to_failure_code(486));
    EXPECT_EQ(1, failed.extra());
    EXPECT_EQ(nullptr, failed.GetMediaInfo());

    SdpMediaInfo* m = media("10.0.0.2", 4000, "");
    SipEvent with_media(QD_Sip_Ok, fake_call(16), m);
    EXPECT_EQ(m, with_media.GetMediaInfo());
    EXPECT_EQ(0, with_media.extra());

    with_media.Invalidate();
    EXPECT_TRUE(with_media.IsInvalidated());
}

TEST_F(SipEventTest, CopyOwnsItsMediaAndIsValid) {
    auto* original = new SipEvent(QD_Sip_ReInvt, fake_call(24), media("10.0.0.2", 4000, "secret"));
    original->Invalidate();
    original->SetReferTarget(reinterpret_cast<ReferToTarget*>(std::uintptr_t{32}));

    SipEvent copy(*original);
    EXPECT_EQ(QD_Sip_ReInvt, copy.GetType());
    EXPECT_EQ(fake_call(24), copy.GetCallObject());
    EXPECT_FALSE(copy.IsInvalidated());
    EXPECT_EQ(nullptr, copy.GetReferTarget()) << "the REFER target keeps one owner";
    ASSERT_NE(nullptr, copy.GetMediaInfo());
    EXPECT_NE(original->GetMediaInfo(), copy.GetMediaInfo());

    original->SetReferTarget(nullptr);
    original->release(); // deletes the original's description only
    EXPECT_STREQ("secret", copy.GetMediaInfo()->mikey.c_str());
    EXPECT_EQ(htons(4000), copy.GetMediaInfo()->address.sin_port);

    SipEvent copy_without_media(SipEvent(QD_Sip_Ack, fake_call(24), 7));
    EXPECT_EQ(nullptr, copy_without_media.GetMediaInfo());
    EXPECT_EQ(7, copy_without_media.extra());
}

TEST_F(SipEventTest, MediaDefaults) {
    SdpMediaInfo m;
    EXPECT_EQ(AF_INET, m.address.sin_family);
    EXPECT_EQ(0u, m.address.sin_addr.s_addr);
    EXPECT_EQ(0, m.address.sin_port);
    EXPECT_FALSE(m.encrypted);
    EXPECT_EQ(0u, m.mikey.length());
    EXPECT_EQ(0u, m.origin.length());
    EXPECT_EQ(-1, m.payload);
    EXPECT_EQ(-1, m.dtmf_payload);
    EXPECT_EQ(20, m.ptime);
    EXPECT_EQ(3, m.direction);
    EXPECT_STREQ("0.0.0.0 0 encrypted=no payload=-1 mikey= sdp_state_attr=sendrecv dtmf_payload=-1",
                 m.dump().c_str());
}

TEST_F(SipEventTest, MediaDump) {
    const struct {
        const char* mikey;
        int direction;
        const char* dump;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", 3,
         "10.1.2.3 16384 encrypted=yes payload=0 mikey=ABCDEFGHIJKL... sdp_state_attr=sendrecv "
         "dtmf_payload=101"},
        {"", 0, "10.1.2.3 16384 encrypted=yes payload=0 mikey= sdp_state_attr=sendonly dtmf_payload=101"},
        {"ABCDEFGHIJKL", 1,
         "10.1.2.3 16384 encrypted=yes payload=0 mikey=ABCDEFGHIJKL... sdp_state_attr=recvonly "
         "dtmf_payload=101"},
        {"AB", 2,
         "10.1.2.3 16384 encrypted=yes payload=0 mikey=AB... sdp_state_attr=inactive dtmf_payload=101"},
        {"", 4, "10.1.2.3 16384 encrypted=yes payload=0 mikey= sdp_state_attr=Unknown dtmf_payload=101"},
        {"", -1, "10.1.2.3 16384 encrypted=yes payload=0 mikey= sdp_state_attr=Unknown dtmf_payload=101"},
    };
    for (const auto& c : cases) {
        SdpMediaInfo* m = media("10.1.2.3", 16384, c.mikey);
        m->direction = c.direction;
        EXPECT_STREQ(c.dump, m->dump().c_str());
        SdpMediaInfo copy(*m);
        delete m;
        EXPECT_STREQ(c.dump, copy.dump().c_str()) << "a copy describes the same media";
    }
}

TEST_F(SipEventTest, TelephonyEventDump) {
    LineSession line2(2);
    const struct {
        int type;
        QDSessionBase* session;
        int failure;
        const char* dump;
    } cases[] = {
        {QD_Tel_Idle_Ev_Type, nullptr, 0,
         "TelephonyEvent: type=QD_Tel_Idle_Ev_Type, line=-1, failure code=0"},
        {QD_Tel_Proceeding_Ev_Type, &line2, 1,
         "TelephonyEvent: type=QD_Tel_Proceeding_Ev_Type, line=2, failure code=1"},
        {5, &line2, 0, "TelephonyEvent: type=QD_Tel_Disconnected_Ev_Type, line=2, failure code=0"},
        {12, &line2, 13, "TelephonyEvent: type=QD_Tel_FarEndDisconnect_Ev_Type, line=2, failure code=13"},
        {22, nullptr, 0, "TelephonyEvent: type=QD_Tel_Encrypt_Rejected_Ev_Type, line=-1, failure code=0"},
        {28, nullptr, 0,
         "TelephonyEvent: type=QD_Tel_Resource_Temporary_Unavailable, line=-1, failure code=0"},
        {29, nullptr, 0, "TelephonyEvent: type=QD_Tel_Presence, line=-1, failure code=0"},
        {30, nullptr, -7, "TelephonyEvent: type=QD_Tel_SetLocation, line=-1, failure code=-7"},
        {31, nullptr, 0, "TelephonyEvent: type=Unknown, line=-1, failure code=0"},
        {-1, &line2, 0, "TelephonyEvent: type=Unknown, line=2, failure code=0"},
    };
    for (const auto& c : cases) {
        auto* event = new TelephonyEvent(c.type, c.session, c.failure);
        EXPECT_STREQ(c.dump, event->dump().c_str());
        EXPECT_EQ(QD_Telephony_Event, event->GetCategory());
        EXPECT_EQ(c.type, event->GetType());
        EXPECT_EQ(c.session, event->GetSession());
        EXPECT_EQ(c.failure, event->GetFailureCode());
        event->release();
    }
}

TEST_F(SipEventTest, ParkEvent) {
    LineSession line1(1);
    const struct {
        const char* id;
        bool conference;
        int failure;
        const char* dump;
    } cases[] = {
        {"701", true, 0, "ParkEvent: id=701, conf=Y"},
        {"XX", false, 7, "ParkEvent: id=XX, conf=N"},
        {nullptr, false, 0, "ParkEvent: id=, conf=N"},
    };
    for (const auto& c : cases) {
        QDEvent* event = new ParkEvent(&line1, c.id, c.conference, c.failure);
        EXPECT_STREQ(c.dump, event->dump().c_str());
        auto* park = static_cast<ParkEvent*>(event);
        EXPECT_EQ(QD_Tel_Park_Ev_Type, park->GetType());
        EXPECT_EQ(QD_Telephony_Event, park->GetCategory());
        EXPECT_EQ(c.conference, park->IsConference());
        EXPECT_EQ(c.failure, park->GetFailureCode());
        EXPECT_STREQ(c.id ? c.id : "", park->GetParkId().c_str());
        event->release();
    }
}

TEST_F(SipEventTest, SystemEventDump) {
    const struct {
        int reason;
        const char* name;
    } cases[] = {
        {0, "boot"},
        {1, "reset to factory defaults"},
        {2, "reset to static IP"},
        {9, "Time_setup_required"},
        {11, "SIP_registration_completed"},
        {16, "DHCP_found"},
        {17, "Unknown"},
        {20, "Unknown"},
        {23, "Unknown"},
        {24, "Stun_lookup"},
        {26, "Stun_Wrong_NAT"},
        {31, "Firmware_update_failure"},
        {32, "System ready"},
        {33, "Unknown"},
        {-1, "Unknown"},
        {INT_MIN, "Unknown"},
    };
    for (const auto& c : cases) {
        SystemEvent event(c.reason);
        EXPECT_EQ(QD_System_Event, event.GetCategory());
        EXPECT_EQ(c.reason, event.reason());
        EXPECT_EQ("SystemEvent: reason=" + std::string(c.name), event.dump().c_str());
    }
}

} // namespace
