// test-labels: netns peer
// The DNS SRV look-up through the C library's resolver against dnsmasq as the name
// server and against crafted answers, in a network and mount namespace of the
// test: the servers of the answer in its order, the fallback to the domain and
// the service's name in it when the answer says no or cannot be read,
// nothing when no answer comes, and the resolver's whole search list for a
// look-up without a domain.
#include "net/dns_srv.h"
#include "support/dns_answer.h"
#include "support/dns_responder.h"
#include "support/traced_sim_root.h"
#include "support/dnsmasq.h"
#include "support/sim_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

using Servers = std::vector<std::pair<std::string, uint16_t>>;

struct Collected : insrv_customer {
    Servers servers;
    void add_server(const char* address, uint16_t port) override { servers.emplace_back(address, port); }
};

class DnsSrvNetnsTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        // The services database of the phone's root.
        write_file("/etc/services", "sip\t\t5060/tcp\nsip\t\t5060/udp\t\t# Session Initiation Protocol\n");
    }
    void run(const std::function<void(qdtest::DnsResponder&)>& body, bool responder = false,
             const std::string& search = "") {
        qdtest::ChildResult result;
        std::string why;
        qdtest::DnsNamespaceOptions options;
        options.responder = responder;
        options.search = search;
        options.resolver_timeout_s = 1;
        if (!qdtest::run_with_dns(body, &result, &why, options))
            GTEST_SKIP() << why;
        EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\n"
                                 << result.out << result.err;
    }
};

TEST_F(DnsSrvNetnsTest, ServersOfTheAnswerThenTheFallback) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    const std::string log = path("/dnsmasq.log");
    run([&](qdtest::DnsResponder&) {
        // Two servers of different priorities, each with its address.
        qdtest::Dnsmasq dns;
        ASSERT_TRUE(dns.start({"--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                               "--log-queries", "--srv-host=_sip._udp.pbx.test,sip1.pbx.test,5070,10,0",
                               "--srv-host=_sip._udp.pbx.test,sip2.pbx.test,5080,20,0",
                               "--host-record=sip1.pbx.test,127.0.0.1", "--host-record=sip2.pbx.test,127.0.0.1"},
                              53, log))
            << qdtest::read_text_file(log);

        Collected found;
        EXPECT_EQ(0, insrv_lookup(&found, "sip", "udp", "pbx.test"));
        // Every server, in the order of the answer, which dnsmasq gives last record
        // first: priority 20 before 10, not sorted.
        EXPECT_EQ((Servers{{"sip2.pbx.test", 5080}, {"sip1.pbx.test", 5070}}), found.servers)
            << qdtest::read_text_file(log);

        // A name without SRV records: the domain and "sip." in it, on the port of
        // the services database.
        Collected fallback;
        EXPECT_GT(0, insrv_lookup(&fallback, "sip", "udp", "other.test"));
        EXPECT_EQ((Servers{{"other.test", 5060}, {"sip.other.test", 5060}}), fallback.servers);

        // No name server at all: no answer, and nothing to fall back on.
        dns.stop();
        Collected silent;
        EXPECT_EQ(-ENOENT, insrv_lookup(&silent, "sip", "udp", "pbx.test"));
        EXPECT_TRUE(silent.servers.empty());
        EXPECT_NE(std::string::npos, qdtest::read_text_file(log).find("query[SRV] _sip._udp.pbx.test"))
            << qdtest::read_text_file(log);
    });
}

TEST_F(DnsSrvNetnsTest, CraftedAnswersGiveTheirCodeAndTheFallback) {
    using R = std::vector<qdtest::SrvAnswerRecord>;
    struct Case {
        const char* domain;
        R records;
        unsigned rcode;
        bool truncated;
        size_t cut; // bytes taken off the end of the answer
        int result;
        Servers servers;
    };
    const Servers fallback = {{"d.test", 5060}, {"sip.d.test", 5060}};
    const R three = {{"c.d.test", 5072, 30, 1}, {"a.d.test", 5070, 10, 2}, {"b.d.test", 5071, 20, 3}};
    const Case cases[] = {
        // Delivered in the order of the answer, whatever their priorities.
        {"d.test", three, 0, false, 0, 0, {{"c.d.test", 5072}, {"a.d.test", 5070}, {"b.d.test", 5071}}},
        {"d.test", {}, 3, false, 0, -ENOENT, fallback},
        {"d.test", {}, 2, false, 0, -EAGAIN, fallback},
        {"d.test", {}, 5, false, 0, -EPERM, fallback},
        {"d.test", {}, 1, false, 0, -EFAULT, fallback},
        {"d.test", {}, 4, false, 0, -ENOSYS, fallback},
        {"d.test", three, 0, true, 0, -EMSGSIZE, fallback},
        {"d.test", {}, 0, false, 0, -ENOENT, fallback},
        // The last record's target runs past the end: the answer is unusable.
        {"d.test", three, 0, false, 4, -EBADMSG, fallback},
        // Without a domain the fallback has nothing to build from.
        {nullptr, {}, 3, false, 0, -ENOENT, {}},
    };
    run(
        [&](qdtest::DnsResponder& dns) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.domain ? c.domain : "(none)") + " rcode " + std::to_string(c.rcode) +
                             " cut " + std::to_string(c.cut));
                const std::string name = c.domain ? std::string("_sip._udp.") + c.domain : "_sip._udp";
                dns.craft(name, [&c, name](const std::vector<uint8_t>& query) {
                    std::vector<uint8_t> answer = qdtest::srv_answer(
                        uint16_t(query[0] << 8 | query[1]), name, c.records, c.rcode, c.truncated);
                    answer.resize(answer.size() - c.cut);
                    return answer;
                });
                Collected got;
                EXPECT_EQ(c.result, insrv_lookup(&got, "sip", "udp", c.domain));
                EXPECT_EQ(c.servers, got.servers);
            }
        },
        true);
}

TEST_F(DnsSrvNetnsTest, WithoutADomainTheResolverSearchesItsWholeList) {
    // The resolver's search list has three domains; "_sip._udp" has as many dots
    // as the resolver's "ndots" (1), so it is asked as it is first, then in each
    // domain in turn, until an answer has records or says anything else than no
    // such name, no records or server failure.
    using R = std::vector<qdtest::SrvAnswerRecord>;
    struct Reply {
        R records;
        unsigned rcode;
    };
    const Reply nxdomain = {{}, 3};
    const Reply nodata = {{}, 0};
    const Reply servfail = {{}, 2};
    const Reply refused = {{}, 5};
    const R in_one = {{"sip.one.test", 5071, 10, 0}};
    const R in_two = {{"sip.two.test", 5072, 10, 0}};
    const R in_three = {{"sip.three.test", 5073, 10, 0}, {"sip2.three.test", 5074, 20, 0}};
    const R as_is = {{"sip.example", 5070, 10, 0}};
    const std::vector<std::string> names = {"_sip._udp", "_sip._udp.one.test", "_sip._udp.two.test",
                                            "_sip._udp.three.test"};
    struct Case {
        const char* name;
        std::vector<Reply> replies; // to each of `names`
        int result;
        Servers servers;
        size_t asked; // how many of `names` were asked, in order
    };
    const Case cases[] = {
        {"records in the last domain", {nxdomain, nxdomain, nxdomain, {in_three, 0}}, 0,
         {{"sip.three.test", 5073}, {"sip2.three.test", 5074}}, 4},
        {"records in the second domain", {nxdomain, nxdomain, {in_two, 0}, {in_three, 0}}, 0, {{"sip.two.test", 5072}},
         3},
        {"no records of the type, then records", {nodata, nodata, {in_two, 0}, nxdomain}, 0, {{"sip.two.test", 5072}},
         3},
        {"server failure, then records", {servfail, servfail, servfail, {in_three, 0}}, 0,
         {{"sip.three.test", 5073}, {"sip2.three.test", 5074}}, 4},
        {"records in the first domain", {nxdomain, {in_one, 0}, {in_two, 0}, {in_three, 0}}, 0,
         {{"sip.one.test", 5071}}, 2},
        {"records for the name as it is", {{as_is, 0}, {in_one, 0}, {in_two, 0}, {in_three, 0}}, 0,
         {{"sip.example", 5070}}, 1},
        {"a refusal ends the search", {nxdomain, refused, {in_two, 0}, {in_three, 0}}, -EPERM, {}, 2},
        {"no records anywhere", {nxdomain, nxdomain, nxdomain, nxdomain}, -ENOENT, {}, 4},
    };
    run(
        [&](qdtest::DnsResponder& dns) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<int> before;
                for (size_t i = 0; i < names.size(); ++i) {
                    before.push_back(dns.queries(names[i]));
                    const Reply reply = c.replies[i];
                    const std::string name = names[i];
                    dns.craft(name, [reply, name](const std::vector<uint8_t>& query) {
                        return qdtest::srv_answer(uint16_t(query[0] << 8 | query[1]), name, reply.records, reply.rcode);
                    });
                }
                Collected got;
                EXPECT_EQ(c.result, insrv_lookup(&got, "sip", "udp", nullptr));
                EXPECT_EQ(c.servers, got.servers);
                for (size_t i = 0; i < names.size(); ++i)
                    EXPECT_EQ(i < c.asked ? 1 : 0, dns.queries(names[i]) - before[i]) << names[i];
            }
        },
        true, "one.test two.test three.test");
}

} // namespace
