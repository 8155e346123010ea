#include "support/vterm_screen.h"

#include <vterm.h>

namespace qdtest {

VtermScreen::VtermScreen(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    VTermScreen* screen = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen, 1);
}

VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

std::string VtermScreen::text(int row, int col, int count) const {
    VTermScreen* screen = vterm_obtain_screen(vt_);
    std::string out;
    for (int c = col; c < col + count; ++c) {
        VTermScreenCell cell;
        VTermPos pos{row, c};
        if (!vterm_screen_get_cell(screen, pos, &cell) || cell.chars[0] == 0)
            out += ' ';
        else
            out += static_cast<char>(cell.chars[0] < 128 ? cell.chars[0] : '?');
    }
    return out;
}

} // namespace qdtest
