// Call sessions: the session object of one line's call.
//
// What exists so far is what the SIP layer and the settings rely on: whether a
// session holds a call, and how the audio settings steer a new call, the end of a
// call and the dial tone. The session's state machine, media, hold, transfer and
// timers come with the call-session layer itself.
#pragma once

#include "core/qd_session_base.h"
#include "sipstack/sdf_toolkit.h"

#include <cstdint>

class QDbaseSession : public QDSessionBase {
public:
    explicit QDbaseSession(int line);
    ~QDbaseSession() override;

    QDbaseSession(const QDbaseSession&) = delete;
    QDbaseSession& operator=(const QDbaseSession&) = delete;

    int GetLine() const override { return line_; }

    // True when the session holds no call object.
    bool IsFree() const { return call_ == nullptr; }

    // The call object the session holds (no reference of the caller's), or null.
    SdfCallObject* GetCallObject() const { return call_; }
    // Holds call (taking a reference) in place of the one held before (whose
    // reference is dropped); null frees the session.
    void SetCallObject(SdfCallObject* call);

private:
    int line_;
    SdfCallObject* call_;
};

// Who placed a call that arrives.
enum CallKind : int32_t {
    CALL_KIND_EXTERNAL = 0, // from outside the PBX
    CALL_KIND_INTERNAL = 1, // from another extension
    CALL_KIND_DESKTOP = 2,  // placed through the PBX's desktop client
};

class QDSession : public QDbaseSession {
public:
    // Delay of the automatic answer of a new call.
    static constexpr unsigned long AUTO_ANSWER_DELAY_MS = 600;

    explicit QDSession(int line);
    ~QDSession() override;

    // How a new call of that kind is answered: 0 it rings, any other value selects
    // the automatic answer ("KVPC_CALL_ANSWER", "INT_CALL_ANSWER" or
    // "EXT_CALL_ANSWER" of the audio settings).
    static int32_t AutoAnswerMode(CallKind kind);
    // True when a new call of that kind rings with the distinct pattern: external
    // calls while "DISTINCTIVE_RING" is set.
    static bool RingsDistinct(CallKind kind);
    // What the phone does after the far end hung up ("INT_CALL_DISCONNECT").
    static int32_t AfterRemoteHangupMode();
    // True when the special dial tone replaces the normal one: "STUTTER_TONE" is set
    // and a message is waiting.
    static bool UsesSpecialDialTone(bool messageWaiting);
};
