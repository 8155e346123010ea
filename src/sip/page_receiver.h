// The paging receiver: plays pages, RTP streams the PBX sends to the paging port
// without any SIP call, through the analog audio path at the paging volume.
//
// It holds the paging session of the RTP manager for its whole life and acts on
// that session's stream reports, on the RTP receive thread: stream on starts the
// page, stream off stops it. During a call a page is played only when PAGE_MODE is
// not 0. With PAGE_SERVER_ADDR set, only packets from that address are taken.
#pragma once

#include "core/qd_log.h"
#include "rtp/rtp_manager.h"

#include <cstdint>
#include <string>

namespace QD {

// The line of the active call, 0 when none. The hook and line-key controller,
// above the SIP layer, installs itself; until then no call is active.
class ActiveLineProvider {
public:
    virtual int32_t GetActiveLine() = 0;

    // The installed provider or null; install returns the one before.
    static ActiveLineProvider* get();
    static ActiveLineProvider* install(ActiveLineProvider* provider);

protected:
    virtual ~ActiveLineProvider() = default;
};

} // namespace QD

class QDPageReceiver : public QD::RTPSessionListener, public QD::KLog {
public:
    // Opens the paging session; logs "Pager created; id=%d".
    QDPageReceiver();
    ~QDPageReceiver() override;

    void NotifyDtmf(char digit) override;
    void NotifySilence() override;
    // on: Start(); off: Stop().
    void NotifyRtpStream(bool on) override;
    Kind RtpListenerKind() const override { return kPagingReceiver; }

    void Start();
    void Stop();

    int32_t session_id() const { return session_id_; }
    bool started() const { return started_; }

private:
    // Whether a datagram from that sender may page (PAGE_SERVER_ADDR).
    bool accept_sender(uint32_t ip);

    int32_t session_id_;
    bool started_;
    // Last refused sender and when it was logged (receive thread only).
    uint32_t refused_ip_;
    uint32_t refused_logged_ms_;
};

// "page": enabled, maximum level 1, format 35.
ESL_Debug_Group* page_debug_group();
