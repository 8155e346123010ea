// The SIP UDP transport: the one UDP socket on the phone's SIP port and the body
// of the "SIP_network" thread, which reads every datagram and hands it, unparsed,
// to call control's queue as a NetworkEvent (the dispatch thread decodes it later).
// STUN messages are dropped while a STUN server is configured. Outgoing messages
// do not pass through here: the send function sends on GetSocket().
//
// Call control creates the one instance at its start, after the profiles (whose
// profile 0 gives the port), and deletes it after the receive thread ended.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class SipNetworkHost;

class QDSipNetworkManager : public QD::KLog, public QD::Monitor {
public:
    // Largest datagram read; the rest of a longer one is lost.
    static constexpr size_t kReceiveBufferSize = 4000;
    // A receive pass waits for a datagram or its wake-up (Wake) without limit;
    // only without a wake-up descriptor does it look again after this long.
    static constexpr int kReceiveWaitMs = 500;
    // Pause between two failed STUN bindings of the socket.
    static constexpr uint32_t kStunRetryPauseMs = 1000;

    // localAddress: the phone's IPv4 address in host order, 0 for any. Opens the
    // socket at once (Init); a failure is logged and leaves the receive thread idle.
    explicit QDSipNetworkManager(uint32_t localAddress);
    ~QDSipNetworkManager() override;

    QDSipNetworkManager(const QDSipNetworkManager&) = delete;
    QDSipNetworkManager& operator=(const QDSipNetworkManager&) = delete;

    // Opens and binds the socket on profile 0's port and, when SIP goes through the
    // NAT, asks STUN for its public binding (a failed binding is retried by the
    // receive thread, at most once a second, until it succeeds or the thread ends).
    void Init();
    // Closes the socket (no socket afterwards).
    void Close();
    // Close and Init, never during a receive pass.
    void Restart();
    // Body of the "SIP_network" thread; returns once call control is no longer active.
    void ReceiveLoop();
    // Ends the receive pass in progress at once (the end of call control, a
    // restart). Safe from any thread.
    void Wake();

    // The socket, or -1 when none is open. Safe from any thread.
    int GetSocket() const { return socket_.load(); }
    // The local port of a socket in host order, or 0 when it is not an IPv4 socket.
    static uint16_t GetLocalPort(int descriptor);
    // True while the socket's STUN binding waits for its next attempt.
    bool IsStunBindingPending() const { return stun_pending_.load(); }
    // The port the last Init could not bind because another socket holds it
    // (whether or not that one lets others share it); 0 when none.
    uint16_t PortInUse() const { return port_in_use_.load(); }

private:
    void TryStunBinding();

    std::atomic<int> socket_;
    int highest_;
    uint32_t local_address_;
    char* buffer_;
    uint16_t port_;
    std::atomic<bool> stun_pending_;
    uint32_t stun_next_try_ms_;
    int wake_fd_;                          // eventfd written by Wake, or -1
    std::atomic<int> restarts_waiting_{0}; // Restart calls waiting for the monitor
    std::atomic<uint16_t> port_in_use_{0};
};
