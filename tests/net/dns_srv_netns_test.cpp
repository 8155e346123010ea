// test-labels: netns peer
// The DNS SRV look-up through the C library's resolver against dnsmasq as the name
// server, in a network and mount namespace of the test: the servers of the answer
// in its order, and the fallback to the domain and the service's name in it when
// the name has no SRV records or the server is gone.
#include "net/dns_srv.h"
#include "support/dns_responder.h"
#include "support/traced_sim_root.h"
#include "support/dnsmasq.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Servers = std::vector<std::pair<std::string, uint16_t>>;

struct Collected : insrv_customer {
    Servers servers;
    void AddServer(const char* address, uint16_t port) override { servers.emplace_back(address, port); }
};

class DnsSrvNetnsTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        // The services database of the phone's root.
        write_file("/etc/services", "sip\t\t5060/tcp\nsip\t\t5060/udp\t\t# Session Initiation Protocol\n");
    }
    void run(const std::function<void()>& body) {
        qdtest::ChildResult result;
        std::string why;
        qdtest::DnsNamespaceOptions options;
        options.responder = false;
        options.resolver_timeout_s = 1;
        if (!qdtest::run_with_dns([&](qdtest::DnsResponder&) { body(); }, &result, &why, options))
            GTEST_SKIP() << why;
        EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\n"
                                 << result.out << result.err;
    }
};

TEST_F(DnsSrvNetnsTest, ServersOfTheAnswerThenTheFallback) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    const std::string log = path("/dnsmasq.log");
    run([&] {
        // Two servers of different priorities, each with its address.
        qdtest::Dnsmasq dns;
        ASSERT_TRUE(dns.start({"--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                               "--log-queries", "--srv-host=_sip._udp.pbx.test,sip1.pbx.test,5070,10,0",
                               "--srv-host=_sip._udp.pbx.test,sip2.pbx.test,5080,20,0",
                               "--host-record=sip1.pbx.test,127.0.0.1", "--host-record=sip2.pbx.test,127.0.0.1"},
                              53, log))
            << qdtest::read_text_file(log);

        Collected found;
        EXPECT_EQ(0, dns_lookup(&found, "sip", "udp", "pbx.test"));
        // Every server, in the order of the answer, which dnsmasq gives last record
        // first: priority 20 before 10, not sorted.
        EXPECT_EQ((Servers{{"sip2.pbx.test", 5080}, {"sip1.pbx.test", 5070}}), found.servers)
            << qdtest::read_text_file(log);

        // A name without SRV records: the domain and "sip." in it, on the port of
        // the services database.
        Collected fallback;
        EXPECT_GT(0, dns_lookup(&fallback, "sip", "udp", "other.test"));
        EXPECT_EQ((Servers{{"other.test", 5060}, {"sip.other.test", 5060}}), fallback.servers);

        // No name server at all: the same fallback.
        dns.stop();
        Collected silent;
        EXPECT_GT(0, dns_lookup(&silent, "sip", "udp", "pbx.test"));
        EXPECT_EQ((Servers{{"pbx.test", 5060}, {"sip.pbx.test", 5060}}), silent.servers);
        EXPECT_NE(std::string::npos, qdtest::read_text_file(log).find("query[SRV] _sip._udp.pbx.test"))
            << qdtest::read_text_file(log);
    });
}

} // namespace
