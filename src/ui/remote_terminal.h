// The remote terminal server: the pseudo-terminal on which the debug shell runs,
// the process's standard error captured through a pipe, and one TCP client.
//
// Init opens the pair (raw, echo off: the shell echoes itself; CR typed arrives
// as LF and the shell's line ends go out as CR LF), replaces standard error with
// a pipe and starts the relay thread "RTerminal". The relay copies
//   - the shell's output (master side) to the client, or to standard output while
//     there is none (carriage returns left out unless it is a terminal);
//   - every line written to standard error into the history (the last 500 lines,
//     read by "tail"), to the client with CR LF, and to the standard error the
//     process had before (carriage returns left out): while a client is
//     connected only when that is a file or a pipe, which would otherwise lose
//     the lines, not when it is a terminal;
//   - the client's bytes, or standard input's while there is no client (a
//     terminal or not, until it ends), to the shell unchanged.
//
// The TCP side (port of "-rt", 8023 by default) opens with Init's enable or
// EnableSocketConnection. A new connection is asked "Password: " and gets nothing
// else until it sends the phone's password (GENERAL_INFO "PASSWORD", compared in
// constant time, never logged) and a line end within 30 s; a wrong one is closed
// at once. Wrong passwords are held back as the web login's are
// (core/login_hold.h): after 5 from one address its connections are closed
// unasked for 30 s, each after one line that says for how many seconds more
// ("Logins from this address are held for 30 seconds ..."). While a client has
// the shell a new connection is closed at once; it never pushes the client out.
// The relay never waits for a client: one that does not take its output is
// dropped.
// Listener changes run on the relay thread; EnableSocketConnection waits for them.
//
// The debug shell gets the command "sh <cmd>": the command runs through /bin/sh
// in a session of its own, with all its output on standard error (so on the
// client and in the history), then "Result code: <n>" (the exit status, 128 + the
// signal of a killed command, or -1). The command starts as the shell's "system"
// commands do (core/shell_exec.h): descriptors 0-2 alone, no signal blocked or
// ignored. An interrupt (SIGINT) meanwhile kills the command's process group,
// not the program; the program's end kills it too, and whatever the command
// left running in the background.
#pragma once

#include "core/login_hold.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/shell_exec.h" // ShellChildGuard
#include "esl/esl_debug_group.h"
#include "ui/terminal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <termios.h>

struct Shell_Cmnd;
struct Shell_Cmnd_Context;

namespace QD {

template <class T> class Thread_Adaptor;

// The debug group "RTERM" (enabled, maximum level 1, format 35).
class RTermDebugGroup : public ESL_Debug_Group {
public:
    RTermDebugGroup();
};

// The calls Init makes besides those of the pair. Tests replace them to make one
// fail; SetRTerminalCalls(nullptr) restores the C library's. Returns the ones
// installed before.
struct RTerminalCalls {
    FILE* (*open_stream)(int fd, const char* mode); // fdopen
    int (*make_pipe)(int fds[2]);                   // pipe2 with O_CLOEXEC
};
RTerminalCalls SetRTerminalCalls(const RTerminalCalls* calls);

class RTerminal : public Monitor, public Terminal, public KLog {
public:
    enum {
        DEFAULT_PORT = 8023,
        HISTORY_LINES = 500,
        BACKLOG = 2,
        READ_SIZE = 1024,
        WAIT_MS = 1000,
        PASSWORD_WAIT_MS = 30000,
        PASSWORD_MAX = 128,
    };

    static RTerminal* instance();

    RTerminal();
    // Shutdown() when still running.
    ~RTerminal() override;

    // Opens the pair and the pipe that becomes standard error, starts the relay
    // and, with enable, listens on port (0: one the system picks) at address
    // (IPv4, host order, 0: any). 0, or -1 after a logged failure (standard error
    // then unchanged). A listener that cannot be opened is logged and leaves the
    // TCP side closed; Init still succeeds. A second call while running only
    // applies enable.
    int Init(int port, uint32_t address, bool enable);
    // Opens or closes the TCP side; true on success or when nothing had to change.
    // Closing also drops the client. A failed open logs "RTerminal::
    // EnableSocketConnection failed!" and may simply be asked for again.
    virtual bool EnableSocketConnection(bool enable, int port, uint32_t address);
    // Stops the relay, gives standard error back (what was still in the pipe goes
    // there) and closes everything. A second call does nothing.
    void Shutdown();

    // The last count lines written to standard error, each complete one ending
    // in LF; nothing for a count of 0 or below.
    String tail(int count);
    // Appends the text's lines to the history and writes them to fd (-1: none)
    // with CR LF; a rest without LF is kept and written as it is. 0, or -1 after a
    // failed write.
    int write_terminal(int fd, char* text);

    // Takes a visitor's bytes (one read) into the password being typed: up to a
    // line end ("\r" or "\n"; "\r\n" and "\r\0" within the read count as one), or
    // until a byte would make it longer than PASSWORD_MAX, when typed becomes a
    // lone NUL, which no password is. Returns how many bytes the password took (its
    // line end included; all of them when it got too long), or -1 when it goes on.
    static long TakePasswordInput(std::string& typed, const char* data, size_t length);

    // Runs the command through /bin/sh with all its output on standard error;
    // the wait status, or -1.
    static int run_command(const char* command);
    // The exit status of a wait status, 128 + the signal of a killed command, -1
    // for anything else.
    static int result_code(int status);
    // The debug shell's "sh".
    static void sh_command(int argc, char** argv, const Shell_Cmnd_Context* cmd);

    FILE* inputFile() override { return in_; }
    FILE* outputFile() override { return out_; }
    const char* termName() override { return "ansi"; }
    void shutdown() override { Shutdown(); }
    bool useCbreak() override { return false; }
    int setCursorVisibility(int mode) override { return mode; }

    // The port the listener is bound to; 0 while there is none.
    int ListeningPort();
    // Whether a client that gave the password is connected.
    bool HasClient();
    // Whether the relay takes keys from the program's own terminal (standard
    // input is one), which then echoes nothing itself: the shell echoes.
    bool HasConsole() const { return console_.load(); }
    size_t HistorySize();

    // Waits (at most max_ms) until what was written to standard error and the
    // shell's terminal has been copied out. A process that ends at once (_exit)
    // calls it first, or the last lines of its log are lost.
    static void DrainCapturedOutput(unsigned long max_ms);

private:
    using Clock = std::chrono::steady_clock;

    struct Request {
        bool pending = false;
        bool open = false;
        int fd = -1;
    };
    // A connection that has not given the password yet.
    struct Visitor {
        int fd = -1;
        uint32_t peer = 0; // network order
        std::string typed;
        Clock::time_point deadline;
    };

    void work_loop();
    int listen_socket(int port, uint32_t address);
    void apply(bool open, int fd);
    void wake();
    void close_listener();
    void close_client(bool report);
    void accept_visitor();
    void read_visitor();
    void login(const std::string& rest);
    void expire_visitors();
    int wait_ms() const;
    void from_shell(const char* data, size_t length);
    bool from_pipe();
    void to_saved_stderr(const char* data, size_t length);
    void to_stdout(const char* data, size_t length);
    void append_history(const char* line, size_t length);
    void trim_history();
    void close_all();
    void take_console();
    void give_back_console();

    std::mutex lock_; // request_, stop_, port_, has_client_, socket_enabled_
    std::condition_variable done_;
    Request request_;
    bool stop_ = false;
    bool running_ = false;
    bool socket_enabled_ = false;
    int port_ = 0;
    bool has_client_ = false;
    Thread_Adaptor<RTerminal>* thread_ = nullptr;

    int master_ = -1;
    int slave_ = -1;
    int pipe_[2] = {-1, -1};
    int saved_stderr_ = -1;
    int console_in_ = -1;
    bool stdout_is_terminal_ = false;
    bool stderr_is_terminal_ = false;
    std::atomic<bool> console_{false};
    struct termios console_mode_ = {}; // the console's mode before Init
    bool console_mode_saved_ = false;
    int wake_[2] = {-1, -1};
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    std::atomic<bool> copying_{false};

    // The relay thread's own.
    int listener_ = -1;
    int client_ = -1;
    Visitor visitor_;
    LoginHold hold_;

    // Guarded by the monitor.
    std::deque<String> history_;
};

extern const Shell_Cmnd rterm_cmd_table[];

} // namespace QD
