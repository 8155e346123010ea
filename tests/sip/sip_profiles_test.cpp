// test-labels: unit
// SIP profiles: the identity, proxies, headers and default SDP of the five
// profiles as the settings and the NAT mapping give them, the media lines of
// offers, and the run-time proxy and registrar changes.
#include "sip/sip_error.h"
#include "sip_network_fixture.h"
#include "sipstack/sdf_media.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class SipProfilesTest : public siptest::SipNetworkTest {};

std::string text(const char* s) { return s ? s : ""; }

std::string name_info(const SdfNameInfo* n) {
    if (!n)
        return "-";
    return text(n->displayName) + " <" + text(n->scheme) + ":" + text(n->address) + ":" + std::to_string(n->port) + ">";
}

std::string transport(const SdfTransportInfo* t) {
    return t ? text(t->address) + ":" + std::to_string(t->port) : "-";
}

// From, Contact, own transport, outbound proxy and registrar of a profile.
std::string describe(SdfInitData* p) {
    const SdfNameInfo* contact = p->contacts.size ? static_cast<const SdfNameInfo*>(p->contacts.items[0]) : nullptr;
    return "From " + name_info(p->from) + " Contact " + name_info(contact) + " via " + transport(p->transport) +
           " proxy " + transport(p->outboundProxy) + " registrar " + transport(p->registrar);
}

// The printed default SDP of a profile.
std::string default_sdp(SdfInitData* p) {
    if (p->bodies.size != 1)
        return "bodies: " + std::to_string(p->bodies.size);
    const char* buf = nullptr;
    size_t len = 0;
    SipError err;
    if (!sip_getBufferFromMsgBody(static_cast<SipMsgBody*>(p->bodies.items[0]), &buf, &len, &err))
        return "unprintable";
    return std::string(buf, len);
}

// The media lines of a list as "m=" and "a=" lines.
std::string media_lines(SdfList* list) {
    std::string out;
    SipError err;
    for (uint32_t i = 0; i < list->size; ++i) {
        auto* m = static_cast<SdpMedia*>(list->items[i]);
        const char *type = nullptr, *proto = nullptr, *formats = nullptr;
        uint16_t port = 0;
        sdp_getMvalueFromMedia(m, &type, &err);
        sdp_getPortFromMedia(m, &port, &err);
        sdp_getProtoFromMedia(m, &proto, &err);
        sdp_getFormatFromMedia(m, &formats, &err);
        out += "m=" + text(type) + " " + std::to_string(port) + " " + text(proto) + " " + text(formats) + "\n";
        uint32_t count = 0;
        sdp_getAttrCountFromMedia(m, &count, &err);
        for (uint32_t a = 0; a < count; ++a) {
            SdpAttr* attr = nullptr;
            if (!sdp_getAttrAtIndexFromMedia(m, &attr, a, &err))
                continue;
            const char *name = nullptr, *value = nullptr;
            sdp_getNameFromAttr(attr, &name, &err);
            out += "a=" + text(name);
            if (sdp_getValueFromAttr(attr, &value, nullptr))
                out += ":" + text(value);
            out += "\n";
            sip_freeSdpAttr(attr);
        }
    }
    return out;
}

struct Settings {
    const char* device;
    const char* display;
    const char* domain;
    const char* registrar;
    uint16_t registrar_port;
    const char* proxy;
    uint16_t proxy_port;
    const char* backup;
    uint16_t backup_port;
    bool stun;
};

void apply(const Settings& s, siptest::TestHost& host) {
    {
        sip_config_WA sip;
        sip->phone_sip_port = 5070;
        sip->device_id = s.device;
        sip->display_name = s.display;
        sip->registrar_addr = s.registrar;
        sip->registrar_port = s.registrar_port;
        sip->current_proxy_addr = s.proxy;
        sip->current_proxy_port = s.proxy_port;
        sip->backup_proxy_addr = s.backup;
        sip->backup_proxy_port = s.backup_port;
    }
    {
        net_config_WA net;
        net->domain = s.domain;
    }
    host.local_ip = "192.0.2.10";
    host.stun = s.stun;
    host.public_ip = "198.51.100.7";
    host.public_port = 40000;
}

TEST_F(SipProfilesTest, ProfilesFollowTheSettings) {
    const std::string serial = manager()->GetSerialNo().c_str();
    struct Case {
        const char* what;
        Settings settings;
        const char* expected[5];
    } cases[] = {
        {"nothing but a user: every From is the contact address, no proxy, no registrar",
         {"1001", "", "", "", 5060, "", 5060, "", 5060, false},
         {"From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy - registrar -"}},
        {"domain, registrar, proxy and backup: DOMAIN wins in every From, ports stay",
         {"1001", "Alice", "corp.example", "reg.example", 5080, "px.example", 5090, "bk.example", 5100, false},
         {"From \"Alice\" <sip:1001@corp.example:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar reg.example:5080",
          "From \"Alice\" <sip:1001@corp.example:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar reg.example:5080",
          "From \"Alice\" <sip:1001@corp.example:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar reg.example:5080",
          "From \"Alice\" <sip:1001@corp.example:5080> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar reg.example:5080",
          "From \"Alice\" <sip:1001@corp.example:5100> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy bk.example:5100 registrar bk.example:5100"}},
        {"a proxy but no registrar: the proxy registers, profile 3 is from the proxy",
         {"1001", "", "", "", 5060, "px.example", 5090, "bk.example", 5100, false},
         {"From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar px.example:5090",
          "From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar px.example:5090",
          "From \"1001\" <sip:1001@192.0.2.10:5070> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar px.example:5090",
          "From \"1001\" <sip:1001@px.example:5090> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy px.example:5090 registrar px.example:5090",
          "From \"1001\" <sip:1001@bk.example:5100> Contact 1001 <sip:1001@192.0.2.10:5070> via 192.0.2.10:5070 proxy bk.example:5100 registrar bk.example:5100"}},
        {"behind a NAT: From and Contact public, the own transport local",
         {"1001", "", "", "", 5060, "", 5060, "", 5060, true},
         {"From \"1001\" <sip:1001@198.51.100.7:40000> Contact 1001 <sip:1001@198.51.100.7:40000> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@198.51.100.7:40000> Contact 1001 <sip:1001@198.51.100.7:40000> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@198.51.100.7:40000> Contact 1001 <sip:1001@198.51.100.7:40000> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@198.51.100.7:40000> Contact 1001 <sip:1001@198.51.100.7:40000> via 192.0.2.10:5070 proxy - registrar -",
          "From \"1001\" <sip:1001@198.51.100.7:40000> Contact 1001 <sip:1001@198.51.100.7:40000> via 192.0.2.10:5070 proxy - registrar -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        apply(c.settings, host);
        QDProfileManager profiles;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(c.expected[i], describe(profiles.GetProfile(i))) << "profile " << i;
        EXPECT_EQ(nullptr, profiles.GetProfile(5));
        EXPECT_EQ(nullptr, profiles.GetProfile(-1));
    }

    // The stored display name is a quoted string in every profile's From: quotes
    // and backslashes escaped, control characters dropped; a name of those alone
    // is none, and DEVICE_ID stands in.
    const struct {
        const char* stored;
        const char* from;
    } names[] = {
        {"Bob \"the\" C:\\Desk", "\"Bob \\\"the\\\" C:\\\\Desk\""},
        {"Front\x01 Desk\x7f", "\"Front Desk\""},
        {"\t\x1b", "\"1001\""},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.from);
        apply({"1001", n.stored, "", "", 5060, "px.example", 5090, "bk.example", 5100, false}, host);
        QDProfileManager profiles;
        for (int i = 0; i < 5; ++i)
            EXPECT_STREQ(n.from, profiles.GetProfile(i)->from->displayName) << "profile " << i;
    }

    // No configured user (DEVICE_ID still the serial number) and no proxy: the
    // Contact is the bare address without a display name.
    Settings unconfigured = {serial.c_str(), "", "", "", 5060, "", 5060, "", 5060, false};
    apply(unconfigured, host);
    {
        QDProfileManager profiles;
        const std::string display = "\"" + serial + "\"";
        EXPECT_EQ("From " + display + " <sip:" + serial + "@192.0.2.10:5070> Contact  <sip:192.0.2.10:5070> via "
                  "192.0.2.10:5070 proxy - registrar -",
                  describe(profiles.GetProfile(0)));
    }
    // ... with a proxy it keeps its user.
    unconfigured.proxy = "px.example";
    apply(unconfigured, host);
    {
        QDProfileManager profiles;
        const SdfNameInfo* contact = static_cast<const SdfNameInfo*>(profiles.GetProfile(0)->contacts.items[0]);
        EXPECT_EQ(serial + "@192.0.2.10", text(contact->address));
    }
}

TEST_F(SipProfilesTest, ProfilesCarryTheHeadersAndDefaultOffers) {
    apply({"1001", "", "", "", 5060, "", 5060, "", 5060, false}, host);
    QDProfileManager profiles;
    const std::string firmware = manager()->GetFirmwareVersion().c_str();
    const std::string model = manager()->GetModelName().c_str();
    const char* lines[] = {"m=audio 1962 RTP/AVP ", "m=audio 1962 RTP/SAVP ", "m=audio 1962 RTP/AVP ",
                           "m=audio 1962 RTP/AVP ", "m=audio 1962 RTP/AVP "};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("profile " + std::to_string(i));
        SdfInitData* p = profiles.GetProfile(i);
        EXPECT_STREQ("tovd", p->tag);
        EXPECT_EQ(nullptr, p->callIdGenerator);
        std::string headers;
        for (uint32_t h = 0; h < p->headers.size; ++h) {
            auto* header = static_cast<SdfDefaultHeader*>(p->headers.items[h]);
            headers += text(header->name) + ": " + text(header->value) + "\n";
        }
        EXPECT_EQ("Allow: INVITE\nAllow: BYE\nAllow: CANCEL\nAllow: ACK\nAllow: OPTIONS\nAllow: REGISTER\n"
                  "Allow: NOTIFY\nAllow: MESSAGE\nAllow: REFER\nUser-Agent: Korvan TOVB2 - " +
                      firmware + "\n",
                  headers);

        const std::string sdp = default_sdp(p);
        for (const std::string& line : std::vector<std::string>{"v=0\r\n", "o=" + model + "-1001-" + firmware + "-se 0 0 IN IP4 192.0.2.10\r\n", "s=korvan media\r\n",
              "c=IN IP4 192.0.2.10\r\n", "t=0 0\r\n", std::string(lines[i]), std::string("a=rtpmap:0 PCMU/8000\r\n"),
              std::string("a=ptime:20\r\n")})
            EXPECT_NE(std::string::npos, sdp.find(line)) << line << " in\n" << sdp;
        const size_t media = [&] {
            size_t n = 0;
            for (size_t at = sdp.find("m=audio"); at != std::string::npos; at = sdp.find("m=audio", at + 1))
                ++n;
            return n;
        }();
        // Answers to offers accept either: a plain and an encrypted line.
        EXPECT_EQ(i == 2 ? 2u : 1u, media) << sdp;
        if (i == 2) {
            EXPECT_NE(std::string::npos, sdp.find("m=audio 1962 RTP/SAVP ")) << sdp;
        }
        EXPECT_EQ(std::string::npos, sdp.find("keymgmt")) << sdp;
    }
    EXPECT_TRUE(traced("Media list size: 2"));
}

TEST_F(SipProfilesTest, OfferMediaLinesWithKeyManagement) {
    struct Case {
        int mode;
        uint16_t port;
        const char* key;
        const char* lines; // the m= lines and the key-management lines
    } cases[] = {
        {0, 4000, nullptr, "m=audio 4000 RTP/AVP\n"},
        {7, 4000, "QUJD", "m=audio 4000 RTP/AVP\n"},
        {1, 4002, nullptr, "m=audio 4002 RTP/SAVP\n"},
        {1, 4002, "", "m=audio 4002 RTP/SAVP\n"},
        {1, 4002, "QUJDRA==", "m=audio 4002 RTP/SAVP\na=keymgmt-prot:MIKEY\na=keymgmt-data:QUJDRA\n"},
        {1, 4002, "QUJD =\r\n= \n", "m=audio 4002 RTP/SAVP\na=keymgmt-prot:MIKEY\na=keymgmt-data:QUJD\n"},
        {1, 4002, "===", "m=audio 4002 RTP/SAVP\na=keymgmt-prot:MIKEY\na=keymgmt-data:\n"},
        // Both: the encrypted line stays on the default media port.
        {2, 4004, "QUJD", "m=audio 4004 RTP/AVP\nm=audio 1962 RTP/SAVP\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + text(c.key));
        SdfList list = {};
        QDProfileManager::MakeSdpMediaList(&list, c.mode, c.port, c.key);
        const std::string all = media_lines(&list);
        std::string picked;
        size_t start = 0;
        for (size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start)) {
            std::string line = all.substr(start, end - start);
            if (line.compare(0, 2, "m=") == 0)
                line = line.substr(0, line.find(' ', line.find(' ', 8) + 1));
            if (line.compare(0, 2, "m=") == 0 || line.find("keymgmt") != std::string::npos)
                picked += line + "\n";
            EXPECT_NE('=', line.back()) << line;
        }
        EXPECT_EQ(c.lines, picked) << all;
        // Every line has the codecs, the DTMF events and the packet time.
        for (const char* attr : {"a=rtpmap:0 PCMU/8000\n", "a=rtpmap:18 G729/8000\n", "a=ptime:20\n"})
            EXPECT_NE(std::string::npos, all.find(attr)) << all;
        sdf_listDeleteAll(&list, nullptr);
    }
}

TEST_F(SipProfilesTest, ProxyAndRegistrarChangeAtRunTime) {
    apply({"1001", "", "", "", 5060, "px.example", 5090, "", 5060, false}, host);
    QDProfileManager profiles;

    EXPECT_TRUE(profiles.UpdateOutboundProxy(0, nullptr, 5099));
    EXPECT_TRUE(profiles.UpdateRegistrar(0, nullptr, 5099));
    EXPECT_TRUE(traced("Skip proxy address update."));
    EXPECT_TRUE(traced("Skip registrar address update."));
    EXPECT_EQ("px.example:5090", transport(profiles.GetProfile(0)->outboundProxy));
    EXPECT_EQ("px.example:5090", transport(profiles.GetProfile(0)->registrar));

    EXPECT_TRUE(profiles.UpdateOutboundProxy(2, "alt.example", 5061));
    EXPECT_TRUE(profiles.UpdateRegistrar(3, "reg2.example", 5062));
    EXPECT_STREQ("alt.example", profiles.GetOutboundProxyAddress(2).c_str());
    EXPECT_STREQ("reg2.example", profiles.GetRegistrarAddress(3).c_str());
    EXPECT_STREQ("px.example", profiles.GetOutboundProxyAddress(1).c_str());

    // The backup profile has neither without a backup proxy.
    EXPECT_STREQ("", profiles.GetOutboundProxyAddress(4).c_str());
    EXPECT_STREQ("", profiles.GetRegistrarAddress(4).c_str());
    EXPECT_TRUE(traced("Cannot retrieve Proxy addr from profile."));
    EXPECT_TRUE(traced("Cannot retrieve Registrar addr from profile."));

    EXPECT_FALSE(profiles.UpdateOutboundProxy(5, "x.example", 1));
    EXPECT_FALSE(profiles.UpdateRegistrar(5, "x.example", 1));
    EXPECT_TRUE(traced("Cannot sdf_ivk_uaSetDefaultOutboundProxy."));
    EXPECT_TRUE(traced("Cannot sdf_ivk_uaSetDefaultRegistrar."));
}

TEST_F(SipProfilesTest, AProfileThatCannotBeBuiltIsThrownAndNothingKept) {
    apply({"1001", "", "", "", 5060, "", 5060, "", 5060, false}, host);
    {
        // A media line needs its formats.
        sip_config_WA sip;
        sip->sdp_formats = "";
    }
    TSipError* thrown = nullptr;
    try {
        QDProfileManager profiles;
    } catch (TSipError* e) {
        thrown = e;
    }
    ASSERT_NE(nullptr, thrown);
    EXPECT_STREQ("../Shared/SIP/profile_manager", thrown->GetFile());
    EXPECT_GT(thrown->GetLine(), 0);
    delete thrown;
}

} // namespace
