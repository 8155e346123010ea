// Toolkit init data (profiles), transport information and the UDP socket set-up.
// test-labels: unit
#include "support/sdf_handle_test.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SdfInitDataTest : public qdtest::SdfHandleTest {
protected:
    // A profile filled the way the profile manager fills one.
    SdfInitData* make_profile()
    {
        SdfInitData* id = nullptr;
        SipError err = 0;
        EXPECT_TRUE(sdf_ivk_uaInitInitData(&id, &err));
        EXPECT_NE(nullptr, id->tag); // generated
        sdf_fn_uaFree(id->tag);
        id->tag = sdf_fn_uaStrdup("tovd", nullptr);
        EXPECT_TRUE(sdf_ivk_uaSetDefaultFrom(id, "\"1001\"", "1001@10.0.0.5", 5060, "sip", &err));
        EXPECT_TRUE(sdf_ivk_uaAddDefaultContact(id, "1001", "1001@10.0.0.5", 5060, "sip", &err));
        EXPECT_TRUE(sdf_ivk_uaSetDefaultTransport(id, "10.0.0.5", 5060, &err));
        EXPECT_TRUE(sdf_ivk_uaSetDefaultRegistrar(id, "10.0.0.1", 5060, &err));
        EXPECT_TRUE(sdf_ivk_uaSetDefaultCallIdGenerator(id, nullptr, &err));
        for (const char* m : {"INVITE", "BYE", "CANCEL", "ACK", "OPTIONS", "REGISTER", "NOTIFY",
                              "MESSAGE", "REFER"})
            EXPECT_TRUE(sdf_ivk_uaAddDefaultHeader(id, "Allow", m, true, &err));
        EXPECT_TRUE(sdf_ivk_uaAddDefaultHeader(id, "User-Agent", "Korvan TOVB2 - 1.0", true, &err));
        return id;
    }
};

TEST_F(SdfInitDataTest, ProfileDefaultsAndTheirGetters)
{
    SdfInitData* id = make_profile();
    SipError err = 0;
    EXPECT_STREQ("tovd", id->tag);
    ASSERT_EQ(10u, id->headers.size); // one Allow per method, then User-Agent
    auto header = [&](uint32_t i) { return static_cast<SdfDefaultHeader*>(id->headers.items[i]); };
    EXPECT_STREQ("Allow", header(0)->name);
    EXPECT_STREQ("INVITE", header(0)->value);
    EXPECT_STREQ("REFER", header(8)->value);
    EXPECT_STREQ("User-Agent", header(9)->name);
    // Without append, a header replaces those of its name.
    ASSERT_TRUE(sdf_ivk_uaAddDefaultHeader(id, "user-agent", "other", false, &err));
    EXPECT_EQ(10u, id->headers.size);
    EXPECT_STREQ("other", header(9)->value);

    SdfNameInfo* from = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetFromInfoFromInitData(id, &from, &err));
    EXPECT_STREQ("\"1001\"", from->displayName);
    EXPECT_STREQ("1001@10.0.0.5", from->address);
    EXPECT_EQ(5060, from->port);
    EXPECT_STREQ("sip", from->scheme);
    sdf_ivk_uaFreeNameInfo(from);

    // No outbound proxy yet.
    SdfTransportInfo* ti = nullptr;
    EXPECT_FALSE(sdf_ivk_uaGetOutboundProxyInfoFromInitData(id, &ti, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    ASSERT_TRUE(sdf_ivk_uaSetDefaultOutboundProxy(id, "proxy.example.com", 5062, &err));
    ASSERT_TRUE(sdf_ivk_uaGetOutboundProxyInfoFromInitData(id, &ti, &err));
    EXPECT_STREQ("proxy.example.com", ti->address);
    EXPECT_EQ(5062, ti->port);
    sdf_ivk_uaFreeTransportInfo(ti);
    // Repointing replaces it.
    ASSERT_TRUE(sdf_ivk_uaSetDefaultOutboundProxy(id, "backup.example.com", 5064, &err));
    ASSERT_TRUE(sdf_ivk_uaGetOutboundProxyInfoFromInitData(id, &ti, &err));
    EXPECT_STREQ("backup.example.com", ti->address);
    sdf_ivk_uaFreeTransportInfo(ti);

    ASSERT_TRUE(sdf_ivk_uaGetRegistrarInfoFromInitData(id, &ti, &err));
    EXPECT_STREQ("10.0.0.1", ti->address);
    sdf_ivk_uaFreeTransportInfo(ti);

    // The own transport handed out is the profile's: a change through it sticks.
    ASSERT_TRUE(sdf_ivk_uaGetTransportInfoFromInitData(id, &ti, &err));
    EXPECT_STREQ("UDP", ti->transportName);
    EXPECT_EQ(SDF_CAST_UNICAST, ti->castType);
    EXPECT_EQ(5060, ti->port);
    ASSERT_TRUE(sdf_ivk_uaSetTransportAddress(ti, "192.0.2.7", 5070, &err));
    sdf_ivk_uaFreeTransportInfo(ti);
    EXPECT_STREQ("192.0.2.7", id->transport->address);
    EXPECT_EQ(5070, id->transport->port);

    // Built-in Call-ID generator: unique texts ending in the transport address.
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_TRUE(sdf_fn_uaGenerateCallId(id, &a, &err));
    ASSERT_TRUE(sdf_fn_uaGenerateCallId(id, &b, &err));
    EXPECT_STRNE(a, b);
    EXPECT_NE(nullptr, strstr(a, "@192.0.2.7"));
    sdf_fn_uaFree(a);
    sdf_fn_uaFree(b);
    sdf_ivk_uaFreeInitData(id);
}

TEST_F(SdfInitDataTest, CloneIsDeepAndCallsKeepTheirProfile)
{
    SdfInitData* id = make_profile();
    SdfInitData* copy = nullptr;
    SipError err = 0;
    ASSERT_TRUE(sdf_ivk_uaInitInitData(&copy, &err));
    ASSERT_TRUE(sdf_ivk_uaCloneInitData(copy, id, &err));
    ASSERT_TRUE(sdf_ivk_uaSetDefaultRegistrar(id, "10.9.9.9", 1, &err));
    EXPECT_STREQ("10.0.0.1", copy->registrar->address);
    EXPECT_STREQ("tovd", copy->tag);
    EXPECT_EQ(10u, copy->headers.size);
    EXPECT_EQ(1u, copy->contacts.size);
    EXPECT_EQ(nullptr, copy->outboundProxy);

    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    SdfInitData* got = nullptr;
    EXPECT_FALSE(sdf_ivk_uaGetInitDataFromCallObject(call, &got, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, id, &err));
    ASSERT_TRUE(sdf_ivk_uaSetInitDataInCallObject(call, copy, &err)); // drops id's reference
    sdf_ivk_uaFreeInitData(copy);                                      // the call keeps it
    ASSERT_TRUE(sdf_ivk_uaGetInitDataFromCallObject(call, &got, &err));
    EXPECT_EQ(copy, got);
    EXPECT_STREQ("10.0.0.1", got->registrar->address);
    sdf_ivk_uaFreeInitData(got);
    sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeInitData(id);
}

TEST_F(SdfInitDataTest, BadArgumentsFail)
{
    SdfInitData* id = make_profile();
    SdfTransportInfo* ti = nullptr;
    SdfNameInfo* ni = nullptr;
    SipError err = 0;
    struct {
        const char* what;
        bool ok;
        SipError code;
    } cases[] = {
        {"InitInitData", sdf_ivk_uaInitInitData(nullptr, &err), err},
        {"SetDefaultFrom null", sdf_ivk_uaSetDefaultFrom(nullptr, "", "a@b", 1, "sip", &err), err},
        {"SetDefaultFrom no address", sdf_ivk_uaSetDefaultFrom(id, "", nullptr, 1, "sip", &err), err},
        {"AddDefaultContact", sdf_ivk_uaAddDefaultContact(nullptr, "", "a", 1, "sip", &err), err},
        {"SetDefaultTransport", sdf_ivk_uaSetDefaultTransport(id, nullptr, 1, &err), err},
        {"SetDefaultOutboundProxy", sdf_ivk_uaSetDefaultOutboundProxy(id, nullptr, 1, &err), err},
        {"SetDefaultRegistrar", sdf_ivk_uaSetDefaultRegistrar(nullptr, "a", 1, &err), err},
        {"AddDefaultHeader", sdf_ivk_uaAddDefaultHeader(id, nullptr, "v", true, &err), err},
        {"AddDefaultMsgBody", sdf_ivk_uaAddDefaultMsgBody(id, nullptr, &err), err},
        {"GetTransportInfo", sdf_ivk_uaGetTransportInfoFromInitData(nullptr, &ti, &err), err},
        {"GetFromInfo", sdf_ivk_uaGetFromInfoFromInitData(id, nullptr, &err), err},
        {"CloneInitData", sdf_ivk_uaCloneInitData(nullptr, id, &err), err},
        {"SetInitDataInCall", sdf_ivk_uaSetInitDataInCallObject(nullptr, id, &err), err},
        {"InitSocket", sdf_ivk_uaInitSocket(nullptr, nullptr, &err), err},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(c.ok) << c.what;
        EXPECT_EQ(SDF_ERR_INVALID_PARAM, c.code) << c.what;
    }
    (void)ni;
    sdf_ivk_uaFreeInitData(nullptr);
    sdf_ivk_uaFreeTransportInfo(nullptr);
    sdf_ivk_uaFreeInitData(id);
}

int bound_port(int fd, std::string* address)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *address = text;
    return ntohs(sa.sin_port);
}

TEST_F(SdfInitDataTest, SocketIsUdpBoundWithReuseAndItsOptions)
{
    // A record filled by hand, as the transport set-up does.
    SdfTransportInfo ti{};
    SipError err = 0;
    ti.transportName = sdf_fn_uaStrdup("UDP", nullptr);
    ti.castType = SDF_CAST_UNICAST;
    ti.port = 0; // any free port
    sdf_listInit(&ti.socketOptions, free, nullptr);
    auto* opt = static_cast<SdfSocketOption*>(malloc(sizeof(SdfSocketOption)));
    *opt = {SOL_SOCKET, SO_BROADCAST, 1};
    sdf_listAppend(&ti.socketOptions, opt, nullptr);
    ti.address = sdf_fn_uaStrdup("127.0.0.1", nullptr);

    int fd = -1;
    ASSERT_TRUE(sdf_ivk_uaInitSocket(&ti, &fd, &err));
    EXPECT_EQ(SDF_ERR_NONE, err);
    std::string address;
    EXPECT_GT(bound_port(fd, &address), 0);
    EXPECT_EQ("127.0.0.1", address);
    int type = 0, reuse = 0, broadcast = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof reuse;
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    len = sizeof broadcast;
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
    EXPECT_EQ(SOCK_DGRAM, type);
    EXPECT_NE(0, reuse);
    EXPECT_NE(0, broadcast);
    EXPECT_TRUE(sdf_fn_uaCloseSocket(fd, &err));
    EXPECT_FALSE(sdf_fn_uaCloseSocket(-1, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);

    // Without an address the socket takes any address.
    sdf_fn_uaFree(ti.address);
    ti.address = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitSocket(&ti, &fd, &err));
    bound_port(fd, &address);
    EXPECT_EQ("0.0.0.0", address);
    close(fd);

    // Only UDP is offered; an address that is not dotted IPv4 is refused.
    struct {
        const char* name;
        const char* address;
    } bad[] = {{"TCP", nullptr}, {"UDP", "not-an-address"}, {"UDP", "300.1.1.1"}};
    for (auto& b : bad) {
        sdf_fn_uaFree(ti.transportName);
        ti.transportName = sdf_fn_uaStrdup(b.name, nullptr);
        sdf_fn_uaFree(ti.address);
        ti.address = b.address ? sdf_fn_uaStrdup(b.address, nullptr) : nullptr;
        fd = -1;
        EXPECT_FALSE(sdf_ivk_uaInitSocket(&ti, &fd, &err)) << b.name << " " << b.address;
        EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
        EXPECT_EQ(-1, fd);
    }
    sdf_fn_uaFree(ti.transportName);
    sdf_fn_uaFree(ti.address);
    sdf_listDeleteAll(&ti.socketOptions, nullptr);
}

} // namespace
