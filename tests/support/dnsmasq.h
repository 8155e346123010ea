// dnsmasq as a real peer of network tests: started in the foreground in the
// calling process's network namespace (one the test made) or a given one, with no
// configuration file, no pid file and its log lines in a file, and stopped again
// by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qdtest {

// Whether dnsmasq is installed.
bool dnsmasq_available();

class Dnsmasq {
public:
    Dnsmasq() = default;
    ~Dnsmasq(); // stop()
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    // Starts dnsmasq with the arguments given (besides "--keep-in-foreground",
    // "--conf-file=/dev/null", "--pid-file=", "--user=root" and the log file) and
    // waits (at most 5 s) until it holds UDP port `port`; false when it ended or
    // never bound the port (its log then says why). It runs in the network
    // namespace at netns (a namespace file) when not empty, and is killed when the
    // process (the thread) that started it ends.
    bool start(const std::vector<std::string>& args, uint16_t udp_port, const std::string& log_file,
               const std::string& netns = "");
    // Only its TFTP server on 127.0.0.1:69, serving the folder `root`.
    bool start_tftp(const std::string& root, const std::string& log_file) {
        return start({"--port=0", "--enable-tftp", "--tftp-root=" + root, "--listen-address=127.0.0.1",
                      "--bind-interfaces"},
                     69, log_file);
    }
    // SIGTERM, then SIGKILL after 2 s; waits for it.
    void stop();
    // Its process id while it runs, else -1.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace qdtest
