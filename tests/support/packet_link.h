// A link-level packet socket of a test on one interface, for IPv4 datagrams
// (the system adds the link header): reads what comes in (never what this
// namespace sends) and sends to the link's broadcast address. Made in the
// namespace whose interface it uses.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qdtest {

class PacketLink {
public:
    explicit PacketLink(const char* iface) {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        ifindex_ = int(::if_nametoindex(iface));
        struct sockaddr_ll local;
        std::memset(&local, 0, sizeof local);
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_IP);
        local.sll_ifindex = ifindex_;
        if (fd_ >= 0 && (ifindex_ == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PacketLink() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PacketLink(const PacketLink&) = delete;
    PacketLink& operator=(const PacketLink&) = delete;
    bool ok() const { return fd_ >= 0; }

    // The next datagram that came in, waiting at most timeout_ms.
    bool receive(std::vector<uint8_t>* out, int timeout_ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) > 0) {
            uint8_t data[2048];
            struct sockaddr_ll from;
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0)
                return false;
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            out->assign(data, data + n);
            return true;
        }
        return false;
    }
    void send(const std::vector<uint8_t>& ip) {
        struct sockaddr_ll to;
        std::memset(&to, 0, sizeof to);
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = ifindex_;
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xFF, 6);
        ::sendto(fd_, ip.data(), ip.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    int ifindex_ = 0;
};

} // namespace qdtest
