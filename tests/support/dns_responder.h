// A small DNS server on 127.0.0.1 for tests of name look-ups: answers A queries
// from its own table (every listed address, in order), NXDOMAIN for unknown
// names, and can delay or hold back the answers for a name. Run it inside a
// network namespace the test made (port 53 on its own loopback) with a
// resolv.conf that points the C library at 127.0.0.1.
#pragma once

#include "support/child.h"

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

class DnsResponder {
public:
    DnsResponder();
    ~DnsResponder(); // stop()

    // Binds 127.0.0.1:port and starts the serving thread; false when the port
    // cannot be bound.
    bool start(uint16_t port = 53);
    void stop();

    // Names compare without regard to case; a trailing dot is ignored.
    void add(const std::string& name, const std::vector<std::string>& ipv4);
    // Answers for the name go out this many milliseconds after the query.
    void delay(const std::string& name, int ms);
    // Answers for the name are held until release_held() (or stop: never sent).
    void hold(const std::string& name);
    // Answers for the name claim more records than they carry (a broken answer).
    void corrupt(const std::string& name);
    // Answers for the name are what crafter builds from the query (any header,
    // counts and records the test wants).
    using Crafter = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& query)>;
    void craft(const std::string& name, Crafter crafter);
    // Sends every held answer now, and answers later queries at once.
    void release_held();

    // Queries received so far for the name.
    int queries(const std::string& name);
    // Waits up to timeout_ms until at least n queries for the name have come.
    bool wait_queries(const std::string& name, int n, int timeout_ms);

    // Writes a resolv.conf for this server: "nameserver 127.0.0.1" with the
    // given time-out and one attempt, EDNS on (answers up to 1200 bytes), and the
    // search list when one is given (domains separated by blanks).
    static void write_resolv_conf(const std::string& path, int timeout_s, const std::string& search = "");

private:
    struct Pending {
        std::vector<uint8_t> answer;
        std::vector<uint8_t> peer; // sockaddr_in bytes
        int64_t due_ms;            // -1: held
    };

    void serve();
    std::vector<uint8_t> answer_for(const uint8_t* query, size_t length, std::string* name);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> records_;
    std::map<std::string, int> delays_;
    std::map<std::string, bool> held_names_;
    std::map<std::string, bool> corrupt_names_;
    std::map<std::string, Crafter> crafters_;
    std::map<std::string, int> counts_;
    std::vector<Pending> pending_;
    bool stopping_ = false;
};

// Runs body in a child process inside a fresh network namespace and a private
// mount namespace whose /etc/resolv.conf, /etc/hosts (localhost only) and
// /etc/nsswitch.conf ("hosts: files dns") are the test's, with a DnsResponder
// started on 127.0.0.1:53 and handed to the body (with `responder` false it is not
// started, and the body runs a name server of its own on that port). Returns
// false with a reason when namespaces cannot be made here (the test should then
// skip).
struct DnsNamespaceOptions {
    int resolver_timeout_s = 5;
    int child_timeout_ms = 60000;
    bool responder = true;
    std::string search; // the resolver's search list, blank-separated ("": none)
};
bool run_with_dns(const std::function<void(DnsResponder&)>& body, ChildResult* result, std::string* why_not,
                  const DnsNamespaceOptions& options = DnsNamespaceOptions());

} // namespace qdtest
