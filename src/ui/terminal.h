// The terminals the UI draws on, and the pseudo-terminal pairs under them.
//
// QD::Terminal binds the curses screen to a terminal: the streams curses reads
// keys from and writes to, the terminal description's name, the shut-down, cbreak
// or raw mode, and the cursor's visibility.
//
//   QD::QD7Terminal(name)  the phone's own: curses writes into the slave side of
//                          a pair, the output thread feeds the master side's bytes
//                          to the ANSI driver (ui/ansi_driver.h), which draws on
//                          the display (2 x 14); the input thread lets the driver
//                          post keypad keys and writes its replies (cursor
//                          reports) back for curses. Description "qd7", raw mode.
//   QD::StdTerminal(type)  the console: curses runs on a pair sized like standard
//                          output (else 24 x 80); a relay thread copies the
//                          screen to standard output and standard input to the
//                          pair, and survives the end of standard input.
//
// The description "qd7" (ui/qd7.terminfo) is compiled by the build into the folder
// "terminfo" beside the program; UseTerminfoFolder puts such a folder first in
// TERMINFO_DIRS. The program's start does so (UseProgramTerminfo) before any
// thread runs: changing the environment while other threads read it is a race.
#pragma once

#include "core/qd_log.h"
#include "drivers/display.h"
#include "drivers/self_test_ui.h"
#include "esl/esl_debug_group.h"
#include "ui/ansi_driver.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>

namespace QD {

template <class T> class Thread_Adaptor;

class Terminal {
public:
    // The C stream curses reads keys from.
    virtual FILE* inputFile() = 0;
    // The C stream curses writes to.
    virtual FILE* outputFile() = 0;
    // The terminal description's name.
    virtual const char* termName() = 0;
    // Stops the terminal's threads; returns when they have ended.
    virtual void shutdown() = 0;
    // True: the screen runs curses in cbreak mode; false: in raw mode.
    virtual bool useCbreak() = 0;
    // 1 shows the cursor, 0 hides it; returns the mode before.
    virtual int setCursorVisibility(int mode) = 0;
    // Binds key sequences beyond those of the description. The screen calls it
    // once, right after it opened, under the curses lock with its screen current.
    virtual void addKeys() {}
    virtual ~Terminal();
};

// The system calls a pair and raw mode are made with. Tests replace them to make
// one fail; SetPtyCalls(nullptr) restores the C library's. Returns the calls
// installed before.
struct PtyCalls {
    int (*open_master)();                          // a new master, read and write
    int (*grant)(int master);                      // grantpt
    int (*unlock)(int master);                     // unlockpt
    int (*slave_name)(int master, char* buf, size_t size); // ptsname_r
    int (*open_slave)(const char* path);           // the slave, read and write
    int (*get_attr)(int fd, struct termios* mode);
    int (*set_attr)(int fd, int when, const struct termios* mode);
};
PtyCalls SetPtyCalls(const PtyCalls* calls);

// Opens a pseudo-terminal pair (both close on exec). Throws QD::QDException
// "Cannot open master terminal device", "Cannot unlock master terminal device",
// "Cannot get master terminal device name" or "Cannot open slave terminal device
// name"; nothing stays open then.
void PseudoTerminalPair(int* master, int* slave);
// What curses's raw mode changes: ISIG, ICANON, IEXTEN, IXON, BRKINT and PARMRK
// off, VMIN 1, VTIME 0, applied once output has drained. 0, or -1.
int set_raw_mode(int fd);

// Puts folder first in TERMINFO_DIRS (once; a folder already first stays).
void UseTerminfoFolder(const char* folder);
// Puts the folders "terminfo" beside the binary and beside the program into
// TERMINFO_DIRS, each that exists and is not listed yet; a second call changes
// nothing. The phone's terminal calls it too, for a terminal made without the
// program's start.
void UseProgramTerminfo();
// The folder "terminfo" beside the program (QD_EXE_PATH's, else the binary's).
std::string ProgramTerminfoFolder();
// The string capability (e.g. "kf1") of the description named type, read under
// the curses lock without disturbing the screens curses holds; "" when the
// description or the capability is missing.
std::string DescriptionString(const char* type, const char* capability);

// The debug group "term" (enabled, level 1, format 35).
class TermLog : public ESL_Debug_Group {
public:
    TermLog();
};

// Writes all of data to fd, going on after interruptions; false on an error.
bool WriteAll(int fd, const char* data, size_t length);
// Closes the stream when there is one and clears the pointer.
void CloseStream(FILE*& stream);

class QD7Terminal : public Terminal, public KLog {
public:
    enum { WAIT_MS = 200, READ_SIZE = 256 };

    // Starts both threads; the display and keypad are the process's (lcd_driver,
    // the keypad thread) unless given. Throws QD::QDException when the pair cannot
    // be set up.
    explicit QD7Terminal(const char* name, Display* display = nullptr, Keyboard* keyboard = nullptr);
    // Closes the stream and the master; shutdown comes first.
    ~QD7Terminal() override;

    FILE* inputFile() override { return stream_; }
    FILE* outputFile() override { return stream_; }
    const char* termName() override { return name_.c_str(); }
    // Blanks the display and ends both threads. A second call does nothing.
    void shutdown() override;
    bool useCbreak() override { return false; }
    int setCursorVisibility(int mode) override;

private:
    void input_loop();
    void output_loop();

    FILE* stream_ = nullptr;
    int master_ = -1;
    int wake_ = -1; // breaks the output thread's wait at shut-down
    Thread_Adaptor<QD7Terminal>* input_thread_ = nullptr;
    Thread_Adaptor<QD7Terminal>* output_thread_ = nullptr;
    std::atomic<bool> running_{false};
    std::string name_;
    AnsiDriver* driver_ = nullptr;
    Display* display_;
};

// A terminal on a pseudo-terminal pair whose master side a relay thread serves.
class RelayTerminal : public Terminal, public KLog {
public:
    ~RelayTerminal() override;
    RelayTerminal(const RelayTerminal&) = delete;
    RelayTerminal& operator=(const RelayTerminal&) = delete;

    FILE* inputFile() override { return in_; }
    FILE* outputFile() override { return out_; }
    const char* termName() override { return type_.c_str(); }
    const char* name() const { return name_.c_str(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    bool IsOpen() const { return master_ >= 0; }

    // Hands bytes to the screen's input as if they were typed; false when the
    // terminal is closed, the write fails or the screen's input is full (what
    // did not fit is dropped: the relay thread never waits for the screen).
    bool SendInput(const char* data, size_t length);

    // Stops and joins the relay thread. A second call does nothing.
    void shutdown() override;

protected:
    RelayTerminal(const char* name, const char* type);
    // Opens the pair with that size and starts the relay thread; extra_fd (or -1)
    // is read by the thread too and its bytes go to on_extra_input.
    bool open(int rows, int cols, int extra_fd);
    // What curses wrote (relay thread).
    virtual void on_screen_output(const char* data, size_t length) = 0;
    // What came from extra_fd (relay thread); typed keys by default.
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
    std::thread relay_;
    std::atomic<bool> stop_{false};
    std::mutex write_lock_; // input from several threads stays whole
};

// The console. Its key thread ("term_keys") takes the keys curses reads on the
// screen's input and posts each as a QD::KeyEvent (terminal key, BN_NONE) to the
// UI, then pauses 60 ms. It waits for input outside the curses lock (at most
// 200 ms a pass) and reads under it without waiting, so it never holds curses
// while the UI thread draws. Until a curses screen exists it leaves curses alone.
class StdTerminal : public RelayTerminal {
public:
    enum { KEY_WAIT_MS = 200, KEY_PAUSE_MS = 60 };

    // On standard input and output; tests give other descriptors (not owned).
    explicit StdTerminal(const char* type, int in_fd = 0, int out_fd = 1);
    // Shuts down, then deletes the key thread.
    ~StdTerminal() override;

    // Ends the key thread (at once; within one 200 ms wait at most), then the
    // relay. A second call does nothing.
    void shutdown() override;
    bool useCbreak() override { return true; }
    // curs_set: the visibility before, or ERR.
    int setCursorVisibility(int mode) override;
    // The keys' sequences of the other common terminals (tmux and screen, the
    // Linux console, rxvt, xterm in either cursor mode), each bound unless the
    // description binds it already: a key reads the same whichever of them
    // sends it, and none comes back as stray characters ("1~" for tmux's Home).
    // The Linux console and rxvt send the same strings for different shifted
    // function keys ("\E[28~" is Shift+F3 on the one, Shift+F5 on the other):
    // those are read as the Linux console's when the description TERM names
    // is the Linux console's (its F1 is "\E[[A"), else as rxvt's.
    void addKeys() override;

protected:
    void on_screen_output(const char* data, size_t length) override;

private:
    void key_loop();
    // Waits up to ms for the screen's input (fd, or -1: none) or the stop;
    // false once stopping.
    bool wait_keys(int fd, int ms, bool* readable);
    // Reads and posts what curses holds; false once stopping.
    bool read_keys();

    int in_fd_;
    int out_fd_;
    struct termios saved_mode_;
    bool mode_saved_ = false;
    std::atomic<bool> running_{false};
    int key_wake_ = -1; // eventfd: the key thread's stop
    Thread_Adaptor<StdTerminal>* key_thread_ = nullptr;
};

} // namespace QD
