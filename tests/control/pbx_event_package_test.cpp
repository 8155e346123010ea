// test-labels: unit
// The PBX event package: the exact texts of every body the phone writes, the
// reading of PBX bodies section by section (letter case, blanks, line ends, the
// 1023-byte bound, bodies that are broken or hostile), round trips, and the values
// of the status report gathered from the settings and call control.
#include "config/config_fixture.h"
#include "control/pbx_event_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class PbxEventPackageTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 4, 35}, true);
    }
};

// A literal with the NUL bytes inside it.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::string S(const QD::String& s) { return std::string(s.c_str(), s.length()); }

// The body in a buffer of exactly its size, so a read past it is caught.
struct Body {
    explicit Body(const std::string& text) : bytes(text.begin(), text.end()) {}
    const char* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    size_t size() const { return bytes.size(); }
    std::vector<char> bytes;
};

std::string First(const std::string& text, const char* section, const char* key) {
    Body body(text);
    return S(PbxReadSection(body.data(), body.size(), section).First(key));
}

std::vector<std::string> Strings(const std::vector<QD::String>& in) {
    std::vector<std::string> out;
    for (const QD::String& s : in)
        out.push_back(S(s));
    return out;
}

// ---------------------------------------------------------------- writers

TEST_F(PbxEventPackageTest, SubscribeRequestsCarryTheirHeadersAndBody) {
    PbxSubscribeRequest fresh = PbxSubscribe(3600, true);
    EXPECT_EQ("Event: korvan.event", S(fresh.eventHeader));
    EXPECT_EQ("Expires: 3600", S(fresh.expiresHeader));
    EXPECT_EQ("[event]\nname=korvan.event.*\nupdate_status = yes\n", S(fresh.body));
    EXPECT_EQ(48u, fresh.body.length());

    PbxSubscribeRequest refresh = PbxSubscribe(300, false);
    EXPECT_EQ("Expires: 300", S(refresh.expiresHeader));
    EXPECT_EQ("[event]\nname=korvan.event.*\nupdate_status = no\n", S(refresh.body));

    PbxSubscribeRequest end = PbxUnsubscribe();
    EXPECT_EQ("Event: korvan.event", S(end.eventHeader));
    EXPECT_EQ("Expires: 0", S(end.expiresHeader));
    EXPECT_EQ(S(refresh.body), S(end.body));

    {
        sip_config_WA sip;
        sip->subscription_expires = 1800;
    }
    EXPECT_EQ("Expires: 1800", S(PbxSubscribeFromSettings(false).expiresHeader));
}

TEST_F(PbxEventPackageTest, StatusReportTexts) {
    struct Case {
        const char* what;
        const char* location;
        bool dnd, mute;
        int32_t count;
        const char* ids;
        bool hold;
        const char* expected;
    } cases[] = {
        {"nothing set", "", false, false, 0, "", false,
         "[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
         "[dnd]\ndnd=off\n[mute]\nmute=off\n"},
        {"location, dnd and mute", "Lab 2", true, true, 0, "", false,
         "[event]\nname=korvan.event.phone.status\n[location]\nname=Lab 2\n"
         "[instant_messaging]\nincoming=disabled\n[dnd]\ndnd=on\n[mute]\nmute=on\n"},
        {"two lines in conference", "", false, false, 2, "17, 18", false,
         "[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
         "[dnd]\ndnd=off\n[mute]\nmute=off\n[conference]\nkv_call_id=17, 18\nhold=off\n"},
        {"conference on hold", "", false, true, 2, "17, 18", true,
         "[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
         "[dnd]\ndnd=off\n[mute]\nmute=on\n[conference]\nkv_call_id=17, 18\nhold=on\n"},
        {"one line in conference", "", false, false, 1, "17", false,
         "[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
         "[dnd]\ndnd=off\n[mute]\nmute=off\n"},
        {"conference id missing", "", false, false, -1, "", true,
         "[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
         "[dnd]\ndnd=off\n[mute]\nmute=off\n"},
        {"location with line ends", "Lab\n[dnd]\r\ndnd=on", false, false, 0, "", false,
         "[event]\nname=korvan.event.phone.status\n[location]\nname=Lab[dnd]dnd=on\n"
         "[instant_messaging]\nincoming=disabled\n[dnd]\ndnd=off\n[mute]\nmute=off\n"},
        {"location of line ends only", "\r\n", false, false, 0, "", false,
         "[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
         "[dnd]\ndnd=off\n[mute]\nmute=off\n"},
    };
    for (const Case& c : cases) {
        PbxPhoneStatus status;
        status.location = c.location;
        status.dnd = c.dnd;
        status.mute = c.mute;
        status.conference.count = c.count;
        status.conference.callIds = c.ids;
        status.conference.onHold = c.hold;
        EXPECT_EQ(c.expected, S(PbxStatusReportBody(status))) << c.what;
    }

    PbxPhoneStatus plain;
    QD::String body = PbxStatusReportBody(plain);
    EXPECT_EQ(107u, body.length());
    Body read(S(body));
    EXPECT_EQ("disabled", S(PbxGetIniValue(read.data(), read.size(), "instant_messaging", "incoming")));
    EXPECT_TRUE(PbxReadSection(read.data(), read.size(), "location").empty());
}

TEST_F(PbxEventPackageTest, PresenceIsWrittenOnlyWhenValidAndApplicable) {
    PbxPhoneStatus status;
    status.presence = "Busy";
    EXPECT_EQ(std::string::npos, S(PbxStatusReportBody(status)).find("user_presence"));
    status.presenceValid = true;
    EXPECT_EQ("[event]\nname=korvan.event.phone.status\n[instant_messaging]\nincoming=disabled\n"
              "[dnd]\ndnd=off\n[mute]\nmute=off\n[user_presence]\nuser_presence=Busy\n",
              S(PbxStatusReportBody(status)));
    status.presence = "Not applicable";
    EXPECT_EQ(std::string::npos, S(PbxStatusReportBody(status)).find("user_presence"));
}

TEST_F(PbxEventPackageTest, ConferenceUpdateGoesOutForNoneOrTwoLinesOnly) {
    struct Case {
        int32_t count;
        const char* ids;
        bool hold, withHold;
        bool sent;
        const char* expected;
    } cases[] = {
        {0, "", false, false, true, "[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=\n"},
        {2, "17, 18", false, false, true,
         "[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=17, 18\n"},
        {2, "17, 18", true, true, true,
         "[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=17, 18\nhold=on\n"},
        {2, "17, 18", false, true, true,
         "[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=17, 18\nhold=off\n"},
        {0, "", false, true, true, "[event]\nname=korvan.event.phone.status\n[conference]\nkv_call_id=\nhold=off\n"},
        {1, "17", false, true, false, "untouched"},
        {-1, "", true, true, false, "untouched"},
    };
    for (const Case& c : cases) {
        PbxConference conference;
        conference.count = c.count;
        conference.callIds = c.ids;
        conference.onHold = c.hold;
        QD::String body("untouched");
        EXPECT_EQ(c.sent, PbxConferenceUpdateBody(conference, c.withHold, body)) << c.count;
        EXPECT_EQ(c.expected, S(body)) << c.count;
    }
}

TEST_F(PbxEventPackageTest, EncryptionReportTexts) {
    struct Case {
        bool on;
        const char* callId;
        const char* salt;
        const char* expected;
    } cases[] = {
        {true, "17", "A1B2C3D4E5",
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=17\nencryption_key=A1B2C3\n"},
        {true, "17", "A1B2C3",
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=17\nencryption_key=A1B2C3\n"},
        {true, "17", "A1B",
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=17\nencryption_key=A1B\n"},
        {true, "17", "",
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=17\nencryption_key=\n"},
        {true, "17", nullptr,
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=17\nencryption_key=\n"},
        {false, "17", "A1B2C3D4E5",
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=off\nkv_call_id=17\nencryption_key=\n"},
        {true, "", "A1B2C3D4E5",
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=\nencryption_key=A1B2C3\n"},
        {true, nullptr, nullptr,
         "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=\nencryption_key=\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, S(PbxEncryptionReportBody(c.on, c.callId, c.salt))) << (c.salt ? c.salt : "null");
    // A salt of 14 bytes gives 28 hexadecimal digits: the first 6 are sent.
    EXPECT_EQ("00112A", S(PbxEncryptionKeyText("00112AB3C4D5E6F708192A3B4C5D")));
}

TEST_F(PbxEventPackageTest, ErrorAnswersAndFixedBodies) {
    struct Case {
        PbxErrorKind kind;
        const char* code;
        const char* text;
    } cases[] = {
        {PBX_ERR_UNDEFINED, "606", "Undefined error"},
        {PBX_ERR_BUTTON_NOT_IMPLEMENTED, "501", "Button not implemented in hardware"},
        {PBX_ERR_LINE_NOT_AVAILABLE, "503", "Line not available"},
        {PBX_ERR_NO_SESSION, "515", "No session with kvCallID=42"},
        {PBX_ERR_LINE_ON_HOLD, "514", "Line on hold"},
        {static_cast<PbxErrorKind>(99), "606", "Undefined error"},
    };
    for (const Case& c : cases) {
        PbxError error = PbxErrorFor(c.kind, "42");
        EXPECT_EQ(c.code, S(error.code));
        EXPECT_EQ(c.text, S(error.text));
        EXPECT_EQ(std::string("[event]\nname=korvan.event.call.barge_in\nerror_code=") + c.code +
                      "\nerror_string=" + c.text + "\n",
                  S(PbxErrorBody(kPbxEventBargeIn, error)));
    }
    EXPECT_EQ("No session with kvCallID=", S(PbxErrorFor(PBX_ERR_NO_SESSION).text));
    EXPECT_EQ("[event]\nname=Unknown\nerror_code=606\nerror_string=Undefined error\n",
              S(PbxErrorBody(nullptr, "606", "Undefined error")));
    EXPECT_EQ("[event]\nname=Unknown\nerror_code=606\nerror_string=Undefined error\n",
              S(PbxErrorBody("", PbxErrorFor(PBX_ERR_UNDEFINED))));
    // An id from the PBX cannot add a line to the answer.
    EXPECT_EQ("[event]\nname=korvan.event.call.silent_mon\nerror_code=515\n"
              "error_string=No session with kvCallID=1error_code=200\n",
              S(PbxErrorBody(kPbxEventSilentMonitor, PbxErrorFor(PBX_ERR_NO_SESSION, "1\nerror_code=200"))));

    QD::String capabilities = PbxCapabilityList();
    EXPECT_EQ("[event]\nname=korvan.event.phone.status\n[capabilities]\ncapabilities=hold;dnd;mute;encryption;"
              "auto_answer_incoming;auto_answer_third_party;auto_disconnect;button_emulation;",
              S(capabilities));
    EXPECT_EQ(170u, capabilities.length());
    EXPECT_EQ("[event]\nname=korvan.event.paging.groups\n", S(PbxPagingGroupsRequestBody()));
}

TEST_F(PbxEventPackageTest, EventNames) {
    const char* names[] = {kPbxEventAll,          kPbxEventUserLogin,        kPbxEventUserLogout,
                           kPbxEventAcdLogin,     kPbxEventAcdLogout,        kPbxEventPagingGroups,
                           kPbxEventSilentMonitor, kPbxEventBargeIn,         kPbxEventPhoneStatus,
                           kPbxEventPhoneAction,  kPbxEventStatusInvalidate, kPbxEventStatusUpdate,
                           kPbxEventPhoneDebug};
    const char* expected[] = {"korvan.event.*",
                              "korvan.event.user.login",
                              "korvan.event.user.logout",
                              "korvan.event.acd.login",
                              "korvan.event.acd.logout",
                              "korvan.event.paging.groups",
                              "korvan.event.call.silent_mon",
                              "korvan.event.call.barge_in",
                              "korvan.event.phone.status",
                              "korvan.event.phone.action",
                              "korvan.event.phone.status.invalidate",
                              "korvan.event.phone.status.update",
                              "korvan.event.phone.debug"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        EXPECT_STREQ(expected[i], names[i]);
    EXPECT_STREQ("korvan.event", kPbxEventPackage);
}

// ---------------------------------------------------------------- reader

TEST_F(PbxEventPackageTest, ReadsSectionsKeysAndValues) {
    struct Case {
        const char* what;
        std::string body;
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"section name in capitals", "[DND]\ndnd=on\n", "dnd", "dnd", "on"},
        {"key in capitals is another key", "[dnd]\nDND=on\n", "dnd", "dnd", ""},
        {"blanks around =", "[dnd]\n  dnd = on\n", "dnd", "dnd", "on"},
        {"tabs around =", "[dnd]\n\t dnd\t=\t on\n", "dnd", "dnd", "on"},
        {"blank at the value's end kept", "[dnd]\ndnd=on \n", "dnd", "dnd", "on "},
        {"line without =", "[dnd]\njust text\ndnd=on\n", "dnd", "dnd", "on"},
        {"value holding =", "[event]\nkv_call_id=a=b\n", "event", "kv_call_id", "a=b"},
        {"CR LF line ends", "[dnd]\r\ndnd=on\r\n", "dnd", "dnd", "on"},
        {"CR line ends", "[dnd]\rmute=off\rdnd=on\r", "dnd", "dnd", "on"},
        {"last line without line end", "[dnd]\ndnd=on", "dnd", "dnd", "on"},
        {"section ends at the next [", "[dnd]\nx=1\n[mute]\ndnd=on\n", "dnd", "dnd", ""},
        {"first section of a name counts", "[dnd]\ndnd=off\n[Dnd]\ndnd=on\n", "dnd", "dnd", "off"},
        {"first entry counts", "[dnd]\ndnd=off\ndnd=on\n", "dnd", "dnd", "off"},
        {"section absent", "[event]\nname=korvan.event.phone.status\n", "dnd", "dnd", ""},
        {"no key", "[event]\n=x\n", "event", "", ""},
        {"[ without ]", "[dnd\ndnd=on\n", "dnd", "dnd", ""},
        {"header without ] ends the section above", "[dnd]\ndnd=on\n[mute\ndnd=off\n", "dnd", "dnd", "on"},
        {"blank before [ is no header", "[dnd]\n [mute]=x\ndnd=on\n", "dnd", "dnd", "on"},
        {"non-ASCII bytes kept", "[location]\nname=\xc3\xa9t\xff\x80\n", "location", "name", "\xc3\xa9t\xff\x80"},
        {"NUL ends the text", Bytes("[dnd]\ndnd=on\0[mute]\nmute=on\n"), "mute", "mute", ""},
        {"NUL inside a value", Bytes("[dnd]\ndnd=o\0n\n"), "dnd", "dnd", "o"},
        {"empty body", "", "event", "name", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, First(c.body, c.section, c.key)) << c.what;

    // "=x" invents no entry with an empty key.
    Body noKey("[event]\n=x\n \t=y\nname=z\n");
    PbxSection event = PbxReadSection(noKey.data(), noKey.size(), "event");
    ASSERT_EQ(1u, event.size());
    EXPECT_EQ("name", S(event.entries()[0].key));
    EXPECT_TRUE(PbxReadSection(nullptr, 10, "event").empty());
    EXPECT_TRUE(PbxReadSection(noKey.data(), noKey.size(), nullptr).empty());
}

TEST_F(PbxEventPackageTest, ValueHelpersKeepOrderAndOccurrence) {
    Body action("[action]\nkv_call_id=1\nhold=on\nkv_call_id=2\nhold=off\n");
    PbxSection section = PbxReadSection(action.data(), action.size(), kPbxSectionAction);
    EXPECT_EQ("1", S(section.First(kPbxKeyCallId)));
    EXPECT_EQ("2", S(section.Last(kPbxKeyCallId)));
    EXPECT_EQ("off", S(section.Last(kPbxKeyHold)));
    EXPECT_TRUE(section.Has(kPbxKeyHold));
    EXPECT_FALSE(section.Has(kPbxKeyButton));
    EXPECT_EQ("", S(section.Last(kPbxKeyButton)));
    EXPECT_EQ("on", S(PbxGetIniValue(action.data(), action.size(), "ACTION", "hold")));

    Body events("[event]\nname=korvan.event.phone.status.update\naccess=open\nname=korvan.event.user.login\n"
                "Name=ignored\n[other]\nname=not an event\n");
    EXPECT_EQ((std::vector<std::string>{"korvan.event.phone.status.update", "korvan.event.user.login"}),
              Strings(PbxEventNames(events.data(), events.size())));

    Body paging("[event]\nname=korvan.event.paging.groups\n[paging_groups]\nSales=7001\nAll = 7000\nSales=7002\n"
                "Night=\n");
    std::vector<PbxPagingGroup> groups = PbxReadPagingGroups(paging.data(), paging.size());
    ASSERT_EQ(4u, groups.size());
    const char* expected[][2] = {{"Sales", "7001"}, {"All", "7000"}, {"Sales", "7002"}, {"Night", ""}};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(expected[i][0], S(groups[i].name));
        EXPECT_EQ(expected[i][1], S(groups[i].extension));
    }
    Body none("[event]\nname=korvan.event.paging.groups\n");
    EXPECT_TRUE(PbxReadPagingGroups(none.data(), none.size()).empty());
}

TEST_F(PbxEventPackageTest, ReadingStopsAtTheLengthAndAtTheFirstEntryThatDoesNotFit) {
    // The length cuts the last value; nothing after it is read.
    std::string text = "[event]\nname=korvan.event.phone.status\n";
    Body cut(text);
    cut.bytes.resize(text.size() - 8); // "...phone."
    EXPECT_EQ((std::vector<std::string>{"korvan.event.phone"}), Strings(PbxEventNames(cut.data(), cut.size())));

    // 2000 bytes in one section: entries fitting 1023 bytes (each with its NUL) are
    // kept whole; the first that does not fit ends the section, shorter ones after
    // it included.
    std::string a = "a=" + std::string(500, 'x'); // 503 bytes packed
    std::string b = "b=" + std::string(500, 'y'); // 1006 in all
    std::string c = "c=" + std::string(20, 'z');  // would make 1029
    std::string big = "[event]\n" + a + "\n" + b + "\n" + c + "\nd=1\n" + std::string(1000, 'w') + "=2\n[mute]\nmute=on\n";
    ASSERT_GT(big.size(), 2000u);
    Body body(big);
    PbxSection event = PbxReadSection(body.data(), body.size(), "event");
    ASSERT_EQ(2u, event.size());
    EXPECT_EQ(std::string(500, 'x'), S(event.First("a")));
    EXPECT_EQ(std::string(500, 'y'), S(event.First("b")));
    EXPECT_FALSE(event.Has("d"));
    EXPECT_TRUE(traced("section [event] holds more than 1023 bytes, 3 of its 5 entries dropped"));
    EXPECT_EQ("on", S(PbxGetIniValue(body.data(), body.size(), "mute", "mute")));

    // One entry of 1022 characters fills the 1023 bytes; one more does not fit.
    std::string fits = "[event]\nname=" + std::string(1017, 'n') + "\n";
    Body fitting(fits);
    EXPECT_EQ(1017u, PbxReadSection(fitting.data(), fitting.size(), "event").First("name").length());
    std::string over = "[event]\nname=" + std::string(1018, 'n') + "\nkv_call_id=1\n";
    Body overlong(over);
    EXPECT_TRUE(PbxReadSection(overlong.data(), overlong.size(), "event").empty());
}

TEST_F(PbxEventPackageTest, HostileBodiesInventNothing) {
    // 64 KiB of text before the event section, then a line of 64 KiB inside it.
    std::string noise;
    while (noise.size() < 64 * 1024)
        noise += "noise line [x] = \xff\xfe junk\r\n";
    std::string text = noise + "[event]\nname=late\n" + std::string(64 * 1024, 'v') + "=1\nname=after\n";
    Body body(text);
    EXPECT_EQ((std::vector<std::string>{"late"}), Strings(PbxEventNames(body.data(), body.size())));

    // Without an "[event]" section there are no events.
    Body plain("name=korvan.event.phone.status\n[dnd]\ndnd=on\n");
    EXPECT_TRUE(PbxEventNames(plain.data(), plain.size()).empty());

    // Text after a NUL is not read (a sender may end its body with the NUL).
    std::string nul = Bytes("[event]\nname=a\0[event]\nname=b\n");
    Body withNul(nul);
    EXPECT_EQ((std::vector<std::string>{"a"}), Strings(PbxEventNames(withNul.data(), withNul.size())));
    EXPECT_TRUE(traced("NUL byte at offset 14 of 30"));
    std::string terminated = Bytes("[event]\nname=a\n\0");
    Body ended(terminated);
    EXPECT_EQ((std::vector<std::string>{"a"}), Strings(PbxEventNames(ended.data(), ended.size())));
}

// ---------------------------------------------------------------- round trips

TEST_F(PbxEventPackageTest, WrittenBodiesReadBack) {
    PbxPhoneStatus status;
    status.location = "Lab\n[dnd]\ndnd=on";
    status.dnd = false;
    status.mute = true;
    status.conference.count = 2;
    status.conference.callIds = "17, 18";
    status.conference.onHold = true;
    Body report(S(PbxStatusReportBody(status)));
    EXPECT_EQ((std::vector<std::string>{kPbxEventPhoneStatus}), Strings(PbxEventNames(report.data(), report.size())));
    EXPECT_EQ("Lab[dnd]dnd=on", S(PbxGetIniValue(report.data(), report.size(), "location", "name")));
    EXPECT_EQ("off", S(PbxGetIniValue(report.data(), report.size(), "dnd", "dnd")));
    EXPECT_EQ("on", S(PbxGetIniValue(report.data(), report.size(), "mute", "mute")));
    EXPECT_EQ("17, 18", S(PbxGetIniValue(report.data(), report.size(), "conference", "kv_call_id")));
    EXPECT_EQ("on", S(PbxGetIniValue(report.data(), report.size(), "conference", "hold")));

    Body subscribe(S(PbxSubscribeBody(true)));
    EXPECT_EQ("yes", S(PbxGetIniValue(subscribe.data(), subscribe.size(), "event", "update_status")));
    EXPECT_EQ((std::vector<std::string>{"korvan.event.*"}), Strings(PbxEventNames(subscribe.data(), subscribe.size())));

    Body encryption(S(PbxEncryptionReportBody(true, "17", "A1B2C3D4E5")));
    PbxSection action = PbxReadSection(encryption.data(), encryption.size(), "action");
    EXPECT_EQ("on", S(action.Last("encryption")));
    EXPECT_EQ("17", S(action.Last("kv_call_id")));
    EXPECT_EQ("A1B2C3", S(action.Last("encryption_key")));

    Body error(S(PbxErrorBody(kPbxEventPhoneAction, PbxErrorFor(PBX_ERR_NO_SESSION, "9"))));
    PbxSection answer = PbxReadSection(error.data(), error.size(), "event");
    EXPECT_EQ(kPbxEventPhoneAction, S(answer.First("name")));
    EXPECT_EQ("515", S(answer.First("error_code")));
    EXPECT_EQ("No session with kvCallID=9", S(answer.First("error_string")));

    Body capabilities(S(PbxCapabilityList()));
    EXPECT_EQ("hold;dnd;mute;encryption;auto_answer_incoming;auto_answer_third_party;auto_disconnect;button_emulation;",
              S(PbxGetIniValue(capabilities.data(), capabilities.size(), "capabilities", "capabilities")));
}

// ---------------------------------------------------------------- values from the phone

// Call control as the status report sees it.
class FakePhone : public PbxPhoneQuery {
public:
    struct Line {
        bool inConference = false;
        bool onHold = false;
        bool hasSession = false;
        const char* callId = "";
    };
    uint8_t bits = 0;
    Line lines[2];

    uint8_t GetFeatureBits() const override { return bits; }
    bool IsLineInConference(uint8_t line) const override { return at(line).inConference; }
    bool IsLineOnHold(uint8_t line) const override { return at(line).onHold; }
    bool GetLineCallId(uint8_t line, QD::String& callId) const override {
        if (!at(line).hasSession)
            return false;
        callId = at(line).callId;
        return true;
    }

private:
    const Line& at(uint8_t line) const {
        EXPECT_TRUE(line == 1 || line == 2) << int(line);
        return lines[line == 2 ? 1 : 0];
    }
};

TEST_F(PbxEventPackageTest, ConferenceIdsFromTheLines) {
    using Line = FakePhone::Line;
    struct Case {
        const char* what;
        Line one, two;
        int32_t count;
        const char* ids;
        bool hold;
    } cases[] = {
        {"no conference", {}, {}, 0, "", false},
        {"both lines", {true, false, true, "17"}, {true, false, true, "18"}, 2, "17, 18", false},
        {"line 2 held", {true, false, true, "17"}, {true, true, true, "18"}, 2, "17, 18", true},
        {"one line", {true, false, true, "17"}, {false, false, true, "18"}, 1, "17", false},
        {"line without session not counted", {true, false, false, ""}, {true, false, true, "18"}, 1, "18", false},
        {"empty id stops", {true, false, true, ""}, {true, false, true, "18"}, -1, "", false},
        {"empty id on line 2 stops", {true, false, true, "17"}, {true, false, true, ""}, -1, "", false},
        {"held line outside the conference", {true, false, true, "17"}, {false, true, true, "18"}, 1, "17",
         false},
    };
    for (const Case& c : cases) {
        FakePhone phone;
        phone.lines[0] = c.one;
        phone.lines[1] = c.two;
        PbxConference conference = PbxCollectConference(phone);
        EXPECT_EQ(c.count, conference.count) << c.what;
        EXPECT_EQ(c.ids, S(conference.callIds)) << c.what;
        if (c.count >= 0) {
            EXPECT_EQ(c.hold, conference.onHold) << c.what;
        }
    }
}

TEST_F(PbxEventPackageTest, StatusValuesFromTheSettingsAndCallControl) {
    FakePhone phone;
    PbxPhoneStatus status = PbxGatherPhoneStatus(phone);
    EXPECT_TRUE(status.location.empty());
    EXPECT_FALSE(status.dnd);
    EXPECT_FALSE(status.mute);
    EXPECT_FALSE(status.presenceValid);
    EXPECT_EQ(0, status.conference.count);

    {
        general_info_WA general;
        general->sel_location = "Lab\n[dnd]\ndnd=on";
    }
    {
        sip_config_WA sip;
        sip->mute_status = true;
    }
    phone.bits = 2; // forwarding only
    EXPECT_FALSE(PbxGatherPhoneStatus(phone).dnd);
    phone.bits = 3;
    phone.lines[0] = {true, false, true, "17"};
    phone.lines[1] = {true, true, true, "18"};
    status = PbxGatherPhoneStatus(phone);
    EXPECT_TRUE(status.dnd);
    EXPECT_TRUE(status.mute);
    EXPECT_EQ("[event]\nname=korvan.event.phone.status\n[location]\nname=Lab[dnd]dnd=on\n"
              "[instant_messaging]\nincoming=disabled\n[dnd]\ndnd=on\n[mute]\nmute=on\n"
              "[conference]\nkv_call_id=17, 18\nhold=on\n",
              S(PbxStatusReportBody(status)));
}

} // namespace
