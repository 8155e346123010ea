// test-labels: peer
// The SIP peers of the end-to-end tests on loopback: kamailio authenticates and
// keeps the bindings of two baresip agents, one calls the other by its user name
// through the registrar, which answers by itself; hang-up and unregistration at the
// end leave no binding.
#include "support/baresip_process.h"
#include "support/kamailio_process.h"

#include <gtest/gtest.h>

namespace {

using qdtest::BaresipOptions;
using qdtest::BaresipProcess;
using qdtest::KamailioOptions;
using qdtest::KamailioProcess;

TEST(SipPeers, TwoAgentsRegisterAndCallThroughTheRegistrar) {
    KamailioOptions options;
    options.users = {{"2002", "pw2"}, {"2003", "pw3"}};
    KamailioProcess registrar(options);
    ASSERT_TRUE(registrar.start()) << registrar.log();
    const std::string at = registrar.address() + ":" + std::to_string(registrar.port());

    BaresipOptions a;
    a.user = "2002";
    a.password = "pw2";
    a.registrar = at;
    BaresipProcess callee(a);
    ASSERT_TRUE(callee.start()) << callee.log() << registrar.log();
    BaresipOptions b = a;
    b.user = "2003";
    b.password = "pw3";
    BaresipProcess caller(b);
    ASSERT_TRUE(caller.start()) << caller.log() << registrar.log();

    EXPECT_EQ(1u, registrar.bindings("2002").size()) << registrar.rpc({"ul.dump"});
    EXPECT_EQ(1u, registrar.bindings("2003").size());
    const std::vector<qdtest::KamailioRegister> seen = registrar.registers();
    ASSERT_GE(seen.size(), 4u) << registrar.log();
    EXPECT_FALSE(seen[0].authorized);

    bool ok = false;
    caller.command("dial", "sip:2002@" + at, &ok);
    EXPECT_TRUE(ok) << caller.log();
    EXPECT_TRUE(callee.wait_log("Call established", 10000)) << callee.log() << registrar.log();
    EXPECT_TRUE(caller.wait_log("Call established", 10000)) << caller.log();

    caller.command("hangup", "", &ok);
    EXPECT_TRUE(callee.wait_log("session closed", 10000)) << callee.log() << caller.log();

    callee.stop();
    caller.stop();
    EXPECT_TRUE(registrar.bindings("2002").empty()) << registrar.rpc({"ul.dump"});
    EXPECT_TRUE(registrar.bindings("2003").empty());
}

} // namespace
