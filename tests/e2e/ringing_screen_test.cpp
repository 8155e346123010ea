// test-labels: peer netns slow pty
// The screens of an incoming call on the wire: SIPp's built-in caller ("uac")
// calls the phone, and the UI manager on the phone's own terminal brings up the
// key-translator window with the ringing window of line 1's session over it;
// the off-hook answers, and the in-call window of the session follows. The
// screens are plain windows of a recording factory.
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "e2e/phone_harness.h"
#include "support/terminfo.h"
#include "ui/recording_screen_factory.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"
#include "ui/ui_rig.h"
#include "ui/ui_window.h"

#include <algorithm>

namespace {

using namespace e2e;

class RingingScreenE2E : public E2ETest {
protected:
    void configure() override {
        qdtest::use_phone_terminfo();
        for (const char* group : {"UI", "GC"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
    }
};

bool contains(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

TEST_F(RingingScreenE2E, IncomingCallShowsTheRingingWindowOfItsLine) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        std::unique_ptr<QD::Display> display(QD::Display::Create(1));
        std::unique_ptr<TKBD> keypad(new TKBD(false));
        std::unique_ptr<QD::QD7Terminal> term(new QD::QD7Terminal("qd7", display.get(), keypad.get()));
        uitest::RecordingScreenFactory factory;
        QD::ScreenFactory* previous_factory = QD::SetScreenFactory(&factory);
        std::vector<std::string> built;
        {
            QD::UIManagerImpl ui; // call control's events reach it from here on
            ui.Initialize(term.get());
            QD::SetHookStateProvider(&phone); // the harness's handset stays the hook
            ASSERT_TRUE(uitest::run_on_ui(ui, [] {}));
            factory.take(); // the start's system window

            Peer caller("uac", kSippPath);
            ASSERT_TRUE(caller.start({"-sn", "uac", "-i", kLoopback, "-p", std::to_string(kFarPort), "-s", "1001",
                                      "-m", "1", "-d", "2000", "-timeout", "30s", "-timeout_error", "-nostdin",
                                      std::string(kLoopback) + ":" + std::to_string(kPhonePort)}));
            ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
            ASSERT_TRUE(eventually([&] {
                std::vector<std::string> more = factory.take();
                built.insert(built.end(), more.begin(), more.end());
                return contains(built, "ringing line 1");
            })) << ::testing::PrintToString(built);
            QD::Window* shown = nullptr;
            QD::Window* under = nullptr;
            ASSERT_TRUE(uitest::run_on_ui(ui, [&] {
                shown = ui.GetActiveWindow();
                under = ui.PopWindow(nullptr);
                ui.PushWindow(under, nullptr);
            }));
            EXPECT_TRUE(factory.IsRingingWindow(shown));
            auto* view = dynamic_cast<QD::LineView*>(shown);
            ASSERT_NE(nullptr, view);
            EXPECT_EQ(phone.session(1), view->getCurrentSession());
            EXPECT_NE(nullptr, dynamic_cast<QD::DefKeyTranslatorWindow*>(under));

            // Answered: the in-call window of the same session.
            phone.off_hook();
            ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
            EXPECT_TRUE(eventually([&] {
                std::vector<std::string> more = factory.take();
                built.insert(built.end(), more.begin(), more.end());
                return contains(built, "in-call line 1");
            })) << ::testing::PrintToString(built);
            EXPECT_EQ(0, caller.wait(40000)) << read_all(caller.file("out.log"));
            phone.on_hook();

            // Every window goes before the screen.
            ASSERT_TRUE(uitest::delete_windows(ui));
            ui.Shutdown();
        }
        QD::SetScreenFactory(previous_factory);
        term->shutdown();
    });
}

} // namespace
