// test-labels: netns
#include "support/netns.h"

#include <gtest/gtest.h>
#include <net/if.h>

TEST(NetnsSupport, PhoneInterfacesExistOnlyInsideTheNamespace) {
    QD_RUN_IN_NETNS([] {
        EXPECT_NE(::if_nametoindex("eth0"), 0u);
        EXPECT_NE(::if_nametoindex("eth0.4000"), 0u);
    });
    // The host is not touched (it may have its own eth0, but never the peer).
    EXPECT_EQ(::if_nametoindex("peer0"), 0u);
}
