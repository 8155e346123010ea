// test-labels: netns
// The host-name resolver against a name server the C library really asks: a
// small DNS responder on 127.0.0.1 inside a private network and mount namespace
// whose resolv.conf points there. Covers failed and large answers, slow look-ups
// of the UI client, the five workers with a queued sixth request, aborts, the
// wait limit, and shut-down releasing a blocked waiter; and the answers of a real
// name server (dnsmasq) in the same place.
#include "dn_resolver_fixture.h"
#include "support/dns_responder.h"
#include "support/dnsmasq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

using qdtest::DnsResponder;
using siptest::CountingClient;
using siptest::ResolveEventRecorder;

class DnResolverNetnsTest : public siptest::ResolverTest {
protected:
    // Runs the body in the namespace with the resolver started; skips where
    // namespaces cannot be made.
    void run(const std::function<void(DnsResponder&)>& body,
             const qdtest::DnsNamespaceOptions& options = qdtest::DnsNamespaceOptions()) {
        qdtest::ChildResult result;
        std::string why;
        bool ran = qdtest::run_with_dns(
            [&](DnsResponder& dns) {
                resolver()->Initialize();
                body(dns);
                dns.release_held();
                resolver()->Shutdown();
            },
            &result, &why, options);
        if (!ran)
            GTEST_SKIP() << why;
        EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\n"
                                 << result.out << result.err;
    }

    // Five look-ups of names "hang1.test" .. "hang5.test" (addresses 10.0.1.1 ..
    // 10.0.1.5) whose answers the name server holds back, one per worker; true
    // once all five queries have reached it.
    static bool occupy_workers(DnsResponder& dns, std::vector<std::unique_ptr<CountingClient>>& hanging) {
        for (int i = 1; i <= 5; ++i) {
            std::string name = "hang" + std::to_string(i) + ".test";
            dns.add(name, {"10.0.1." + std::to_string(i)});
            dns.hold(name);
            hanging.emplace_back(new CountingClient);
            if (!hanging.back()->Resolve(name.c_str()))
                return false;
        }
        for (int i = 1; i <= 5; ++i)
            if (!dns.wait_queries("hang" + std::to_string(i) + ".test", 1, 10000))
                return false;
        return true;
    }
};

TEST_F(DnResolverNetnsTest, AnswersOfTheNameServer) {
    run([&](DnsResponder& dns) {
        dns.add("pbx.test", {"10.0.0.9"});
        dns.add("multi.test", {"10.0.0.1", "10.0.0.2"});
        // More addresses than a 300-byte work buffer holds.
        std::vector<std::string> many;
        for (int i = 1; i <= 40; ++i)
            many.push_back("10.3.0." + std::to_string(i));
        dns.add("big.test", many);
        dns.add("7sip-gw", {"10.0.0.7"});
        dns.add("broken.test", {"10.0.0.8"});
        dns.corrupt("broken.test");

        struct Case {
            const char* host;
            const char* address; // "" = fails
        } cases[] = {
            {"pbx.test", "10.0.0.9"}, {"multi.test", "10.0.0.1"}, {"big.test", "10.3.0.1"},
            {"7sip-gw", "10.0.0.7"},  {"unknown.test", ""}, {"broken.test", ""},
        };
        for (const Case& c : cases) {
            CountingClient client;
            ASSERT_TRUE(client.Resolve(c.host)) << c.host;
            ASSERT_TRUE(client.wait_told()) << c.host;
            EXPECT_EQ(c.address, client.address()) << c.host;
            EXPECT_EQ(*c.address != '\0', client.last_success) << c.host;
            EXPECT_TRUE(client.IsCompleted());
        }
        EXPECT_TRUE(traced("Resolve procedure failure: informing client"));
    });
}

TEST_F(DnResolverNetnsTest, AnswersOfARealNameServer) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    qdtest::DnsNamespaceOptions options;
    options.responder = false; // dnsmasq answers on 127.0.0.1:53
    const std::string log = path("/dnsmasq.log");
    run(
        [&](DnsResponder&) {
            qdtest::Dnsmasq dnsmasq;
            ASSERT_TRUE(dnsmasq.start({"--no-resolv", "--listen-address=127.0.0.1", "--bind-interfaces",
                                       "--address=/pbx.test/10.0.0.9", "--host-record=multi.test,10.0.0.1",
                                       "--host-record=multi.test,10.0.0.2", "--host-record=7sip-gw,10.0.0.7",
                                       "--host-record=9pbx.example,10.0.0.19"},
                                      53, log))
                << qdtest::read_text_file(log);
            struct Case {
                const char* host;
                std::vector<std::string> addresses; // any of them; none = fails
            } cases[] = {
                {"pbx.test", {"10.0.0.9"}},
                {"phone.pbx.test", {"10.0.0.9"}}, // a name below the domain
                {"7sip-gw", {"10.0.0.7"}},        // names that begin with a digit are names
                {"9pbx.example", {"10.0.0.19"}},
                // The first address of the answer; the server chooses their order.
                {"multi.test", {"10.0.0.1", "10.0.0.2"}},
                {"unknown.test", {}},
            };
            for (const Case& c : cases) {
                CountingClient client;
                ASSERT_TRUE(client.Resolve(c.host)) << c.host;
                ASSERT_TRUE(client.wait_told()) << c.host;
                const std::string got = client.address();
                if (c.addresses.empty()) {
                    EXPECT_EQ("", got) << c.host;
                    EXPECT_FALSE(client.last_success) << c.host;
                } else {
                    EXPECT_NE(c.addresses.end(), std::find(c.addresses.begin(), c.addresses.end(), got))
                        << c.host << " gave \"" << got << "\"";
                    EXPECT_TRUE(client.last_success) << c.host;
                }
            }
            // The UI client against the same server: quick, so only its final event.
            TDnResolverClient_TovUI ui_client(TDnResolverClient_TovUI::SIP_WAIT_LIMIT_MS);
            ASSERT_TRUE(ui_client.Resolve("pbx.test"));
            QD::String address;
            ui_client.GetResolvedAddress(address);
            EXPECT_STREQ("10.0.0.9", address.c_str());
        },
        options);
}

TEST_F(DnResolverNetnsTest, SlowUiLookUpTellsTheUserItIsUnderWay) {
    run([&](DnsResponder& dns) {
        dns.add("slow.test", {"10.0.0.5"});
        dns.delay("slow.test", 1200);
        QD::UIManager* ui = QD::UIManager::instance();
        ResolveEventRecorder recorder;
        siptest::ListenerRegistration registration(&recorder, typeid(DnResolveEvent));
        ui->Initialize(nullptr);

        TDnResolverClient_TovUI client;
        ASSERT_TRUE(client.Resolve("slow.test"));
        QD::String address;
        client.GetResolvedAddress(address);
        EXPECT_STREQ("10.0.0.5", address.c_str());
        auto seen = recorder.of_client(client.GetClientId());
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ("slow.test", seen[0].host);
        EXPECT_TRUE(seen[0].in_progress);
        EXPECT_EQ("", seen[1].host);
        EXPECT_FALSE(seen[1].in_progress);
            ui->Shutdown();
    });
}

TEST_F(DnResolverNetnsTest, FiveWorkersQueueTheRestAndAbortsTellOnce) {
    run([&](DnsResponder& dns) {
        std::vector<std::unique_ptr<CountingClient>> hanging;
        ASSERT_TRUE(occupy_workers(dns, hanging));

        // A client with a look-up under way cannot start another.
        EXPECT_FALSE(hanging[1]->Resolve("pbx.test"));
        EXPECT_TRUE(traced("[ERR] There is already one active resolving procedure for this client"));

        // Sixth and seventh requests are accepted and wait for a worker.
        dns.add("queued.test", {"10.0.2.1"});
        dns.add("later.test", {"10.0.2.2"});
        CountingClient queued, later;
        ASSERT_TRUE(queued.Resolve("queued.test"));
        ASSERT_TRUE(later.Resolve("later.test"));
        EXPECT_FALSE(dns.wait_queries("queued.test", 1, 300));

        // Aborting the queued one tells it of failure once; it never runs.
        EXPECT_TRUE(resolver()->AbortRequest(queued.GetClientId(), true));
        EXPECT_EQ(1, queued.told());
        EXPECT_FALSE(queued.last_success);
        EXPECT_EQ("", queued.address());
        EXPECT_TRUE(traced(">Resolve reqs table :"));

        // Aborting one under way tells it at once; its late answer is dropped.
        EXPECT_TRUE(resolver()->AbortRequest(hanging[0]->GetClientId(), false));
        EXPECT_EQ(1, hanging[0]->told());
        EXPECT_FALSE(resolver()->AbortRequest(hanging[0]->GetClientId(), false));

        dns.release_held();
        for (int i = 1; i < 5; ++i) {
            ASSERT_TRUE(hanging[i]->wait_told());
            EXPECT_EQ("10.0.1." + std::to_string(i + 1), hanging[i]->address());
        }
        ASSERT_TRUE(later.wait_told());
        EXPECT_EQ("10.0.2.2", later.address());
        for (int i = 0; i < 200 && !traced("Resolve procedure aborting."); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(traced("Resolve procedure aborting."));
        EXPECT_EQ(1, hanging[0]->told());
        EXPECT_EQ("", hanging[0]->address());
        EXPECT_EQ(1, queued.told());
        EXPECT_EQ(0, dns.queries("queued.test"));

        // Once done, the same client may resolve again.
        ASSERT_TRUE(hanging[1]->Resolve("later.test"));
        ASSERT_TRUE(hanging[1]->wait_told(2));
        EXPECT_EQ("10.0.2.2", hanging[1]->address());
    });
}

TEST_F(DnResolverNetnsTest, ShutdownReleasesAWaiterAndTheWaitLimitGivesUp) {
    run([&](DnsResponder& dns) {
        // The wait limit: a look-up that does not end in time counts as failed.
        dns.add("stuck.test", {"10.0.3.1"});
        dns.hold("stuck.test");
        {
            TDnResolverClient_TovUI limited(1000);
            ASSERT_TRUE(limited.Resolve("stuck.test"));
            QD::String address;
            limited.GetResolvedAddress(address);
            EXPECT_STREQ("", address.c_str());
            EXPECT_TRUE(limited.IsCompleted());
        } // the client is gone; its late answer must not reach it
        EXPECT_TRUE(traced("Resolving stuck.test took longer than 1000 ms, given up"));
        dns.release_held();
        for (int i = 0; i < 200 && !traced("Resolve procedure aborting."); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(traced("Resolve procedure aborting."));

        // Five look-ups occupy the workers; a UI client's request waits in the
        // queue and its caller blocks until the shut-down tells it of failure.
        std::vector<std::unique_ptr<CountingClient>> hanging;
        ASSERT_TRUE(occupy_workers(dns, hanging));
        dns.add("late.test", {"10.0.4.1"});
        std::atomic<bool> returned{false};
        std::string got = "unset";
        TDnResolverClient_TovUI waiter;
        std::thread caller([&] {
            waiter.Resolve("late.test");
            QD::String address;
            waiter.GetResolvedAddress(address);
            got = address.c_str();
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_FALSE(returned);
        std::thread stopper([&] { resolver()->Shutdown(); });
        for (int i = 0; i < 500 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(returned); // released while the hanging look-ups still hang
        dns.release_held();
        caller.join();
        stopper.join();
        EXPECT_EQ("", got);
        // Look-ups under way at the shut-down still told their clients.
        for (auto& client : hanging)
            EXPECT_EQ(1, client->told());
        EXPECT_FALSE(resolver()->IsRunning());
    });
}

} // namespace
