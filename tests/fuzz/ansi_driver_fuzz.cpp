// The display's terminal driver fed what curses might write: any byte stream.
// Nothing may crash, the cursor never leaves the 2 x 14 display, and the cursor
// reports waiting for curses stay bounded.
#include "fuzz_support.h"

#include "drivers/display.h"
#include "ui/ansi_driver.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    QD::NullDisplay display;
    QD::AnsiDriver driver(nullptr, &display);
    for (size_t i = 0; i < size; ++i) {
        driver.put_char(data[i]);
        int x = -1, y = -1;
        display.GetCursor(&x, &y);
        if (x < 0 || x >= QD::Display::SCREEN_COL || y < 0 || y >= QD::Display::SCREEN_LINE)
            std::abort();
    }
    QD::String reply;
    const int n = driver.get_key(reply, 0);
    if (n < 0 || n > QD::AnsiDriver::MAX_REPLY + 16 || size_t(n) != reply.length())
        std::abort();
    return 0;
}
