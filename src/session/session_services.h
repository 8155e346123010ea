// What a call session asks of call control above it: the line and hook
// controller (conference state, line reset), the session manager (talk time,
// call end, call-status report to the PBX) and the session controller.
//
// Call sessions sit below session control in the link order. Session control
// installs its implementation when it starts; tests install their own. Every
// operation has a neutral default (no conference, nothing done), which is what a
// session sees while nothing is installed. New operations get a default body too,
// so implementations keep building whoever adds them first.
#pragma once

#include <cstdint>
#include <sys/time.h>

class QDSessionServices {
public:
    // Line and hook controller.
    // True when the line is a member of the local conference.
    virtual bool IsLineInConference(int line);
    // True when the local conference's first connected line is encrypted.
    virtual bool IsConferenceEncrypted();
    // Ends the line's use in the line table after its call is over.
    virtual void CompleteLineReset(int line);

    // Session manager.
    // Starts and stops the count of the phone's talk time (one per talking line).
    virtual void StartTalkTime();
    virtual void StopTalkTime();
    // A call ended: its call-log kind, the time of its call-log entry and its
    // connect time.
    virtual void RecordCallEnd(int32_t kind, const timeval& logTime, const timeval& connectTime);
    // Reports the conference's call status to the PBX, with or without the hold
    // state.
    virtual void UpdateCallStatus(bool hold);

    // The installed services, or the neutral ones when none are installed; never null.
    static QDSessionServices* get();
    // Installs services (null goes back to the neutral ones) and returns those
    // installed before (null for the neutral ones). They must stay alive while
    // installed. Safe from any thread.
    static QDSessionServices* install(QDSessionServices* services);

protected:
    QDSessionServices() = default;
    virtual ~QDSessionServices() = default;
};
