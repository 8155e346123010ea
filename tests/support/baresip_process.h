// baresip, a SIP user agent (Debian package baresip-core), run by a test as the far
// phone of a call: its own configuration folder (config and accounts), one account
// registering at a registrar (kamailio) and answering calls by itself, a file of samples
// as its microphone and nothing as its speaker, commands over its TCP control port,
// optionally inside the network namespace of another process; stopped and reaped
// at the end.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qdtest {

inline const char* const kBaresipPath = "/usr/bin/baresip";

struct BaresipOptions {
    std::string address = "127.0.0.1"; // where it listens for SIP
    uint16_t port = 0;                 // 0: a free UDP port
    uint16_t control_port = 0;         // TCP control port; 0: a free one
    std::string user = "2002";
    std::string password;               // empty: no credentials in the account
    std::string registrar;              // "host:port" it registers at; empty: none
    int register_interval_s = 60;
    bool auto_answer = true;            // answermode=auto
    std::string extra_account_params;   // appended to the account line (";key=value...")
    // Address (or interface) it binds and announces for media; empty: its own choice,
    // the first address of the host (or of the network namespace).
    std::string net_interface;
    // Path of a network namespace ("/proc/<pid>/ns/net") to run in; empty: the test's.
    std::string netns;
    // Media of stream checks; each empty keeps the default above.
    std::string audio_source;         // e.g. "ausine,440": its microphone
    std::string audio_player;         // e.g. "alsa,null": its speaker
    std::string rtp_ports;            // e.g. "10000-10099"
    std::vector<std::string> modules; // more modules by name ("rtcpsummary")
    // With "sndfile" among the modules: the folder below dir() where it dumps each
    // stream's decoded audio ("dump-*-dec.wav"); empty: no dump.
    std::string dump_folder;
    std::string extra_config;         // more lines of its config file
    int start_timeout_ms = 10000;
};

class BaresipProcess {
public:
    explicit BaresipProcess(const BaresipOptions& options = BaresipOptions());
    ~BaresipProcess(); // stop()
    BaresipProcess(const BaresipProcess&) = delete;
    BaresipProcess& operator=(const BaresipProcess&) = delete;

    // Writes the configuration folder and starts the agent; true once it reports
    // itself ready (and, with a registrar, registered) within start_timeout_ms.
    bool start();
    // SIGTERM (it unregisters), at most 5 s to end, then SIGKILL; reaped.
    void stop();
    bool running() const { return pid_ > 0; }
    // The agent's process id, -1 when it does not run.
    pid_t pid() const { return pid_; }

    uint16_t port() const { return options_.port; }
    uint16_t control_port() const { return options_.control_port; }
    // "sip:<user>@<address>:<port>", the agent's own address.
    std::string uri() const;
    const std::string& dir() const { return dir_; }
    // What it wrote so far (standard output and error).
    std::string log() const;
    // Waits (at most timeout_ms) until the log holds text at least n times.
    bool wait_log(const std::string& text, int timeout_ms, int n = 1) const;
    // Number of times the log holds text.
    int count_log(const std::string& text) const;

    // The samples of its decode dump in dump_folder (one file "dump-*-dec.wav" of
    // 8000 Hz mono 16-bit samples); empty, with *why, when there is none or it has
    // another format.
    std::vector<int16_t> decode_dump(std::string* why) const;

    // Runs a command of its control port ("dial" with "sip:..", "hangup", "accept",
    // "reginfo", ...): the response's data, or "" when none came within timeout_ms;
    // *ok (when given) is whether it succeeded.
    std::string command(const std::string& name, const std::string& params = "", bool* ok = nullptr,
                        int timeout_ms = 5000) const;

private:
    std::string config() const;
    std::string accounts() const;

    BaresipOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
};

} // namespace qdtest
