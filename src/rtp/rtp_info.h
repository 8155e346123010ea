// The statistics record of one call's RTP stream, and the monitor that keeps the
// records of finished calls.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"

#include <cstdint>
#include <netinet/in.h>
#include <vector>

// A moment on the time service's clock: seconds and microseconds.
struct RtpTime {
    uint32_t tv_sec = 0;
    uint32_t tv_usec = 0;
};

// A plain value record; every field is zero when created.
struct RtpInfo {
    uint16_t line_ = 0;          // the phone line (1 or 2); set by the call session
    uint32_t ssrc_ = 0;          // own SSRC
    uint16_t seq_ = 0;           // next own sequence number
    uint32_t jitter_ = 0;        // interarrival jitter of the received stream
    uint32_t max_jitter_ = 0;    // largest jitter estimate seen
    int32_t lost_ = 0;           // packets lost as the receiver counts them
    uint32_t received_ = 0;      // RTP packets received and accepted
    uint32_t sent_ = 0;          // RTP packets sent
    uint32_t overflow_ = 0;      // received packets without room in the buffer
    uint32_t underflow_ = 0;     // playout reads that found no frame
    RtpTime tv_start;            // when the stream (its sender) was built
    RtpTime tv_ts;               // when the record was taken
    sockaddr_in remote_addr_{};  // where the stream was sending
    uint32_t remote_ssrc_ = 0;   // SSRC of the peer's packets
    uint16_t remote_seq_ = 0;    // last sequence number received from the peer
    uint32_t remote_jitter_ = 0; // jitter from the peer's last report
    uint32_t remote_lost_ = 0;   // cumulative loss from the peer's last report
    uint32_t local_port_ = 0;    // local RTP port of the stream
    int32_t rx_payload_ = 0;     // payload type the receiver expects (-1 none)
    int32_t tx_payload_ = 0;     // payload type the sender uses (-1 none)
};

namespace QD {

// Where the records of calls in progress come from: call control installs the
// source of its line sessions (the RTP layer lies below it).
class RtpLineStatistics {
public:
    // Appends the record of the line's call (1 or 2) and answers true, or
    // answers false when the line has no call with open media.
    virtual bool AppendLineRecord(uint16_t line, std::vector<RtpInfo>& records) = 0;

protected:
    ~RtpLineStatistics() = default;
};
// Installs the source (null: none) and returns the one before. Removing a source
// waits until no GetCurrent uses it any more.
RtpLineStatistics* SetRtpLineStatistics(RtpLineStatistics* source);

// The history of finished calls' RTP records, oldest first; the process-wide one
// is RTP_Monitor::instance().
class RTP_Monitor : public KLog, public Monitor {
public:
    // At most this many records are kept.
    static constexpr size_t kHistoryLimit = 101;

    static RTP_Monitor* instance();

    RTP_Monitor();
    ~RTP_Monitor() override;

    // Appends a record; with 101 or more kept the oldest is erased first.
    void AddRecord(const RtpInfo& record);
    // A copy of the history, oldest first.
    std::vector<RtpInfo> GetHistory();
    void ClearHistory();
    // The record of each line (1, then 2) whose call has open media, taken now
    // through the installed line source; empty without one. Takes no lock of
    // the monitor.
    std::vector<RtpInfo> GetCurrent();

private:
    std::vector<RtpInfo> history_;
};

} // namespace QD
