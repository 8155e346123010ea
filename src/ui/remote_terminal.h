// The remote terminal: the pseudo-terminal on which the debug shell runs, with the
// process's standard error captured into it, reachable from the console and,
// when allowed, from one TCP client at a time.
//
// Init opens the pair (echo and line mode off, so the shell reads key by key),
// puts the slave side onto standard error, and starts the server thread. The
// thread copies everything written to the slave side (the shell's output and
// whatever the process writes to standard error) to the standard error the
// process had before (carriage returns left out) and to the connected client;
// bytes from the client, or from the console when standard input is a terminal,
// reach the shell as typed keys.
//
// The TCP listener is opened only while "DEBUG_SOCKETS" of the general settings
// is on: the shell it gives has no login, and that setting is the one that allows
// remote debugging access. A second client while one is connected is told
// "Remote terminal is in use" and closed; closing the listener also ends the
// client's connection. The server thread never waits for a client: one that
// does not take its output is disconnected, and typed input that the shell does
// not read is dropped, so standard error never stalls.
#pragma once

#include <atomic>

#include "core/qd_log.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace QD {

class RTerminal : public KLog {
public:
    static RTerminal* instance();

    RTerminal();
    // shutdown().
    ~RTerminal() override;

    // Opens the pair and captures standard error; with enable, also listens on
    // port (0: a port the system picks) at address (IPv4, host order, 0: any).
    // 0, or -1 when the pair could not be opened or the listener was asked for and
    // could not be opened (the pair then stays). A second call while open only
    // applies enable.
    int Init(int port, uint32_t address, bool enable);
    // Opens (enable) or closes the TCP listener; 0, or -1 on failure or when the
    // settings do not allow remote access.
    int EnableSocketConnection(bool enable, int port, uint32_t address);

    // The shell's streams (slave side); null before Init.
    FILE* input() const { return in_; }
    FILE* output() const { return out_; }

    // The port the listener is bound to; 0 while there is none.
    int ListeningPort();
    bool HasClient();

    // Stops and joins the server thread, gives standard error back and closes
    // everything.
    void shutdown();

    // Waits (at most max_ms) until what was written to the captured standard
    // error has been copied out. A process that ends at once (_exit) calls it
    // first, or the last lines of its log are lost.
    static void DrainCapturedOutput(unsigned long max_ms);

private:
    struct Request {
        bool pending = false;
        bool open = false;
        int fd = -1;
    };

    void run();
    // Runs the listener change on the server thread (or here, when it is not
    // running) and waits for it.
    void apply(bool open, int fd);
    void close_listener();
    void close_client();
    void accept_client();
    void to_outputs(const char* data, size_t length);
    void wake();

    std::mutex lock_;
    std::condition_variable done_;
    Request request_;
    std::thread server_;
    bool stop_ = false;
    int master_ = -1;
    // True while the server thread copies a block of captured output.
    std::atomic<bool> copying_{false};
    int slave_ = -1;
    int saved_stderr_ = -1;
    int console_in_ = -1;
    int wake_[2] = {-1, -1};
    int listener_ = -1; // server thread's, changed through apply()
    int client_ = -1;   // server thread's
    int port_ = 0;
    bool has_client_ = false;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

} // namespace QD
