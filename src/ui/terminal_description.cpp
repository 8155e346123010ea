// Reading a terminal description other than the screens' own. Kept apart from
// the terminals: <term.h> makes a macro of every capability's name.
#include "ui/curses_lock.h"
#include "ui/terminal.h"

#include <curses.h>
#include <term.h>

namespace QD {

std::string DescriptionString(const char* type, const char* capability) {
    if (!type || !*type || !capability)
        return std::string();
    CursesGuard curses;
    // setupterm makes its description the current one and sets LINES, COLS and
    // TABSIZE from it. No screen is current meanwhile (set_term with none leaves
    // the one before without its description), and all of it is put back after.
    TERMINAL* const description_before = cur_term;
    const int lines_before = LINES;
    const int cols_before = COLS;
    const int tabsize_before = TABSIZE;
    SCREEN* const screen_before = ::set_term(nullptr);
    std::string value;
    int status = 0;
    if (::setupterm(type, -1, &status) == OK) {
        const char* s = ::tigetstr(capability);
        if (s && s != reinterpret_cast<const char*>(-1))
            value = s;
        ::del_curterm(cur_term);
    }
    if (screen_before)
        ::set_term(screen_before);
    ::set_curterm(description_before);
    LINES = lines_before;
    COLS = cols_before;
    TABSIZE = tabsize_before;
    return value;
}

} // namespace QD
