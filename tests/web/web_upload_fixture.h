// The site with the upload pages: the firmware device emulator at "/dev/fwu",
// the global timer service "GTimer" on the test's clock, a phone that records
// its system events, flags and restart requests, and uploads by curl ("-F
// fname=@file") or by a raw connection that the test feeds piece by piece.
#pragma once

#include "devices/firmware_device_emulator.h"
#include "core/qd_timer.h"
#include "esl/esl_singleton.h"
#include "sim/device_file.h"
#include "web/web_maint.h"
#include "web_site_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace webtest {

class UploadPhone : public RecordingPhone {
public:
    bool PostSystemEvent(int reason, bool) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(reason);
        return true;
    }
    void SetSystemRebootFlag(bool value) override { system_reboot = value; }
    void RequestReboot(bool wait) override {
        if (wait)
            ++waiting_reboots;
    }
    // A restart of the whole system does not come back to its caller: while the
    // test holds restarts, one keeps its caller until they are let go (at most 20 s).
    void RequestReboot() override {
        RecordingPhone::RequestReboot();
        std::unique_lock<std::mutex> guard(lock);
        let_go.wait_for(guard, std::chrono::seconds(20), [this] { return !holding; });
    }
    void hold_restarts() {
        std::lock_guard<std::mutex> guard(lock);
        holding = true;
    }
    void let_restarts_go() {
        {
            std::lock_guard<std::mutex> guard(lock);
            holding = false;
        }
        let_go.notify_all();
    }
    std::vector<int> recorded() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }
    std::mutex lock;
    std::condition_variable let_go;
    bool holding = false;
    std::vector<int> events;
    std::atomic<bool> system_reboot{false};
    std::atomic<int> waiting_reboots{0};
};

// A connection that sends a request in pieces and reads the answer.
class RawClient {
public:
    RawClient(uint16_t port, const std::string& from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
        timeval limit = {10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    // Everything until the server closes (or 10 s pass).
    std::string receive() {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            all.append(buffer, size_t(n));
        return all;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class UploadSiteTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        {
            general_info_WA general;
            general->display_events = 0;
        }
        clear_flags();
        QD::SetWebPhoneProvider(&phone2_);
        QD::SetConfigPhoneProvider(&phone2_);
        ESL_Singleton<QD::Timer>::instance()->start(2, "GTimer");
        device_ = qd::devices::install_firmware_device_emulator();
        ASSERT_TRUE(device_);
        cookie_ = login();
        ASSERT_FALSE(cookie_.empty());
    }
    void TearDown() override {
        phone2_.let_restarts_go();
        webServerFinished = 1;
        if (server_.valid()) {
            EXPECT_EQ(0, server_.get());
        }
        // A restart a written package, a restore or factory defaults left pending
        // is not the next case's.
        with_site_lock([] {
            fwUpdRestart.Stop();
            restoreRestart.Stop();
            factoryRestart.Stop();
        });
        ESL_Singleton<QD::Timer>::instance()->stop();
        qd::dev::unregister_emulator("/dev/fwu");
        SiteTest::TearDown();
    }

    // The form token in a page of the session.
    static std::string token_of(const Answer& page) {
        // In an upload form's URL or in a hidden field.
        for (const std::string& before : {std::string("csrf="), std::string("name='csrf' value='")}) {
            size_t at = page.body.find(before);
            if (at != std::string::npos)
                return page.body.substr(at + before.size(), 32);
        }
        return "";
    }
    // Shows the upload page (which arms the parser); its form token.
    std::string show(const std::string& action) {
        Answer page = get("action=" + action, cookie_);
        last_page_ = page.body;
        return token_of(page);
    }
    std::string upload_url(const std::string& form, const std::string& token) const {
        return "http://127.0.0.1:" + std::to_string(webServerPort()) + "/qd7upload?form=" + form + "&csrf=" + token;
    }
    // curl -F with the given field arguments ("fname=@/path").
    Answer post_form(const std::string& url, const std::vector<std::string>& fields, const std::string& cookie,
                     const std::string& from = "127.0.0.1") {
        std::string command = "curl -s -i --max-time 30 --interface " + from;
        if (!cookie.empty())
            command += " -H " + quote("Cookie: " + cookie);
        for (const std::string& field : fields)
            command += " -F " + quote(field);
        return parse_answer(command_output(command + " " + quote(url) + " 2>/dev/null"));
    }
    // Writes the bytes to a file of the simulation root; its path.
    std::string file_of(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string file = path("/" + name);
        write_file("/" + name, std::string(bytes.begin(), bytes.end()));
        return file;
    }
    // The page's message (the text of the element "message").
    std::string message_of(const std::string& action) { return page_message(get("action=" + action, cookie_).body); }

    UploadPhone phone2_;
    std::shared_ptr<qd::devices::FirmwareDeviceEmulator> device_;
    std::string cookie_;
    std::string last_page_;
};

} // namespace webtest
