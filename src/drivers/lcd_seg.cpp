#include "drivers/lcd_seg.h"

#include "core/qd_timer_clock.h"
#include "devices/lcd_ioctl.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/device_file.h"
#include "system/sys_utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

#define LCD_LOG(level, ...)                                                                                            \
    do {                                                                                                               \
        ESL_Debug_Group& lcd_group = LcdLog::instance();                                                               \
        if (lcd_group.is_enabled(level))                                                                               \
            lcd_group.print(level, __VA_ARGS__);                                                                       \
    } while (0)

LcdLog::LcdLog() : ESL_Debug_Group("lcd", true, 1, DEFAULT_FORMAT) {}

ESL_Debug_Group& LcdLog::instance() { return *ESL_Singleton<LcdLog>::instance(); }

namespace {

enum { SEG_A = 1, SEG_B, SEG_C, SEG_D, SEG_E, SEG_F, SEG_G, SEG_X };

const int kBlinkMs = 500;

// A glyph: its own character, then its segment numbers, ended by 0.
struct Glyph {
    uint8_t sym;
    uint8_t segs[9];
};

// The segment font, indexed by the character byte; sym 0 where there is no glyph.
struct SegmentFont {
    Glyph glyphs[256];

    SegmentFont() {
        std::memset(glyphs, 0, sizeof glyphs);
        set("0O", {SEG_A, SEG_B, SEG_C, SEG_D, SEG_E, SEG_F});
        set("1Il", {SEG_B, SEG_C});
        set("2Zz", {SEG_A, SEG_B, SEG_D, SEG_E, SEG_G});
        set("3", {SEG_A, SEG_B, SEG_C, SEG_D, SEG_G});
        set("4", {SEG_B, SEG_C, SEG_F, SEG_G});
        set("5Ss", {SEG_A, SEG_C, SEG_D, SEG_F, SEG_G});
        set("6", {SEG_A, SEG_C, SEG_D, SEG_E, SEG_F, SEG_G});
        set("7", {SEG_A, SEG_B, SEG_C});
        set("8", {SEG_A, SEG_B, SEG_C, SEG_D, SEG_E, SEG_F, SEG_G});
        set("9", {SEG_A, SEG_B, SEG_C, SEG_D, SEG_F, SEG_G});
        set("*", {SEG_C, SEG_F, SEG_G});
        set("#", {SEG_C, SEG_D, SEG_E, SEG_G});
        set(".:", {SEG_X});
        set(" ", {});
        set("-", {SEG_G});
        set("_", {SEG_D});
        set("[", {SEG_A, SEG_D, SEG_E, SEG_F});
        set("]", {SEG_A, SEG_B, SEG_C, SEG_D});
        set("Aa", {SEG_A, SEG_B, SEG_C, SEG_E, SEG_F, SEG_G});
        set("Bb", {SEG_C, SEG_D, SEG_E, SEG_F, SEG_G});
        set("C", {SEG_A, SEG_D, SEG_E, SEG_F});
        set("c", {SEG_D, SEG_E, SEG_G});
        set("Dd", {SEG_B, SEG_C, SEG_D, SEG_E, SEG_G});
        set("Ee", {SEG_A, SEG_D, SEG_E, SEG_F, SEG_G});
        set("Ff", {SEG_A, SEG_E, SEG_F, SEG_G});
        set("Gg", {SEG_A, SEG_C, SEG_D, SEG_E, SEG_F});
        set("H", {SEG_B, SEG_C, SEG_E, SEG_F, SEG_G});
        set("h", {SEG_C, SEG_E, SEG_F, SEG_G});
        set("i", {SEG_C});
        set("J", {SEG_B, SEG_C, SEG_D});
        set("j", {SEG_C, SEG_D});
        set("L", {SEG_D, SEG_E, SEG_F});
        set("Nn", {SEG_C, SEG_E, SEG_G});
        set("o\x8B", {SEG_C, SEG_D, SEG_E, SEG_G});
        set("Pp", {SEG_A, SEG_B, SEG_E, SEG_F, SEG_G});
        set("Rr", {SEG_E, SEG_G});
        set("Tt", {SEG_D, SEG_E, SEG_F, SEG_G});
        set("U", {SEG_B, SEG_C, SEG_D, SEG_E, SEG_F});
        set("u", {SEG_C, SEG_D, SEG_E});
        set("Yy", {SEG_B, SEG_C, SEG_D, SEG_F, SEG_G});
        set("\x89", {SEG_A, SEG_B, SEG_C, SEG_D, SEG_E, SEG_F, SEG_G, SEG_X});
    }

    void set(const char* chars, std::initializer_list<uint8_t> segs) {
        for (const char* p = chars; *p; ++p) {
            Glyph& g = glyphs[uint8_t(*p)];
            g.sym = uint8_t(*p);
            size_t n = 0;
            for (uint8_t s : segs)
                g.segs[n++] = s;
            g.segs[n] = 0;
        }
    }
    const Glyph* find(uint8_t ch) const { return glyphs[ch].sym ? &glyphs[ch] : nullptr; }
};

const SegmentFont& font() {
    static const SegmentFont table;
    return table;
}

// The wiring of a position: per segment 1..8 its COM line (0: absent) and SEG line.
struct Wire {
    int com;
    int seg;
};

void position_map(int col, int row, Wire w[9]) {
    const int c0 = row == 0 ? 1 : 5;
    const int hi = 2 * col + 2, lo = 2 * col + 1;
    w[0] = {0, 0};
    w[SEG_A] = {c0, hi};
    w[SEG_B] = {c0 + 1, hi};
    w[SEG_C] = {c0 + 2, hi};
    w[SEG_D] = {c0 + 3, hi};
    w[SEG_E] = {c0 + 2, lo};
    w[SEG_F] = {c0, lo};
    w[SEG_G] = {c0 + 1, lo};
    w[SEG_X] = {0, 0};
    if (col == 3 || col == 6 || col == 9)
        w[SEG_X] = {c0 + 3, lo};
    if (col == 7 || col == 10) {
        w[SEG_C] = {c0 + 3, hi};
        w[SEG_D] = {c0 + 3, lo};
        w[SEG_G] = {c0 + 2, hi};
        w[SEG_X] = {c0 + 1, lo};
    }
}

} // namespace

uint32_t LCD_SEG::now_ms() { return uint32_t(QD::TimerClock::current()->monotonic_us() / 1000); }

LCD_SEG::LCD_SEG() : ESL_Thread("") {
    font();
    last_cursor_ms = now_ms();
    fd_lcd = qd::dev::open("/dev/lcd", O_WRONLY | O_CLOEXEC);
    if (fd_lcd < 0)
        throw ESL_Exception("Cannot open device /dev/lcd : %s", error_text(errno));
    fd_cmd = qd::dev::open("/dev/lcd_cmd", O_RDWR | O_CLOEXEC);
    if (fd_cmd < 0) {
        int err = errno;
        close_devices();
        throw ESL_Exception("Cannot open device /dev/lcd_cmd : %s", error_text(err));
    }
    try {
        send_command(kv::LCD_CMD_CLEAR);
        send_command(kv::LCD_CMD_ON);
    } catch (...) {
        close_devices();
        throw;
    }
    start();
    LCD_LOG(1, "LCD Thread started\n");
}

LCD_SEG::~LCD_SEG() {
    stop();
    close_devices();
}

void LCD_SEG::close_devices() {
    if (fd_lcd >= 0)
        qd::dev::close(fd_lcd);
    if (fd_cmd >= 0)
        qd::dev::close(fd_cmd);
    fd_lcd = fd_cmd = -1;
}

void LCD_SEG::send_command(uint8_t cmd) {
    if (qd::dev::write(fd_cmd, &cmd, 1) != 1)
        throw ESL_Exception("lcd_cmd write failed: %s", error_text(errno));
    LCD_LOG(3, "xmt cmd: %x\n", unsigned(cmd));
}

void LCD_SEG::write_nibbles(const uint8_t* buf, int address, int count) {
    LCD_LOG(4, "phy_addr=%d  nibles=%d buf=[0x%02x 0x%02x]\n", address, count, unsigned(buf[0]),
            unsigned(count > 2 ? buf[1] : 0));
    kv::LcdNibbleRequest r = {address, count, const_cast<uint8_t*>(buf)};
    if (qd::dev::ioctl(fd_lcd, kv::LCD_WRITE_NIBBLES, &r) == -1) {
        int err = errno;
        throw ESL_Exception("lcd write %d nibbles failed: %d %s", count, err, error_text(err));
    }
}

void LCD_SEG::merge_nibbles(const uint8_t* buf, int address, int count) {
    ESL_ASSERT(count / 2 < 64);
    LCD_LOG(4, "phy_addr=%d  nibles=%d buf=[0x%02x 0x%02x]\n", address, count, unsigned(buf[0]),
            unsigned(count > 2 ? buf[1] : 0));
    uint8_t local[64];
    std::memset(local, 0, sizeof local);
    kv::LcdNibbleRequest r = {address, count < 64 ? count : 64, local};
    if (qd::dev::ioctl(fd_lcd, kv::LCD_READ_NIBBLES, &r) == -1) {
        int err = errno;
        throw ESL_Exception("lcd read %d nibbles failed: %d %s", count, err, error_text(err));
    }
    for (int i = 0; i < (count + 1) / 2 && i < 64; ++i)
        local[i] = uint8_t(local[i] | buf[i]);
    if (qd::dev::ioctl(fd_lcd, kv::LCD_WRITE_NIBBLES, &r) == -1) {
        int err = errno;
        throw ESL_Exception("lcd write %d nibbles failed: %d %s", count, err, error_text(err));
    }
}

void LCD_SEG::DrawChar(int x, int y, uint8_t ch) {
    const Glyph* glyph = font().find(ch);
    if (!glyph) {
        LCD_LOG(3, "'%c' (%d) not printable\n", ch, int(ch));
        return;
    }
    if (!inside(x, y)) {
        LCD_LOG(3, "(%d,%d) invalid coords; sym discarded\n", x, y);
        return;
    }
    if (ch == ':' && x != 7 && x != 10) {
        LCD_LOG(1, "(%d,%d) invalid coords for colon\n", x, y);
        return;
    }
    const int pos = y == 0 ? x + SCREEN_COL : x;
    LCD_LOG(3, "'%c' @ (%d,%d)...sym='%c' phy_pos=%d\n", ch, x, y, glyph->sym, pos);
    Wire w[9];
    position_map(x, y, w);
    const int top = w[SEG_A].seg;
    uint8_t high = 0, low = 0;
    for (const uint8_t* s = glyph->segs; *s; ++s) {
        const Wire& wire = w[*s];
        if (!wire.com)
            continue;
        const uint8_t bit = uint8_t(8 >> ((wire.com - 1) % 4));
        if (wire.seg < top)
            low = uint8_t(low | bit);
        else
            high = uint8_t(high | bit);
    }
    high = uint8_t(high << 4);
    low = uint8_t(low << 4);
    const int address = 2 * (top - 1) + (w[SEG_A].com >= 5 ? 1 : 0);
    if (ch == '.') {
        merge_nibbles(&high, address, 1);
        merge_nibbles(&low, address - 2, 1);
    } else {
        write_nibbles(&high, address, 1);
        write_nibbles(&low, address - 2, 1);
    }
}

void LCD_SEG::DrawCursor(bool on) {
    {
        QD::MonitorLock m(this);
        last_cursor_ms = now_ms();
        ++changes_;
        m.notifyAll();
    }
    if (on == cursor_drawn)
        return;
    const int x = cursor_x(), y = cursor_y();
    if (on)
        DrawChar(x, y, '_');
    else if (inside(x, y)) // a cursor stored outside the screen has no cell to restore
        DrawChar(x, y, CharAt(x, y));
    cursor_drawn = on;
    LCD_LOG(4, "%s: '%d'\n", "DrawCursor", int(on));
}

void LCD_SEG::wakeup() {
    QD::MonitorLock m(this);
    m.notifyAll();
}

void LCD_SEG::execute() {
    pthread_setname_np(pthread_self(), "lcd_cursor");
    while (!stop_requested()) {
        uint64_t seen;
        {
            QD::MonitorLock m(this);
            seen = changes_;
        }
        unsigned long due_in = 0; // 0: nothing due until the cursor changes
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (blink && CursorOn()) {
                const int32_t since = int32_t(now_ms() - last_cursor_ms);
                if (since >= kBlinkMs) {
                    DrawCursor(!cursor_drawn);
                    continue;
                }
                due_in = static_cast<unsigned long>(kBlinkMs - since);
            }
        }
        QD::MonitorLock m(this);
        if (stop_requested() || changes_ != seen)
            continue;
        m.wait(due_in ? QD::TimerClock::current()->wait_ms(due_in) : 0);
    }
}

void LCD_SEG::set_contrast(int16_t level) {
    if (level < 0)
        level = 0;
    if (level > 20)
        level = 20;
    const int value = level * 255 / 20;
    LCD_LOG(1, "set_contrast: %d->%d\n", int(level), value);
    contrast_ = level;
    proc_sys_dev_write("kv/lcd_contrast", value);
}

bool LCD_SEG::ResetController() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
        send_command(kv::LCD_CMD_CLEAR);
        send_command(kv::LCD_CMD_ON);
    } catch (const ESL_Exception& e) {
        LCD_LOG(0, "controller reset failed: %s\n", e.message());
        return false;
    }
    return true;
}

void LCD_SEG::SelfTest(int) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    LCD_LOG(0, "LCD_SEG::SelfTest() not implemented\n");
}

void LCD_SEG::print_bitmap() { LCD_LOG(0, "print_bitmap() not implemented\n"); }
