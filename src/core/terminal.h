// The debug terminal: an input and an output stream in raw mode, one lock per
// direction, and the debug shell that reads from it.
//
// One terminal is the active one of the process. Shell commands and the state
// dumps of other components print through it (TTerminal::active()->printf), so
// their output reaches whoever is connected to the debug terminal. Messages about
// the terminal itself go to the process's standard output.
//
// Raw mode clears only line mode and echo (one byte per read, no time-out);
// input translation such as CR to LF and output processing stay as they were.
// The destructor ends the shell, gives up the active role and puts the input's
// attributes back.
#pragma once

#include "esl/esl_auto_ptr.h"
#include "esl/esl_sync.h"

#include <cstdio>
#include <termios.h>

class Shell;

class TTerminal {
public:
    // Streams are not owned (never closed here). Sets raw mode, becomes the active
    // terminal, then creates the shell, whose thread starts reading at once.
    TTerminal(FILE* in, FILE* out);
    virtual ~TTerminal();

    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;

    // The active terminal; asserts that there is one.
    static TTerminal* active();
    // The active terminal or null.
    static TTerminal* active_or_null();
    // Makes term (not null) the active terminal.
    static void set_active(TTerminal* term);

    Shell* shell() const { return shell_.ptr(); }

    // Output, each call whole under the output lock and flushed at once. printf
    // formats with the library formatter.
    void printf(const char* format, ...);
    int putc(int c);
    int puts(const char* s);

    // Waits for a byte and reads it: the byte, -1 when the input has ended or is
    // unusable, 0 when a signal interrupted the wait (no key).
    int tgetc();
    // Reads a byte without the input lock (the rest of an escape sequence, right
    // after tgetc); -1 at end of input, or when a signal interrupts the read.
    int getc_raw();
    // A byte can be read at once.
    bool input_ready();
    // fgets under the input lock.
    char* gets(char* buffer, int size);

    // The erase character of the attributes found at construction is BS (8);
    // otherwise DEL (127) erases.
    bool erase_is_backspace() const { return erase_is_bs_; }

    void set_raw_mode();
    void restore_mode();

private:
    ESL_Mutex out_lock_;
    ESL_Mutex in_lock_;
    FILE* in_;
    FILE* out_;
    ESL_Auto_Ptr<Shell> shell_;
    struct termios saved_mode_;
    bool erase_is_bs_;
    bool mode_saved_; // saved_mode_ was read from the input

    static TTerminal* active_term_;
};

// The program's test terminal (the debug shell on the remote terminal's streams),
// set by the start order; null when there is none.
extern TTerminal* tterm;
