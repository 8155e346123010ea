// test-labels: unit
// SIP header helpers on decoded messages: rport and sent-by of the Via, the host of
// a received Via, Referred-By, the target of a REFER with its Replaces and
// Referred-By headers, redirect targets, URI escaping, persistent headers, the
// Parking-ID header, and the outbound proxy a call object gets.
#include "config/config_guards.h"
#include "esl/esl_singleton.h"
#include "sip/dn_resolver.h"
#include "sip/sip_headers.h"
#include "sip_message_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using siptest::SipMessageTest;

class SipHeadersTest : public SipMessageTest {};

// ---------------------------------------------------------------- Via

TEST_F(SipHeadersTest, RportIsInsertedFirstUnlessPresentInAnyCase) {
    struct Case {
        const char* via;
        const char* expected; // Via after the call
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776", "Via: SIP/2.0/UDP 10.0.0.1:5080;rport;branch=z9hG4bK776"},
        {"SIP/2.0/UDP 10.0.0.1:5080;rport;branch=z9hG4bK776", "Via: SIP/2.0/UDP 10.0.0.1:5080;rport;branch=z9hG4bK776"},
        {"SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776;RPort", "Via: SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776;RPort"},
        {"SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776;rport=5090",
         "Via: SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776;rport=5090"},
    };
    for (const Case& c : cases) {
        SdfCallObject* call = new_call();
        SipMessage* msg = decode(request("INVITE", "", c.via));
        put(call->uacTransaction, msg);
        EXPECT_TRUE(AddRportToVia(call)) << c.via;
        EXPECT_EQ(c.expected, header_text(msg, SipHdrTypeVia)) << c.via;
    }
    EXPECT_TRUE(traced("\"rport\" header was successfully added."));
    EXPECT_TRUE(traced("there is \"rport\" field already in VIA header"));

    SdfCallObject* empty = new_call(); // no request in the client transaction
    EXPECT_FALSE(AddRportToVia(empty));
    EXPECT_TRUE(traced("AddRportToVia: call to sip_getHeaderAtIndex() fails"));
}

TEST_F(SipHeadersTest, SentByIsSetAndTheViaHostRead) {
    SipMessage* msg = decode(request("INVITE", ""));
    EXPECT_FALSE(SetViaAddressInMessage(msg, QD::String("")));
    ASSERT_TRUE(SetViaAddressInMessage(msg, QD::String("203.0.113.7:10000")));
    EXPECT_EQ("Via: SIP/2.0/UDP 203.0.113.7:10000;branch=z9hG4bK776", header_text(msg, SipHdrTypeVia));

    struct Case {
        const char* via;
        const char* host;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK1", "10.0.0.1"},
        {"SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1", "10.0.0.1"},
        {"SIP/2.0/UDP pbx.example.com:5060;branch=z9hG4bK1", "pbx.example.com"},
    };
    for (const Case& c : cases) {
        SipMessage* m = decode(request("NOTIFY", "", c.via));
        std::string before = header_text(m, SipHdrTypeVia);
        QD::String host;
        ASSERT_TRUE(GetViaHostFromMessage(m, host)) << c.via;
        EXPECT_STREQ(c.host, host.c_str());
        EXPECT_EQ(before, header_text(m, SipHdrTypeVia)) << "the Via is left as it was";
    }

    QD::String host;
    EXPECT_FALSE(GetViaHostFromMessage(nullptr, host));
    EXPECT_TRUE(traced("[INFO] No Via header."));
    EXPECT_FALSE(SetViaAddressInMessage(nullptr, QD::String("1.2.3.4")));
    EXPECT_TRUE(traced("SetViaAddressInMessage: No Via header."));
}

// A received request's top Via is told where it came from (RFC 3261 18.2.1,
// RFC 3581): what the sender wrote in "received" and "rport" goes.
TEST_F(SipHeadersTest, TheViaOfAReceivedRequestIsToldItsSource) {
    struct Case {
        const char* name;
        const char* via;
        const char* expected; // the top Via after, from 10.0.0.9:40001
    } cases[] = {
        {"the source's own address and port", "SIP/2.0/UDP 10.0.0.9:40001;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 10.0.0.9:40001;branch=z9hG4bK1"},
        {"another host", "SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK1;received=10.0.0.9"},
        {"a host name without port", "SIP/2.0/UDP far.example;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP far.example;branch=z9hG4bK1;received=10.0.0.9"},
        {"rport asked (NAT)", "SIP/2.0/UDP 192.168.1.5:5060;rport;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 192.168.1.5:5060;branch=z9hG4bK1;rport=40001;received=10.0.0.9"},
        {"rport asked from the very address", "SIP/2.0/UDP 10.0.0.9:40001;branch=z9hG4bK1;rport",
         "Via: SIP/2.0/UDP 10.0.0.9:40001;branch=z9hG4bK1;rport=40001;received=10.0.0.9"},
        {"received and rport values the sender wrote",
         "SIP/2.0/UDP 10.0.0.1:5080;received=198.51.100.7;rport=9;branch=z9hG4bK1;RECEIVED=198.51.100.8",
         "Via: SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK1;rport=40001;received=10.0.0.9"},
        {"a received naming the source itself, no rport", "SIP/2.0/UDP 10.0.0.9:5070;received=198.51.100.7;branch=z9hG4bK1",
         "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK1"},
    };
    for (const Case& c : cases) {
        SipMessage* m = decode(request("OPTIONS", "", std::string(c.via) + "\nVia: SIP/2.0/UDP 10.0.0.3;branch=z9hG4bK2"));
        ASSERT_TRUE(SetReceivedInVia(m, "10.0.0.9", 40001)) << c.name;
        EXPECT_EQ(c.expected, header_text(m, SipHdrTypeVia)) << c.name;
        EXPECT_EQ("Via: SIP/2.0/UDP 10.0.0.3;branch=z9hG4bK2", header_text(m, SipHdrTypeVia, 1)) << c.name;
    }
    EXPECT_FALSE(SetReceivedInVia(nullptr, "10.0.0.9", 40001));
}

// ---------------------------------------------------------------- REFER

// The referrer is the phone's own party: the From of a call it placed, the To of
// a call it received.
TEST_F(SipHeadersTest, ReferredByFromTheCallsLocalParty) {
    struct Case {
        bool placed;
        const char* display; // null: none
        const char* address;
        uint16_t port;
        const char* expected;
    } cases[] = {
        {true, "\"Alice\"", "100@10.0.0.1", 5060, "Referred-By: \"Alice\" <sip:100@10.0.0.1:5060>"},
        {true, nullptr, "100@10.0.0.1", 5080, "Referred-By: \"\" <sip:100@10.0.0.1:5080>"},
        {true, "", "100@10.0.0.1", 5060, "Referred-By: \"\" <sip:100@10.0.0.1:5060>"},
        {true, nullptr, "100@10.0.0.1", 0, "Referred-By: \"\" <sip:100@10.0.0.1>"},
        {false, "\"Bob\"", "200@10.0.0.2", 5062, "Referred-By: \"Bob\" <sip:200@10.0.0.2:5062>"},
        // The name the caller gave this phone (its quotes taken off, its escapes
        // kept) goes out as a quoted string again; a control character does not.
        {false, "Bob \\\"the\\\" Desk", "200@10.0.0.2", 5062,
         "Referred-By: \"Bob \\\"the\\\" Desk\" <sip:200@10.0.0.2:5062>"},
        {false, "Front\tDesk", "200@10.0.0.2", 5062, "Referred-By: \"FrontDesk\" <sip:200@10.0.0.2:5062>"},
    };
    for (const Case& c : cases) {
        SdfCallObject* call = new_call();
        call->commonInfo->key->caller = c.placed;
        SdfNameInfo* local = c.placed ? call->commonInfo->key->from : call->commonInfo->key->to;
        SdfNameInfo* remote = c.placed ? call->commonInfo->key->to : call->commonInfo->key->from;
        ASSERT_TRUE(sdf_ivk_uaSetNameInfo(local, c.display, c.address, c.port, "sip", nullptr));
        ASSERT_TRUE(sdf_ivk_uaSetNameInfo(remote, "\"Far\"", "999@10.9.9.9", 5060, "sip", nullptr));
        EXPECT_EQ(c.expected, take(ConstructReferredBy(call))) << c.expected;
    }
    EXPECT_EQ("(null)", take(ConstructReferredBy(nullptr)));
    EXPECT_TRUE(traced("[ERR] ConstructReferredBy: failed to get from tag from call object."));
}

TEST_F(SipHeadersTest, ReferToTargetWithReplacesAndReferredBy) {
    struct Case {
        const char* referTo;    // Refer-To value
        const char* referredBy; // Referred-By value, or empty
        const char* target;     // null: no target
        const char* display;
        const char* replaces; // expected Replaces line, or empty for none
        const char* log;      // a line that must have been logged
    } cases[] = {
        {"<sip:301@10.1.1.9:5060?Replaces=abc%3Bto-tag%3D11%3Bfrom-tag%3D22>", "", "301@10.1.1.9:5060", "",
         "Replaces: abc;to-tag=11;from-tag=22", "Constructed header: Replaces: abc;to-tag=11;from-tag=22"},
        {"\"Bob\" <sip:301@10.1.1.9>", "", "301@10.1.1.9", "Bob", "", "Replaces header not found in Refer-To."},
        {"<sip:10.1.1.9:5070>", "", "10.1.1.9:5070", "", "", "Constructed sip url from Refer-To: 10.1.1.9:5070"},
        {"<sip:301:secret@10.1.1.9;user=phone>", "", "301@10.1.1.9", "", "", ""},
        // The value comes out as it was before it was escaped: every escape of
        // either case decoded, the header's name in any case, among other headers.
        {"<sip:301@10.1.1.9?replaces=x%3bto-tag%3D1>", "", "301@10.1.1.9", "", "Replaces: x;to-tag=1", ""},
        {"<sip:301@10.1.1.9?REPLACES=x%3Bto-tag%3D1>", "", "301@10.1.1.9", "", "Replaces: x;to-tag=1",
         "Header found in Refer-To: "},
        {"<sip:301@10.1.1.9?Replaces=a1b2%4010.1.1.7%3Bto-tag%3D9f%2B1%3Bfrom-tag%3D77>", "", "301@10.1.1.9", "",
         "Replaces: a1b2@10.1.1.7;to-tag=9f+1;from-tag=77", ""},
        {"<sip:301@10.1.1.9?Require=replaces&Replaces=c%4010.1.1.7%3Bfrom-tag%3D2%3Bto-tag%3D1%3Bearly-only>", "",
         "301@10.1.1.9", "", "Replaces: c@10.1.1.7;from-tag=2;to-tag=1;early-only", ""},
        {"<sip:301@10.1.1.9?Replaces=c%4010.1.1.7%3Bto-tag%3D1%3Bfrom-tag%3D2&Require=replaces>", "",
         "301@10.1.1.9", "", "Replaces: c@10.1.1.7;to-tag=1;from-tag=2", ""},
        // A raw "@" (as this phone sent it before) is taken as it is.
        {"<sip:301@10.1.1.9?Replaces=c@10.1.1.7%3Bto-tag%3D1%3Bfrom-tag%3D2>", "", "301@10.1.1.9", "",
         "Replaces: c@10.1.1.7;to-tag=1;from-tag=2", ""},
        // A decoded line break would end the INVITE's header: refused.
        {"<sip:301@10.1.1.9?Replaces=c%0D%0AX-Evil%3A%201%3Bto-tag%3D1>", "", "301@10.1.1.9", "", "",
         "[ERR] Invalid replaces header in Refer-To"},
        {"<sip:301@10.1.1.9?Subject=hi>", "", "301@10.1.1.9", "", "", "Header found in Refer-To: Subject=hi"},
        {"<sip:301@10.1.1.9?Replaces>", "", "301@10.1.1.9", "", "", "[ERR] Invalid replaces header in Refer-To"},
        {"<tel:+15551234>", "", nullptr, "", "", "[ERR] Unsupported address type in address spec."},
    };
    for (const Case& c : cases) {
        SdfCallObject* call = new_call();
        std::string headers = std::string("Refer-To: ") + c.referTo + "\n";
        if (*c.referredBy)
            headers += std::string("Referred-By: ") + c.referredBy + "\n";
        put(call->uasTransaction, decode(request("REFER", headers)));
        ReferToTarget* target = BuildReferToTarget(call);
        if (!c.target) {
            EXPECT_EQ(nullptr, target) << c.referTo;
        } else {
            ASSERT_NE(nullptr, target) << c.referTo;
            EXPECT_STREQ(c.target, target->target.c_str()) << c.referTo;
            EXPECT_STREQ(c.display, target->display_name.c_str()) << c.referTo;
            std::string replaces;
            for (SipExtraHeader* h : target->extra_headers)
                if (h->headerType == SipHdrTypeReplaces)
                    replaces = h->headerText.c_str();
            EXPECT_EQ(c.replaces, replaces) << c.referTo;
            delete target;
        }
        if (*c.log) {
            EXPECT_TRUE(traced(c.log)) << c.log;
        }
    }
}

TEST_F(SipHeadersTest, ReferToTargetCarriesTheReferredByLine) {
    SdfCallObject* call = new_call();
    put(call->uasTransaction,
        decode(request("REFER", "Refer-To: <sip:301@10.1.1.9?Replaces=abc%3Bto-tag%3D11>\n"
                                "Referred-By: \"Carol\" <sip:400@10.0.0.4>\n")));
    ReferToTarget* target = BuildReferToTarget(call);
    ASSERT_NE(nullptr, target);
    ASSERT_EQ(2u, target->extra_headers.size());
    EXPECT_EQ(SipHdrTypeReplaces, target->extra_headers[0]->headerType);
    EXPECT_EQ(SipHdrTypeUnknown, target->extra_headers[1]->headerType);
    std::string referredBy = target->extra_headers[1]->headerText.c_str();
    EXPECT_EQ(0u, referredBy.rfind("Referred-By: ", 0)) << referredBy;
    EXPECT_NE(std::string::npos, referredBy.find("<sip:400@10.0.0.4>")) << referredBy;
    EXPECT_EQ(std::string::npos, referredBy.find_first_of("\r\n"));
    delete target;

    // Without a Referred-By the failure to read it is logged and the target stays.
    SdfCallObject* plain = new_call();
    put(plain->uasTransaction, decode(request("REFER", "Refer-To: <sip:301@10.1.1.9>\n")));
    target = BuildReferToTarget(plain);
    ASSERT_NE(nullptr, target);
    EXPECT_TRUE(target->extra_headers.empty());
    delete target;
    EXPECT_TRUE(traced("[ERR] Failed to extract Referred-By header body"));

    // No Refer-To at all, or no REFER: null.
    SdfCallObject* none = new_call();
    put(none->uasTransaction, decode(request("REFER", "")));
    EXPECT_EQ(nullptr, BuildReferToTarget(none));
    EXPECT_EQ(nullptr, BuildReferToTarget(new_call()));
    EXPECT_TRUE(traced("[ERR] Failed to extract Refer-To header from call object."));
}

// ---------------------------------------------------------------- redirect

TEST_F(SipHeadersTest, RedirectTargetFromTheFirstContact) {
    struct Case {
        const char* contact; // Contact value, or empty for none
        const char* expected;
        const char* log;
    } cases[] = {
        {"<sip:10.0.0.9>", "10.0.0.9", ""},
        {"<sip:201@10.0.0.9:5070>", "201@10.0.0.9:5070", ""},
        {"<sip:201:pw@10.0.0.9>", "201:pw@10.0.0.9", ""},
        {"<sip:201@10.0.0.9;transport=udp>, <sip:202@10.0.0.8>", "201@10.0.0.9", ""},
        {"<tel:+15551234>", "(null)", "[ERR] Addr type is not URI in GetCallRedirectUrl."},
        {"*", "(null)", "[ERR] Invalid type of Contact header in GetCallRedirectUrl."},
        {"", "(null)", "[ERR] Failed to get Contact header in GetCallRedirectUrl."},
    };
    for (const Case& c : cases) {
        std::string text = "SIP/2.0 302 Moved Temporarily\n"
                           "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\n"
                           "From: <sip:200@10.0.0.2>;tag=a\nTo: <sip:100@10.0.0.1>;tag=b\n"
                           "Call-ID: r1\nCSeq: 1 INVITE\n";
        if (*c.contact)
            text += std::string("Contact: ") + c.contact + "\n";
        text += "Content-Length: 0\n\n";
        SdfCallObject* call = new_call();
        SipMessage* msg = decode(text, false); // the decoder refuses a tel: Contact but keeps it
        ASSERT_NE(nullptr, msg) << c.contact;
        put(call->uacTransaction, msg);
        EXPECT_EQ(c.expected, take(GetCallRedirectUrl(call->uacTransaction))) << c.contact;
        if (*c.log) {
            EXPECT_TRUE(traced(c.log)) << c.log;
        }
    }
}

// ---------------------------------------------------------------- escaping

TEST_F(SipHeadersTest, UriEscapingBothWays) {
    struct Case {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"John Doe#1", "John%20Doe%231"},
        {"plain~_;=?@&+$,/:", "plain~_;=?@&+$,/:"},
        {"\"<%>{}|\\^[]`", "%22%3C%25%3E%7B%7D%7C%5C%5E%5B%5D%60"},
        {"a\tb\x7f", "a%09b%7F"},
        {"", ""},
        {"caf\xc3\xa9", "(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.escaped, take(EscapeUriString(c.text))) << c.text;
    EXPECT_EQ("(null)", take(EscapeUriString(nullptr)));

    struct Back {
        const char* text;
        const char* plain;
    } backs[] = {
        {"a%2", "a%2"}, {"%41%4a", "AJ"}, {"John%20Doe%231", "John Doe#1"}, {"%zz%4", "%zz%4"}, {"100%", "100%"},
        {"%e9t%E9", "\xe9t\xe9"},
    };
    for (const Back& b : backs)
        EXPECT_STREQ(b.plain, UnescapeUriString(b.text).c_str()) << b.text;

    for (int c = 1; c < 256; ++c) {
        char ch = static_cast<char>(c);
        bool excluded = c < 33 || c >= 127 || std::strchr("\"#%<>{}|\\^[]`", ch);
        EXPECT_EQ(excluded, NeedsUriEscaping(ch)) << c;
    }
}

TEST_F(SipHeadersTest, AllDigitsAndParkingId) {
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0123456789"));
    EXPECT_FALSE(IsAllDigits("12a"));
    EXPECT_FALSE(IsAllDigits("+12"));

    SdfCallObject* call = new_call();
    put(call->uasTransaction, decode(request("NOTIFY", "Parking-ID: 7001\nX-Other: 1\n")));
    const char* id = GetParkingIdFromTransaction(call->uasTransaction);
    ASSERT_NE(nullptr, id);
    EXPECT_STREQ("7001", id);

    SdfCallObject* other = new_call();
    put(other->uasTransaction, decode(request("NOTIFY", "X-Other: 1\nParking-ID: 7001\n")));
    EXPECT_EQ(nullptr, GetParkingIdFromTransaction(other->uasTransaction));
    EXPECT_TRUE(traced("[ERR] Wrong name in Unknown header: X-Other"));
    EXPECT_EQ(nullptr, GetParkingIdFromTransaction(new_call()->uasTransaction));
    EXPECT_TRUE(traced("[ERR] Unable to retrieve Unknown header from transaction."));
}

// ---------------------------------------------------------------- persistent headers

TEST_F(SipHeadersTest, HeadersCopiedIntoThePersistentList) {
    SdfCallObject* call = new_call();
    put(call->uacTransaction,
        decode(request("INVITE", "Contact: <sip:100@10.0.0.1>\nSubject: hello\nExpires: 60\n")));

    EXPECT_TRUE(CopyHeaderToPersistentList(call, call->uacTransaction, SipHdrTypeContactAny));
    EXPECT_TRUE(traced("[INFO] Ignoring header of type 21 in CopyHeaderToPersistentList."));
    EXPECT_EQ(0u, call->persistentHeaders.size);

    ASSERT_TRUE(CopyHeaderToPersistentList(call, call->uacTransaction, SipHdrTypeSubject));
    ASSERT_TRUE(CopyHeaderToPersistentList(call, call->uacTransaction, SipHdrTypeExpiresSec));
    ASSERT_EQ(2u, call->persistentHeaders.size);
    auto* subject = static_cast<SdfHeaderList*>(call->persistentHeaders.items[0]);
    auto* expires = static_cast<SdfHeaderList*>(call->persistentHeaders.items[1]);
    EXPECT_EQ(SipHdrTypeSubject, subject->type);
    EXPECT_STREQ("korvan_cust_corr", subject->correlation);
    ASSERT_EQ(1u, subject->headers.size);
    char* text = nullptr;
    ASSERT_TRUE(sip_getHeaderAsString(static_cast<SipHeader*>(subject->headers.items[0]), &text, nullptr));
    EXPECT_EQ("Subject: hello", take(text));
    EXPECT_EQ(SipHdrTypeExpiresAny, expires->type) << "delta-seconds Expires is kept under the general code";

    EXPECT_FALSE(CopyHeaderToPersistentList(call, call->uacTransaction, SipHdrTypeReferTo));
    EXPECT_TRUE(traced("[ERR] Unable to copy header to persistent list: Failed to retrieve header from sip message."));
    EXPECT_EQ(2u, call->persistentHeaders.size);
}

// ---------------------------------------------------------------- outbound proxy

class OutboundProxyTest : public SipHeadersTest {
protected:
    void SetUp() override {
        SipHeadersTest::SetUp();
        write_file("/etc/hosts", "127.0.0.1 localhost\n10.20.30.40 pbx.example.test\n");
        ESL_Singleton<TDnResolver>::instance()->Initialize();
        sip_config_WA sip;
        sip->current_proxy_addr = "10.0.0.5";
        sip->current_proxy_port = 5060;
        sip->backup_proxy_addr = "10.0.0.6";
        sip->backup_proxy_port = 5070;
    }
    void TearDown() override {
        for (SdfInitData* p : profiles_)
            sdf_ivk_uaFreeInitData(p);
        SipHeadersTest::TearDown();
    }

    // A profile with the given outbound proxy (none for an empty address).
    SdfInitData* profile(const char* proxy, uint16_t port) {
        SdfInitData* data = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitInitData(&data, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetDefaultFrom(data, "\"100\"", "100@10.0.0.1", 5060, "sip", nullptr));
        if (*proxy) {
            EXPECT_TRUE(sdf_ivk_uaSetDefaultOutboundProxy(data, proxy, port, nullptr));
        }
        profiles_.push_back(data);
        return data;
    }

    // "address:port" of the call's outbound proxy, or "none".
    static std::string proxy_of(SdfCallObject* call) {
        if (!call->initData || !call->initData->outboundProxy || !call->initData->outboundProxy->address)
            return "none";
        return std::string(call->initData->outboundProxy->address) + ":" +
               std::to_string(call->initData->outboundProxy->port);
    }

private:
    std::vector<SdfInitData*> profiles_;
};

TEST_F(OutboundProxyTest, ProxyChosenByTheViaOfAReceivedRequest) {
    struct Case {
        const char* via;      // Via of a received INVITE, or empty for an outgoing call
        const char* existing; // proxy the call already has, or empty
        const char* expected;
        const char* log;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1", "", "10.0.0.5:5060", "server trans. via primary proxy"},
        {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1", "", "10.0.0.5:5060", "server trans. via primary proxy"},
        {"SIP/2.0/UDP 10.0.0.6:5070;branch=z9hG4bK1", "", "10.0.0.6:5070", "server trans. via backup proxy"},
        {"SIP/2.0/UDP 10.0.0.6;branch=z9hG4bK1", "", "10.0.0.9:5060", "server trans. from unknown address"},
        {"SIP/2.0/UDP 10.0.0.77:5060;branch=z9hG4bK1", "10.0.0.8", "10.0.0.8:5062",
         "keeping proxy addr in call object"},
        {"SIP/2.0/UDP 10.0.0.77:5060;branch=z9hG4bK1", "", "10.0.0.9:5060", "set proxy addr from profile"},
        {"", "", "10.0.0.9:5060", "profile InitData proxy settings, proxy:10.0.0.9 port:5060"},
    };
    SdfInitData* prof = profile("10.0.0.9", 5060);
    for (const Case& c : cases) {
        SdfCallObject* call = new_call();
        if (*c.existing) {
            ASSERT_TRUE(SetInitDataInCallObject(call, profile(c.existing, 5062), nullptr));
        }
        if (*c.via)
            put(call->uasTransaction, decode(request("INVITE", "", c.via)));
        SipError err = SDF_ERR_NONE;
        ASSERT_TRUE(SetInitDataInCallObject(call, prof, &err)) << c.via;
        EXPECT_EQ(c.expected, proxy_of(call)) << c.via;
        EXPECT_TRUE(traced(c.log)) << c.log;
        EXPECT_NE(prof, call->initData) << "the call gets its own copy";
    }
    // The profile itself is left as it was.
    EXPECT_STREQ("10.0.0.9", prof->outboundProxy->address);
}

TEST_F(OutboundProxyTest, NamesAreResolvedAndAFailureLeavesTheCallAlone) {
    SdfCallObject* call = new_call();
    ASSERT_TRUE(SetInitDataInCallObject(call, profile("pbx.example.test", 5080), nullptr));
    EXPECT_EQ("10.20.30.40:5080", proxy_of(call));

    // A name that gives no address fails and leaves the call as it was. (The
    // resolver is stopped, so that no look-up leaves the test.)
    ESL_Singleton<TDnResolver>::instance()->Shutdown();
    {
        sip_config_WA sip;
        sip->backup_proxy_addr = "backup.example.test";
    }
    SdfInitData* before = call->initData;
    put(call->uasTransaction, decode(request("INVITE", "", "SIP/2.0/UDP backup.example.test:5070;branch=z9hG4bK1")));
    EXPECT_FALSE(SetInitDataInCallObject(call, profile("10.0.0.9", 5060), nullptr));
    EXPECT_TRUE(traced("[INFO] Failed to resolve the backup.example.test"));
    EXPECT_EQ(before, call->initData);
    EXPECT_EQ("10.20.30.40:5080", proxy_of(call));

    SdfCallObject* fresh = new_call();
    EXPECT_FALSE(SetInitDataInCallObject(fresh, profile("nowhere.invalid", 5060), nullptr));
    EXPECT_TRUE(traced("[INFO] Failed to resolve the nowhere.invalid"));
    EXPECT_EQ(nullptr, fresh->initData);

    // A profile without a proxy gives a call without one.
    SdfCallObject* direct = new_call();
    ASSERT_TRUE(SetInitDataInCallObject(direct, profile("", 0), nullptr));
    EXPECT_EQ("none", proxy_of(direct));
}

TEST_F(OutboundProxyTest, OverlongSentByIsAnUnknownAddress) {
    std::string host(300, 'a');
    SdfCallObject* call = new_call();
    put(call->uasTransaction, decode(request("INVITE", "", "SIP/2.0/UDP " + host + ".example:5060;branch=z9hG4bK1")));
    ASSERT_TRUE(SetInitDataInCallObject(call, profile("10.0.0.9", 5060), nullptr));
    EXPECT_EQ("10.0.0.9:5060", proxy_of(call));
    EXPECT_TRUE(traced("server trans. from unknown address"));
}

} // namespace
