// The network log device: a debug output device that sends every trace line to
// one TCP client, so that a developer can watch the log of a running phone.
//
// Lines are queued as they are written (the newest 500 are kept while no client
// is connected) and sent by a thread of their own, one send per line, each line
// ending in CR LF; nothing else goes on the wire. A second thread listens on TCP
// port 5555 of the loopback address (set_listen_address chooses another before
// start), accepts one client at a time and reads what it sends: a read whose
// first byte is 3 (ETX) ends the connection, other text is shown on standard
// error. A connection attempt while a client is served is accepted and closed at
// once. The device's own notes go to standard error as "[NetLog] ...".
//
// The device exists only in a process that installs netlog_device_factory as the
// debug manager's factory (name "netlog") and then calls start(); there is one
// per process.
#pragma once

#include "core/qd_monitor.h"
#include "esl/esl_debug_device.h"
#include "esl/esl_string.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>

class NetLog_Debug_Device : public ESL_Debug_Device {
public:
    NetLog_Debug_Device();
    ~NetLog_Debug_Device() override;

    // The device lock of one output unit (the level is not used).
    void lock(int level) override;
    void unlock() override;
    // Gathers text into lines; a line feed queues the line with CR LF. Text beyond
    // 1023 characters of one call is cut.
    void vprintf(const char* fmt, va_list args) override;
    bool is_enabled() const override;
    void set_enabled(bool on) override;
    // stop().
    void shutdown() override;

    // The device the factory made, or null.
    static NetLog_Debug_Device* instance();

    // Lets both threads run.
    void start();
    // Ends the server, then the sender (which sends what it can to a connected
    // client and closes it).
    void stop();

    // The connected client's socket, 0 when none.
    void set_socket(int fd);
    int socket() const;

    // The address and port the server listens on, taken at the next start; the
    // default is 127.0.0.1, port 5555. Port 0 takes a free port (listen_port()).
    static void set_listen_address(const char* dotted_address, uint16_t port);
    // The port the server listens on; 0 before it listens.
    static uint16_t listen_port();

    NetLog_Debug_Device(const NetLog_Debug_Device&) = delete;
    NetLog_Debug_Device& operator=(const NetLog_Debug_Device&) = delete;

private:
    class LogServer : public ESL_Thread {
    public:
        explicit LogServer(NetLog_Debug_Device* device);
        // Also breaks the wait for sockets through the device's wake-up pipe.
        void wakeup() override;

    protected:
        void execute() override;

    private:
        NetLog_Debug_Device* device_;
    };

    class LogSender : public ESL_Thread {
    public:
        explicit LogSender(NetLog_Debug_Device* device);
        // Ends the sender's wait for lines at once.
        void wakeup() override;

    protected:
        void execute() override;

    private:
        NetLog_Debug_Device* device_;
    };

    void serve(LogServer* thread);
    void send_lines(LogSender* thread);
    void close_client(int fd);

    std::atomic<bool> enabled_;
    ESL_Mutex mutex_;
    std::deque<ESL_String> queue_; // complete lines, oldest first
    ESL_String line_;              // the line being gathered
    QD::Monitor cond_;             // guards queue_, wakes the sender
    bool running_;
    std::atomic<int> client_;
    int wake_[2]; // wake-up pipe of the server's wait
    LogServer server_;
    LogSender sender_;
};

// The debug manager's device factory of a process with a network log: "netlog"
// creates the device and records it; any other name forgets the record (nothing
// is deleted) and leaves the name to the built-in devices.
ESL_Debug_Device* netlog_device_factory(const char* name);
