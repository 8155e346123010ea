// The terminals the UI draws on. Each is a pseudo-terminal pair: curses writes the
// screen into the slave side (output()) and reads keys from it (input()); a reader
// thread takes what curses wrote from the master side and shows it, and passes
// keys from the terminal's own input to the slave side.
//
//   QD::StdTerminal(type)  the screen goes to standard output, keys come from
//                          standard input (put into raw mode while the terminal
//                          runs when it is a terminal); the size is that of the
//                          output terminal, else 24 x 80.
//   QD::QD7Terminal(name)  the screen goes to the phone's display (2 x 14) through
//                          the ANSI driver (ui/ansi_driver.h); keys reach it
//                          through SendInput.
//
// shutdown() stops and joins the reader thread; the destructor calls it.
#pragma once

#include "core/qd_log.h"
#include "drivers/display.h"
#include "ui/ansi_driver.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>

namespace QD {

// Writes all of data to fd, going on after interruptions; false on an error.
bool WriteAll(int fd, const char* data, size_t length);

// Logs through the debug group "UI".
class Terminal : public KLog {
public:
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The terminal type curses is started with ("vt100", "xterm", ...).
    const char* type() const { return type_.c_str(); }
    const char* name() const { return name_.c_str(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // The streams curses uses (slave side); null when the pair could not be opened.
    FILE* input() const { return in_; }
    FILE* output() const { return out_; }
    bool IsOpen() const { return master_ >= 0; }

    // Hands bytes to the screen's input as if they were typed; false when the
    // terminal is closed, the write fails or the screen's input is full (what
    // did not fit is dropped: the reader thread never waits for the screen).
    bool SendInput(const char* data, size_t length);

    // Stops and joins the reader thread. A second call does nothing.
    virtual void shutdown();

protected:
    Terminal(const char* name, const char* type);
    // Opens the pair with that size and starts the reader thread; extra_fd (or -1)
    // is read by the thread too and its bytes go to on_extra_input.
    bool open(int rows, int cols, int extra_fd);
    // What curses wrote (reader thread).
    virtual void on_screen_output(const char* data, size_t length) = 0;
    // What came from extra_fd (reader thread); typed keys by default.
    virtual void on_extra_input(const char* data, size_t length) { SendInput(data, length); }

private:
    void run();

    std::string name_;
    std::string type_;
    int rows_ = 0;
    int cols_ = 0;
    int master_ = -1;
    int slave_ = -1;
    int extra_fd_ = -1;
    int wake_[2] = {-1, -1};
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex write_lock_; // input from several threads stays whole
};

class StdTerminal : public Terminal {
public:
    // On standard input and output; tests give other descriptors (not owned).
    explicit StdTerminal(const char* type, int in_fd = 0, int out_fd = 1);
    ~StdTerminal() override;

    void shutdown() override;

protected:
    void on_screen_output(const char* data, size_t length) override;

private:
    int in_fd_;
    int out_fd_;
    struct termios saved_mode_;
    bool mode_saved_ = false;
};

class QD7Terminal : public Terminal {
public:
    // The terminal type curses draws the phone's display with.
    static constexpr const char* kType = "vt100";

    // The display is not owned and must outlive the terminal; with a null display
    // the screen is read and dropped.
    explicit QD7Terminal(const char* name, Display* display = nullptr);
    ~QD7Terminal() override;

protected:
    void on_screen_output(const char* data, size_t length) override;

private:
    AnsiDriver driver_;
};

} // namespace QD
