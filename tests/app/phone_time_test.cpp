// test-labels: unit netns
// The phone's time zone from the settings or from DHCP, the location with its
// time zone, and the web server thread (start and stop, its reduced rights and
// the directory it runs in).
#include "app/qd7phone.h"
#include "sim/sim_path.h"
#include "app/web_server_thread.h"

#include "config/config_guards.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "net/time_service.h"
#include "support/netns.h"
#include "phone_test_support.h"
#include "web/web_start.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using phonetest::eventually;

class PhoneTimeTest : public phonetest::PhoneTest {
protected:
    void before_library_start() override {
        PhoneTest::before_library_start();
        make_dirs("/bin");
        qd::sim::set_exe_path(path("/bin/qd7").c_str());
    }
    void SetUp() override {
        PhoneTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 5, 35}, true);
    }
    void TearDown() override {
        PhoneTest::TearDown();
        qd::sim::set_exe_path(nullptr);
    }
    static std::string timezone_setting() {
        general_info_RA general;
        return general->timezone.c_str();
    }
    static std::string location_setting() {
        general_info_RA general;
        return general->sel_location.c_str();
    }
};

// The time service it starts queries 127.0.0.1:123: in a namespace of its own, so
// that no time server of the host's is asked.
TEST_F(PhoneTimeTest, OffsetComesFromTheSettingElseFromDhcp) {
    // (the lambda in parentheses: its table has commas the macro would split at)
    QD_RUN_IN_NETNS(([&] {
        QD7phone* phone = QD7phone::instance();
        {
            net_config_WA net;
            net->sntp_server_addr = "127.0.0.1"; // the time service asks it: loopback only
        }
        const struct {
            const char* timezone;
            bool dhcp_offset;
            int minutes;
            const char* source;
        } cases[] = {
            {"-480", true, -480, "PROFILE"},
            {"", true, 60, "DHCP"},
            {"", false, 60, "DHCP"}, // nothing given: the offset stays as it was
            {"330", false, 330, "PROFILE"},
        };
        for (const auto& c : cases) {
            {
                general_info_WA general;
                general->timezone = c.timezone;
            }
            DHCP_Config& d = phone->DhcpRecord();
            d.valid = c.dhcp_offset ? uint32_t(DHCP_Config::VALID_UTC_OFFSET) : 0u;
            d.utc_offset = 3600 + 59; // seconds; the rest of a minute is dropped
            phone->StartTimeAndLocation();
            EXPECT_EQ(c.minutes, time_service_utc_offset()) << c.timezone << " " << c.dhcp_offset;
            EXPECT_TRUE(traced(std::string(" from ") + c.source)) << c.timezone;
        }
        EXPECT_NE(QD::NTP_UNDEFINED, g_time_service->ntp_status());
        EXPECT_TRUE(traced("Initializing TimeService (127.0.0.1)..."));
        phone->StopTimeService();
        EXPECT_EQ(QD::NTP_UNDEFINED, g_time_service->ntp_status());
    }));
}

TEST_F(PhoneTimeTest, LocationSetsItsZoneOrExplainsWhyNot) {
    QD7phone* phone = QD7phone::instance();
    {
        locations_WA locations;
        locations->table[QD::String("Berlin")] = QD::String("60");
        locations->table[QD::String("Nowhere")] = QD::String("no such zone");
    }
    {
        general_info_WA general;
        general->timezone = "-480";
    }
    const struct {
        const char* location;
        const char* zone;
        bool ok;
        const char* log;
        const char* timezone; // TIMEZONE afterwards
    } cases[] = {
        {nullptr, nullptr, false, "SetLocation: empty location passed", "-480"},
        {"", "60", false, "SetLocation: empty location passed", "-480"},
        {"Atlantis", nullptr, false, "SetLocation: no timezone for location Atlantis", "-480"},
        {"Nowhere", "", false, "SetLocation: unable to set timezone \"no such zone\"", "-480"},
        {"Berlin", nullptr, true, "SetLocation: location \"Berlin\", time zone \"60\" offset 60", "60"},
        {"Berlin", "-300", true, "SetLocation: location \"Berlin\", time zone \"-300\" offset -300", "-300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, phone->SetLocation(c.location, c.zone)) << c.log;
        EXPECT_TRUE(traced(c.log)) << c.log;
        EXPECT_EQ(c.timezone, timezone_setting()) << c.log;
        if (c.location && *c.location) {
            EXPECT_EQ(c.location, location_setting()) << c.log;
        }
    }
    EXPECT_TRUE(traced("Timezone set to USR+5:00 from LOCATION"));
}

// The capability sets of the calling thread, from the kernel's status file.
std::string thread_caps(const char* which) {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(which, 0) == 0)
            return line.substr(std::string(which).size());
    return "?";
}

TEST_F(PhoneTimeTest, WebServerThreadRunsOnceAtATimeWithReducedRights) {
    QD7phone* phone = QD7phone::instance();
    webServerSetPort(0);
    phone->StopWebServer();
    EXPECT_TRUE(traced("Web server not running"));
    for (int round = 0; round < 2; ++round) {
        phone->StartWebServer();
        ASSERT_TRUE(eventually([] { return webServerPort() != 0; }));
        phone->StartWebServer();
        EXPECT_EQ(round + 1, traced_count("Web server already running"));
        // It answers.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(webServerPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to));
        const char request[] = "GET /nothing HTTP/1.0\r\n\r\n";
        EXPECT_EQ(ssize_t(sizeof request - 1), ::write(fd, request, sizeof request - 1));
        char answer[64] = {0};
        EXPECT_GT(::read(fd, answer, sizeof answer - 1), 0);
        EXPECT_EQ(0, std::string(answer).rfind("HTTP/1.", 0)) << answer;
        ::close(fd);
        phone->StopWebServer();
        EXPECT_EQ(0, webServerPort());
        EXPECT_EQ(round + 1, traced_count("SUCCESSFUL EXIT FROM web server thread"));
    }
    EXPECT_EQ(2, traced_count("Stopping Web Server thread..."));
    // The program's working directory is the one it had.
    char cwd[4096];
    EXPECT_NE(path("/bin"), std::string(::getcwd(cwd, sizeof cwd)));
}

TEST_F(PhoneTimeTest, DroppedRightsStayWithTheThreadThatDroppedThem) {
    const std::string before = thread_caps("CapEff:");
    std::string effective, permitted;
    bool dropped = false;
    std::thread([&] {
        dropped = WebServerThread::DropPrivileges();
        effective = thread_caps("CapEff:");
        permitted = thread_caps("CapPrm:");
    }).join();
    EXPECT_TRUE(dropped);
    // Only the right to open a privileged port is left (bit 10), when it was there.
    const unsigned long long had = std::strtoull(before.c_str(), nullptr, 16);
    const unsigned long long want = had & (1ull << 10);
    EXPECT_EQ(want, std::strtoull(effective.c_str(), nullptr, 16));
    EXPECT_EQ(want, std::strtoull(permitted.c_str(), nullptr, 16));
    EXPECT_EQ(before, thread_caps("CapEff:"));
}

TEST_F(PhoneTimeTest, DirectoryChangeLastsForTheScope) {
    char buffer[4096];
    const std::string start = ::getcwd(buffer, sizeof buffer);
    {
        TemporaryDirectoryChanger change(path("/bin").c_str());
        EXPECT_EQ(path("/bin"), std::string(::getcwd(buffer, sizeof buffer)));
    }
    {
        StartDirectoryGuard guard;
        EXPECT_EQ(path("/bin"), std::string(::getcwd(buffer, sizeof buffer)));
    }
    EXPECT_EQ(start, std::string(::getcwd(buffer, sizeof buffer)));
    try {
        TemporaryDirectoryChanger change(path("/missing").c_str());
        ADD_FAILURE() << "no exception";
    } catch (const ESL_Exception& e) {
        EXPECT_EQ("Cannot chdir to '" + path("/missing") + "'", std::string(e.message()));
    }
    EXPECT_EQ(start, std::string(::getcwd(buffer, sizeof buffer)));
}

} // namespace
