// kamailio, the SIP server (Debian package kamailio), run by a test as registrar
// and proxy: a configuration written into a temporary folder, the server in the
// foreground ("kamailio -DD -E -f cfg") on one UDP address, optionally inside the
// network namespace of another process, stopped and reaped at the end.
//
// What the configuration does:
// - REGISTER: digest authentication against the test's users (none: no challenge),
//   then the binding is saved in memory (usrloc without database); max_expires and
//   min_expires of the registrar as given.
// - Other requests: in-dialog ones follow their Route set (record_route on initial
//   INVITE, SUBSCRIBE and REFER); initial ones go to the registered contact of the
//   Request-URI's user, else to the Request-URI itself, or get 404 when that names
//   this server; INVITEs can be challenged for proxy credentials too. SUBSCRIBEs
//   of the PBX event package can go to a PBX of their own (pbx_events_to).
// - Every REGISTER and every saved binding is written to the log as one line, which
//   registers() reads back; bindings() asks the running server over its control
//   socket (kamcmd).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qdtest {

inline const char* const kKamailioPath = "/usr/sbin/kamailio";
inline const char* const kKamcmdPath = "/usr/sbin/kamcmd";

struct KamailioOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0; // 0: a free port on the address
    // User name -> password for digest authentication of REGISTERs; empty: none.
    std::map<std::string, std::string> users;
    std::string realm;             // empty: the To domain
    bool qop = false;              // challenges offer qop=auth
    bool challenge_invites = false; // initial INVITEs need proxy credentials (users)
    int max_expires = 0;           // registrar limits in seconds (0: the module's own)
    int min_expires = -1;          // -1: the module's own (60)
    std::string server_header;     // text of the Server header (empty: kamailio's own)
    // "address:port" that initial SUBSCRIBEs of the event package "korvan.event"
    // are relayed to (record-routed); empty: routed like any other request.
    std::string pbx_events_to;
    // Path of a network namespace ("/proc/<pid>/ns/net") to run in; empty: the test's.
    std::string netns;
    int start_timeout_ms = 10000;
};

// One REGISTER as the server saw it (before authentication).
struct KamailioRegister {
    std::string user;        // From user
    std::string call_id;
    int cseq = 0;
    std::string expires;     // Expires header ("" when absent)
    std::string contact;     // Contact header as sent
    bool authorized = false; // carried credentials
};

class KamailioProcess {
public:
    explicit KamailioProcess(const KamailioOptions& options = KamailioOptions());
    ~KamailioProcess(); // stop()
    KamailioProcess(const KamailioProcess&) = delete;
    KamailioProcess& operator=(const KamailioProcess&) = delete;

    // Writes the configuration and starts the server; true once it listens (within
    // start_timeout_ms). The reason of a failure is in log().
    bool start();
    // SIGTERM, at most 5 s to end, then SIGKILL to its process group; reaped.
    void stop();
    bool running() const { return pid_ > 0; }

    uint16_t port() const { return options_.port; }
    const std::string& address() const { return options_.address; }
    // "sip:<address>:<port>"
    std::string uri() const;
    const std::string& dir() const { return dir_; }
    // Everything the server wrote (its standard output and error).
    std::string log() const;

    // The REGISTERs received so far, in order; a retransmission (the Call-ID and
    // CSeq of one before) is left out.
    std::vector<KamailioRegister> registers() const;
    // Number of REGISTERs whose binding was saved (accepted with 200), each once
    // however often it was retransmitted.
    int saved() const;
    // Waits (at most timeout_ms) until at least n REGISTERs were saved.
    bool wait_saved(int n, int timeout_ms) const;
    // Waits (at most timeout_ms) until the log holds text.
    bool wait_log(const std::string& text, int timeout_ms) const;
    // The contacts bound to the user now (asked over the control socket); empty when
    // none or when the server cannot be asked.
    std::vector<std::string> bindings(const std::string& user) const;
    // Runs kamcmd with the arguments against this server: its output.
    std::string rpc(const std::vector<std::string>& args) const;

private:
    std::string config() const;
    bool listening() const;

    KamailioOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
};

} // namespace qdtest
