#include "lcd_emulator.h"

#include "lcd_ioctl.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace qd {
namespace devices {
namespace {

// The (COM, SEG) lines of segment s (1..8) at a position; COM 0 when absent.
void wiring(int col, int row, int s, int* com, int* seg) {
    const int c0 = row == 0 ? 1 : 5;
    const int hi = 2 * col + 2, lo = 2 * col + 1;
    const bool colon_col = col == 7 || col == 10;
    *com = 0;
    *seg = 0;
    switch (s) {
    case 1: *com = c0;     *seg = hi; break;
    case 2: *com = c0 + 1; *seg = hi; break;
    case 3: *com = colon_col ? c0 + 3 : c0 + 2; *seg = hi; break;
    case 4: *com = c0 + 3; *seg = colon_col ? lo : hi; break;
    case 5: *com = c0 + 2; *seg = lo; break;
    case 6: *com = c0;     *seg = lo; break;
    case 7: *com = colon_col ? c0 + 2 : c0 + 1; *seg = colon_col ? hi : lo; break;
    case 8:
        if (col == 3 || col == 6 || col == 9) {
            *com = c0 + 3;
            *seg = lo;
        } else if (colon_col) {
            *com = c0 + 1;
            *seg = lo;
        }
        break;
    }
}

// The glass's characters by their segments (a..g as bits 0..6), in the order
// in which an ambiguous set is read.
struct Shape {
    char ch;
    const char* segs;
};
const Shape kShapes[] = {
    {'0', "abcdef"}, {'1', "bc"},     {'2', "abdeg"},  {'3', "abcdg"},  {'4', "bcfg"},   {'5', "acdfg"},
    {'6', "acdefg"}, {'7', "abc"},    {'8', "abcdefg"}, {'9', "abcdfg"}, {'-', "g"},      {'_', "d"},
    {'[', "adef"},   {']', "abcd"},   {'A', "abcefg"}, {'b', "cdefg"},  {'C', "adef"},   {'c', "deg"},
    {'d', "bcdeg"},  {'E', "adefg"},  {'F', "aefg"},   {'G', "acdef"},  {'H', "bcefg"},  {'h', "cefg"},
    {'i', "c"},      {'J', "bcd"},    {'j', "cd"},     {'L', "def"},    {'n', "ceg"},    {'o', "cdeg"},
    {'P', "abefg"},  {'r', "eg"},     {'t', "defg"},   {'U', "bcdef"},  {'u', "cde"},    {'y', "bcdfg"},
    {'*', "cfg"},
};

uint8_t mask_of(const char* segs) {
    uint8_t m = 0;
    for (const char* p = segs; *p; ++p)
        m = uint8_t(m | (1U << (*p - 'a')));
    return m;
}

// The segment set of a character as the driver's font draws it; 0xFF when none.
uint8_t shape_of(char ch) {
    static const struct {
        const char* chars;
        const char* segs;
    } kAlike[] = {{"0O", "abcdef"}, {"1Il", "bc"}, {"2Zz", "abdeg"}, {"5Ss", "acdfg"}, {"Aa", "abcefg"},
                  {"Bb", "cdefg"},  {"Dd", "bcdeg"}, {"Ee", "adefg"}, {"Ff", "aefg"}, {"Gg", "acdef"},
                  {"Nn", "ceg"},    {"o#", "cdeg"}, {"Pp", "abefg"}, {"Rr", "eg"},   {"Tt", "defg"},
                  {"Yy", "bcdfg"},  {" ", ""}};
    for (const auto& a : kAlike)
        if (std::strchr(a.chars, ch))
            return mask_of(a.segs);
    for (const Shape& s : kShapes)
        if (s.ch == ch)
            return mask_of(s.segs);
    return 0xFF;
}

class RamHandle : public dev::DeviceHandle {
public:
    explicit RamHandle(std::shared_ptr<LcdEmulator> e) : e_(std::move(e)) {}
    int ioctl(unsigned long request, void* arg) override { return e_->control(request, arg); }

private:
    std::shared_ptr<LcdEmulator> e_;
};

class CmdHandle : public dev::DeviceHandle {
public:
    explicit CmdHandle(std::shared_ptr<LcdEmulator> e) : e_(std::move(e)) {}
    ssize_t write(const void* buf, size_t len) override { return e_->command(buf, len); }

private:
    std::shared_ptr<LcdEmulator> e_;
};

class Node : public dev::DeviceEmulator {
public:
    Node(std::shared_ptr<LcdEmulator> e, bool cmd) : e_(std::move(e)), cmd_(cmd) {}
    std::unique_ptr<dev::DeviceHandle> open(int) override {
        int error = 0;
        if (e_->take_refusal(cmd_, &error)) {
            errno = error;
            return nullptr;
        }
        if (cmd_)
            return std::unique_ptr<dev::DeviceHandle>(new CmdHandle(e_));
        return std::unique_ptr<dev::DeviceHandle>(new RamHandle(e_));
    }

private:
    std::shared_ptr<LcdEmulator> e_;
    bool cmd_;
};

} // namespace

LcdEmulator::LcdEmulator() { std::memset(ram_, 0, sizeof ram_); }

std::shared_ptr<dev::DeviceEmulator> LcdEmulator::ram_device() {
    return std::make_shared<Node>(shared_from_this(), false);
}

std::shared_ptr<dev::DeviceEmulator> LcdEmulator::cmd_device() {
    return std::make_shared<Node>(shared_from_this(), true);
}

uint8_t LcdEmulator::nibble(int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address >= 0 && address < kv::LCD_RAM_NIBBLES ? ram_[address] : 0;
}

std::vector<uint8_t> LcdEmulator::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool LcdEmulator::glass_on() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_;
}

std::vector<LcdEmulator::Write> LcdEmulator::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void LcdEmulator::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
}

int LcdEmulator::einval_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return einval_;
}

int LcdEmulator::overlap_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overlaps_;
}

uint8_t LcdEmulator::segments(int col, int row) const {
    if (col < 0 || col >= COLS || row < 0 || row >= ROWS)
        return 0;
    uint8_t lit = 0;
    for (int s = 1; s <= 8; ++s) {
        int com = 0, seg = 0;
        wiring(col, row, s, &com, &seg);
        if (!com)
            continue;
        const int address = 2 * (seg - 1) + (com >= 5 ? 1 : 0);
        if (nibble(address) & (8 >> ((com - 1) % 4)))
            lit = uint8_t(lit | (1U << (s - 1)));
    }
    return lit;
}

char LcdEmulator::read_segments(uint8_t lit) {
    lit &= 0x7F;
    if (!lit)
        return ' ';
    for (const Shape& s : kShapes)
        if (mask_of(s.segs) == lit)
            return s.ch;
    return '?';
}

std::string LcdEmulator::row_text(int row) const {
    std::string text;
    for (int col = 0; col < COLS; ++col)
        text += read_segments(segments(col, row));
    return text;
}

void LcdEmulator::set_change_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void LcdEmulator::changed() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listener_;
    }
    if (listener)
        listener();
}

bool LcdEmulator::shows(int row, const std::string& text) const {
    if (text.size() != size_t(COLS))
        return false;
    for (int col = 0; col < COLS; ++col)
        if (shape_of(text[size_t(col)]) != (segments(col, row) & 0x7F))
            return false;
    return true;
}

std::string LcdEmulator::extras(int row) const {
    std::string marks;
    for (int col = 0; col < COLS; ++col)
        marks += (segments(col, row) & 0x80) ? (col == 7 || col == 10 ? ':' : '.') : ' ';
    return marks;
}

void LcdEmulator::fail_next(unsigned long request, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_request_ = request;
    fail_error_ = error;
}

void LcdEmulator::refuse_open(bool cmd, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    (cmd ? refuse_cmd_ : refuse_ram_) = error;
}

bool LcdEmulator::take_refusal(bool cmd, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& refuse = cmd ? refuse_cmd_ : refuse_ram_;
    *error = refuse;
    refuse = 0;
    return *error != 0;
}

int LcdEmulator::control(unsigned long request, void* arg) {
    if (request != kv::LCD_READ_NIBBLES && request != kv::LCD_WRITE_NIBBLES) {
        errno = ENOTTY;
        return -1;
    }
    if (in_flight_.fetch_add(1) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++overlaps_;
    }
    // A real controller takes a while per control: give a second caller the
    // chance to show up while this one runs.
    std::this_thread::yield();
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kv::LcdNibbleRequest r;
        if (!arg) {
            errno = EFAULT;
            result = -1;
        } else if (std::memcpy(&r, arg, sizeof r), fail_error_ && fail_request_ == request) {
            errno = fail_error_;
            fail_error_ = 0;
            result = -1;
        } else if (r.count < 0 || r.address < 0 || r.address > kv::LCD_RAM_NIBBLES - r.count || !r.nibbles) {
            ++einval_;
            errno = EINVAL;
            result = -1;
        } else {
            for (int i = 0; i < r.count; ++i) {
                uint8_t& byte = r.nibbles[i / 2];
                const int shift = (i % 2) ? 0 : 4;
                if (request == kv::LCD_WRITE_NIBBLES)
                    ram_[r.address + i] = uint8_t((byte >> shift) & 0x0F);
                else
                    byte = uint8_t((byte & ~(0x0F << shift)) | (ram_[r.address + i] << shift));
            }
            if (request == kv::LCD_WRITE_NIBBLES) {
                if (writes_.size() >= kRecordsKept)
                    writes_.erase(writes_.begin(),
                                  writes_.begin() + static_cast<std::ptrdiff_t>(kRecordsKept / 2));
                writes_.push_back({r.address, r.count, r.count > 0 ? r.nibbles[0] : uint8_t(0)});
            }
        }
    }
    in_flight_.fetch_sub(1);
    if (result == 0 && request == kv::LCD_WRITE_NIBBLES)
        changed();
    return result;
}

long LcdEmulator::command(const void* buf, size_t len) {
    const long result = apply_command(buf, len);
    if (result == 1)
        changed();
    return result;
}

long LcdEmulator::apply_command(const void* buf, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_error_ && fail_request_ == 0) {
        errno = fail_error_;
        fail_error_ = 0;
        return -1;
    }
    if (len != 1 || !buf) {
        ++einval_;
        errno = EINVAL;
        return -1;
    }
    const uint8_t cmd = *static_cast<const uint8_t*>(buf);
    if (commands_.size() >= kRecordsKept)
        commands_.erase(commands_.begin(), commands_.begin() + static_cast<std::ptrdiff_t>(kRecordsKept / 2));
    commands_.push_back(cmd);
    if (cmd == kv::LCD_CMD_CLEAR)
        std::memset(ram_, 0, sizeof ram_);
    else if (cmd == kv::LCD_CMD_ON)
        on_ = true;
    return 1;
}

std::shared_ptr<LcdEmulator> install_lcd_emulator() {
    if (!sim::active())
        return nullptr;
    auto e = std::make_shared<LcdEmulator>();
    dev::register_emulator("/dev/lcd", e->ram_device());
    dev::register_emulator("/dev/lcd_cmd", e->cmd_device());
    return e;
}

} // namespace devices
} // namespace qd
