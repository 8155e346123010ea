// A tree of menu entries on the two-line display, one level at a time.
//
// A concrete menu derives from QD::MenuWindow, adds its definition lists with
// addMenu and acts on the commands of its entries in onCommand. An entry's path
// names the level it belongs to: level names joined by "|", the root's first
// ("A" for an entry of the root level A, "A|B" for one of its child level B).
// A level lists its own entries and, once each at the place of the first entry
// below it, its child levels; entries with an empty label are never listed.
//
//   >Network      (title row when the level has one: then one entry row)
//    Audio        mark 0x8A on the selected entry, labels cut to 13 characters
//
// The arrows move the selection (wrapping at both ends), Enter opens a child
// level or runs the entry's command on the UI thread (CmdMenuEvent), Escape
// closes one level (the window when none is open) and Menu all of them; closing
// the last level closes the window (isClosed). A moved selection posts a QD::SelectMenuEvent. A level
// without entries draws nothing and takes no key. UI thread only.
#pragma once

#include "core/qd_key_event.h"
#include "core/qd_string.h"
#include "ui/ui_window.h"

#include <cstring>
#include <map>
#include <vector>

struct tagITEM;
struct tagMENU;

namespace QD {

class MenuWindow;

struct MenuItem {
    MenuItem() = default;
    MenuItem(const char* path_, const char* label_, const char* command_, const char* title_ = "")
        : path(path_), label(label_), command(command_), title(title_) {}

    String path;
    String label;
    // Not owned and not copied; child-level entries carry NoCommand().
    const char* command = nullptr;
    String title;

    // The marker of an entry that opens a child level (compared by address).
    static const char* NoCommand();
};

// One open level, as concrete menus and listeners see it.
class Menu {
public:
    virtual ~Menu() = default;
    virtual const String& getName() = 0;
    // Clamped to the entries; returns the current index.
    virtual int selectItem(int index) = 0;
    virtual int selectItemByLabel(const char* text) = 0;
    virtual int findItem(int start, const char* text, bool exact) = 0;
    virtual int findItemMatching(int start, const char* pattern) = 0;
    virtual void setTopRow(int row) = 0;
    virtual int getTopRow() = 0;
    // Null for an index outside the entries.
    virtual const char* getItemLabel(int index) = 0;
    virtual const char* getItemCommand(int index) = 0;
    virtual int getItemCount() = 0;
    // -1 when there is no current entry.
    virtual int getCurrentIndex() = 0;
    // A request of the curses menu driver (REQ_DOWN_ITEM, ...).
    virtual int drive(int request) = 0;
    virtual Window* getWindow() = 0;
    virtual void setMark(const char* mark) = 0;
};

class SubMenu : public Menu, public UIWindow {
public:
    enum { NAME_CELLS = 13, MARK = 0x8A };

    SubMenu(MenuWindow* parent, const char* path);
    ~SubMenu() override;

    const String& getName() override { return name_; }
    int selectItem(int index) override;
    int selectItemByLabel(const char* text) override;
    int findItem(int start, const char* text, bool exact) override;
    int findItemMatching(int start, const char* pattern) override;
    void setTopRow(int row) override;
    int getTopRow() override;
    const char* getItemLabel(int index) override;
    const char* getItemCommand(int index) override;
    int getItemCount() override;
    int getCurrentIndex() override;
    int drive(int request) override;
    Window* getWindow() override { return this; }
    void setMark(const char* mark) override;

    bool handleEvent(QDEvent* event) override;
    // The parent is active and this is its current level.
    bool isActive() override;
    void refresh(bool redraw_all) override;

    const String& getTitle() const { return title_; }

private:
    bool moveSelection(bool down);
    // Draws the mark's glyphs on the current entry's row when curses cannot
    // draw them from the menu's mark text.
    void paintMark();

    String name_;
    String title_;
    std::vector<tagITEM*> items_;
    std::vector<char*> names_;
    tagMENU* menu_ = nullptr;
    std::vector<MenuItem> entries_;
    MenuWindow* parent_;
    Window* sub_ = nullptr;
    String mark_;
    bool mark_painted_ = false; // mark_ is drawn by paintMark
};

class MenuWindow : public UIWindow {
public:
    MenuWindow(Screen* screen, const char* root_path);
    // Deletes the levels still open.
    ~MenuWindow() override;

    void refresh(bool redraw_all) override;
    bool handleEvent(QDEvent* event) override;
    void activate(Window* previous) override;
    // Opens the root level.
    void onCreate() override;

    virtual std::vector<MenuItem> getItems(const char* path);
    virtual void openSubMenu(const char* path);
    virtual String getTitle(const char* path);
    virtual void executeItem(const MenuItem& entry);
    // Logs "Unhandled menu command: %s".
    virtual void onCommand(const char* command);
    virtual bool isClosed() { return closed_; }

    // A name already present keeps its first list.
    void addMenu(const std::vector<MenuItem>& list, const char* name);
    // Closes the current level; closing the last one closes the window.
    void closeSubMenu();
    // Asserts that a level is open.
    Menu* currentSubMenu();
    // Builds the current level again from the definitions, keeping its top row
    // and selection; while the window is inactive, at its next activation.
    void rebuild();
    int openLevels() const { return static_cast<int>(submenus_.size()); }

private:
    friend class SubMenu;

    struct ByName {
        bool operator()(const String& a, const String& b) const { return std::strcmp(a.c_str(), b.c_str()) < 0; }
    };

    std::vector<SubMenu*> submenus_;
    String root_;
    bool closed_ = false;
    bool rebuild_pending_ = false;
    std::map<String, std::vector<MenuItem>, ByName> definitions_;
};

// The selection of the current level moved (from a key, at the front of the UI
// queue; from selectItem, at its back).
class SelectMenuEvent : public UIEvent {
public:
    SelectMenuEvent(int previous, int current) : previous_(previous), current_(current) {}
    int GetPrevious() const { return previous_; }
    int GetCurrent() const { return current_; }
    // "SelectMenuEvent: prev=%d cur=%d"
    String dump() const override;

private:
    int32_t previous_;
    int32_t current_;
};

} // namespace QD

// Runs a chosen entry's command on the UI thread (the menu window's
// executeItem); it owns neither the window nor the entry.
class CmdMenuEvent : public QD::NonDispatchEvent {
public:
    CmdMenuEvent(QD::MenuWindow* window, const QD::MenuItem* entry) : window_(window), entry_(entry) {}
    void execute() override;
    // "CmdMenuEvent: <command>"
    QD::String dump() const override;

private:
    QD::MenuWindow* window_;
    const QD::MenuItem* entry_;
};
