// test-labels: unit
// The test terminal's key, display, LED and screen commands on the keypad
// emulator, a display that keeps its buffer and the LED table: the codes the
// keypad driver queued (read back at each wait of a command), the text read back
// with "screen", the answers on a unit-test link held by a recording transport,
// and "tscreen" repeated by the global timer service.
#include "diag/display_commands.h"
#include "diag/key_commands.h"
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"

#include "core/qd_button.h"
#include "core/qd_timer.h"
#include "core/terminal.h"
#include "devices/keypad_led_emulator.h"
#include "drivers/display.h"
#include "drivers/kbd.h"
#include "drivers/keypad_led_devices.h"
#include "drivers/led.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"

#include "diag/fake_ut_transport.h"
#include "support/shell_terminal.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keys queued (their codes) and waits other than the 20 ms after a press
// (negative milliseconds), in order.
std::vector<int> events;

void drain() {
    for (int key, n = 0; n < 64 && (key = TKBD::instance()->GetKey(0)) != -1; ++n)
        events.push_back(key);
}

void record_sleep(unsigned ms) {
    drain();
    if (ms != 20)
        events.push_back(-int(ms));
}

void no_sleep(unsigned) {}

class RecordingDisplay : public QD::NullDisplay {
public:
    void set_contrast(int16_t level) override { contrast_ = level; }
    int32_t contrast() const override { return contrast_; }

private:
    int32_t contrast_ = -1;
};

class KeyDisplayCommandsTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("kbd", {true, 2, 2}, true);
        keypad = qd::devices::install_keypad_emulator();
        ASSERT_TRUE(keypad);
        Incaip_kbd::instance()->open();
        write_file("/proc/sys/dev/kv/hook", "1\n");
        display = new RecordingDisplay;
        lcd_driver = display;
        terminal.reset(new qdtest::TerminalOutput);
        TTerminal::active()->shell()->add_command_table(tterm_cmd_table);
        set_command_sleep(record_sleep);
        events.clear();
        drain();
        events.clear();
    }
    void TearDown() override {
        set_command_sleep(nullptr);
        if (linked) {
            UTDisconnect();
            ut_set_transport(nullptr);
        }
        ESL_Singleton<QD::Timer>::instance()->stop();
        terminal.reset();
        lcd_driver = nullptr;
        delete display;
        Incaip_kbd::instance()->close();
        qd::dev::unregister_all_emulators();
        qdtest::TracedSimRootTest::TearDown();
    }

    // Runs a line as the test manager's lines run; what it printed.
    std::string run(const char* line) {
        EXPECT_TRUE(RunTerminalCommand(line));
        drain();
        return terminal->take();
    }
    std::vector<int> keys(const char* line, std::string* printed = nullptr) {
        events.clear();
        const std::string out = run(line);
        if (printed)
            *printed = out;
        return events;
    }
    void link_up() {
        ut_set_transport(&transport);
        UTInit();
        UTConnect();
        ASSERT_TRUE(ut_is_connected());
        linked = true;
        transport.take();
    }

    std::shared_ptr<qd::devices::KeypadEmulator> keypad;
    RecordingDisplay* display = nullptr;
    std::unique_ptr<qdtest::TerminalOutput> terminal;
    qdtest::FakeUtTransport transport;
    bool linked = false;
};

TEST_F(KeyDisplayCommandsTest, KeysDigitsAndCharactersQueueTheirKeyCodes) {
    struct Case {
        const char* line;
        std::vector<int> events;
        const char* printed;
    };
    std::vector<int> question = {19, 19, -700};
    for (int i = 0; i < 26; ++i) {
        question.push_back(14);
        question.push_back(-500);
    }
    const Case cases[] = {
        {"key Hold Foo Up", {8}, "Invalid key symbol: \"Foo\"\n"},
        {"key hold", {}, "Invalid key symbol: \"hold\"\n"},
        {"key OffHook Call1 OnHook", {37, 1, 38}, ""},
        {"dig 12#3", {22, 18, 10, 13}, ""},
        {"dig 12a3", {22, 18}, "Invalid key symbol: \"a\"\n"},
        {"char_inp space", {15, 15}, ""},
        {"char_inp 7", {24, -200, 20, 24, -200}, ""},
        {"char_inp Hello", {-500, 10, 21, 21, 10, -500}, ""},
        {"char_inp s", {20, 20, 20, 20}, ""},
        {"char_inp .", {19}, ""},
        {"char_inp @", {15}, ""},
        {"char_inp !", {22, 22, 22, 22}, ""},
        {"char_inp ?", question, "Invalid key symbol: \"Enter\"\n"},
        {"char_inp [", {}, "Invalid key symbol: \"[\". Stopped\n"},
        {"char_inp \xC3\xA9", {}, "Invalid key symbol: \"\xC3\". Stopped\n"},
        {"key", {}, " key                 Emulating keypress <key [key ...]>\n"},
        {"dig 1 2", {}, " dig                 Emulating digit keypress <dig 1234...>\n"},
        {"char_inp", {}, " char_inp            Emulating arbitrary character input: <char_inp S>\n"},
    };
    for (const Case& c : cases) {
        std::string printed;
        EXPECT_EQ(c.events, keys(c.line, &printed)) << c.line;
        EXPECT_EQ(c.printed, printed) << c.line;
    }
    EXPECT_TRUE(traced("Kbd:Push HKEY_HOLD"));
}

TEST_F(KeyDisplayCommandsTest, AFullQueueIsReportedAndThePressesGoOn) {
    set_command_sleep(no_sleep);
    events.clear();
    EXPECT_EQ("", run("dig 12345678901234567890")); // read back once it ended
    EXPECT_EQ(size_t(TKBD::QUEUE_SIZE), events.size());
    EXPECT_TRUE(traced("TKBD: Buffer overfrow!"));
    EXPECT_TRUE(traced("Kbd:Push HKEY_ZERO")); // the 20th press still ran
}

TEST(ButtonNames, CodesAndTheirNames) {
    const std::pair<int, const char*> cases[] = {{0, "BN_ONE"},  {34, "BN_DND"},    {45, "BN_FWD"},
                                                 {56, "BN_NONE"}, {57, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.second, ButtonName(c.first)) << c.first;
}

TEST_F(KeyDisplayCommandsTest, TextCursorContrastAndLockOnTheDisplay) {
    struct Case {
        const char* line;
        const char* printed;
    };
    const Case cases[] = {
        {"text 0 1 Hi there", ""},
        {"text 0 0 a,b", ""},
        {"text 10 0 Hello", ""},
        {"screen", "a b       Hell\nHi there      \n"},
        {"text 0 2 x", " text                text to LCD - <x[0-13] y[0-1],text\n"},
        {"text -1 0 x", " text                text to LCD - <x[0-13] y[0-1],text\n"},
        {"text 0 0", " text                text to LCD - <x[0-13] y[0-1],text\n"},
        {"lcd 1 2", ""},
        {"screen x", " screen              Display current screen\n"},
        {"cpos 3", " cpos                Set cursor position x[0-19],y[0-2]\n"},
        {"scr_lock", " scr_lock            Lock screen for n ms (0 - unlock)\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.printed, run(c.line)) << c.line;

    link_up();
    ut_enable_channel(55, true);
    EXPECT_EQ("", run("cpos 3 1 extra"));
    EXPECT_EQ("", run("cset 1"));
    int x = -1, y = -1;
    display->GetCursor(&x, &y);
    EXPECT_EQ(3, x);
    EXPECT_EQ(1, y);
    EXPECT_TRUE(display->CursorOn());
    EXPECT_EQ((std::vector<std::pair<unsigned, std::string>>{{55, "mode:1"}}), transport.take());

    run("lcdctrt 300");
    EXPECT_EQ(44, display->contrast());
    run("lcdctrt x");
    EXPECT_EQ(0, display->contrast());
    run("scr_lock 500");
    EXPECT_EQ(500, display->LockTime());
    run("scr_lock 0");
    EXPECT_EQ(0, display->LockTime());
}

TEST_F(KeyDisplayCommandsTest, LedsAreSetAndReportedWhileTheLinkIsUp) {
    EXPECT_EQ("", run("led 2 RORO"));
    EXPECT_STREQ("RORO", TLed::instance()->GetLed(2));
    EXPECT_EQ("", run("led 2 ?")); // link down: nothing at all
    EXPECT_EQ(" led                 Set Led color <Led[0-11],Color[OOOO]\n", run("led 9 GGGG"));
    EXPECT_EQ(" led                 Set Led color <Led[0-11],Color[OOOO]\n", run("led -1 GGGG"));
    EXPECT_EQ(" led                 Set Led color <Led[0-11],Color[OOOO]\n", run("led 2"));

    link_up();
    ut_enable_channel(52, true);
    run("led 2 ?");
    run("led 3 GOGO");
    EXPECT_EQ((std::vector<std::pair<unsigned, std::string>>{{52, "2:RORO"}, {52, "3:GOGO"}}), transport.take());
}

TEST_F(KeyDisplayCommandsTest, TscreenSendsTheScreenOnceOrRepeatedly) {
    run("text 0 0 first line");
    run("text 0 1 second line");
    EXPECT_EQ("", run("tscreen")); // link down: nothing
    link_up();
    ut_enable_channel(51, true);
    ESL_Singleton<QD::Timer>::instance()->start(2, ESL_String("GTimer"));
    using Sent = std::vector<std::pair<unsigned, std::string>>;

    run("tscreen");
    EXPECT_EQ((Sent{{51, "first line    second line   "}}), transport.take());
    run("tscreen 3 0");
    run("tscreen 0 0 0");
    run("tscreen 1 20 5");
    EXPECT_EQ(Sent{}, transport.take());
    run("tscreen 1 10 99");
    EXPECT_EQ((Sent{{51, "e   "}}), transport.take());
    EXPECT_EQ(" tscreen             Send screen data to the UTC <tscreen r c nc [times [delay]]>\n",
              run("tscreen 1 2 3 4 5 6"));

    // Three times, the later two from the timer service.
    run("tscreen 1 0 14 3");
    Sent sent;
    for (int i = 0; i < 200 && sent.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto& s : transport.take())
            sent.push_back(s);
    }
    EXPECT_EQ((Sent(3, {51, "second line   "})), sent);

    // A long repetition stopped by a "tscreen" with times 0.
    run("tscreen 0 0 28 5 60000");
    EXPECT_EQ(1u, transport.take().size());
    __do_tscreen_helper* helper = ESL_Singleton<__do_tscreen_helper>::instance();
    EXPECT_NE(0, helper->timer_id);
    EXPECT_EQ("tscreen 0 0 28 4 60000\n", std::string(helper->command.c_str()));
    run("tscreen 0 0 28 0");
    EXPECT_EQ(0, helper->timer_id);
    EXPECT_EQ(Sent{}, transport.take());
}

} // namespace
