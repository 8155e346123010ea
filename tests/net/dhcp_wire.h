// The server's side of the phone's link for the DHCP tests: a packet socket on
// "peer0" that reads the phone's requests and sends answers built here, each
// check and checksum computed independently of the client's own code; a
// scripted server and dnsmasq in the server namespace, and the fixture that
// runs a body in the phone's namespace.
#pragma once

#include "esl/esl_debug_manager.h"
#include "net/dhcp_client.h"
#include "net/net_setup.h"
#include "support/netns.h"
#include "support/packet_link.h"
#include "support/peer_child.h"
#include "support/rtp_sender.h" // wait_until
#include "support/server_netns.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dhcptest {

constexpr uint32_t kServer = 0x0A4D0001;  // 10.77.0.1, peer0
constexpr uint32_t kOffered = 0x0A4D0032; // 10.77.0.50

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// Ones'-complement sum folded to 16 bits (not complemented).
inline uint16_t ones_sum(const uint8_t* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i < length; i += 2)
        sum += uint32_t(data[i]) << 8 | (i + 1 < length ? data[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

inline bool ip_checksum_good(const uint8_t* ip) { return ones_sum(ip, 20) == 0xFFFF; }

// The UDP checksum over the RFC 768 pseudo-header of an IPv4 datagram.
inline uint16_t udp_checksum(const uint8_t* ip, size_t total) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip[9];
    put16(pseudo + 10, uint16_t(total - 20));
    const uint16_t sum = ones_sum(ip + 20, total - 20, ones_sum(pseudo, sizeof pseudo));
    return uint16_t(~sum);
}
inline bool udp_checksum_good(const uint8_t* ip, size_t total) {
    return get16(ip + 26) == 0 || udp_checksum(ip, total) == 0;
}

// One datagram of the phone to port 67, as seen on peer0.
struct Request {
    std::vector<uint8_t> ip; // the whole IPv4 datagram
    uint8_t type = 0;
    uint32_t xid = 0;
    uint32_t ciaddr = 0;
    std::vector<uint8_t> codes; // option codes in order, the end option included
    const uint8_t* message() const { return ip.data() + 28; }
    // The value of an option (empty when absent).
    std::vector<uint8_t> option(uint8_t code) const {
        const uint8_t* o = message() + 240;
        const size_t area = ip.size() - 28 - 240;
        for (size_t i = 0; i + 1 < area && o[i] != 255;) {
            if (o[i] == 0) {
                ++i;
                continue;
            }
            if (o[i] == code)
                return std::vector<uint8_t>(o + i + 2, o + i + 2 + o[i + 1]);
            i += 2 + o[i + 1];
        }
        return {};
    }
};

inline bool read_request(const uint8_t* d, size_t n, Request* r) {
    if (n < 28 + 241 || (d[0] >> 4) != 4 || d[9] != 17 || get16(d + 22) != 67 || get16(d + 2) > n)
        return false;
    r->ip.assign(d, d + get16(d + 2));
    const uint8_t* m = d + 28;
    r->xid = get32(m + 4);
    r->ciaddr = get32(m + 12);
    const size_t area = r->ip.size() - 28 - 240;
    const uint8_t* o = m + 240;
    for (size_t i = 0; i < area;) {
        r->codes.push_back(o[i]);
        if (o[i] == 255 || i + 1 >= area)
            break;
        if (o[i] == 53)
            r->type = o[i + 2];
        i += 2 + o[i + 1];
    }
    return true;
}

// An answer of the scripted server.
struct Answer {
    enum Damage { none, ip_checksum, udp_checksum, udp_zero, xid, mac, short_packet };
    uint8_t type = 2;
    uint32_t yiaddr = kOffered;
    uint32_t siaddr = 0;
    bool server_id = true;
    std::vector<uint8_t> options; // after 53 and 54, before the end option
    Damage damage = none;
};

inline std::vector<uint8_t> build_answer(const Request& req, const Answer& a) {
    const size_t total = a.damage == Answer::short_packet ? 200 : 576;
    std::vector<uint8_t> d(576, 0);
    uint8_t* m = d.data() + 28;
    m[0] = 2;
    m[1] = 1;
    m[2] = 6;
    put32(m + 4, req.xid + (a.damage == Answer::xid ? 1 : 0));
    put32(m + 16, a.yiaddr);
    put32(m + 20, a.siaddr);
    std::memcpy(m + 28, req.message() + 28, 16);
    if (a.damage == Answer::mac)
        m[33] ^= 0xFF;
    put32(m + 236, 0x63825363);
    std::vector<uint8_t> o = {53, 1, a.type};
    if (a.server_id)
        o.insert(o.end(), {54, 4, 10, 77, 0, 1});
    o.insert(o.end(), a.options.begin(), a.options.end());
    o.push_back(255);
    std::memcpy(m + 240, o.data(), o.size() < 308 ? o.size() : 308);
    d.resize(total);
    d[0] = 0x45;
    put16(&d[2], uint16_t(total));
    d[8] = 64;
    d[9] = 17;
    put32(&d[12], kServer);
    put32(&d[16], 0xFFFFFFFF);
    put16(&d[20], 67);
    put16(&d[22], 68);
    put16(&d[24], uint16_t(total - 20));
    put16(&d[10], uint16_t(~ones_sum(d.data(), 20)));
    uint16_t sum = udp_checksum(d.data(), total);
    put16(&d[26], sum == 0 ? 0xFFFF : sum);
    if (a.damage == Answer::ip_checksum)
        d[10] ^= 0x01;
    if (a.damage == Answer::udp_checksum)
        d[26] ^= 0x01;
    if (a.damage == Answer::udp_zero)
        put16(&d[26], 0);
    return d;
}

// The statuses a client reported; a client still reporting here ends with it.
struct Statuses {
    ~Statuses() { dhcp_stop_daemon(); }
    std::mutex lock;
    std::vector<int> seen;
    static void callback(void* arg, int status) {
        auto* self = static_cast<Statuses*>(arg);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.push_back(status);
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

inline DHCP_Client_Daemon* start_client(Statuses* statuses, const char* iface = "eth0") {
    DHCP_Config initial;
    initial.valid = DHCP_Config::VALID_HOST_NAME;
    initial.host_name = "phone7";
    return dhcp_start_daemon(&initial, &Statuses::callback, statuses, "TOVB2", iface, nullptr);
}

// Serves on peer0 from a thread in the server namespace: every request of the
// phone is kept, and the script's answers to it are sent.
class ScriptedServer {
public:
    using Script = std::function<std::vector<Answer>(const Request&)>;
    ScriptedServer(const qdtest::ServerNetns& ns, Script script)
        : script_(std::move(script)), thread_(ns.run_thread([this] { serve(); })) {}
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    bool wait_ready() { return qdtest::wait_until([this] { return ready_.load(); }); }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    std::vector<Request> of_type(uint8_t type) {
        std::vector<Request> out;
        for (const Request& r : requests())
            if (r.type == type)
                out.push_back(r);
        return out;
    }

private:
    void serve() {
        qdtest::PacketLink link("peer0");
        ready_ = link.ok();
        while (link.ok() && !stop_) {
            std::vector<uint8_t> datagram;
            Request request;
            if (!link.receive(&datagram, 50) || !dhcptest::read_request(datagram.data(), datagram.size(), &request))
                continue;
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(request);
            }
            for (const Answer& a : script_(request))
                link.send(dhcptest::build_answer(request, a));
        }
    }

    Script script_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::mutex lock_;
    std::vector<Request> requests_;
    std::thread thread_;
};

inline std::vector<Answer> no_answer(const Request&) { return {}; }

// dnsmasq as the DHCP server on peer0 (no DNS), in the foreground; start it in
// the server namespace with qdtest::spawn_peer.
inline std::vector<std::string> dnsmasq_args(const std::string& lease_file, const std::string& range, int lease_s) {
    return {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=peer0",
            "--bind-interfaces", "--dhcp-range=" + range + ",255.255.255.0," + std::to_string(lease_s),
            "--dhcp-authoritative", "--no-ping", "--dhcp-option=option:router,10.77.0.1",
            "--dhcp-option=option:dns-server,10.77.0.1,10.77.0.2", "--dhcp-option=option:domain-name,phone.test",
            "--dhcp-option=option:ntp-server,10.77.0.3", "--dhcp-option=66,tftp.phone.test", "--dhcp-option=2,3600",
            "--dhcp-option=option:mtu,1400", "--dhcp-leasefile=" + lease_file, "--pid-file=", "--user=root",
            "--log-dhcp", "--log-facility=-"};
}

inline bool dnsmasq_installed() { return ::system("command -v dnsmasq >/dev/null 2>&1") == 0; }

class DhcpNetnsTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("dhcp", {true, 4, 35}, true);
    }
    // Runs body in the phone's namespace (eth0 without address) with the server
    // namespace made and handed over.
    void run(const std::function<void(qdtest::ServerNetns&)>& body, int timeout_ms = 60000) {
        qdtest::NetnsOptions options;
        options.eth0_cidr = "";
        options.peer_cidr = "";
        options.timeout_ms = timeout_ms;
        qdtest::ChildResult result;
        std::string why_not;
        const bool ran = qdtest::run_in_netns(
            [&] {
                qdtest::ServerNetns ns;
                std::string why;
                if (!ns.create("10.77.0.1/24", &why)) {
                    ADD_FAILURE() << why;
                } else {
                    body(ns);
                }
                dhcp_stop_daemon();
                qdtest::exit_with_test_status();
            },
            &result, &why_not, options);
        if (!ran)
            GTEST_SKIP() << why_not;
        EXPECT_TRUE(result.ok()) << "exit " << result.exit_code << " signal " << result.signal << "\nstdout:\n"
                                 << result.out << "\nstderr:\n"
                                 << result.err << "\ntrace:\n"
                                 << trace_text();
    }
    std::string trace_since(size_t mark) const {
        const std::string all = trace_text();
        return mark < all.size() ? all.substr(mark) : std::string();
    }
};

} // namespace dhcptest
