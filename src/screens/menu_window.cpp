#include "screens/menu_window.h"

#include "core/qd_button.h"
#include "core/qd_regex.h"
#include "esl/esl_assert.h"
#include "ui/curses_lock.h"

#include <cstdlib>
#include <cstring>
#include <curses.h>
#include <menu.h>
#include <set>
#include <string>

namespace QD {

namespace {

const char kNoCommand[] = "";

// Bytes curses draws only through the alternate character set (the display's
// own glyphs) or not at all.
bool is_glyph(unsigned char c) { return c < 0x20 || c >= 0x80; }

bool is_key(QDEvent* event, int function) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    return key && key->GetFunction() == function;
}

} // namespace

const char* MenuItem::NoCommand() { return kNoCommand; }

// ---------------------------------------------------------------- one level

SubMenu::SubMenu(MenuWindow* parent, const char* path)
    : UIWindow(parent->getScreen(), 0, 0, SCREEN_COLS, 2), name_(path ? path : ""), parent_(parent) {
    title_ = parent->getTitle(name_.c_str());
    entries_ = parent->getItems(name_.c_str());
    const bool titled = !title_.empty();
    CursesGuard curses;
    for (const MenuItem& entry : entries_) {
        // Every label takes thirteen cells: cut, or padded with blanks so that a
        // shorter one clears what a longer one left.
        std::string cells(entry.label.c_str(), std::min<size_t>(entry.label.length(), NAME_CELLS));
        cells.resize(NAME_CELLS, ' ');
        char* copy = ::strdup(cells.c_str());
        names_.push_back(copy);
        items_.push_back(::new_item(copy, copy));
    }
    items_.push_back(nullptr);
    if (entries_.empty())
        return; // nothing to show and no key to take
    menu_ = ::new_menu(items_.data());
    if (!menu_) {
        error("SubMenu %s: no curses menu", name_.c_str());
        return;
    }
    ::menu_opts_off(menu_, O_SHOWDESC);
    ::menu_opts_on(menu_, O_ONEVALUE);
    ::set_menu_fore(menu_, 0);
    ::set_menu_back(menu_, 0);
    const char mark[] = {static_cast<char>(MARK), '\0'};
    setMark(mark);
    ::set_menu_format(menu_, titled ? 1 : 2, 1);
    ::set_menu_win(menu_, static_cast<WINDOW*>(getCursesWindow()));
    sub_ = new Window(this, 0, titled ? 1 : 0, SCREEN_COLS, titled ? 1 : 2);
    ::set_menu_sub(menu_, static_cast<WINDOW*>(sub_->getCursesWindow()));
    ::post_menu(menu_);
    paintMark();
    if (titled)
        printf(0, 0, "%.14s", title_.c_str());
}

SubMenu::~SubMenu() {
    CursesGuard curses;
    if (menu_) {
        ::unpost_menu(menu_);
        ::free_menu(menu_);
    }
    for (ITEM* item : items_)
        if (item)
            ::free_item(item);
    for (char* name : names_)
        ::free(name);
}

void SubMenu::setMark(const char* mark) {
    if (!menu_ || !mark)
        return;
    CursesGuard curses;
    mark_ = mark;
    mark_painted_ = false;
    for (size_t i = 0; i < mark_.length(); ++i)
        mark_painted_ = mark_painted_ || is_glyph(static_cast<unsigned char>(mark_.c_str()[i]));
    // Curses would spell such bytes out ("~J"): it gets blanks of the same width
    // and the level draws the glyphs itself.
    ::set_menu_mark(menu_, mark_painted_ ? std::string(mark_.length(), ' ').c_str() : mark);
    paintMark();
}

void SubMenu::paintMark() {
    if (!menu_ || !mark_painted_ || !sub_)
        return;
    CursesGuard curses;
    ITEM* current = ::current_item(menu_);
    int rows = 0, columns = 0;
    ::menu_format(menu_, &rows, &columns);
    if (!current)
        return;
    const int row = ::item_index(current) - ::top_row(menu_);
    if (row < 0 || row >= rows)
        return;
    auto* w = static_cast<WINDOW*>(sub_->getCursesWindow());
    for (size_t i = 0; i < mark_.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(mark_.c_str()[i]);
        mvwaddch(w, row, static_cast<int>(i), is_glyph(c) ? chtype(c) | A_ALTCHARSET : chtype(c));
    }
    ::wsyncup(w);
}

bool SubMenu::isActive() {
    return parent_->isActive() && !parent_->submenus_.empty() && parent_->submenus_.back() == this;
}

void SubMenu::refresh(bool redraw_all) {
    paintMark();
    UIWindow::refresh(redraw_all);
}

int SubMenu::getItemCount() {
    if (!menu_)
        return 0;
    CursesGuard curses;
    return ::item_count(menu_);
}

int SubMenu::getCurrentIndex() {
    if (!menu_)
        return -1;
    CursesGuard curses;
    ITEM* current = ::current_item(menu_);
    return current ? ::item_index(current) : -1;
}

int SubMenu::drive(int request) {
    if (!menu_)
        return E_NOT_CONNECTED;
    CursesGuard curses;
    const int result = ::menu_driver(menu_, request);
    paintMark();
    return result;
}

void SubMenu::setTopRow(int row) {
    if (!menu_)
        return;
    CursesGuard curses;
    ::set_top_row(menu_, row);
    paintMark();
}

int SubMenu::getTopRow() {
    if (!menu_)
        return 0;
    CursesGuard curses;
    return ::top_row(menu_);
}

const char* SubMenu::getItemLabel(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        return nullptr;
    return entries_[size_t(index)].label.c_str();
}

const char* SubMenu::getItemCommand(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        return nullptr;
    return entries_[size_t(index)].command;
}

int SubMenu::selectItem(int index) {
    const int old_index = getCurrentIndex();
    const int count = getItemCount();
    if (index > count - 1)
        index = count - 1;
    if (index < 0)
        index = 0;
    if (menu_) {
        CursesGuard curses;
        ::set_current_item(menu_, items_[size_t(index)]);
        int rows = 0, columns = 0;
        ::menu_format(menu_, &rows, &columns);
        if (count > rows) {
            // Scrolls the selection away from the edge of the window where it can.
            const int top = ::top_row(menu_);
            if (index < 2) {
                if (index + 2 < count) {
                    for (int request : {REQ_DOWN_ITEM, REQ_DOWN_ITEM, REQ_UP_ITEM, REQ_UP_ITEM})
                        ::menu_driver(menu_, request);
                } else if (index + 1 < count) {
                    for (int request : {REQ_DOWN_ITEM, REQ_UP_ITEM})
                        ::menu_driver(menu_, request);
                }
            } else {
                for (int request : {REQ_UP_ITEM, REQ_UP_ITEM, REQ_DOWN_ITEM, REQ_DOWN_ITEM})
                    ::menu_driver(menu_, request);
            }
            ::set_top_row(menu_, top);
            ::set_current_item(menu_, items_[size_t(index)]);
        }
    }
    refresh(true);
    const int current = getCurrentIndex();
    diag("selectItem: new=%d cur=%d old=%d size=%d", index, current, old_index, count);
    postEvent(new SelectMenuEvent(old_index, current), false);
    return current;
}

int SubMenu::selectItemByLabel(const char* text) { return selectItem(findItem(0, text, true)); }

int SubMenu::findItem(int start, const char* text, bool exact) {
    const int current = getCurrentIndex();
    if (!text)
        return current;
    const int count = static_cast<int>(entries_.size());
    const size_t length = std::strlen(text);
    String upper(text);
    upper.to_upper();
    int result = -1;
    int best = -1;
    int best_distance = count;
    for (int i = start < 0 ? 0 : start; i < count && result < 0; ++i) {
        const char* name = entries_[size_t(i)].label.c_str();
        if (exact) {
            if (std::strcmp(text, name) == 0)
                result = i;
        } else if (std::strncmp(name, text, length) == 0 || std::strncmp(name, upper.c_str(), length) == 0) {
            result = i;
        } else {
            const int distance = std::abs(int(static_cast<unsigned char>(name[0])) - int(static_cast<unsigned char>(text[0])));
            if (distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
    }
    if (result < 0)
        result = best;
    if (result < 0) {
        result = current;
        if (start > 0) {
            const int again = findItem(0, text, exact);
            if (again >= 0)
                result = again;
        }
    }
    return result;
}

int SubMenu::findItemMatching(int start, const char* pattern) {
    RegEx expression(pattern ? pattern : "", REG_EXTENDED | REG_ICASE);
    for (int i = start < 0 ? 0 : start; i < static_cast<int>(entries_.size()); ++i)
        if (expression.match(entries_[size_t(i)].label.c_str(), 0))
            return i;
    return getCurrentIndex();
}

bool SubMenu::moveSelection(bool down) {
    const int before = getCurrentIndex();
    const int last = getItemCount() - 1;
    if (down)
        drive(before == last ? REQ_FIRST_ITEM : REQ_DOWN_ITEM);
    else
        drive(before == 0 ? REQ_LAST_ITEM : REQ_UP_ITEM);
    const int after = getCurrentIndex();
    if (after != before)
        postEvent(new SelectMenuEvent(before, after), true);
    refresh(false);
    return true;
}

bool SubMenu::handleEvent(QDEvent* event) {
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (!key || !menu_)
        return false;
    switch (key->GetFunction()) {
    case BN_DOWN:
    case BN_DOWN2:
        return moveSelection(true);
    case BN_UP:
    case BN_UP2:
        return moveSelection(false);
    case BN_ENTER: {
        const int index = getCurrentIndex();
        if (index < 0)
            return true;
        const MenuItem& entry = entries_[size_t(index)];
        if (entry.command == MenuItem::NoCommand()) {
            String child(name_);
            child += "|";
            child += entry.label;
            parent_->openSubMenu(child.c_str());
        } else {
            postEvent(new CmdMenuEvent(parent_, &entry), true);
        }
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------- the window

MenuWindow::MenuWindow(Screen* screen, const char* root_path)
    : UIWindow(screen, 0, 0, SCREEN_COLS, 2), root_(root_path ? root_path : "") {}

// A window deleted with levels still open (not closed through them) takes them
// along rather than leaving them behind.
MenuWindow::~MenuWindow() {
    for (SubMenu* level : submenus_)
        delete level;
}

void MenuWindow::addMenu(const std::vector<MenuItem>& list, const char* name) {
    definitions_.emplace(String(name ? name : ""), list);
}

std::vector<MenuItem> MenuWindow::getItems(const char* path) {
    std::vector<MenuItem> result;
    std::set<std::string> listed;
    const size_t length = std::strlen(path);
    for (const auto& definition : definitions_) {
        for (const MenuItem& entry : definition.second) {
            if (entry.label.empty())
                continue;
            const char* entry_path = entry.path.c_str();
            if (std::strcmp(entry_path, path) == 0) {
                listed.insert(entry.label.c_str());
                result.push_back(entry);
            } else if (entry.path.length() > length && std::strncmp(entry_path, path, length) == 0 &&
                       entry_path[length] == '|') {
                const char* rest = entry_path + length + 1;
                const std::string child(rest, std::strcspn(rest, "|"));
                if (listed.insert(child).second)
                    result.emplace_back(path, child.c_str(), MenuItem::NoCommand());
            }
        }
    }
    return result;
}

String MenuWindow::getTitle(const char* path) {
    for (const auto& definition : definitions_)
        for (const MenuItem& entry : definition.second)
            if (std::strcmp(entry.path.c_str(), path) == 0 && !entry.title.empty())
                return entry.title;
    return String();
}

void MenuWindow::openSubMenu(const char* path) {
    auto* level = new SubMenu(this, path);
    submenus_.push_back(level);
    level->refresh(true);
}

void MenuWindow::closeSubMenu() {
    if (!submenus_.empty()) {
        SubMenu* level = submenus_.back();
        submenus_.pop_back();
        level->destroy();
    }
    if (submenus_.empty()) {
        closed_ = true;
        close();
    } else {
        submenus_.back()->refresh(true);
    }
}

Menu* MenuWindow::currentSubMenu() {
    if (submenus_.empty())
        esl_assertion_failed("UI/MenuWindow", __LINE__, "submenus_.size()");
    return submenus_.back();
}

void MenuWindow::rebuild() {
    if (!isActive()) {
        rebuild_pending_ = true;
        return;
    }
    if (submenus_.empty())
        return; // the root level opens at the first activation
    SubMenu* level = submenus_.back();
    const int index = level->getCurrentIndex();
    const int top = level->getTopRow();
    const String name = level->getName();
    submenus_.pop_back();
    level->destroy();
    openSubMenu(name.c_str());
    SubMenu* fresh = submenus_.back();
    fresh->setTopRow(top);
    fresh->selectItem(index);
}

void MenuWindow::executeItem(const MenuItem& entry) { onCommand(entry.command); }

void MenuWindow::onCommand(const char* command) { diag("Unhandled menu command: %s", command ? command : ""); }

void MenuWindow::refresh(bool redraw_all) {
    if (!submenus_.empty())
        submenus_.back()->refresh(redraw_all);
}

bool MenuWindow::handleEvent(QDEvent* event) {
    if (is_key(event, BN_MENU)) {
        while (!submenus_.empty())
            closeSubMenu();
        return true;
    }
    if (is_key(event, BN_ESC)) {
        // One level back; with none open the window closes.
        closeSubMenu();
        return true;
    }
    if (submenus_.empty())
        return false;
    return submenus_.back()->handleEvent(event);
}

void MenuWindow::activate(Window*) {
    diag("MenuWindow activated");
    if (rebuild_pending_) {
        rebuild_pending_ = false;
        rebuild();
    }
    hideCursor();
}

void MenuWindow::onCreate() { openSubMenu(root_.c_str()); }

String SelectMenuEvent::dump() const {
    String text;
    text.format("SelectMenuEvent: prev=%d cur=%d", static_cast<int>(previous_), static_cast<int>(current_));
    return text;
}

} // namespace QD

void CmdMenuEvent::execute() { window_->executeItem(*entry_); }

QD::String CmdMenuEvent::dump() const {
    QD::String text;
    text.format("CmdMenuEvent: %s", entry_ && entry_->command ? entry_->command : "");
    return text;
}
