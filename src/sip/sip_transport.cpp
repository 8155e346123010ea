#include "sip/sip_transport.h"

#include "core/process_utils.h"
#include "core/qd_event.h"
#include "core/qd_power_mgr.h"
#include "esl/esl_sys_basics.h"
#include "net/stun.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sipstack/sdf_toolkit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Dotted text of a host-order IPv4 address ("0.0.0.0" for any).
void dotted(uint32_t address, char* text, size_t size)
{
    in_addr in;
    in.s_addr = htonl(address);
    if (!inet_ntop(AF_INET, &in, text, static_cast<socklen_t>(size)) && size)
        text[0] = '\0';
}

// Whether a socket that shares nothing cannot bind the port on the address (0:
// any) because another socket holds it.
bool PortTaken(uint32_t address, uint16_t port)
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    const bool taken = bind(probe, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
    close(probe);
    return taken;
}

} // namespace

QDSipNetworkManager::QDSipNetworkManager(uint32_t localAddress)
    : QD::KLog(SipDebugGroup::instance()), socket_(-1), highest_(0), local_address_(localAddress),
      buffer_(new char[kReceiveBufferSize]), port_(0), stun_pending_(false), stun_next_try_ms_(0),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wake_fd_ < 0)
        warning("SIP network: no wake-up descriptor (%s); the receive loop looks for its end every %d ms",
                error_text(errno), kReceiveWaitMs);
    Init();
}

QDSipNetworkManager::~QDSipNetworkManager()
{
    Close();
    if (wake_fd_ >= 0)
        close(wake_fd_);
    delete[] buffer_;
}

void QDSipNetworkManager::Wake()
{
    if (wake_fd_ < 0)
        return;
    const uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n; // a counter at its limit already wakes the loop
}

void QDSipNetworkManager::Init()
{
    SipNetworkHost* host = GetSipNetworkHost();
    QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
    SipError err = SDF_ERR_NONE;
    char address[INET_ADDRSTRLEN];
    dotted(local_address_, address, sizeof address);
    if (!profiles) {
        error("sdf_ivk_uaGetTransportInfoFromInitData: Failed to get Transport Info.");
        return;
    }
    int fd = -1;
    {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        SdfInitData* profile = profiles->GetProfile(0);
        SdfTransportInfo* own = nullptr;
        uint16_t port = 0;
        if (sdf_ivk_uaGetTransportInfoFromInitData(profile, &own, &err)) {
            port = own->port;
            sdf_ivk_uaFreeTransportInfo(own);
        }

        // The toolkit's socket lets others share its port (SO_REUSEADDR): bound
        // beside another program's socket on the port, each would take part of
        // the other's requests. A socket that shares nothing finds the port in
        // use first.
        port_in_use_ = 0;
        if (port != 0 && PortTaken(local_address_, port)) {
            port_in_use_ = port;
            error("SIP port %s:%d (UDP) is in use by another socket", address, static_cast<int>(port));
            error("sdf_ivk_uaInitSocket: Udp socket initialization failed.");
            return;
        }

        SdfTransportInfo record{};
        record.refCount = 1;
        record.transportName = sdf_fn_uaStrdup("UDP", &err);
        record.castType = SDF_CAST_UNICAST;
        record.port = port;
        record.address = local_address_ ? address : nullptr;
        if (!sdf_listInit(&record.socketOptions, free, &err)) {
            error("sdf_listInit: UDP socket initialization failed.");
            sdf_fn_uaFree(record.transportName);
            return;
        }
        const bool opened = sdf_ivk_uaInitSocket(&record, &fd, &err);
        sdf_fn_uaFree(record.transportName);
        sdf_listDeleteAll(&record.socketOptions, nullptr);
        if (!opened) {
            error("sdf_ivk_uaInitSocket: Udp socket initialization failed.");
            return;
        }

        SdfTransportInfo* transport = nullptr;
        if (!sdf_ivk_uaGetTransportInfoFromInitData(profile, &transport, &err)) {
            error("sdf_ivk_uaGetTransportInfoFromInitData: Failed to get Transport Info.");
            // A socket nobody records would stay open for the life of the process.
            sdf_fn_uaCloseSocket(fd, &err);
            return;
        }
        info("UDP <s:%d> is listening to %s:%d", fd, address, static_cast<int>(transport->port));
        port_ = transport->port;
        sdf_ivk_uaFreeTransportInfo(transport);
        socket_ = fd;
        highest_ = fd;
    }

    // The binding runs outside the profile lock: a STUN server that does not answer
    // must not hold up everyone who forms a message.
    stun_pending_ = false;
    if (host && host->IsActive() && host->UseStunForSip())
        TryStunBinding();

    const int result = set_socket_send_timeout(fd, 2);
    if (result != 0)
        error("QDSipNetworkManager: setup_sock_send failed. %s(%d)", error_text(result), result);
}

void QDSipNetworkManager::TryStunBinding()
{
    const int fd = socket_.load();
    if (fd < 0) {
        stun_pending_ = false;
        return;
    }
    uint16_t port = port_;
    uint32_t address = local_address_;
    if (QD::Firewall::instance()->stun()->AddBinding(port, address, fd, true)) {
        stun_pending_ = false;
        return;
    }
    stun_pending_ = true;
    stun_next_try_ms_ = get_time_ms() + kStunRetryPauseMs;
}

void QDSipNetworkManager::Close()
{
    const int fd = socket_.exchange(-1);
    if (fd != -1) {
        SipError err;
        sdf_fn_uaCloseSocket(fd, &err);
    }
    highest_ = 0;
    stun_pending_ = false;
}

void QDSipNetworkManager::Restart()
{
    // The receive pass holds the monitor while it waits: it is woken and lets go.
    ++restarts_waiting_;
    Wake();
    QD::MonitorLock guard(this);
    --restarts_waiting_;
    info("Restarting network manager...");
    Close();
    Init();
    info("Network manager restart complete.");
    guard.notifyAll();
}

uint16_t QDSipNetworkManager::GetLocalPort(int descriptor)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len != sizeof local ||
        local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

void QDSipNetworkManager::ReceiveLoop()
{
    for (;;) {
        SipNetworkHost* host = GetSipNetworkHost();
        if (!host || !host->IsActive()) {
            info("Exit from SIP network loop.");
            return;
        }
        QD::MonitorLock guard(this);
        // A restart waiting for the monitor goes first.
        while (restarts_waiting_.load() > 0)
            guard.wait(kReceiveWaitMs);

        int wait_ms = wake_fd_ >= 0 ? -1 : kReceiveWaitMs;
        if (stun_pending_) {
            const int32_t left = static_cast<int32_t>(stun_next_try_ms_ - get_time_ms());
            if (left <= 0) {
                TryStunBinding();
                continue;
            }
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = left;
        }

        // poll rather than a select set: a descriptor number beyond the set's size
        // stays safe.
        const int fd = socket_.load();
        pollfd wait[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(wait, 2, wait_ms);
        if (ready < 0 && (errno == EINTR || errno == EBADF))
            continue;
        if (wait[1].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t n = read(wake_fd_, &count, sizeof count);
            (void)n;
            continue;
        }
        if (ready <= 0 || fd < 0 || !(wait[0].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;

        sockaddr_in sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t count =
            recvfrom(fd, buffer_, kReceiveBufferSize, 0, reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (count == -1) {
            error("Failed to receiving message from UDP socket. Error: %d", errno);
            continue;
        }
        char from[INET_ADDRSTRLEN];
        dotted(ntohl(sender.sin_addr.s_addr), from, sizeof from);
        diag("Got a message on UDP from %s:%d\n%.*s", from, static_cast<int>(ntohs(sender.sin_port)),
             static_cast<int>(count), buffer_);

        if (QD::Firewall::instance()->stun()->IsActive() && is_stun_message(buffer_, static_cast<size_t>(count))) {
            info("Ignore Stun binding response packet");
            continue;
        }
        QD::PowerMgr::instance()->NotifyNetworkActivity();
        auto* event = new NetworkEvent(buffer_, static_cast<size_t>(count), -1, sender.sin_addr, GetLocalPort(fd),
                                       ntohs(sender.sin_port), 0);
        host->PostEvent(event, false);
    }
}
