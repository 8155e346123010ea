// The web site in the test process: the settings with a known password, the
// UI manager whose timer runs the session time-out (on a clock the test drives),
// the site's own files in a program folder, and the server on 127.0.0.1; curl
// requests from 127.0.0.1 or 127.0.0.2 with or without the session cookie.
#pragma once

#include "config/config_guards.h"
#include "config/config_phone.h"
#include "esl/esl_debug_manager.h"
#include "ui/ui_manager.h"
#include "web/web_dispatch.h"
#include "web/web_phone.h"
#include "web/web_start.h"

#include "../config/config_fixture.h"
#include "../core/manual_timer_clock.h"
#include "support/command.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace webtest {


struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

// What the shell command writes to its standard output.
using qdtest::command_output;

inline Answer parse_answer(const std::string& raw) {
    Answer answer;
    size_t head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end);
    answer.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status = head.substr(0, line_end);
    size_t space = status.find(' ');
    if (status.compare(0, 5, "HTTP/") == 0 && space != std::string::npos)
        answer.status = std::atoi(status.c_str() + space + 1);
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end + 2;
    }
    return answer;
}

inline std::string quote(const std::string& text) { return "'" + text + "'"; }

// The text of a page's message element ("(no message element)" when it has none).
inline std::string page_message(const std::string& body) {
    size_t at = body.find("id=\"message\">");
    if (at == std::string::npos)
        return "(no message element)";
    at += 13;
    std::string text = body.substr(at, body.find("</p>", at) - at);
    for (size_t quote_at; (quote_at = text.find("&#39;")) != std::string::npos;)
        text.replace(quote_at, 5, "'");
    return text;
}

class RecordingPhone : public QD::WebPhoneProvider, public QD::ConfigPhoneProvider {
public:
    void RequestReboot() override { ++reboots; }
    void SetSystemRebootFlag(bool value) override {
        ++full_reboot_requests;
        full_reboot = value;
    }
    void RestoreFactoryDefaults() override {}
    bool DownloadTone(int, const QD::String&, const QD::String&) override { return false; }
    bool PostSystemEvent(int, bool) override { return true; }
    QD::String GetTftpServerText() override { return QD::String(""); }
    QD::String GetProvisioningText() override { return QD::String(""); }
    int32_t GetPhoneState() override { return 8; }
    bool IsStopRequested() override { return false; }
    void RequestReboot(bool) override {}
    std::atomic<int> reboots{0};
    std::atomic<int> full_reboot_requests{0};
    std::atomic<bool> full_reboot{false};
};

class SiteTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        WebsDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("webs", {true, 3, 35}, true);
        {
            general_info_WA general;
            general->password = "418263";
        }
        clear_flags();
        QD::SetWebPhoneProvider(&phone_);
        QD::SetConfigPhoneProvider(&phone_);
        add_routes();
        // The program's folder with the site's own files.
        std::string prog = path("/prog");
        ASSERT_EQ(0, std::system(("mkdir -p " + prog + " && cp -r " QD_SOURCE_DIR "/src/web/qd7web " + prog).c_str()));
        ASSERT_EQ(0, ::chdir(prog.c_str()));
        QD::UIManagerImpl::instance()->Initialize(nullptr); // its timer runs the time-out
        webServerSetPort(0);
        webServerFinished = 0;
        server_ = std::async(std::launch::async, [] { return webServerMain(htonl(INADDR_LOOPBACK)); });
        for (int i = 0; i < 500 && webServerPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(0, webServerPort());
        base_ = "http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7config";
    }
    void TearDown() override {
        webServerFinished = 1;
        if (server_.valid()) {
            EXPECT_EQ(0, server_.get());
        }
        QD::UIManagerImpl::instance()->Shutdown();
        QD::SetConfigPhoneProvider(nullptr);
        QD::SetWebPhoneProvider(nullptr);
        ConfigTest::TearDown();
    }

    virtual void add_routes() {}

    // A request from the address with the cookie ("" none) and posted data ("" a GET).
    Answer get(const std::string& query, const std::string& cookie = "", const std::string& from = "127.0.0.1",
               const std::string& post = "", const std::string& url = "") {
        std::string command = "curl -s -i --max-time " + std::to_string(curl_max_time_) + " --interface " + from;
        if (!cookie.empty())
            command += " -H " + quote("Cookie: " + cookie);
        if (!post.empty())
            command += " --data-raw " + quote(post);
        command += " " + quote((url.empty() ? base_ : url) + (query.empty() ? "" : "?" + query)) + " 2>/dev/null";
        return parse_answer(command_output(command));
    }
    // Runs the browser script's scenario; its exit code (77: no browser here).
    int run_browser(const std::string& scenario, std::string& output) {
        std::string site = "http://127.0.0.1:" + std::to_string(webServerPort());
        // Debian's own interpreter, which has python3-selenium.
        std::string command =
            "/usr/bin/python3 " QD_SOURCE_DIR "/tests/support/browser.py " + site + " 418263 " + scenario + " 2>&1";
        return qdtest::run_command(command, &output);
    }
    // Logs in from the address; the cookie "qd7sid=<id>" or "" when refused.
    std::string login(const std::string& from = "127.0.0.1", const std::string& password = "418263") {
        Answer answer = get("", "", from, "form=Login&nextAction=Login&Save=Login&password=" + password);
        std::string set = answer.headers["set-cookie"];
        return set.empty() ? "" : set.substr(0, set.find(';'));
    }
    static bool is_login_page(const Answer& answer) { return answer.body.find("id=\"login\"") != std::string::npos; }
    static bool is_busy_page(const Answer& answer) { return answer.body.find("<title>Busy</title>") != std::string::npos; }
    static bool is_main_menu(const Answer& answer) {
        return answer.body.find("qd7config?action=Info\">Information</a>") != std::string::npos;
    }
    static bool redirects_to(const Answer& answer, const std::string& action) {
        return answer.body.find("window.location = 'qd7config?action=" + action + "'") != std::string::npos;
    }
    // Runs work under the site's handler lock and returns what it returns: the
    // pages' own state (the page shown last, the open firmware file, the ring
    // file list, the session) belongs to the server's thread, which changes it
    // only under that lock.
    template <class Work>
    static auto with_site_lock(Work work) {
        std::lock_guard<std::recursive_mutex> guard(handlerLock());
        return work();
    }
    bool eventually(const std::function<bool()>& predicate) {
        for (int i = 0; i < 300; ++i) {
            if (predicate())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return predicate();
    }

    qdtest::ScopedManualClock clock_;
    RecordingPhone phone_;
    int curl_max_time_ = 5; // seconds a request may take
    std::future<int> server_;
    std::string base_;
};

} // namespace webtest
