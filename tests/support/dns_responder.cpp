#include "support/dns_responder.h"

#include "support/netns.h"
#include "support/sim_root.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdtest {

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string normal_name(const std::string& name) {
    std::string out;
    for (char c : name)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

void put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace

DnsResponder::DnsResponder() = default;

DnsResponder::~DnsResponder() { stop(); }

bool DnsResponder::start(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

void DnsResponder::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        char byte = 0;
        if (::write(wake_[1], &byte, 1) < 0) {
        }
        thread_.join();
    }
    for (int& fd : {std::ref(fd_), std::ref(wake_[0]), std::ref(wake_[1])}) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void DnsResponder::add(const std::string& name, const std::vector<std::string>& ipv4) {
    std::lock_guard<std::mutex> guard(mutex_);
    records_[normal_name(name)] = ipv4;
}

void DnsResponder::delay(const std::string& name, int ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    delays_[normal_name(name)] = ms;
}

void DnsResponder::hold(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_names_[normal_name(name)] = true;
}

void DnsResponder::corrupt(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    corrupt_names_[normal_name(name)] = true;
}

void DnsResponder::craft(const std::string& name, Crafter crafter) {
    std::lock_guard<std::mutex> guard(mutex_);
    crafters_[normal_name(name)] = std::move(crafter);
}

void DnsResponder::release_held() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        held_names_.clear();
        for (Pending& p : pending_)
            if (p.due_ms < 0)
                p.due_ms = 0;
    }
    char byte = 0;
    if (::write(wake_[1], &byte, 1) < 0) {
    }
}

int DnsResponder::queries(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(normal_name(name));
    return it == counts_.end() ? 0 : it->second;
}

bool DnsResponder::wait_queries(const std::string& name, int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string key = normal_name(name);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return counts_[key] >= n; });
}

void DnsResponder::write_resolv_conf(const std::string& path, int timeout_s, const std::string& search) {
    write_text_file(path, "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeout_s) + " attempts:1 edns0\n" +
                              (search.empty() ? "" : "search " + search + "\n"));
}

// The answer to one query: header with the query's id, the question copied, and
// an A record per address (the name as a pointer to the question).
std::vector<uint8_t> DnsResponder::answer_for(const uint8_t* query, size_t length, std::string* name) {
    std::vector<uint8_t> out;
    if (length < 12)
        return out;
    size_t pos = 12;
    std::string qname;
    while (pos < length && query[pos] != 0) {
        size_t label = query[pos];
        if (label > 63 || pos + 1 + label > length)
            return out;
        if (!qname.empty())
            qname += '.';
        qname.append(reinterpret_cast<const char*>(query + pos + 1), label);
        pos += 1 + label;
    }
    if (pos + 5 > length)
        return out;
    size_t question_end = pos + 5;
    unsigned qtype = (query[pos + 1] << 8) | query[pos + 2];
    *name = normal_name(qname);

    std::vector<std::string> addresses;
    bool known = false;
    bool broken = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto crafted = crafters_.find(*name);
        if (crafted != crafters_.end())
            return crafted->second(std::vector<uint8_t>(query, query + length));
        broken = corrupt_names_.count(*name) != 0;
        auto it = records_.find(*name);
        if (it != records_.end()) {
            known = true;
            if (qtype == 1)
                addresses = it->second;
        }
    }
    out.assign(query, query + 2);                       // id
    out.push_back(static_cast<uint8_t>(0x80 | (query[2] & 0x01))); // response, RD copied
    out.push_back(static_cast<uint8_t>(0x80 | (known ? 0 : 3)));   // RA, NOERROR or NXDOMAIN
    put16(out, 1);
    put16(out, static_cast<unsigned>(addresses.size()) + (broken ? 5 : 0));
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query + 12, query + question_end);
    if (broken && !addresses.empty()) {
        // The first record cut short after its type.
        put16(out, 0xC00C);
        put16(out, 1);
        return out;
    }
    for (const std::string& text : addresses) {
        in_addr in;
        if (::inet_pton(AF_INET, text.c_str(), &in) != 1)
            continue;
        put16(out, 0xC00C);
        put16(out, 1);
        put16(out, 1);
        put16(out, 0);
        put16(out, 60);
        put16(out, 4);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&in);
        out.insert(out.end(), bytes, bytes + 4);
    }
    return out;
}

void DnsResponder::serve() {
    for (;;) {
        int wait_ms = 1000;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            int64_t now = now_ms();
            for (const Pending& p : pending_)
                if (p.due_ms >= 0)
                    wait_ms = std::min<int64_t>(wait_ms, std::max<int64_t>(0, p.due_ms - now));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, wait_ms);
        if (n > 0 && (fds[1].revents & POLLIN)) {
            char byte;
            if (::read(wake_[0], &byte, 1) <= 0)
                return;
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_)
                return;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint8_t buffer[1500];
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
            std::string name;
            std::vector<uint8_t> answer = got > 0 ? answer_for(buffer, static_cast<size_t>(got), &name)
                                                  : std::vector<uint8_t>();
            if (!answer.empty()) {
                std::lock_guard<std::mutex> guard(mutex_);
                ++counts_[name];
                Pending p;
                p.answer = answer;
                p.peer.assign(reinterpret_cast<uint8_t*>(&peer), reinterpret_cast<uint8_t*>(&peer) + sizeof peer);
                auto d = delays_.find(name);
                p.due_ms = held_names_.count(name) ? -1 : now_ms() + (d == delays_.end() ? 0 : d->second);
                pending_.push_back(p);
                changed_.notify_all();
            }
        }
        std::vector<Pending> due;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            int64_t now = now_ms();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->due_ms >= 0 && it->due_ms <= now) {
                    due.push_back(*it);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const Pending& p : due)
            ::sendto(fd_, p.answer.data(), p.answer.size(), 0, reinterpret_cast<const sockaddr*>(p.peer.data()),
                     static_cast<socklen_t>(p.peer.size()));
    }
}

bool run_with_dns(const std::function<void(DnsResponder&)>& body, ChildResult* result, std::string* why_not,
                  const DnsNamespaceOptions& options) {
    ChildResult probe = run_in_child([] {
        ::_exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0
                                                                                                                  : 1);
    });
    if (!probe.ok()) {
        *why_not = "unshare(CLONE_NEWNS) is refused here";
        return false;
    }
    std::string dir = make_temp_dir("qddns");
    DnsResponder::write_resolv_conf(dir + "/resolv.conf", options.resolver_timeout_s, options.search);
    write_text_file(dir + "/hosts", "127.0.0.1 localhost\n");
    write_text_file(dir + "/nsswitch.conf", "hosts: files dns\n");
    NetnsOptions netns;
    netns.phone_interfaces = false;
    netns.timeout_ms = options.child_timeout_ms;
    bool ran = run_in_netns(
        [&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(96);
            for (const char* file : {"resolv.conf", "hosts", "nsswitch.conf"}) {
                std::string source = dir + "/" + file;
                std::string target = std::string("/etc/") + file;
                if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    std::fprintf(stderr, "bind %s: %s\n", target.c_str(), std::strerror(errno));
                    ::_exit(97);
                }
            }
            DnsResponder responder;
            if (options.responder && !responder.start(53)) {
                std::fprintf(stderr, "DNS responder: cannot bind 127.0.0.1:53: %s\n", std::strerror(errno));
                ::_exit(98);
            }
            body(responder);
            responder.stop();
            exit_with_test_status();
        },
        result, why_not, netns);
    remove_tree(dir);
    return ran;
}

} // namespace qdtest
