// test-labels: unit pty
// Form windows on the phone's terminal with the real form library: keypad
// editing of a dialling field (keys posted to the UI thread, translated by the
// form, edited by the window), the form as the current key translator while it
// is active, the field accessors, and the pop-up of an empty phone-book
// location with its DISPLAY_EVENTS timer on a manual clock.
#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "core/manual_timer_clock.h"
#include "core/qd_telephony_event.h"
#include "support/rtp_sender.h" // wait_until
#include "quiet_call_ops.h"
#include "ui/dial_form.h"
#include "ui/form_window.h"
#include "ui/recording_screen_factory.h"
#include "ui_rig.h"

#include <curses.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using qdtest::wait_until;

// Call control and the key sounds stay quiet; what no window took is counted.
class QuietOps : public uitest::QuietCallOps {
public:
    void PostToCallControl(QDEvent* event) override {
        ++to_call_control;
        event->release();
    }
    // Every line busy, none active: a key that no window took goes to call
    // control, a ringing call is shown.
    int ActiveLine() override { return 0; }
    int LineState(int) override { return 1; }
    int FirstIdleLine() override { return 0; }
    int HeldLinesCount() override { return 0; }
    bool IsGoingOnHook(int) override { return false; }
    bool LinkedSessionOnLine(int) override { return false; }
    void SetLocation(const char*) override {}
    void UpdatePhoneStatus() override {}
    void ReloadLocale() override {}
    std::atomic<int> to_call_control{0};
};

std::string row(QD::Display& d, int y) {
    char text[QD::Display::SCREEN_COL + 1];
    d.RowText(y, text, sizeof text);
    return text;
}

class FormWindowTest : public uitest::UIRigTest {
protected:
    void SetUp() override {
        UIRigTest::SetUp();
        if (on_manual_clock())
            use_manual_clock();
        ui.reset(new QD::UIManagerImpl);
        ui->SetCallOps(&ops);
        ui->Initialize(term.get());
        // The clock's first tick, which the timer service posts a little after the
        // start, is in and handled: a late one (under load) reached the test's
        // windows, and closed a call's view over an idle session.
        ASSERT_TRUE(wait_until([&] {
            QD::String date, time;
            ui->GetDateTimeText(date, time, 0);
            return time.length() > 0;
        }));
        ASSERT_TRUE(settle(*ui));
    }
    void TearDown() override {
        close_all();
        ui->Shutdown();
        ui->SetCallOps(nullptr);
        ui.reset();
        UIRigTest::TearDown();
    }
    virtual bool on_manual_clock() { return false; }
    void close_all() { uitest::delete_windows(*ui); }
    // A key as the keypad gives it: translated on the UI thread.
    void key(int tkey) {
        ui->Post(new QD::KeyEvent(tkey, BN_NONE));
        ASSERT_TRUE(settle(*ui));
    }
    uitest::DialForm* show_form() {
        uitest::DialForm* form = nullptr;
        EXPECT_TRUE(on_ui(*ui, [&] {
            form = new uitest::DialForm(ui->GetScreen());
            form->show();
        }));
        return form;
    }
    // The field's text, the cursor column and the character under the cursor.
    struct Look {
        std::string text;
        int column;
        char under;
    };
    Look look(uitest::DialForm* form) {
        Look l{"", -1, 0};
        EXPECT_TRUE(on_ui(*ui, [&] {
            l.text = form->getFieldText(-1).c_str();
            l.column = form->column();
            l.under = form->charAtCursor();
        }));
        return l;
    }
    // Marks the analog port's source so that the next beep shows.
    static void clear_tone() { AudioManager::instance()->ReplaceSrcByDst(ANALOG, 0, PSEUDO_DTMF, '0', 1); }
    static bool toned() {
        AudioManager* audio = AudioManager::instance();
        const int analog = AudioManager::PortIndex(ANALOG, 0);
        return audio->GetSource(analog).line == '#' && audio->GetPlayTime(analog) == 90;
    }

    QuietOps ops;
    std::unique_ptr<QD::UIManagerImpl> ui;
};

TEST_F(FormWindowTest, KeypadEditingOfADiallingField) {
    uitest::DialForm* form = show_form();
    struct Step {
        const char* what;
        std::vector<int> keys;
        const char* text;
        int column;
        bool tone; // the last key sounded the full-field tone
    };
    const std::vector<Step> steps = {
        {"digits", {'1', '2', '3'}, "123", 3, false},
        {"up at the end wraps", {KEY_UP}, "123", 0, false},
        {"up moves on", {KEY_UP}, "123", 1, false},
        {"a digit is inserted before the cursor", {'9'}, "1923", 2, false},
        {"up twice: after the text", {KEY_UP, KEY_UP}, "1923", 4, false},
        {"down erases the character before the cursor", {KEY_DOWN}, "192", 3, false},
        {"back to the start", {KEY_UP}, "192", 0, false},
        {"pound overwrites", {'#'}, "#92", 1, false},
        {"transfer and redial are consumed and overwrite", {'&', '+'}, "#&+", 3, false},
        {"non-menu keys are not consumed", {KEY_HOME, KEY_HOME, KEY_F(5), '/', '-', '=', KEY_F(17)}, "#&+", 3,
         false},
        {"filled to 16", {'4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6'}, "#&+4567890123456", 15,
         false},
        {"a digit in the full field: tone, overwrites", {'7'}, "#&+4567890123457", 15, true},
        {"up on the last character wraps, no tone", {KEY_UP}, "#&+4567890123457", 0, false},
        {"a digit at the start of the full field overwrites", {'5'}, "5&+4567890123457", 1, true},
        {"down in the full field erases the character under the cursor", {KEY_DOWN}, "5+4567890123457", 1,
         false},
    };
    for (const Step& s : steps) {
        clear_tone();
        for (int k : s.keys)
            key(k);
        const Look l = look(form);
        EXPECT_EQ(s.text, l.text) << s.what;
        EXPECT_EQ(s.column, l.column) << s.what;
        EXPECT_EQ(s.tone, toned()) << s.what;
        if (l.column < int(l.text.size()))
            EXPECT_EQ(l.text[size_t(l.column)], l.under) << s.what;
        else
            EXPECT_EQ(' ', l.under) << s.what;
        if (&s == &steps[0]) { // on the display from column 2
            EXPECT_TRUE(wait_until([&] { return row(*display, 0) == "  123         "; })) << row(*display, 0);
        }
    }
    // The non-menu keys went on to call control; the field never took them.
    EXPECT_EQ(7, ops.to_call_control.load());
    // Longer than its 12 columns, the field shows a part of the text.
    EXPECT_TRUE(wait_until([&] {
        const std::string shown = row(*display, 0);
        return shown.substr(0, 2) == "  " && std::string("5+4567890123457").find(shown.substr(2)) != std::string::npos;
    })) << row(*display, 0);
}

TEST_F(FormWindowTest, TheActiveFormIsTheKeyTranslator) {
    QD::KeyTranslator* def = ui->GetDefKeyTranslator();
    ASSERT_EQ(def, ui->GetKeyTranslator());
    uitest::DialForm* form = show_form();
    ASSERT_TRUE(on_ui(*ui, [&] {
        EXPECT_EQ(static_cast<QD::KeyTranslator*>(form), ui->GetKeyTranslator());
        EXPECT_EQ(def, form->defKeyTranslator());
        // Func toggles on the kept translator, and keys do not clear it.
        QD::KeyEvent func(KEY_IC, BN_NONE), five('5', BN_NONE);
        def->TranslateKey(func);
        def->TranslateKey(five);
        EXPECT_TRUE(def->getFuncState());
        EXPECT_FALSE(form->getFuncState());
        EXPECT_EQ(def->getHookState(), form->getHookState());
        form->setFuncKeyTimeout(5000); // nothing

        // Only the digits and star open a blank: pound and the menu keys do not.
        form->setFieldText("123", -1);
        for (int tkey : {int('#'), KEY_UP, int('&')}) {
            QD::KeyEvent k(tkey, BN_NONE);
            EXPECT_TRUE(form->TranslateKey(k));
            EXPECT_EQ("123", std::string(form->getFieldText(-1).c_str())) << tkey;
        }
        QD::KeyEvent star('*', BN_NONE);
        EXPECT_TRUE(form->TranslateKey(star));
        EXPECT_EQ(BN_STAR, star.GetFunction());
        EXPECT_EQ(' ', form->charAtCursor());
        EXPECT_EQ(" 123", std::string(::field_buffer(::current_field(form->getForm()), 0)).substr(0, 4));

        // Fields by index; beyond the fields nothing.
        form->setFieldText("5551234", 0);
        EXPECT_EQ("5551234", std::string(form->getFieldText(0).c_str()));
        form->setFieldText("999", 1);
        EXPECT_EQ("", std::string(form->getFieldText(1).c_str()));
        EXPECT_EQ("5551234", std::string(form->getFieldText(-1).c_str()));
    }));

    // Another window over it: the kept translator is current again, Func off and
    // its timeout back (a key clears Func again).
    QD::UIWindow* over = nullptr;
    ASSERT_TRUE(on_ui(*ui, [&] {
        over = new QD::UIWindow(ui->GetScreen(), 0, 0, 14, 2);
        over->showAlt();
        EXPECT_EQ(def, ui->GetKeyTranslator());
        EXPECT_FALSE(def->getFuncState());
        QD::KeyEvent func(KEY_IC, BN_NONE), five('5', BN_NONE);
        def->TranslateKey(func);
        EXPECT_TRUE(def->getFuncState());
        def->TranslateKey(five);
        EXPECT_FALSE(def->getFuncState());
    }));
    EXPECT_TRUE(traced("saved Func state: 0"));
    // Back on the form: the translator it keeps is never itself.
    ASSERT_TRUE(on_ui(*ui, [&] {
        over->close();
        EXPECT_EQ(static_cast<QD::KeyTranslator*>(form), ui->GetKeyTranslator());
        EXPECT_EQ(def, form->defKeyTranslator());
    }));
}

// The dialling window under the pop-up: what reaches it.
class Owner : public QD::UIWindow {
public:
    explicit Owner(QD::Screen* screen) : QD::UIWindow(screen, 0, 0, 14, 2) {}
    bool handleEvent(QDEvent* event) override {
        if (auto* key = dynamic_cast<QD::KeyEvent*>(event))
            keys.push_back(key->GetFunction());
        return true;
    }
    std::vector<int> keys;
};

class EmptyLocationTest : public FormWindowTest {
protected:
    bool on_manual_clock() override { return true; }
    void SetUp() override {
        FormWindowTest::SetUp();
        {
            general_info_WA general;
            general->display_events = 3000;
        }
        ASSERT_TRUE(on_ui(*ui, [&] {
            owner = new Owner(ui->GetScreen());
            owner->show();
        }));
    }
    QD::EmptyLocationError* pop_up() {
        QD::EmptyLocationError* window = nullptr;
        EXPECT_TRUE(on_ui(*ui, [&] {
            window = new QD::EmptyLocationError(owner, 7);
            window->showAlt();
        }));
        return window;
    }
    QD::Window* shown() {
        QD::Window* window = nullptr;
        EXPECT_TRUE(on_ui(*ui, [&] { window = ui->GetActiveWindow(); }));
        return window;
    }
    // The clock on by ms; the timer service runs what is due within 10 ms, so
    // a deadline is checked 20 ms before it and at it.
    void advance(int ms) {
        (*clock)->advance_ms(ms);
        ASSERT_TRUE(settle(*ui));
    }
    // Waits until the window is shown.
    bool comes_back(QD::Window* window) {
        return wait_until([&] { return shown() == window; });
    }

    Owner* owner = nullptr;
};

TEST_F(EmptyLocationTest, AKeyOrTheDisplayTimeClosesThePopUp) {
    // The key's third line does not fit the two rows.
    QD::EmptyLocationError* p = pop_up();
    EXPECT_EQ(p, shown());
    EXPECT_TRUE(wait_until([&] { return row(*display, 0) == "Error! Phone  "; })) << row(*display, 0);
    EXPECT_TRUE(wait_until([&] { return row(*display, 1) == "book location "; })) << row(*display, 1);

    // A digit closes it and is consumed.
    key('5');
    EXPECT_EQ(owner, shown());
    EXPECT_TRUE(owner->keys.empty());

    // A line key closes it and goes on to the dialling window.
    pop_up();
    key(KEY_F(5));
    EXPECT_EQ(owner, shown());
    EXPECT_EQ(std::vector<int>{BN_CALL1}, owner->keys);

    // The display time closes it.
    pop_up();
    advance(2980);
    EXPECT_NE(owner, shown());
    advance(20);
    EXPECT_TRUE(comes_back(owner));
}

TEST_F(EmptyLocationTest, CoveredItClosesAtItsNextActivationOnItsFirstDeadline) {
    QD::EmptyLocationError* p = pop_up();
    QD::UIWindow* over = nullptr;
    auto cover = [&] {
        ASSERT_TRUE(on_ui(*ui, [&] {
            over = new QD::UIWindow(ui->GetScreen(), 0, 0, 14, 2);
            over->showAlt();
        }));
    };
    auto uncover = [&] { ASSERT_TRUE(on_ui(*ui, [&] { over->close(); })); };

    // Activated again before its time is up: the first deadline stays.
    advance(1000);
    cover();
    advance(1000);
    uncover();
    EXPECT_EQ(p, shown());
    EXPECT_TRUE(traced("Attept to start running window timer."));
    advance(980);
    EXPECT_EQ(p, shown());
    advance(20);
    EXPECT_TRUE(comes_back(owner));

    // The time runs out while it is covered: it closes once it is active again.
    p = pop_up();
    cover();
    advance(3000);
    ASSERT_TRUE(wait_until([&] { return !p->timer()->isPending(); }));
    ASSERT_TRUE(settle(*ui)); // the expiry handled
    EXPECT_EQ(over, shown());
    uncover();
    EXPECT_TRUE(comes_back(owner));
}

TEST_F(EmptyLocationTest, CallEventsPassThePopUp) {
    uitest::RecordingScreenFactory factory;
    QD::ScreenFactory* before = QD::SetScreenFactory(&factory);
    QD::EmptyLocationError* p = pop_up();
    // A call rings meanwhile: its screen still comes up.
    QDbaseSession session(1, 0);
    ui->Post(new TelephonyEvent(QD_Tel_Ringing_Ev_Type, &session, 0));
    ASSERT_TRUE(settle(*ui));
    EXPECT_EQ(std::vector<std::string>{"ringing line 1"}, factory.take());
    EXPECT_NE(p, shown());
    close_all();
    QD::SetScreenFactory(before);
}

using FormWindowDeathTest = FormWindowTest;

TEST_F(FormWindowDeathTest, AFormWithoutFieldOrTranslatorIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QD::FormWindow bare(ui->GetScreen(), 0, 0, 14, 2);
            bare.inputKey('1');
        },
        "fld");
    EXPECT_DEATH(
        {
            ui->SetKeyTranslator(nullptr);
            QD::FormWindow bare(ui->GetScreen(), 0, 0, 14, 2);
            bare.reset();
        },
        "def_key_trans_");
}

} // namespace
