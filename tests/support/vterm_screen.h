// A terminal emulator in the test process (libvterm): what a program writes to a
// terminal goes in, the cells a user would see come out.
#pragma once

#include <string>

struct VTerm;

namespace qdtest {

class VtermScreen {
public:
    VtermScreen(int rows, int cols);
    ~VtermScreen();
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    // Output of the program, in any pieces.
    void feed(const std::string& bytes);
    // The characters of row `row` from column `col`, `count` cells (blank cells
    // as spaces).
    std::string text(int row, int col, int count) const;

private:
    VTerm* vt_;
};

} // namespace qdtest
