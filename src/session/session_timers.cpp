// Session timers and dial tones of a line session.
//
// Handlers still to be written log that they are not handled yet.
#include "session/session.h"

void QDSession::StartSpecialDialTone() { NotBuilt("StartSpecialDialTone"); }

void QDSession::OnSpecialDialToneTimer(int32_t) { NotBuilt("OnSpecialDialToneTimer"); }

void QDSession::StartTone(int tone) { QDbaseSession::StartTone(tone); }

void QDSession::CancelDialTone() { QDbaseSession::StopTone(); }

void QDSession::StartDisconnectTimer(unsigned long) { NotBuilt("StartDisconnectTimer"); }
