// test-labels: unit
// The host-name resolver with names from the simulation root's hosts file:
// address texts, refusals, the first address of a name, client ids and the UI
// client's events. Look-ups that need a name server are in the netns test.
#include "dn_resolver_fixture.h"

#include <gtest/gtest.h>

namespace {

using siptest::CountingClient;
using siptest::ResolveEventRecorder;

class DnResolverTest : public siptest::ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        write_file("/etc/hosts", "127.0.0.1 localhost\n"
                                 "10.1.1.7 7sip-gw\n"
                                 "fe80::9 9pbx.example\n"
                                 "10.1.1.9 9pbx.example pbx\n"
                                 "10.1.1.10 9PBX.example\n"
                                 "10.2.0.1 multi.test\n"
                                 "10.2.0.2 multi.test\n");
    }
};

TEST_F(DnResolverTest, OnlyValidDottedAddressesCountAsAddresses) {
    struct Case {
        const char* text;
        bool address;
    } cases[] = {
        {"192.168.1.10", true}, {"10.0.0.1", true},    {"7sip-gw", false}, {"9pbx.example", false},
        {"", false},            {"1.2.3", false},      {"256.1.1.1", false}, {"pbx.test", false},
        {"10.0.0.1 ", false},   {"::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.address, TDnResolver::IsIpAddress(c.text)) << "\"" << c.text << "\"";
}

TEST_F(DnResolverTest, RefusedRequestsSayWhy) {
    CountingClient client;
    EXPECT_FALSE(resolver()->AddRequest("pbx", &client, false));
    EXPECT_TRUE(traced("[WARN] DnResolver is't running."));

    resolver()->Initialize();
    resolver()->Initialize();
    EXPECT_FALSE(resolver()->AddRequest("pbx", nullptr, false));
    EXPECT_TRUE(traced("[ERR] Null resolve client pointer"));
    EXPECT_FALSE(client.Resolve("192.168.1.10"));
    EXPECT_TRUE(traced("[WARN] host name is an IP address 192.168.1.10"));
    EXPECT_FALSE(resolver()->AbortRequest(client.GetClientId(), false));
    EXPECT_TRUE(traced("No such active resolve procedure"));

    resolver()->Shutdown();
    EXPECT_FALSE(client.Resolve("pbx"));
    EXPECT_EQ(2, traced_count("DnResolver is't running."));
    EXPECT_EQ(0, client.told());
}

TEST_F(DnResolverTest, NamesFromTheRootsHostsFileGiveTheirFirstAddress) {
    resolver()->Initialize();
    struct Case {
        const char* host;
        const char* address;
    } cases[] = {
        {"7sip-gw", "10.1.1.7"},       // begins with a digit, still a name
        {"9pbx.example", "10.1.1.9"},  // the IPv6 line before it is passed over
        {"PBX", "10.1.1.9"},           // alias, any case
        {"multi.test", "10.2.0.1"},
    };
    int previous_id = 0;
    for (const Case& c : cases) {
        CountingClient client;
        EXPECT_GT(client.GetClientId(), previous_id);
        previous_id = client.GetClientId();
        ASSERT_TRUE(client.Resolve(c.host)) << c.host;
        ASSERT_TRUE(client.wait_told()) << c.host;
        EXPECT_TRUE(client.IsCompleted());
        EXPECT_TRUE(client.last_success);
        EXPECT_EQ(c.address, client.address()) << c.host;
        // Told once; the table entry goes right after the telling.
        for (int i = 0; i < 200 && traced_count("Resolve request completed, client ID: " +
                                                std::to_string(client.GetClientId()) + "\n") == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(1, client.told());
    }
    EXPECT_TRUE(traced("Resolve procedure success: informing client, IP:10.1.1.7"));
    EXPECT_TRUE(traced("Adding resolve request,  host: 7sip-gw client: "));
}

// A text of digits and dots goes by the phone's one host rule: leading zeros are
// decimal, and what is no address is refused rather than read by the C
// library's older rules ("10.1" as 10.0.0.1, "1234" as 0.0.4.210, octal, hex).
TEST_F(DnResolverTest, TextsOfDigitsAndDotsAreReadByTheOneHostRule) {
    resolver()->Initialize();
    struct Case {
        const char* host;
        const char* address; // null: refused
    } cases[] = {
        {"010.1.1.7", "10.1.1.7"}, {"10.001.001.007", "10.1.1.7"}, {"7sip-gw", "10.1.1.7"},
        {"10.1", nullptr},         {"1234", nullptr},              {"0x0a.1.1.7", nullptr},
        {"10.1.1", nullptr},
    };
    for (const Case& c : cases) {
        CountingClient client;
        if (!c.address) {
            EXPECT_FALSE(client.Resolve(c.host)) << c.host;
            EXPECT_TRUE(traced(std::string("[WARN] host name ") + c.host +
                               " refused: an address is four decimal numbers from 0 to 255"))
                << c.host;
            EXPECT_EQ(0, client.told()) << c.host;
            continue;
        }
        ASSERT_TRUE(client.Resolve(c.host)) << c.host;
        ASSERT_TRUE(client.wait_told()) << c.host;
        EXPECT_EQ(c.address, client.address()) << c.host;
    }
    resolver()->Shutdown();
}

TEST_F(DnResolverTest, QuickUiLookUpPostsOnlyTheFinalEventAndCanBeRepeated) {
    QD::UIManager* ui = QD::UIManager::instance();
    ResolveEventRecorder recorder;
    siptest::ListenerRegistration registration(&recorder, typeid(DnResolveEvent));
    ui->Initialize(nullptr);
    resolver()->Initialize();

    TDnResolverClient_TovUI client;
    ASSERT_TRUE(client.Resolve("7sip-gw"));
    QD::String address;
    client.GetResolvedAddress(address);
    EXPECT_STREQ("10.1.1.7", address.c_str());

    // The same client again: the wait is for the new outcome, not the old flag.
    write_file("/etc/hosts", "10.9.9.9 other\n");
    ASSERT_TRUE(client.Resolve("other"));
    client.GetResolvedAddress(address);
    EXPECT_STREQ("10.9.9.9", address.c_str());

    auto seen = recorder.of_client(client.GetClientId());
    // Each final event came after its look-up; none was in progress.
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = recorder.of_client(client.GetClientId(), 0);
    }
    ASSERT_EQ(2u, seen.size());
    for (const auto& s : seen) {
        EXPECT_FALSE(s.in_progress);
        EXPECT_EQ("", s.host);
    }
    EXPECT_FALSE(client.Resolve("10.0.0.1"));
    resolver()->Shutdown();
    ui->Shutdown();
}

} // namespace
