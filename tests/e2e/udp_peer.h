// A far end of the call tests on the wire written as plain datagrams: a UDP socket
// bound to an address and port of the test's network namespace that sends to the
// phone and waits (bounded) for what comes back, a reader of the header lines of the
// phone's messages, and the requests of a caller.
#pragma once

#include "e2e/phone_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// A UDP socket bound to host:port.
class Udp {
public:
    Udp(const char* host, uint16_t port) : host_(host), port_(port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Udp() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string name() const { return host_ + ":" + std::to_string(port_); }

    bool send_to(uint16_t port, const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, kLoopback, &a.sin_addr);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(bytes.size());
    }
    // One datagram within timeout_ms; false when none came.
    bool receive(std::string* bytes, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        bytes->assign(buf, size_t(n));
        return true;
    }
    // The first datagram within timeout_ms that starts with start and holds
    // every text of also; those before it are kept in skipped.
    bool wait_for(const std::string& start, const std::vector<std::string>& also, std::string* found,
                  int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            std::string d;
            if (left <= 0 || !receive(&d, left))
                return false;
            bool match = d.compare(0, start.size(), start) == 0;
            for (const std::string& a : also)
                match = match && d.find(a) != std::string::npos;
            if (match) {
                *found = d;
                return true;
            }
            skipped.push_back(d);
        }
    }
    // Everything that comes until nothing has come for quiet_ms.
    std::vector<std::string> drain(int quiet_ms = 300) {
        std::vector<std::string> out;
        std::string d;
        while (receive(&d, quiet_ms))
            out.push_back(d);
        return out;
    }

    std::vector<std::string> skipped;

private:
    std::string host_;
    uint16_t port_;
    int fd_ = -1;
};

// The value of a header of a datagram (the phone writes CR LF line ends).
inline std::string value_of(const std::string& msg, const std::string& name) {
    const size_t at = msg.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 4;
    return msg.substr(from, msg.find("\r\n", from) - from);
}

// The answer of a far end to a request of the phone: the status line given and the
// request's Via, From, To, Call-ID and CSeq.
inline std::string answer_to(const std::string& request, const std::string& status = "200 OK") {
    std::string text = "SIP/2.0 " + status + "\r\n";
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
        text += std::string(name) + ": " + value_of(request, name) + "\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

// The SDP offer of a far end on 127.0.0.1:6000.
constexpr const char* kFarSdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// A far end on 127.0.0.1:6001 writing its requests to the phone (Via: the sent-by it
// names, which may be another host's): out of a dialog to the phone's address (uri),
// or inside the dialog the phone's answer made (its tag, its Contact as target).
struct Caller {
    std::string via = "127.0.0.1:6001"; // the sent-by and parameters before the branch
    std::string call_id;
    std::string tag = "far1";
    std::string phone_tag; // the phone's tag of the dialog, once it has one
    std::string uri = "sip:1001@127.0.0.1:5062";
    std::string target = "sip:1001@127.0.0.1:5062";
    int branch = 0;

    std::string request(const std::string& method, int cseq, const std::string& cseq_method = "",
                        const std::string& extra = "", const std::string& body = "", bool in_dialog = false,
                        const std::string& same_branch = "",
                        const std::string& content_type = "application/sdp") {
        const std::string b = same_branch.empty() ? "z9hG4bK-ans" + std::to_string(++branch) : same_branch;
        last_branch = b;
        std::string text = method + " " + (in_dialog ? target : uri) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + via +
                           ";branch=" + b + "\r\nFrom: <sip:2000@127.0.0.1:6001>;tag=" + tag +
                           "\r\nTo: <sip:1001@127.0.0.1:5062>" + (in_dialog ? ";tag=" + phone_tag : "") +
                           "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " +
                           (cseq_method.empty() ? method : cseq_method) +
                           "\r\nContact: <sip:2000@127.0.0.1:6001>\r\nMax-Forwards: 70\r\n" + extra;
        if (body.empty())
            return text + "Content-Length: 0\r\n\r\n";
        return text + "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    std::string last_branch;
};

} // namespace e2e
