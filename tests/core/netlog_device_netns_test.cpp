// test-labels: root netns
// The network log device's fixed port 5555, in a private network namespace: by
// default only the loopback address is served.
#include "core/netlog_fixture.h"

#include "support/netns.h"

namespace {

using namespace netlogtest;

TEST(NetLogDeviceNetns, ListensOnLoopbackPort5555ByDefault) {
    QD_RUN_IN_NETNS([] {
        run_netlog(
            [](NetLog_Debug_Device* device) {
                device->start();
                ASSERT_EQ(5555, wait_listening());
                EXPECT_FALSE(Client(5555, "10.77.0.2").connected()) << "not on the phone's own address";
                Client client(5555);
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(wait_client(true));
                write_line(device, "%s\n", "on 5555");
                EXPECT_EQ("on 5555\r\n", client.read(9));
            },
            false);
        // Another address chosen before start is served instead.
        run_netlog(
            [](NetLog_Debug_Device* device) {
                NetLog_Debug_Device::set_listen_address("10.77.0.2", 5555);
                device->start();
                ASSERT_EQ(5555, wait_listening());
                Client client(5555, "10.77.0.2");
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(wait_client(true));
            },
            false);
    });
}

} // namespace
