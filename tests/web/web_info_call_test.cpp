// test-labels: peer netns slow
// The RTP log pages during and after a real call: the phone's call control (the
// harness of the end-to-end tests) answers baresip's call on 127.0.0.1 and the web
// server of the same process runs beside it; curl reads the current RTP page while
// the call runs (one record, line 1, packets both ways) and the history page after
// the hang-up (the call's record).
#include "e2e/phone_harness.h"

#include "drivers/tov_inca_dsp_mgr.h"
#include "dsp/dsp_emulator.h"
#include "dsp/dsp_image.h"
#include "rtp/rtp_info.h"
#include "support/baresip_process.h"
#include "web/web_info_logs.h"
#include "web_site_fixture.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

namespace {

using namespace e2e;

// The web server on a free port of 127.0.0.1 with the site's files in a program
// folder, and curl as its client.
class WebServer {
public:
    explicit WebServer(const std::string& prog) {
        EXPECT_EQ(0, std::system(("mkdir -p " + prog + " && cp -r " QD_SOURCE_DIR "/src/web/qd7web " + prog).c_str()));
        EXPECT_EQ(0, ::chdir(prog.c_str()));
        QD::UIManagerImpl::instance()->Initialize(nullptr); // its timer runs the session time-out
        webServerSetPort(0);
        webServerFinished = 0;
        server_ = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
        for (int i = 0; i < 500 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(0, webServerPort());
        base_ = "http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7config";
    }
    ~WebServer() {
        webServerFinished = 1;
        EXPECT_EQ(0, server_.get());
        QD::UIManagerImpl::instance()->Shutdown();
    }
    webtest::Answer get(const std::string& query, const std::string& post = "") {
        std::string command = "curl -s -i --max-time 10";
        if (!cookie_.empty())
            command += " -H " + webtest::quote("Cookie: " + cookie_);
        if (!post.empty())
            command += " --data-raw " + webtest::quote(post);
        command += " " + webtest::quote(base_ + (query.empty() ? "" : "?" + query)) + " 2>/dev/null";
        return webtest::parse_answer(webtest::command_output(command));
    }
    bool login(const std::string& password) {
        webtest::Answer answer = get("", "form=Login&nextAction=Login&Save=Login&password=" + password);
        const std::string set = answer.headers["set-cookie"];
        cookie_ = set.substr(0, set.find(';'));
        return !cookie_.empty();
    }

private:
    std::future<int> server_;
    std::string base_;
    std::string cookie_;
};

// A record of an RTP page: its values by element id.
using Record = std::map<std::string, std::string>;

// The records of an RTP page.
std::vector<Record> records_of(const std::string& body) {
    std::vector<Record> records;
    for (size_t at = body.find("class=\"rtpinfo\""); at != std::string::npos;
         at = body.find("class=\"rtpinfo\"", at + 1)) {
        Record record;
        const size_t end = body.find("</table>", at);
        for (const char* id : {"line_", "sent_", "received_", "sin_addr", "sin_port", "loc_addr"}) {
            const std::string open = std::string("id=\"") + id + "\">";
            size_t v = body.find(open, at);
            if (v == std::string::npos || v > end)
                continue;
            v += open.size();
            std::string text = body.substr(v, body.find('<', v) - v);
            if (!text.empty() && text.back() == ':') // the address before its port
                text.pop_back();
            record[id] = text;
        }
        records.push_back(record);
    }
    return records;
}

class InfoCallTest : public E2ETest {
protected:
    void configure() override {
        general_info_WA general;
        general->password = "418263";
    }
    // baresip calls, the handset answers, the pages are read, baresip hangs up.
    void call();
};

qdtest::BaresipOptions far_phone_options() {
    qdtest::BaresipOptions o;
    o.address = kLoopback;
    o.port = kFarPort;
    o.user = "2001";
    o.net_interface = kLoopback;
    return o;
}

TEST_F(InfoCallTest, CurrentRecordDuringTheCallThenTheHistory) {
    E2E_REQUIRE_PROGRAM(qdtest::kBaresipPath);
    QD_RUN_IN_NETNS([&] {
        ASSERT_NO_FATAL_FAILURE(start_dsp());
        call();
        stop_dsp();
    });
}

void InfoCallTest::call() {
    {
        Phone phone;
        WebServer web(path("/prog"));
        ASSERT_TRUE(web.login("418263"));
        QD::RTP_Monitor::instance()->ClearHistory();
        EXPECT_NE(std::string::npos, web.get("action=Info_Logs_RTPcurr").body.find("id=\"noRTPinfo\""));

        qdtest::BaresipProcess far(far_phone_options());
        ASSERT_TRUE(far.start()) << far.log();
        bool ok = false;
        far.command("dial", "sip:1001@127.0.0.1:5062", &ok);
        ASSERT_TRUE(ok) << far.log();
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << phone.state(1);
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << phone.state(1);
        EXPECT_TRUE(far.wait_log("Call established", 10000)) << far.log();

        // Packets both ways show on the page while the call runs.
        std::vector<Record> current;
        std::string body;
        EXPECT_TRUE(eventually([&] {
            body = web.get("action=Info_Logs_RTPcurr").body;
            current = records_of(body);
            return current.size() == 1 && std::atoi(current[0]["sent_"].c_str()) > 0 &&
                   std::atoi(current[0]["received_"].c_str()) > 0;
        }, 15000)) << body;
        ASSERT_EQ(1u, current.size()) << body;
        EXPECT_EQ("1", current[0]["line_"]);
        EXPECT_EQ("127.0.0.1", current[0]["loc_addr"]);
        EXPECT_EQ("127.0.0.1", current[0]["sin_addr"]);
        EXPECT_NE("0", current[0]["sin_port"]);

        far.command("hangup", "", &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(phone.wait_state(1, S_State_Idle)) << phone.state(1);

        // The finished call is the history's one record; no call runs any more.
        std::vector<Record> history;
        EXPECT_TRUE(eventually([&] {
            body = web.get("action=Info_Logs_RTPhist").body;
            history = records_of(body);
            return history.size() == 1;
        })) << body;
        ASSERT_EQ(1u, history.size());
        EXPECT_EQ("1", history[0]["line_"]);
        EXPECT_GE(std::atoi(history[0]["sent_"].c_str()), std::atoi(current[0]["sent_"].c_str()));
        EXPECT_GT(std::atoi(history[0]["received_"].c_str()), 0);
        EXPECT_NE(std::string::npos, web.get("action=Info_Logs_RTPcurr").body.find("id=\"noRTPinfo\""));
        phone.on_hook();
    }
}

} // namespace
