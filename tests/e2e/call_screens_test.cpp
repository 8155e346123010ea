// test-labels: peer netns slow pty
// The call screens on the wire, on the console terminal in a tmux pane (the
// display's 14 x 2 window at its top left): the phone's call screens and UI
// manager over call control, SIPp as the far end.
// - an outgoing call answered by the proxy's side: the in-call view with the
//   line and the running time; the hold key refused by the far
//   end with 488 shows the failure over the in-call window for DISPLAY_EVENTS,
//   then the call is shown connected again; the hold key answered 200 shows
//   the line held;
// - a call parked at the PBX's park extension, whose NOTIFY names the parking
//   place: "Pr Id:" with that place;
// - a local conference of B's call and a call placed to C: the conference
//   view; B hanging up hands C's call back to the in-call view.
#include "e2e/e2e_scenarios.h"
#include "e2e/phone_harness.h"
#include "screens/phone_screens.h"
#include "screens/proceeding_window.h"
#include "screens/system_window.h"
#include "support/tmux_server.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"
#include "ui/quiet_call_ops.h"
#include "ui/ui_rig.h"

#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

class CallScreensE2E : public E2ETest {
protected:
    void configure() override {
        {
            general_info_WA general;
            general->display_events = 1500;
        }
        for (const char* group : {"UI", "GC"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
    }
};

// The phone at rest without the idle window's dialling: a blank window the UI
// manager keeps, which the boot system window closes to.
class BlankIdleWindow : public QD::UIWindow {
public:
    explicit BlankIdleWindow(QD::Screen* screen) : QD::UIWindow(screen, 0, 0, 14, 2) {}
    void destroy() override {} // the UI manager owns the idle window
    void activate(QD::Window* previous) override {
        QD::UIWindow::activate(previous);
        QD::UIManagerImpl::current()->SetUIState(2);
    }
};

// The phone's call screens. The dialling screens stay out: they reach call
// control through the program's session manager, which the harness's is not.
class CallScreensFactory : public QD::PhoneScreenFactory {
public:
    QD::Window* CreateIdleWindow(QD::Screen* screen) override { return screen ? new BlankIdleWindow(screen) : nullptr; }
    QD::Window* CreateCollectWindow(QD::Screen*, QD::KeyEvent*) override { return nullptr; }
    bool IsIdleWindow(QD::Window* window) override { return dynamic_cast<BlankIdleWindow*>(window) != nullptr; }
};

// The UI's way to call control: the harness's session manager. (The program's
// own, reached by default, would be a second one, and the one call control
// then asks for its proxy.)
class HarnessCallOps : public uitest::QuietCallOps {
public:
    explicit HarnessCallOps(Phone& phone) : phone_(phone) {}
    void PostButton(int function) override { phone_.mgr().PostEvent(new ButtonEvent(function, -1), false); }
    void PostToCallControl(QDEvent* event) override { phone_.mgr().PostEvent(event, false); }
    bool LinkedSessionOnLine(int) override { return false; }
    void UpdatePhoneStatus() override { phone_.mgr().UpdatePhoneStatus(false); }

private:
    Phone& phone_;
};

// The phone's call screens on a console terminal in a tmux pane of a server of
// the test's own.
class PaneScreens {
public:
    explicit PaneScreens(Phone& phone)
        : server_(std::string(std::getenv("QD_SIM_ROOT")) + "/tmux.sock"), ops_(phone) {
        if (server_.run({"new-session", "-d", "-s", "phone", "-x", "40", "-y", "4", "sleep 600"}) != 0)
            return;
        std::string tty;
        if (server_.run({"display-message", "-p", "-t", "phone", "#{pane_tty}"}, &tty) != 0)
            return;
        tty = tty.substr(0, tty.find('\n'));
        fd_ = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            return;
        previous_factory_ = QD::SetScreenFactory(&factory_);
        term_.reset(new QD::StdTerminal("xterm", fd_, fd_));
        ui_.reset(new QD::UIManagerImpl()); // call control's events reach it from here on
        ui_->SetCallOps(&ops_);
        ui_->Initialize(term_.get());
        QD::SetHookStateProvider(&phone); // the harness's handset stays the hook
        // The boot system window blocks incoming calls until the start-up's
        // "System ready" closes it; the test's far ends call only after that.
        ui_->Post(new SystemEvent(QD::SystemWindow::SYSTEM_READY));
        ready_ = uitest::run_on_ui(*ui_, [] {}) && eventually([&] { return !phone.mgr().AreCallsBlocked(); }, 10000);
    }
    ~PaneScreens() {
        if (ui_) {
            EXPECT_TRUE(uitest::delete_windows(*ui_)); // every window goes before the screen
            ui_->Shutdown();
            ui_.reset();
        }
        if (term_)
            term_->shutdown();
        QD::SetScreenFactory(previous_factory_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The UI runs and takes calls.
    bool ok() const { return ui_ != nullptr && ready_; }
    QD::UIManagerImpl& ui() { return *ui_; }

    // The pane's first two rows, cut to the display's 14 columns.
    std::vector<std::string> rows() {
        std::string text;
        server_.run({"capture-pane", "-p", "-t", "phone"}, &text);
        std::vector<std::string> out;
        size_t at = 0;
        for (int i = 0; i < 2; ++i) {
            const size_t end = text.find('\n', at);
            const std::string row = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            out.push_back(row.substr(0, 14));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    // Waits (at most 15 s) until the row starts with the text; the rows last
    // seen in seen.
    bool shows(int row, const std::string& text, std::vector<std::string>* seen) {
        return eventually(
            [&] {
                *seen = rows();
                return (*seen)[size_t(row)].compare(0, text.size(), text) == 0;
            },
            15000);
    }

private:
    qdtest::TmuxServer server_;
    int fd_ = -1;
    CallScreensFactory factory_;
    HarnessCallOps ops_;
    QD::ScreenFactory* previous_factory_ = nullptr;
    std::unique_ptr<QD::StdTerminal> term_;
    std::unique_ptr<QD::UIManagerImpl> ui_;
    bool ready_ = false;
};

std::string text(const std::vector<std::string>& rows) { return "[" + rows[0] + "|" + rows[1] + "]"; }

TEST_F(CallScreensE2E, AnsweredCallItsRefusedHoldAndItsHold) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        // The proxy's side answers the call, refuses the first hold and takes
        // the second.
        const std::string body =
            recv_request("INVITE", {}, " rrs=\"true\"") + send_response("180 Ringing") +
            send_response("200 OK", "", far_sdp()) + recv_request("ACK") + recv_request("INVITE", {"a=sendonly"}) +
            send_response("488 Not Acceptable Here", "", "", false) + recv_request("ACK") +
            recv_request("INVITE", {"a=sendonly"}) + send_response("200 OK", "", far_sdp(2, "recvonly"), false) +
            recv_request("ACK");
        SippPeer proxy("proxy", scenario("proxy", body + reference_all(body)), kProxyPort);
        ASSERT_TRUE(proxy.started());
        PaneScreens screens(phone);
        ASSERT_TRUE(screens.ok());

        phone.off_hook("2001");
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        std::vector<std::string> rows;
        ASSERT_TRUE(screens.shows(1, "Conn    00:", &rows)) << text(rows);
        EXPECT_EQ('1', rows[0][0]) << text(rows); // line 1
        // The time runs.
        const std::string first = rows[1];
        EXPECT_TRUE(eventually([&] { return screens.rows()[1] != first; }, 5000)) << first;
        EXPECT_EQ(10, screens.ui().GetUIState());

        // Hold refused: the failure over the in-call window, then the call
        // connected again.
        phone.press(BN_HOLD);
        EXPECT_TRUE(eventually([&] { return screens.ui().GetUIState() == 4; }, 10000));
        EXPECT_TRUE(wait_traced("Failed to put line 1 on hold."));
        EXPECT_TRUE(eventually([&] { return screens.ui().GetUIState() == 10; }, 10000));
        EXPECT_TRUE(screens.shows(1, "Conn", &rows)) << text(rows);
        EXPECT_EQ(S_State_In_Call, phone.state(1));

        // Held.
        phone.press(BN_HOLD);
        ASSERT_TRUE(phone.wait_state(1, S_State_On_Hold));
        EXPECT_TRUE(screens.shows(1, "Hold    00:", &rows)) << text(rows);
        EXPECT_EQ('1', rows[0][0]) << text(rows);

        EXPECT_EQ(0, proxy.finish()) << proxy.errors();
    });
}

TEST_F(CallScreensE2E, ParkedCallShowsItsParkingPlace) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        PaneScreens screens(phone); // idle before B calls
        ASSERT_TRUE(screens.ok());
        SippPeer b("B", scenario_file("park_b.xml"), kProxyPort, "127.0.0.1:5062", caller_keys());
        ASSERT_TRUE(b.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        std::vector<std::string> rows;
        ASSERT_TRUE(screens.shows(1, "Conn", &rows)) << text(rows);
        // The proxy in use is the PBX, as its registration would have shown.
        phone.on_dispatch([&] { phone.mgr().Registration().primaryThirdParty = 0; });

        phone.press(BN_PARK);
        EXPECT_TRUE(screens.shows(0, "Pr Id: 4711", &rows)) << text(rows);
        EXPECT_EQ(0, b.finish()) << b.errors();
        EXPECT_TRUE(phone.wait_state(1, S_State_Idle));
        // The result stays after the call has ended.
        EXPECT_TRUE(screens.shows(0, "Pr Id: 4711", &rows)) << text(rows);
    });
}

TEST_F(CallScreensE2E, LocalConferenceAndTheLegLeftAfterTheOtherHangsUp) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        // B calls, and hangs up when the test lets it go on.
        const std::string b_body = far_invite("B") + recv_response("100", " optional=\"true\"") +
                                   recv_response("180") + recv_response("200", " rrs=\"true\"") + far_ack() +
                                   recv_request("OPTIONS") + far_in_dialog("BYE", 2) + recv_response("200");
        // C, behind the proxy's address, answers the call the phone places.
        const std::string c_body = recv_request("INVITE", {}, " rrs=\"true\"") + send_response("180 Ringing") +
                                   send_response("200 OK", "", far_sdp()) + recv_request("ACK");
        PaneScreens screens(phone); // idle before B calls
        ASSERT_TRUE(screens.ok());
        SippPeer c("C", scenario("C", c_body), kProxyPort);
        SippPeer b("B", scenario("B", b_body), kFarPort, "127.0.0.1:5062");
        ASSERT_TRUE(b.started() && c.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        std::vector<std::string> rows;
        ASSERT_TRUE(screens.shows(1, "Conn", &rows)) << text(rows);

        // The conference key opens line 2, where C is called; C's answer joins
        // both calls.
        phone.press(BN_CONF);
        ASSERT_TRUE(phone.wait_state(2, S_State_Dialing));
        phone.mgr().PostEvent(new HookEvent(BN_SEND, "2001", -1));
        ASSERT_TRUE(phone.wait_state(2, S_State_In_Call));
        EXPECT_TRUE(eventually([&] { return screens.ui().GetUIState() == 11; }, 10000));
        EXPECT_TRUE(screens.shows(1, "ConF", &rows)) << text(rows);

        // B hangs up: C's call is shown in the in-call view.
        const std::vector<std::string> invites = sipp_requests_starting(b.messages(), "INVITE ");
        ASSERT_EQ(1u, invites.size());
        ASSERT_TRUE(trigger_sipp(kFarPort, header_of(invites[0], "Call-ID"), 1));
        EXPECT_EQ(0, b.finish()) << b.errors();
        EXPECT_TRUE(eventually([&] { return screens.ui().GetUIState() == 10; }, 15000));
        EXPECT_TRUE(screens.shows(0, "2", &rows)) << text(rows);
        EXPECT_TRUE(screens.shows(1, "Conn", &rows)) << text(rows);
        EXPECT_EQ(0, c.finish()) << c.errors();
    });
}

} // namespace
