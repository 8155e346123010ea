// What the runtime core sees of a call session: its line number.
//
// Call sessions (QDbaseSession) live far above the runtime core; they derive from
// this base so that telephony events can carry them and print their line.
#pragma once

class QDSessionBase {
public:
    // The session's line number.
    virtual int GetLine() const = 0;

protected:
    QDSessionBase() = default;
    QDSessionBase(const QDSessionBase&) = default;
    QDSessionBase& operator=(const QDSessionBase&) = default;
    virtual ~QDSessionBase() = default;
};
