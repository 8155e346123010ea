// test-labels: netns
// Provisioning against real peers: dnsmasq serving the files over TFTP on
// 127.0.0.1 inside a network namespace of the test, the server named through a
// name server the C library asks. Which result each server state gives, what is
// applied and saved, and the size limit of a download.
#include "config/cfg_download.h"
#include "config/config_guards.h"
#include "devices/flash_emulator.h"
#include "net/cfg_tftp_download.h"
#include "sim/device_file.h"
#include "support/dns_responder.h"
#include "support/dnsmasq.h"

#include "config_fixture.h"
#include "fake_phone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr const char* kCommonFile = "TOVB2_common.cfg";

class ProvisioningNetnsTest : public configtest::ConfigTest {
protected:
    static SaveCfgThread* saver() { return manager()->GetSaveThread(0); }

    // The files on the server (none: not there).
    void serve(const std::optional<std::string>& common, const std::optional<std::string>& own) const {
        const std::string dir = path("/tftp");
        const std::string own_file = "TOVB2/" + std::string(manager()->GetSerialNo().c_str()) + ".cfg";
        ::unlink((dir + "/" + kCommonFile).c_str());
        ::unlink((dir + "/" + own_file).c_str());
        if (common)
            qdtest::write_text_file(dir + "/" + kCommonFile, *common);
        if (own)
            qdtest::write_text_file(dir + "/" + own_file, *own);
    }

    struct Outcome {
        int result;
        int saves;   // texts of area 0 written afterwards
        int pending; // writers of area 0 still announced right after
    };
    // Provisions from `server` and lets the saver of area 0 finish.
    static Outcome provision(const char* server) {
        {
            net_config_WA net;
            net->SetTftpAddrFixed(true);
            net->tftp_server_addr = server;
        }
        for (int i = 0; i < 100; ++i) { // the server address's own save first
            const int passes = saver()->passes();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (passes == saver()->passes() && !manager()->IsModified(0))
                break;
        }
        const int passes = saver()->passes(), writes = saver()->writes();
        Outcome outcome{manager()->TftpProvision(), 0, saver()->pending()};
        if (outcome.result != 5)
            for (int i = 0; i < 500 && saver()->passes() == passes; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        outcome.saves = saver()->writes() - writes;
        return outcome;
    }
};

TEST_F(ProvisioningNetnsTest, ResultsAgainstARealTftpServer) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    trace_everything();
    make_dirs("/tftp/TOVB2");
    const std::string log = path("/dnsmasq.log");
    qdtest::ChildResult result;
    std::string why;
    const bool ran = qdtest::run_with_dns(
        [&](qdtest::DnsResponder& dns) {
            dns.add("tftp.test", {"127.0.0.1"});
            // Packets to this address go nowhere.
            ASSERT_EQ(0, std::system("ip route add blackhole 10.99.0.1/32"));
            qdtest::Dnsmasq dnsmasq;
            ASSERT_TRUE(dnsmasq.start({"--port=0", "--enable-tftp", "--tftp-root=" + path("/tftp"),
                                       "--listen-address=127.0.0.1", "--bind-interfaces"},
                                      69, log))
                << qdtest::read_text_file(log);

            auto flash = qd::devices::install_flash_emulators();
            manager()->SetUseFlash(true);
            manager()->Start();
            InstallTftpDownloads();
            configtest::FakePhone phone;
            phone.state = 4; // provisioning

            struct Case {
                const char* what;
                const char* server;
                std::optional<std::string> common, own;
                int result;
                const char* proxy; // PROXY_ADDR afterwards
                int saves;
            };
            std::string too_long = "[SIP_CONFIG]\nPROXY_ADDR=too long\n";
            too_long.resize(QDConfigManager::kMaxDownloadSize + 1, '\n');
            const Case cases[] = {
                {"own file only", "tftp.test", std::nullopt, "[SIP_CONFIG]\nPROXY_ADDR=own\n", 0, "own", 1},
                {"both files, the own one last", "127.0.0.1", "[SIP_CONFIG]\nPROXY_ADDR=common\nPROXY_PORT=5070\n",
                 "[SIP_CONFIG]\nPROXY_ADDR=both\n", 0, "both", 1},
                {"neither file", "tftp.test", std::nullopt, std::nullopt, 3, "both", 0},
                {"own file beyond the size limit", "tftp.test", std::nullopt, too_long, 4, "both", 0},
                {"no answer from the server", "10.99.0.1", "[SIP_CONFIG]\nPROXY_ADDR=x\n",
                 "[SIP_CONFIG]\nPROXY_ADDR=y\n", 4, "both", 0},
                {"server name that does not resolve", "nosuch.test", "[SIP_CONFIG]\nPROXY_ADDR=x\n", std::nullopt, 5,
                 "both", 0},
                {"empty server", "", "[SIP_CONFIG]\nPROXY_ADDR=x\n", std::nullopt, 5, "both", 0},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                serve(c.common, c.own);
                const Outcome outcome = provision(c.server);
                EXPECT_EQ(c.result, outcome.result);
                EXPECT_EQ(c.saves, outcome.saves);
                EXPECT_EQ(0, outcome.pending);
                EXPECT_STREQ(c.proxy, sip_config_RA()->proxy_addr.c_str());
            }
            EXPECT_EQ(5070, sip_config_RA()->proxy_port);
            EXPECT_TRUE(traced("[INFO] TFTP lookup: tftp.test"));
            EXPECT_TRUE(traced("TFTP: 28 bytes read from TOVB2/"));
            EXPECT_TRUE(traced("[ERR] TFTP: error <File not found> reading from " + std::string(kCommonFile)));
            EXPECT_TRUE(traced("[ERR] TFTP error: Can not construct tftp client. Wrong remote ip address."));
            EXPECT_TRUE(traced("TFTP: error <Disk full or allocation error> reading from TOVB2/"));
            // The server heard the refusal of the file that was too long.
            EXPECT_NE(std::string::npos, qdtest::read_text_file(log).find("Communication error")) << qdtest::read_text_file(log);
            manager()->Stop();
            qd::dev::unregister_all_emulators();
            dnsmasq.stop();
        },
        &result, &why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\n"
                             << result.out << result.err << "\ndnsmasq:\n"
                             << qdtest::read_text_file(log);
}

} // namespace
