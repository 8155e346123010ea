// test-labels: netns root peer
// The DHCP client on the phone's veth pair, its far end "peer0" in a second
// namespace of the test: a lease from dnsmasq with the requests read off the
// wire, a scripted server whose answers try every check of the client and the
// lengths of its texts and lease, and the waits and ends of the client.
#include "net/dhcp_client.h"

#include "dhcp_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using dhcptest::Answer;
using dhcptest::DhcpNetnsTest;
using dhcptest::Request;
using dhcptest::ScriptedServer;
using dhcptest::Statuses;
using dhcptest::dnsmasq_installed;
using dhcptest::no_answer;
using dhcptest::start_client;
using qdtest::wait_until;

void expect_sent_right(const Request& r) {
    const uint8_t* ip = r.ip.data();
    EXPECT_EQ(576u, r.ip.size());
    EXPECT_EQ(0x45, ip[0]);
    EXPECT_EQ(64, ip[8]);
    EXPECT_EQ(0u, dhcptest::get32(ip + 12)) << "from 0.0.0.0";
    EXPECT_EQ(0xFFFFFFFFu, dhcptest::get32(ip + 16));
    EXPECT_EQ(68, dhcptest::get16(ip + 20));
    EXPECT_EQ(556, dhcptest::get16(ip + 24));
    EXPECT_TRUE(dhcptest::ip_checksum_good(ip));
    EXPECT_NE(0, dhcptest::get16(ip + 26));
    EXPECT_TRUE(dhcptest::udp_checksum_good(ip, r.ip.size()));
    EXPECT_EQ(std::vector<uint8_t>({'T', 'O', 'V', 'B', '2'}), r.option(60));
    EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 6, 12, 15, 42, 66, 26}), r.option(55));
}

TEST_F(DhcpNetnsTest, LeaseFromDnsmasqWithItsRequestsOnTheWire) {
    if (!dnsmasq_installed())
        GTEST_SKIP() << "dnsmasq is not installed";
    const std::string leases = path("/dnsmasq.leases");
    const std::string log = path("/dnsmasq.log");
    run([&](qdtest::ServerNetns& ns) {
        ScriptedServer wire(ns, no_answer);
        ASSERT_TRUE(wire.wait_ready());
        pid_t dnsmasq = qdtest::spawn_peer(dhcptest::dnsmasq_args(leases, "10.77.0.50,10.77.0.60", 3600), log, ns.path());
        ASSERT_GT(dnsmasq, 0);

        Statuses statuses;
        start_client(&statuses);
        DHCP_Config lease;
        ASSERT_TRUE(dhcp_get_config(&lease, true)) << qdtest::read_text_file(log);
        EXPECT_EQ(DHCP_Client_Daemon::BOUND, DHCP_Client_Daemon::instance()->state());
        EXPECT_EQ((std::vector<int>{DHCP_BUSY, DHCP_BUSY, DHCP_CFG_READY}), statuses.snapshot());

        const uint32_t every = DHCP_Config::VALID_IP | DHCP_Config::VALID_MASK | DHCP_Config::VALID_GATEWAY |
                               DHCP_Config::VALID_DNS1 | DHCP_Config::VALID_DNS2 | DHCP_Config::VALID_DOMAIN |
                               DHCP_Config::VALID_TFTP | DHCP_Config::VALID_NTP | DHCP_Config::VALID_UTC_OFFSET |
                               DHCP_Config::VALID_MTU | DHCP_Config::VALID_SERVER;
        EXPECT_EQ(every, lease.valid);
        EXPECT_GE(lease.ip, 0x0A4D0032u);
        EXPECT_LE(lease.ip, 0x0A4D003Cu);
        EXPECT_EQ(0xFFFFFF00u, lease.mask);
        EXPECT_EQ(0x0A4D0001u, lease.gateway);
        EXPECT_EQ(0x0A4D0001u, lease.dns[0]);
        EXPECT_EQ(0x0A4D0002u, lease.dns[1]);
        EXPECT_STREQ("phone.test", lease.domain.c_str());
        EXPECT_STREQ("tftp.phone.test", lease.tftp.c_str());
        EXPECT_EQ(0x0A4D0003u, lease.ntp);
        EXPECT_EQ(3600, lease.utc_offset);
        EXPECT_EQ(1400u, lease.mtu);
        EXPECT_EQ(0x0A4D0001u, lease.server);
        const std::string address = ip_to_string(lease.ip);
        EXPECT_TRUE(traced("Got an offer from 10.77.0.1 for " + address + "\n")) << trace_text();
        EXPECT_TRUE(traced("lease time 3600 s, T1 = 1800 s, T2 = 3150 s\n"));
        DHCP_Config again;
        EXPECT_TRUE(dhcp_get_config(&again, false));
        EXPECT_EQ(lease.ip, again.ip);

        // On the wire: a DISCOVER, then the REQUEST for the offer, one xid.
        const std::vector<Request> sent = wire.requests();
        ASSERT_GE(sent.size(), 2u);
        for (const Request& r : sent) {
            SCOPED_TRACE(int(r.type));
            expect_sent_right(r);
            EXPECT_EQ(sent[0].xid, r.xid);
            EXPECT_EQ(0u, r.ciaddr);
        }
        const std::vector<Request> discovers = wire.of_type(1);
        const std::vector<Request> requests = wire.of_type(3);
        ASSERT_FALSE(discovers.empty());
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ((std::vector<uint8_t>{53, 60, 55, 255}), discovers[0].codes);
        EXPECT_EQ((std::vector<uint8_t>{53, 60, 55, 50, 54, 255}), requests[0].codes);
        EXPECT_EQ(std::vector<uint8_t>({10, 77, 0, uint8_t(lease.ip & 0xFF)}), requests[0].option(50));
        EXPECT_EQ(std::vector<uint8_t>({10, 77, 0, 1}), requests[0].option(54));

        // The end: from BOUND straight to STOPPED.
        dhcp_stop_daemon();
        qdtest::stop_peer(dnsmasq);
        EXPECT_EQ(nullptr, DHCP_Client_Daemon::running());
        EXPECT_EQ(DHCP_STOPPED, statuses.snapshot().back());
        EXPECT_TRUE(traced("thread stopped\n"));
    });
}

TEST_F(DhcpNetnsTest, ScriptedAnswersAreCheckedBeforeTheyAreTaken) {
    struct Case {
        const char* name;
        Answer offer;
        bool acked; // the REQUEST gets `ack`
        Answer ack;
        const char* expect; // traced once the case ran
        const char* absent; // not traced by the case (null: no check)
        bool bound;
        bool resend_same_xid; // the DISCOVER is resent under its xid
    };
    auto ack = [](std::vector<uint8_t> options, uint32_t yiaddr = dhcptest::kOffered, uint32_t siaddr = 0) {
        Answer a;
        a.type = 5;
        a.yiaddr = yiaddr;
        a.siaddr = siaddr;
        a.options = std::move(options);
        return a;
    };
    auto offer = [](Answer::Damage damage, bool server_id = true, uint32_t yiaddr = dhcptest::kOffered) {
        Answer a;
        a.damage = damage;
        a.server_id = server_id;
        a.yiaddr = yiaddr;
        return a;
    };
    const std::vector<uint8_t> lease_3600 = {51, 4, 0, 0, 0x0E, 0x10};
    std::vector<uint8_t> past_the_area(60, 0);
    past_the_area.insert(past_the_area.end(), {6, 250});
    past_the_area.insert(past_the_area.end(), 250, 10);
    const Answer good = offer(Answer::none);
    const Case cases[] = {
        {"offer without server id", offer(Answer::none, false), false, {}, "bogus offer\n", nullptr, false, false},
        {"offer of 0.0.0.0", offer(Answer::none, true, 0), false, {}, "bogus offer\n", nullptr, false, false},
        {"ack of another address", good, true, ack(lease_3600, dhcptest::kOffered + 1), "bogus ACK\n", nullptr, false,
         false},
        {"lease alone", good, true, ack(lease_3600), "lease time 3600 s, T1 = 1800 s, T2 = 3150 s\n", nullptr, true,
         false},
        {"T1 equal to T2", good, true,
         ack({51, 4, 0, 0, 0x0E, 0x10, 58, 4, 0, 0, 0x07, 0xD0, 59, 4, 0, 0, 0x07, 0xD0}),
         "lease time 3600 s, T1 = 1800 s, T2 = 3150 s\n", nullptr, true, false},
        {"T1 and T2 in order", good, true,
         ack({51, 4, 0, 0, 0x0E, 0x10, 58, 4, 0, 0, 0x03, 0xE8, 59, 4, 0, 0, 0x07, 0xD0}),
         "lease time 3600 s, T1 = 1000 s, T2 = 2000 s\n", nullptr, true, false},
        {"no lease time", good, true, ack({}),
         "lease time 4294967295 s, T1 = 4294967295 s, T2 = 4294967295 s\n", nullptr, true, false},
        {"three name servers", good, true, ack({6, 12, 10, 77, 0, 5, 10, 77, 0, 6, 10, 77, 0, 7}),
         "DNS3: 10.77.0.7\n", "DNS4:", true, false},
        {"five bytes of name server", good, true, ack({6, 5, 10, 77, 0, 5, 9}), "DNS1: 10.77.0.5\n", "DNS2:", true,
         false},
        {"server address as tftp server", good, true, ack({}, dhcptest::kOffered, 0x0A000005), "TFTP: '10.0.0.5'\n",
         nullptr, true, false},
        {"overload option", good, true, ack({52, 1, 3}), "WARNING: DHCP_OPTION_OVER found!\n", nullptr, true, false},
        {"texts with blanks and line ends", good, true,
         ack({12, 5, 'a', '\n', 'b', 'c', 'd', 15, 5, 'e', ' ', 'f', 'g', 'h'}), "CFG valid fields 0x00001001\n",
         "Hostname:", true, false},
        {"option past the area", good, true, ack(past_the_area), "CFG valid fields 0x00001001\n", "DNS1:", true,
         false},
        {"udp checksum 0", offer(Answer::udp_zero), true, ack(lease_3600), "Got an offer from 10.77.0.1 for 10.77.0.50\n",
         nullptr, true, false},
        {"bad udp checksum", offer(Answer::udp_checksum), false, {}, "bad UDP checksum\n", "Got an offer", false, true},
        {"bad ip checksum", offer(Answer::ip_checksum), false, {}, "bad IP checksum\n", "Got an offer", false, false},
        {"other xid", offer(Answer::xid), false, {}, "Invalid xid\n", "Got an offer", false, false},
        {"other mac", offer(Answer::mac), false, {}, "Invalid MAC\n", "Got an offer", false, false},
        {"short packet", offer(Answer::short_packet), false, {}, "packet is too short\n", "Got an offer", false,
         false},
    };
    run([&](qdtest::ServerNetns& ns) {
        std::mutex lock;
        const Case* current = nullptr;
        ScriptedServer server(ns, [&](const Request& r) -> std::vector<Answer> {
            std::lock_guard<std::mutex> guard(lock);
            if (!current)
                return {};
            if (r.type == 1)
                return {current->offer};
            if (r.type == 3 && current->acked)
                return {current->ack};
            return {};
        });
        ASSERT_TRUE(server.wait_ready());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t mark = trace_text().size();
            const size_t seen = server.requests().size();
            {
                std::lock_guard<std::mutex> guard(lock);
                current = &c;
            }
            Statuses statuses;
            start_client(&statuses);
            EXPECT_TRUE(wait_until([&] { return trace_since(mark).find(c.expect) != std::string::npos; }, 10000))
                << trace_since(mark);
            if (c.bound) {
                DHCP_Config lease;
                EXPECT_TRUE(dhcp_get_config(&lease, true));
                EXPECT_EQ(dhcptest::kOffered, lease.ip);
            } else {
                DHCP_Config none;
                EXPECT_FALSE(dhcp_get_config(&none, false));
            }
            if (c.resend_same_xid) {
                auto discovers = [&] {
                    std::vector<Request> out;
                    const std::vector<Request> all = server.requests();
                    for (size_t i = seen; i < all.size(); ++i)
                        if (all[i].type == 1)
                            out.push_back(all[i]);
                    return out;
                };
                EXPECT_TRUE(wait_until([&] { return discovers().size() >= 2; }, 10000));
                const std::vector<Request> d = discovers();
                if (d.size() >= 2) {
                    EXPECT_EQ(d[0].xid, d[1].xid);
                }
            }
            dhcp_stop_daemon();
            if (c.absent) {
                EXPECT_EQ(std::string::npos, trace_since(mark).find(c.absent)) << trace_since(mark);
            }
            EXPECT_EQ(DHCP_STOPPED, statuses.snapshot().back());
            std::lock_guard<std::mutex> guard(lock);
            current = nullptr;
        }
    });
}

TEST_F(DhcpNetnsTest, LongTextsAndShortLeasesAreTakenAsGiven) {
    // A text option of any length its one length byte allows; a control
    // character still refuses it. A lease under a minute is kept; only a lease of
    // 0 gets a floor.
    auto text_option = [](uint8_t code, const std::string& text) {
        std::vector<uint8_t> o = {code, uint8_t(text.size())};
        o.insert(o.end(), text.begin(), text.end());
        return o;
    };
    std::string label63(63, 'p');
    std::string longest;
    while (longest.size() < 255)
        longest += longest.size() % 16 == 15 ? '.' : char('a' + longest.size() % 26);
    const std::string domain200 = longest.substr(0, 200);
    const std::string tftp64 = "tftp." + std::string(55, 'x') + ".test";
    std::string with_control = longest.substr(0, 100);
    with_control[40] = '\x01';
    struct Case {
        const char* name;
        std::vector<uint8_t> options;
        uint32_t valid; // text fields expected
        std::string host, domain, tftp;
        const char* lease; // traced
    };
    const char* const hour = "lease time 3600 s, T1 = 1800 s, T2 = 3150 s\n";
    const std::vector<uint8_t> lease_3600 = {51, 4, 0, 0, 0x0E, 0x10};
    auto with_hour = [&](std::vector<uint8_t> o) {
        o.insert(o.end(), lease_3600.begin(), lease_3600.end());
        return o;
    };
    const Case cases[] = {
        {"host name of 255 bytes", with_hour(text_option(12, longest)), DHCP_Config::VALID_HOST_NAME, longest, "", "",
         hour},
        {"host name of 63 bytes", with_hour(text_option(12, label63)), DHCP_Config::VALID_HOST_NAME, label63, "", "",
         hour},
        {"domain of 200 bytes", with_hour(text_option(15, domain200)), DHCP_Config::VALID_DOMAIN, "", domain200, "",
         hour},
        {"tftp server of 64 bytes", with_hour(text_option(66, tftp64)), DHCP_Config::VALID_TFTP, "", "", tftp64, hour},
        {"long host name with a control character", with_hour(text_option(12, with_control)), 0, "", "", "", hour},
        {"lease of 30 s", {51, 4, 0, 0, 0, 30}, 0, "", "", "", "lease time 30 s, T1 = 15 s, T2 = 27 s\n"},
        {"lease of 30 s with T1 and T2", {51, 4, 0, 0, 0, 30, 58, 4, 0, 0, 0, 10, 59, 4, 0, 0, 0, 20}, 0, "", "", "",
         "lease time 30 s, T1 = 10 s, T2 = 20 s\n"},
        {"lease of 0", {51, 4, 0, 0, 0, 0}, 0, "", "", "", "lease time 60 s, T1 = 30 s, T2 = 53 s\n"},
    };
    run([&](qdtest::ServerNetns& ns) {
        std::mutex lock;
        const Case* current = nullptr;
        ScriptedServer server(ns, [&](const Request& r) -> std::vector<Answer> {
            std::lock_guard<std::mutex> guard(lock);
            if (!current)
                return {};
            if (r.type == 1)
                return {Answer()};
            Answer ack;
            ack.type = 5;
            ack.options = current->options;
            return {ack};
        });
        ASSERT_TRUE(server.wait_ready());
        const uint32_t texts = DHCP_Config::VALID_HOST_NAME | DHCP_Config::VALID_DOMAIN | DHCP_Config::VALID_TFTP;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t mark = trace_text().size();
            {
                std::lock_guard<std::mutex> guard(lock);
                current = &c;
            }
            Statuses statuses;
            start_client(&statuses);
            DHCP_Config lease;
            EXPECT_TRUE(dhcp_get_config(&lease, true));
            EXPECT_EQ(c.valid, lease.valid & texts);
            EXPECT_EQ(c.host, std::string(lease.host_name.c_str()));
            EXPECT_EQ(c.domain, std::string(lease.domain.c_str()));
            EXPECT_EQ(c.tftp, std::string(lease.tftp.c_str()));
            EXPECT_NE(std::string::npos, trace_since(mark).find(c.lease)) << trace_since(mark);
            dhcp_stop_daemon();
            std::lock_guard<std::mutex> guard(lock);
            current = nullptr;
        }
    });
}

TEST_F(DhcpNetnsTest, ExchangesAreASecondApartWhateverTheServerGives) {
    // A server that answers every request at once with a lease of a second, or
    // with a T1 of 0, or refuses every request: each exchange (a DISCOVER, or a
    // REQUEST from the leased address) starts a second after the one before at
    // the soonest, so a span of n seconds holds at most n + 1 of them.
    struct Case {
        const char* name;
        Answer answer; // to every REQUEST
        const char* expect; // traced
    };
    auto ack = [](std::vector<uint8_t> options) {
        Answer a;
        a.type = 5;
        a.options = std::move(options);
        return a;
    };
    Answer nak;
    nak.type = 6;
    nak.yiaddr = 0;
    const Case cases[] = {
        {"lease of 1 s", ack({51, 4, 0, 0, 0, 1}), "lease time 1 s, T1 = 0 s, T2 = 1 s\n"},
        {"T1 of 0", ack({51, 4, 0, 0, 0x0E, 0x10, 58, 4, 0, 0, 0, 0, 59, 4, 0, 0, 0x07, 0xD0}),
         "lease time 3600 s, T1 = 0 s, T2 = 2000 s\n"},
        {"refusal", nak, "got NACK\n"},
    };
    run([&](qdtest::ServerNetns& ns) {
        // The leased address is on eth0 from the start, so that renewals reach
        // the server.
        ASSERT_TRUE(net_init(dhcptest::kOffered, 0xFFFFFF00u, 0, "eth0"));
        std::mutex lock;
        const Case* current = nullptr;
        ScriptedServer server(ns, [&](const Request& r) -> std::vector<Answer> {
            std::lock_guard<std::mutex> guard(lock);
            if (!current)
                return {};
            if (r.type == 1)
                return {Answer()};
            return {current->answer};
        });
        ASSERT_TRUE(server.wait_ready());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t mark = trace_text().size();
            const size_t seen = server.requests().size();
            auto exchanges = [&] {
                size_t n = 0;
                const std::vector<Request> all = server.requests();
                for (size_t i = seen; i < all.size(); ++i)
                    if (all[i].type == 1 || (all[i].type == 3 && all[i].ciaddr != 0))
                        ++n;
                return n;
            };
            {
                std::lock_guard<std::mutex> guard(lock);
                current = &c;
            }
            const auto start = std::chrono::steady_clock::now();
            Statuses statuses;
            start_client(&statuses);
            EXPECT_TRUE(wait_until([&] { return exchanges() >= 4; }, 20000)) << trace_since(mark);
            const size_t n = exchanges();
            const auto span = std::chrono::steady_clock::now() - start;
            dhcp_stop_daemon();
            EXPECT_LE(n, size_t(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + 1)
                << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
            EXPECT_NE(std::string::npos, trace_since(mark).find(c.expect)) << trace_since(mark);
            std::lock_guard<std::mutex> guard(lock);
            current = nullptr;
        }
    });
}

TEST_F(DhcpNetnsTest, RefusalStartsOverAndWaitsEndWithTheClient) {
    run([&](qdtest::ServerNetns& ns) {
        // A NAK to the REQUEST: back to INIT, and a new exchange with a new xid.
        Answer offer;
        Answer nak;
        nak.type = 6;
        nak.yiaddr = 0;
        ScriptedServer server(ns, [&](const Request& r) -> std::vector<Answer> {
            if (r.type == 1)
                return {offer};
            return {nak};
        });
        ASSERT_TRUE(server.wait_ready());
        {
            Statuses statuses;
            start_client(&statuses);
            EXPECT_TRUE(wait_until([&] { return server.of_type(1).size() >= 2; }, 10000));
            const std::vector<Request> discovers = server.of_type(1);
            ASSERT_GE(discovers.size(), 2u);
            EXPECT_NE(discovers[0].xid, discovers[1].xid);
            EXPECT_TRUE(traced("got NACK\n"));
            const std::vector<int> seen = statuses.snapshot();
            ASSERT_GE(seen.size(), 3u);
            EXPECT_EQ((std::vector<int>{DHCP_BUSY, DHCP_BUSY, DHCP_BUSY}), std::vector<int>(seen.begin(), seen.begin() + 3));

            // A waiting reader is released by the end of the client.
            std::atomic<int> waited{-1};
            std::thread reader([&] {
                DHCP_Config c;
                waited = dhcp_get_config(&c, true) ? 1 : 0;
            });
            EXPECT_TRUE(wait_until([&] { return traced("get_config(), waiting for valid state\n"); }));
            dhcp_stop_daemon();
            reader.join();
            EXPECT_EQ(0, waited.load());
            EXPECT_EQ(DHCP_STOPPED, statuses.snapshot().back());
        }
        {
            // No socket on an interface that does not exist: ERROR, and a waiting
            // reader gets nothing.
            Statuses statuses;
            start_client(&statuses, "nosuch0");
            DHCP_Config c;
            EXPECT_FALSE(dhcp_get_config(&c, true));
            EXPECT_EQ(DHCP_Client_Daemon::ERROR, DHCP_Client_Daemon::instance()->state());
            EXPECT_TRUE(traced("bind(raw) failed, errno = "));
            EXPECT_EQ(DHCP_ERROR, statuses.snapshot().back());
            dhcp_stop_daemon();
            EXPECT_EQ(DHCP_ERROR, statuses.snapshot().back());
        }
    });
}

} // namespace
