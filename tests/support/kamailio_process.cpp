// kamailio as a test peer: configuration, start in the foreground, readiness by its
// bound UDP port and control socket, stop, and what it logged and keeps.
#include "support/kamailio_process.h"

#include "support/peer_child.h"
#include "support/sim_root.h"
#include "support/udp_listener.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qdtest {

namespace {

// A text inside double quotes of the configuration language.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Runs argv with its output into the file; the exit code, -1 when it could not run
// or did not end within timeout_ms (then it is killed).
int run_to_file(const std::vector<std::string>& args, const std::string& output, int timeout_ms) {
    const pid_t pid = spawn_peer(args, output);
    if (pid < 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The value of "name=" in a log line up to the next blank.
std::string field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + name.size() + 2;
    const size_t end = line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

} // namespace

KamailioProcess::KamailioProcess(const KamailioOptions& options) : options_(options) {
    if (options_.port == 0)
        options_.port = free_loopback_udp_port();
}

KamailioProcess::~KamailioProcess() {
    stop();
    remove_tree(dir_);
}

std::string KamailioProcess::uri() const {
    return "sip:" + options_.address + ":" + std::to_string(options_.port);
}

std::string KamailioProcess::log() const { return read_text_file(dir_ + "/kamailio.log"); }

std::string KamailioProcess::config() const {
    const std::string realm = options_.realm.empty() ? "$td" : options_.realm;
    const std::string flags = options_.qop ? "1" : "0";
    std::ostringstream c;
    c << "#!KAMAILIO\n"
         "debug=2\nlog_stderror=yes\nchildren=2\ndisable_tcp=yes\nauto_aliases=no\n"
         "dns=no\nrev_dns=no\nuse_dns_cache=no\n"
      << "listen=udp:" << options_.address << ":" << options_.port << "\n"
      << "alias=" << options_.address << ":" << options_.port << "\n";
    if (!options_.server_header.empty())
        c << "server_header=" << quoted("Server: " + options_.server_header) << "\n";
    for (const char* module : {"tm", "sl", "rr", "pv", "maxfwd", "usrloc", "registrar", "textops", "siputils",
                               "xlog", "auth", "ctl", "kex"})
        c << "loadmodule \"" << module << ".so\"\n";
    c << "modparam(\"ctl\", \"binrpc\", " << quoted("unix:" + dir_ + "/ctl.sock") << ")\n"
      << "modparam(\"usrloc\", \"db_mode\", 0)\n";
    if (options_.max_expires > 0)
        c << "modparam(\"registrar\", \"max_expires\", " << options_.max_expires << ")\n";
    if (options_.min_expires >= 0)
        c << "modparam(\"registrar\", \"min_expires\", " << options_.min_expires << ")\n";
    // The password of the request's user into $var(pw) ("" for strangers).
    c << "route[PASSWORD] {\n    $var(pw) = \"\";\n";
    for (const auto& user : options_.users)
        c << "    if ($au == " << quoted(user.first) << ") $var(pw) = " << quoted(user.second) << ";\n";
    c << "}\n";
    c << "request_route {\n"
         "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "    if (is_method(\"REGISTER\")) {\n"
         "        $var(auth) = \"no\";\n"
         "        if (is_present_hf(\"Authorization\")) $var(auth) = \"yes\";\n"
         "        xlog(\"L_NOTICE\", \"REGISTER user=$fU ci=$ci cseq=$cs expires=$hdr(Expires) auth=$var(auth) "
         "contact=$hdr(Contact) end\\n\");\n";
    if (!options_.users.empty())
        c << "        route(PASSWORD);\n"
             "        if ($var(pw) == \"\" || !pv_www_authenticate(\""
          << realm << "\", \"$var(pw)\", \"" << flags
          << "\")) {\n"
             "            www_challenge(\""
          << realm << "\", \"" << flags
          << "\");\n"
             "            exit;\n"
             "        }\n"
             "        consume_credentials();\n";
    c << "        if (!save(\"location\")) { sl_reply_error(); exit; }\n"
         "        xlog(\"L_NOTICE\", \"SAVED user=$fU ci=$ci cseq=$cs end\\n\");\n"
         "        exit;\n"
         "    }\n"
         "    if (has_totag()) {\n"
         "        if (loose_route()) { t_relay(); exit; }\n"
         "        if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
         "        t_relay();\n"
         "        exit;\n"
         "    }\n"
         "    if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
         "    t_check_trans();\n";
    if (options_.challenge_invites && !options_.users.empty())
        c << "    if (is_method(\"INVITE\")) {\n"
             "        route(PASSWORD);\n"
             "        if ($var(pw) == \"\" || !pv_proxy_authenticate(\""
          << realm << "\", \"$var(pw)\", \"" << flags
          << "\")) {\n"
             "            proxy_challenge(\""
          << realm << "\", \"" << flags
          << "\");\n"
             "            exit;\n"
             "        }\n"
             "        consume_credentials();\n"
             "    }\n";
    c << "    remove_hf(\"Route\");\n"
         "    if (is_method(\"INVITE|SUBSCRIBE|REFER\")) record_route();\n";
    if (!options_.pbx_events_to.empty())
        c << "    if (is_method(\"SUBSCRIBE\") && $hdr(Event) == \"korvan.event\") {\n"
             "        $du = " << quoted("sip:" + options_.pbx_events_to) << ";\n"
             "        if (!t_relay()) sl_reply_error();\n"
             "        exit;\n"
             "    }\n";
    c << "    if (!lookup(\"location\")) {\n"
         "        if (uri == myself) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
         "    }\n"
         "    if (!t_relay()) sl_reply_error();\n"
         "}\n";
    return c.str();
}

bool KamailioProcess::listening() const {
    struct stat st;
    return process_udp_port_bound(pid_, options_.port) && ::stat((dir_ + "/ctl.sock").c_str(), &st) == 0;
}

bool KamailioProcess::start() {
    stop();
    if (dir_.empty())
        dir_ = make_temp_dir("qdkam");
    if (dir_.empty())
        return false;
    const std::string cfg = dir_ + "/kamailio.cfg";
    write_text_file(cfg, config());
    const std::string logfile = dir_ + "/kamailio.log";
    std::vector<std::string> args = {kKamailioPath, "-DD", "-E", "-f", cfg, "-Y", dir_, "-m", "16", "-M", "4"};
    // Its own process group, so that its workers can be ended with it.
    pid_ = spawn_peer(args, logfile, options_.netns, true);
    if (pid_ < 0)
        return false;
    return wait_peer_ready(pid_, options_.start_timeout_ms, [this] { return listening(); });
}

void KamailioProcess::stop() {
    // The whole group: the workers of a server that did not end, or that it left behind.
    stop_peer(pid_, true);
}

std::vector<KamailioRegister> KamailioProcess::registers() const {
    std::vector<KamailioRegister> out;
    std::set<std::string> seen; // Call-ID and CSeq
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("REGISTER user=");
        if (at == std::string::npos)
            continue;
        const std::string rest = line.substr(at + 8);
        // A retransmission (an answer that was late) is no REGISTER of its own.
        if (!seen.insert(field(rest, "ci") + " " + field(rest, "cseq")).second)
            continue;
        KamailioRegister r;
        r.user = field(rest, "user");
        r.call_id = field(rest, "ci");
        r.cseq = std::atoi(field(rest, "cseq").c_str());
        r.expires = field(rest, "expires");
        if (r.expires == "<null>")
            r.expires.clear();
        r.authorized = field(rest, "auth") == "yes";
        const size_t contact = rest.find(" contact=");
        const size_t stop = rest.rfind(" end");
        if (contact != std::string::npos && stop != std::string::npos && stop > contact)
            r.contact = rest.substr(contact + 9, stop - contact - 9);
        out.push_back(r);
    }
    return out;
}

int KamailioProcess::saved() const {
    std::set<std::string> saved; // Call-ID and CSeq: a retransmission is saved again
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("SAVED user=");
        if (at != std::string::npos) {
            const std::string rest = line.substr(at + 5);
            saved.insert(field(rest, "ci") + " " + field(rest, "cseq"));
        }
    }
    return int(saved.size());
}

bool KamailioProcess::wait_saved(int n, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (saved() < n) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool KamailioProcess::wait_log(const std::string& text, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string KamailioProcess::rpc(const std::vector<std::string>& args) const {
    if (pid_ <= 0)
        return std::string();
    std::vector<std::string> all = {kKamcmdPath, "-s", "unix:" + dir_ + "/ctl.sock"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = dir_ + "/kamcmd.out";
    run_to_file(all, out, 5000);
    return read_text_file(out);
}

std::vector<std::string> KamailioProcess::bindings(const std::string& user) const {
    std::vector<std::string> out;
    std::istringstream in(rpc({"ul.lookup", "location", "s:" + user}));
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("Address:");
        if (at == std::string::npos)
            continue;
        size_t begin = line.find_first_not_of(" \t", at + 8);
        if (begin != std::string::npos)
            out.push_back(line.substr(begin));
    }
    return out;
}

} // namespace qdtest
