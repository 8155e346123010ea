// The dialogs of the phone's own INVITEs that have ended lately: the phone's own
// calls as they leave the call table, and the dialogs of 2xx answers that reached
// the phone for an INVITE it had no call for, which it ended at once. A 2xx that
// comes again for one of them (the far end did not get the ACK) is acknowledged
// once more and ends nothing; a 2xx of any other dialog of no call is ended with
// a BYE (the message decoder).
//
// A dialog is known by its Call-ID and the tags of its two ends (the phone's, in
// the From of its requests and of their answers, and the far end's). It is kept
// for as long as a far end goes on sending its 2xx without an ACK (64 times T1),
// and at most kEndedDialogsKept of them, the oldest going first.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <chrono>
#include <cstddef>

constexpr std::chrono::milliseconds kEndedDialogKeptFor{32000};
constexpr size_t kEndedDialogsKept = 64;

// Notes the dialog as ended now; nothing for a missing Call-ID or tag.
void RememberEndedDialog(const char* callId, const char* localTag, const char* remoteTag);
// Notes the dialog of a call of the phone's own INVITE (its key names this side
// as the caller, and both tags are known); nothing for another call.
void RememberEndedCall(SdfCallObject* call);
// The same by the call's key.
void RememberEndedCallKey(const SdfCallObjectKey* key);
// Whether the dialog ended within the time it is kept.
bool IsEndedDialog(const char* callId, const char* localTag, const char* remoteTag);
// Forgets every dialog (the tests).
void ForgetEndedDialogs();
