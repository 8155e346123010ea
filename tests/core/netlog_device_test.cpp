// The network log device: queued lines for one TCP client, the client's input,
// and the listener that serves one client at a time.
#include "core/netlog_fixture.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "support/sim_root.h"

#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <vector>
#include <string>

namespace {

using namespace netlogtest;

std::string numbered_lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "line " + std::to_string(i) + "\r\n";
    return out;
}

TEST(NetLogDevice, TheFirstClientGetsTheNewestFiveHundredQueuedLines) {
    run_netlog([](NetLog_Debug_Device* device) {
        for (int i = 1; i <= 600; ++i)
            write_line(device, "line %s\n", std::to_string(i).c_str());
        device->start();
        Client client(wait_listening());
        ASSERT_TRUE(client.connected());
        const std::string expected = numbered_lines(101, 600);
        EXPECT_EQ(expected, client.read(expected.size()));

        // Later lines follow as they are written.
        write_line(device, "%s\n", "live");
        EXPECT_EQ("live\r\n", client.read(6));
    });
}

TEST(NetLogDevice, LinesAreSentOnlyWhenComplete) {
    run_netlog([](NetLog_Debug_Device* device) {
        device->start();
        Client client(wait_listening());
        ASSERT_TRUE(wait_client(true));

        // Prefix and text of one trace line, then a text without its line feed.
        {
            ESL_Debug_Device_Guard unit(device, 1);
            device->printf("%s", "{0x1} [1.000] [grp] ");
            device->printf("%s\n", "one line");
        }
        EXPECT_EQ("{0x1} [1.000] [grp] one line\r\n", client.read(30));
        write_line(device, "%s", "waits");
        EXPECT_EQ("", client.read(1, 300));
        write_line(device, "%s\n", " - done\nsecond");
        write_line(device, "%s\n", "");
        EXPECT_EQ("waits - done\r\nsecond\r\n\r\n", client.read(24));

        // A text of 2000 characters is cut to 1023: its own line feed is lost.
        write_line(device, "%s\n", std::string(2000, 'x').c_str());
        write_line(device, "%s\n", "");
        const std::string cut = std::string(1023, 'x') + "\r\n";
        EXPECT_EQ(cut, client.read(cut.size()));

        // A disabled device queues nothing.
        device->set_enabled(false);
        write_line(device, "%s\n", "dropped");
        device->set_enabled(true);
        write_line(device, "%s\n", "kept");
        EXPECT_EQ("kept\r\n", client.read(6));
    });
}

TEST(NetLogDevice, ClientInputIsShownAndEtxEndsTheConnection) {
    qdtest::ChildResult res = run_netlog([](NetLog_Debug_Device* device) {
        device->start();
        const uint16_t port = wait_listening();
        {
            Client first(port);
            ASSERT_TRUE(wait_client(true));
            ASSERT_TRUE(first.send("hello"));
            EXPECT_EQ("", first.read(1, 300)) << "nothing comes back";
            ASSERT_TRUE(first.send("\x03rest"));
            EXPECT_TRUE(first.closed_by_peer());
            EXPECT_TRUE(wait_client(false));
        }
        // Lines written meanwhile wait for the next client.
        write_line(device, "%s\n", "for the next");
        Client second(port);
        ASSERT_TRUE(second.connected());
        EXPECT_EQ("for the next\r\n", second.read(14));

        // A client that goes away is noticed; the next one is served.
        second.send(std::string(1, '\x03'));
        ASSERT_TRUE(wait_client(false));
        Client third(port);
        ASSERT_TRUE(wait_client(true));
        write_line(device, "%s\n", "third");
        EXPECT_EQ("third\r\n", third.read(7));
    });
    EXPECT_NE(std::string::npos, res.err.find("[NetLog] got message: `hello'\n")) << res.err;
    EXPECT_NE(std::string::npos, res.err.find("[NetLog] connect from host 127.0.0.1, port ")) << res.err;
    EXPECT_NE(std::string::npos, res.err.find("[NetLog] disconnected\n")) << res.err;
    EXPECT_EQ(std::string::npos, res.err.find("rest")) << "a read that begins with ETX is not shown";
}

// In a process with many open files the listener, the client and the wake-up
// pipe get numbers above 1023, where an fd_set has no room.
TEST(NetLogDevice, DescriptorsAbove1023AreServed) {
    run_netlog([](NetLog_Debug_Device* device) {
        struct rlimit limit = {2048, 2048};
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
        std::vector<int> fillers;
        for (int fd = 0; fd < 1100; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            ASSERT_GE(fd, 0);
            fillers.push_back(fd);
        }
        device->start();
        const uint16_t port = wait_listening();
        {
            Client client(port);
            ASSERT_TRUE(wait_client(true));
            EXPECT_GE(device->socket(), 1024);
            write_line(device, "%s\n", "high");
            EXPECT_EQ("high\r\n", client.read(6));
            ASSERT_TRUE(client.send("\x03"));
            EXPECT_TRUE(client.closed_by_peer());
        }
        device->stop();
        for (int fd : fillers)
            if (fd > 2)
                ::close(fd);
    });
}

TEST(NetLogDevice, ASecondClientNeitherDisturbsTheFirstNorClosesTheListener) {
    run_netlog([](NetLog_Debug_Device* device) {
        device->start();
        const uint16_t port = wait_listening();
        Client first(port);
        ASSERT_TRUE(wait_client(true));
        const int served = device->socket();
        {
            Client intruder(port);
            EXPECT_TRUE(intruder.closed_by_peer());
        }
        EXPECT_EQ(served, device->socket());
        write_line(device, "%s\n", "still here");
        EXPECT_EQ("still here\r\n", first.read(12));

        ASSERT_TRUE(first.send("\x03"));
        ASSERT_TRUE(wait_client(false));
        Client next(port);
        ASSERT_TRUE(next.connected());
        ASSERT_TRUE(wait_client(true));
        write_line(device, "%s\n", "next");
        EXPECT_EQ("next\r\n", next.read(6));
    });
}

TEST(NetLogDevice, StopSendsWhatIsQueuedClosesTheClientAndStopsListening) {
    qdtest::ChildResult res = run_netlog([](NetLog_Debug_Device* device) {
        device->start();
        const uint16_t port = wait_listening();
        Client client(port);
        ASSERT_TRUE(wait_client(true));
        write_line(device, "%s\n", "last words");
        device->shutdown();
        EXPECT_EQ("last words\r\n", client.read(12));
        EXPECT_TRUE(client.ended() || client.closed_by_peer());
        EXPECT_FALSE(device->is_enabled()) << "a stopped sender switches the device off";
        EXPECT_EQ(0, device->socket());
        EXPECT_FALSE(Client(port).connected());
        device->stop(); // a second stop does nothing
    });
    EXPECT_NE(std::string::npos, res.err.find("[NetLog] started\n"));
    EXPECT_NE(std::string::npos, res.err.find("[NetLog] stopped\n"));
}

TEST(NetLogDevice, FactoryMakesTheDeviceOnlyForItsName) {
    run_netlog([](NetLog_Debug_Device* device) {
        EXPECT_EQ(device, NetLog_Debug_Device::instance());
        EXPECT_EQ(nullptr, netlog_device_factory("os_debug"));
        EXPECT_EQ(nullptr, NetLog_Debug_Device::instance()) << "another name forgets the device";
        EXPECT_EQ(nullptr, netlog_device_factory("NetLog"));
    });
}

class TraceGroup : public ESL_Debug_Group {
public:
    TraceGroup() : ESL_Debug_Group("nlog", true, 1, DEFAULT_FORMAT) {}
};

class NetLogThroughManager : public qdtest::SimRootTest {};

// The debug manager makes the device when its ini names "netlog"; each trace line
// reaches the client whole.
TEST_F(NetLogThroughManager, TraceLinesOfTheGroupsReachTheClient) {
    const std::string ini = path("/debug.ini");
    write_file("/debug.ini", "[Debug_Manager]\nenabled = 1\nlog_device = netlog\n");
    qdtest::ChildResult res = qdtest::run_in_child([&] {
        ESL_Debug_Manager::set_device_factory(netlog_device_factory);
        ESL_Object_Manager::initialize();
        NetLog_Debug_Device::set_listen_address("127.0.0.1", 0);
        ESL_Debug_Manager::instance()->reload(ini.c_str());
        NetLog_Debug_Device* device = NetLog_Debug_Device::instance();
        ASSERT_NE(nullptr, device);
        EXPECT_TRUE(device->is_enabled());
        device->start();
        Client client(wait_listening());
        ASSERT_TRUE(wait_client(true));
        ESL_Singleton<TraceGroup>::instance()->print(1, "traced %d\n", 7);
        std::string line;
        for (int i = 0; i < 100 && line.find("\r\n") == std::string::npos; ++i)
            line += client.read(1, 50);
        EXPECT_TRUE(std::regex_match(line, std::regex("\\{0x[0-9a-f]+\\} \\[[0-9]+\\.[0-9]{3}\\] \\[nlog\\] traced 7\r\n")))
            << line;
        ESL_Object_Manager::finalize(); // the manager's stop shuts the device down
        EXPECT_TRUE(client.ended() || client.closed_by_peer());
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(res.ok()) << res.out << res.err;
}

} // namespace
