// What a media stream's receiver reports, and the object that hands those reports
// on to the owner of the stream's media entry.
#pragma once

#include "core/qd_log.h"

class ESL_Debug_Group;

// Called by a stream's receiver on the RTP receive thread: a received telephone
// event (RFC 2833 event code 0..15) and the stream starting or stopping.
class RTP_Notify {
public:
    virtual void OnDtmf(int digit) = 0;
    virtual void OnRtpStream(bool on) = 0;

protected:
    ~RTP_Notify() = default;
};

namespace QD {

class RTPSessionListener;

// The debug group "KoRTP" of the RTP manager and its notification objects
// (enabled, maximum level 1, format 35).
ESL_Debug_Group* KoRtpDebugGroup();

// Forwards a stream's reports to the listener of its media entry (not owned; null:
// nobody is told). A digit code that is no DTMF digit is logged and dropped.
class KoRTPNotify : public RTP_Notify, public KLog {
public:
    explicit KoRTPNotify(RTPSessionListener* listener);
    void OnDtmf(int digit) override;
    void OnRtpStream(bool on) override;
    virtual ~KoRTPNotify();

    RTPSessionListener* listener() const { return listener_; }

private:
    RTPSessionListener* listener_;
};

} // namespace QD
