// test-labels: unit pty
// The menu framework on the phone's display: a concrete menu of the test's own
// walked with the arrows, Enter, Escape and Menu keys through the UI queue; the
// levels as the curses menu draws them (title row, labels cut to 13, the mark),
// the selection's wrap and its events, finding entries by text and pattern,
// commands run on the UI thread, and a rebuild.
#include "core/qd_button.h"
#include "screens/menu_window.h"
#include "screens_rig.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using screenstest::ScreensTest;
using screenstest::wait_until;

// Records the selection events it hears and the commands it is given.
class TestMenu : public QD::MenuWindow {
public:
    // open_root false: shown with no level open (a menu that opens its levels
    // later).
    TestMenu(QD::Screen* screen, const char* root, bool handles_commands, bool open_root = true)
        : QD::MenuWindow(screen, root), handles_(handles_commands), open_root_(open_root) {}
    void onCreate() override {
        addListener(typeid(QD::SelectMenuEvent));
        if (open_root_)
            QD::MenuWindow::onCreate();
    }
    void notifyEvent(QDEvent* event) override {
        if (auto* select = dynamic_cast<QD::SelectMenuEvent*>(event))
            record("select " + std::to_string(select->GetPrevious()) + ">" + std::to_string(select->GetCurrent()));
    }
    void onCommand(const char* command) override {
        if (!handles_)
            return QD::MenuWindow::onCommand(command);
        record(std::string("command ") + command);
        command_thread = pthread_self();
    }
    void record(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        heard.push_back(what);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(heard);
        return out;
    }
    pthread_t command_thread{};

private:
    bool handles_;
    bool open_root_;
    std::mutex lock;
    std::vector<std::string> heard;
};

const std::string kMark(1, char(0x8A));

class MenuWindowTest : public ScreensTest {
protected:
    // The menu of the tests: a root level "Set" with a titled child "Set|Net"
    // (two entries of one level under two lists), a child "Set|Audio" of two
    // levels below, and a long label.
    TestMenu* open_menu(bool handles_commands = true) {
        TestMenu* created = nullptr;
        EXPECT_TRUE(run([&] {
            created = new TestMenu(screen, "Set", handles_commands);
            created->addMenu({{"Set", "Display", "display"},
                              {"Set|Audio|Ring", "Tone", "tone"},
                              {"Set|Net", "Address", "address", "Network"},
                              {"Set|Audio|Volume", "Level", "level"},
                              {"Set", "Abcdefghijklmnopq", "long"},
                              {"Set", "", "hidden"}},
                             "b");
            created->addMenu({{"Set|Net", "Gateway", "gateway"}, {"Set", "Zone", "zone"}}, "c");
            created->addMenu({{"Set", "Ignored", "ignored"}}, "b"); // name present: unchanged
            created->showAlt();
            created->addRef(); // read after it closed; released by release()
        }));
        return created;
    }
    bool closed(TestMenu* m) {
        bool result = false;
        EXPECT_TRUE(run([&] { result = m->isClosed(); }));
        return result;
    }
    void release(TestMenu* m) {
        ASSERT_TRUE(run([m] { m->releaseRef(); }));
    }
    QD::Menu* level(TestMenu* m) {
        QD::Menu* current = nullptr;
        EXPECT_TRUE(run([&] { current = m->currentSubMenu(); }));
        return current;
    }
    std::string name(TestMenu* m) { return level(m)->getName().c_str(); }
    bool shown(QD::Window* w) { return ui->GetActiveWindow() == w; }
};

TEST_F(MenuWindowTest, LevelsListTheirEntriesAndChildLevelsOnceAndEnterOpensAChild) {
    TestMenu* menu = open_menu();
    EXPECT_TRUE(traced("MenuWindow activated"));
    // Root: the lists by name ("b" before "c"), a child level at its first entry.
    EXPECT_TRUE(shows(0, kMark + "Display      "));
    EXPECT_TRUE(shows(1, " Audio        "));
    QD::Menu* root = level(menu);
    std::vector<std::string> labels;
    ASSERT_TRUE(run([&] {
        for (int i = 0; i < root->getItemCount(); ++i)
            labels.push_back(root->getItemLabel(i));
        EXPECT_EQ(nullptr, root->getItemLabel(root->getItemCount()));
        EXPECT_EQ(nullptr, root->getItemCommand(-1));
        EXPECT_STREQ("display", root->getItemCommand(0));
        EXPECT_EQ(QD::MenuItem::NoCommand(), root->getItemCommand(1));
    }));
    EXPECT_EQ((std::vector<std::string>{"Display", "Audio", "Net", "Abcdefghijklmnopq", "Zone"}), labels);

    // A long label is cut to 13 cells.
    press(BN_DOWN);
    press(BN_DOWN);
    press(BN_DOWN);
    EXPECT_TRUE(shows(0, " Net          "));
    EXPECT_TRUE(shows(1, kMark + "Abcdefghijklm"));

    // Enter on "Audio": the level Set|Audio lists its two children once each.
    ASSERT_TRUE(run([&] { root->selectItem(1); }));
    press(BN_ENTER);
    EXPECT_TRUE(wait_until([&] { return name(menu) == "Set|Audio"; }));
    EXPECT_TRUE(shows(0, kMark + "Ring         "));
    EXPECT_TRUE(shows(1, " Volume       "));
    press(BN_ENTER);
    EXPECT_TRUE(wait_until([&] { return name(menu) == "Set|Audio|Ring"; }));
    EXPECT_TRUE(shows(0, kMark + "Tone         "));
    EXPECT_TRUE(shows(1, std::string(14, ' ')));

    // Escape goes back one level, which shows again as it was.
    press(BN_ESC);
    EXPECT_TRUE(wait_until([&] { return name(menu) == "Set|Audio"; }));
    EXPECT_TRUE(shows(0, kMark + "Ring         "));
    EXPECT_EQ(2, menu->openLevels());

    // A titled level: title row, one entry row.
    press(BN_ESC);
    EXPECT_TRUE(wait_until([&] { return name(menu) == "Set"; }));
    ASSERT_TRUE(run([&] { root = menu->currentSubMenu(); root->selectItemByLabel("Net"); }));
    press(BN_ENTER);
    EXPECT_TRUE(wait_until([&] { return name(menu) == "Set|Net"; }));
    EXPECT_TRUE(shows(0, "Network       "));
    EXPECT_TRUE(shows(1, kMark + "Address      "));
    press(BN_DOWN);
    EXPECT_TRUE(shows(1, kMark + "Gateway      "));

    // Menu closes every level and the window; a key other than the menu's
    // reaches the window below.
    press(BN_MENU);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
    EXPECT_TRUE(closed(menu));
    press(BN_FIVE);
    EXPECT_TRUE(wait_until([&] { return below->keys == std::vector<int>{BN_FIVE}; }));
    release(menu);
}

TEST_F(MenuWindowTest, TheSelectionWrapsAtBothEndsAndEachMovePostsAnEventAtTheFront) {
    TestMenu* menu = open_menu();
    ASSERT_TRUE(shows(0, kMark + "Display      "));
    menu->take();
    const struct {
        int key;
        const char* heard;
        const char* row1;
    } moves[] = {
        {BN_UP, "select 0>4", "Zone"},       // first: to the last
        {BN_DOWN2, "select 4>0", "Audio"},   // last: to the first
        {BN_DOWN, "select 0>1", "Audio"},
        {BN_UP2, "select 1>0", "Audio"},
    };
    for (const auto& m : moves) {
        // The key's event runs before an event queued before it.
        bool consumed = false;
        ASSERT_TRUE(run([&] {
            uitest::RunEvent* marker = new uitest::RunEvent([menu] { menu->record("marker"); });
            ui->Post(marker);
            QD::KeyEvent key(0, m.key);
            consumed = menu->handleEvent(&key);
        }));
        EXPECT_TRUE(consumed);
        ASSERT_TRUE(settle());
        EXPECT_EQ((std::vector<std::string>{m.heard, "marker"}), menu->take()) << m.key;
        const bool on_second = std::string(m.heard).back() != '0';
        EXPECT_TRUE(shows(1, (on_second ? kMark : std::string(" ")) + std::string(m.row1) +
                                 std::string(size_t(13 - std::strlen(m.row1)), ' ')))
            << m.key << " [" << row(1) << "]";
    }
    // Keys the menu does not know are not consumed.
    for (int key : {BN_FIVE, BN_HOLD, BN_FUNC}) {
        bool consumed = true;
        QD::KeyEvent event(0, key);
        ASSERT_TRUE(run([&] { consumed = menu->handleEvent(&event); }));
        EXPECT_FALSE(consumed) << key;
    }

    // A level of one entry: the selection stays and no event is posted.
    ASSERT_TRUE(run([&] { menu->currentSubMenu()->selectItem(1); }));
    press(BN_ENTER);
    press(BN_ENTER);
    ASSERT_TRUE(wait_until([&] { return name(menu) == "Set|Audio|Ring"; }));
    ASSERT_TRUE(settle());
    menu->take();
    press(BN_DOWN);
    press(BN_UP);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(menu->take().empty());
    EXPECT_TRUE(shows(0, kMark + "Tone         "));
    ASSERT_TRUE(run([&] { menu->close(); }));
    release(menu);
}

TEST_F(MenuWindowTest, SelectingAndFindingClampToTheEntriesAndFallBackToTheCurrentOne) {
    TestMenu* menu = open_menu();
    ASSERT_TRUE(shows(0, kMark + "Display      "));
    QD::Menu* root = level(menu);
    menu->take();
    const struct {
        int index;
        int selected;
        const char* event;
        const char* trace;
    } selects[] = {
        {99, 4, "select 0>4", "selectItem: new=4 cur=4 old=0 size=5"},
        {-3, 0, "select 4>0", "selectItem: new=0 cur=0 old=4 size=5"},
        {0, 0, "select 0>0", "selectItem: new=0 cur=0 old=0 size=5"}, // no change: still an event
        {3, 3, "select 0>3", "selectItem: new=3 cur=3 old=0 size=5"},
    };
    for (const auto& s : selects) {
        int got = -1;
        ASSERT_TRUE(run([&] { got = root->selectItem(s.index); }));
        EXPECT_EQ(s.selected, got) << s.index;
        ASSERT_TRUE(settle());
        EXPECT_EQ(std::vector<std::string>{s.event}, menu->take()) << s.index;
        EXPECT_TRUE(traced(s.trace)) << s.trace;
    }
    EXPECT_TRUE(shows(0, kMark + "Abcdefghijklm")) << "[" << row(0) << "][" << row(1) << "]";
    EXPECT_TRUE(shows(1, " Zone         "));

    // Entries: Display, Audio, Net, Abcdefghijklmnopq, Zone; current 3.
    const struct {
        int start;
        const char* text;
        bool exact;
        int found;
    } finds[] = {
        {0, "Net", true, 2},
        {0, "net", true, 3},    // exact and not there: the current one
        {0, "n", false, 2},     // begins with the upper-cased text
        {0, "ne", false, 3},    // "NE": no label begins so, none near: the current one
        {0, "Ab", false, 3},
        {0, "Y", false, 4},     // nearest first letter: 'Z'
        {0, "C", false, 0},     // the nearest first letter, 'D'
        {3, "Di", false, 3},    // from 3 on: 'A' is nearer than 'Z' 
        {4, "Net", true, 2},    // not from 4 on: searched again from 0
        {0, "\x01", false, 3},  // farther than the number of entries: the current one
    };
    for (const auto& f : finds) {
        int got = -2;
        ASSERT_TRUE(run([&] { got = root->findItem(f.start, f.text, f.exact); }));
        EXPECT_EQ(f.found, got) << f.start << " " << f.text;
    }

    const struct {
        int start;
        const char* pattern;
        int found;
    } patterns[] = {
        {0, "^a", 1},       // case-insensitive: Audio
        {2, "^A", 3},
        {0, "o$", 1},
        {0, "^q", 3},       // none: the current one
        {0, "([", 3},       // does not compile: the current one
    };
    for (const auto& p : patterns) {
        int got = -2;
        ASSERT_TRUE(run([&] { got = root->findItemMatching(p.start, p.pattern); }));
        EXPECT_EQ(p.found, got) << p.pattern;
    }
    ASSERT_TRUE(run([&] { menu->close(); }));
    release(menu);
}

TEST_F(MenuWindowTest, EnterOnACommandRunsItOnTheUIThreadAndUnhandledOnesAreLogged) {
    for (bool handles : {true, false}) {
        TestMenu* menu = open_menu(handles);
        ASSERT_TRUE(shows(0, kMark + "Display      "));
        menu->take();
        press(BN_ENTER);
        ASSERT_TRUE(settle());
        if (handles) {
            EXPECT_EQ(std::vector<std::string>{"command display"}, menu->take());
            pthread_t ui_thread{};
            ASSERT_TRUE(run([&] { ui_thread = pthread_self(); }));
            EXPECT_TRUE(pthread_equal(menu->command_thread, ui_thread));
        } else {
            EXPECT_TRUE(menu->take().empty());
            EXPECT_TRUE(traced("Unhandled menu command: display"));
        }
        EXPECT_TRUE(shown(menu));
        // Escape on the root closes the window; Menu with none open is taken.
        press(BN_ESC);
        EXPECT_TRUE(wait_until([&] { return shown(below); }));
        EXPECT_TRUE(closed(menu));
        bool consumed = false;
        QD::KeyEvent key(0, BN_MENU);
        ASSERT_TRUE(run([&] { consumed = menu->handleEvent(&key); }));
        EXPECT_TRUE(consumed);
        ASSERT_TRUE(settle());
        release(menu);
    }
    EXPECT_TRUE(below->keys.empty());
}

TEST_F(MenuWindowTest, ARebuildWhileCoveredRunsAtTheNextActivationAndKeepsTheSelection) {
    TestMenu* menu = open_menu();
    ASSERT_TRUE(shows(0, kMark + "Display      "));
    ASSERT_TRUE(run([&] { menu->currentSubMenu()->selectItem(4); }));
    QD::Window* cover = nullptr;
    ASSERT_TRUE(run([&] {
        cover = new screenstest::KeyRecorder(screen);
        cover->showAlt();
        menu->addMenu({{"Set", "Added", "added"}}, "a");
        menu->rebuild();
        EXPECT_STREQ("Zone", menu->currentSubMenu()->getItemLabel(4)); // not yet
    }));
    ASSERT_TRUE(run([&] { cover->close(); }));
    ASSERT_TRUE(wait_until([&] { return shown(menu); }));
    std::string fifth;
    int index = -1;
    ASSERT_TRUE(run([&] {
        fifth = menu->currentSubMenu()->getItemLabel(4);
        index = menu->currentSubMenu()->getCurrentIndex();
    }));
    EXPECT_EQ("Abcdefghijklmnopq", fifth); // "Added" came first
    EXPECT_EQ(4, index);
    EXPECT_TRUE(shows(0, " Net          "));
    EXPECT_TRUE(shows(1, kMark + "Abcdefghijklm"));
    ASSERT_TRUE(run([&] { menu->close(); }));
    release(menu);
}

TEST_F(MenuWindowTest, ALevelWithoutEntriesDrawsNothingAndTakesNoKey) {
    TestMenu* menu = nullptr;
    ASSERT_TRUE(run([&] {
        menu = new TestMenu(screen, "Empty", true);
        menu->showAlt();
    }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shows(0, std::string(14, ' ')));
    for (int key : {BN_DOWN, BN_UP, BN_ENTER}) {
        bool consumed = true;
        QD::KeyEvent event(0, key);
        ASSERT_TRUE(run([&] { consumed = menu->handleEvent(&event); }));
        EXPECT_FALSE(consumed) << key;
    }
    int selected = -2;
    ASSERT_TRUE(run([&] { selected = menu->currentSubMenu()->selectItem(3); }));
    EXPECT_EQ(-1, selected);
    press(BN_ESC);
    EXPECT_TRUE(wait_until([&] { return shown(below); }));
}

TEST_F(MenuWindowTest, WithNoLevelOpenEscapeClosesTheWindowAndMenuDoesNothing) {
    const struct {
        int key;
        bool closes;
    } cases[] = {{BN_ESC, true}, {BN_MENU, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TestMenu* menu = nullptr;
        ASSERT_TRUE(run([&] {
            menu = new TestMenu(screen, "Set", true, false);
            menu->addMenu({{"Set", "Display", "display"}}, "a");
            menu->showAlt();
            menu->addRef();
        }));
        ASSERT_TRUE(wait_until([&] { return shown(menu); }));
        int open = -1;
        ASSERT_TRUE(run([&] { open = menu->openLevels(); }));
        ASSERT_EQ(0, open);
        QD::KeyEvent key(0, c.key);
        EXPECT_TRUE(handle(menu, &key)); // consumed either way
        ASSERT_TRUE(settle());
        EXPECT_EQ(c.closes, closed(menu));
        EXPECT_EQ(c.closes, shown(below));
        EXPECT_EQ(!c.closes, shown(menu));
        if (!c.closes) {
            ASSERT_TRUE(run([&] { menu->close(); }));
        }
        ASSERT_TRUE(wait_until([&] { return shown(below); }));
        release(menu);
    }
    EXPECT_TRUE(below->keys.empty()); // neither key went on
}

using MenuWindowDeathTest = MenuWindowTest;

TEST_F(MenuWindowDeathTest, NoLevelOpenIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TestMenu bare(screen, "Set", true);
            bare.currentSubMenu();
        },
        "submenus_.size\\(\\)");
}

} // namespace
