// The dialogs of the phone's own INVITEs that have ended lately: the phone's own
// calls as they leave the call table, and the dialogs of 2xx answers that reached
// the phone for an INVITE it had no call for, which it ended at once. A 2xx that
// comes again for one of them (the far end did not get the ACK) is acknowledged
// once more and ends nothing; a 2xx of any other dialog of no call is ended with
// a BYE when it answers an INVITE of ours (its From tag is one the phone made),
// and dropped otherwise (the message decoder).
//
// A dialog is known by its Call-ID and the tags of its two ends (the phone's, in
// the From of its requests and of their answers, and the far end's). It is kept
// for as long as a far end goes on sending its 2xx without an ACK (64 times T1),
// and at most kEndedDialogsKept of them, the oldest going first.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

constexpr std::chrono::milliseconds kEndedDialogKeptFor{32000};
constexpr size_t kEndedDialogsKept = 64;

// Dialogs noted lately, each for a time and at most a number of them, the oldest
// going first. A missing Call-ID or tag counts as an empty one. Thread-safe.
class RecentDialogs {
public:
    RecentDialogs(std::chrono::milliseconds keptFor, size_t kept) : keptFor_(keptFor), kept_(kept) {}

    // Notes the dialog as seen now; true when it was not noted within its time.
    bool Note(const char* callId, const char* localTag, const char* remoteTag);
    // Whether the dialog was noted within its time.
    bool Has(const char* callId, const char* localTag, const char* remoteTag);
    // Counts one more use of a dialog noted within its time; false when it is not,
    // or has been used limit times.
    bool Use(const char* callId, const char* localTag, const char* remoteTag, int limit);
    void Clear();

private:
    struct Dialog {
        std::string callId;
        std::string localTag;
        std::string remoteTag;
        std::chrono::steady_clock::time_point noted;
        int used = 0;
    };

    // Drops the dialogs kept longer than their time; the caller holds the lock.
    void DropExpired(std::chrono::steady_clock::time_point now);
    // The dialog's entry, or end(); the caller holds the lock.
    std::deque<Dialog>::iterator Find(const char* callId, const char* localTag, const char* remoteTag);

    const std::chrono::milliseconds keptFor_;
    const size_t kept_;
    std::mutex lock_;
    std::deque<Dialog> dialogs_; // oldest first
};

// Notes the dialog as ended now; nothing for a missing Call-ID or tag.
void RememberEndedDialog(const char* callId, const char* localTag, const char* remoteTag);
// Notes the dialog of a call of the phone's own INVITE (its key names this side
// as the caller, and both tags are known); nothing for another call.
void RememberEndedCall(SdfCallObject* call);
// The same by the call's key.
void RememberEndedCallKey(const SdfCallObjectKey* key);
// Whether the dialog ended within the time it is kept.
bool IsEndedDialog(const char* callId, const char* localTag, const char* remoteTag);
// Counts a copy of the 2xx of an ended dialog that is acknowledged again; false
// once kEndedDialogCopies have been (a far end repeats its 2xx about ten times at
// most for want of the ACK), and for a dialog not kept.
constexpr int kEndedDialogCopies = 10;
bool TakeEndedDialogCopy(const char* callId, const char* localTag, const char* remoteTag);
// Forgets every dialog (the tests).
void ForgetEndedDialogs();

// Answers of other branches to the phone's own INVITEs: 2xx whose To tag names a
// dialog the phone has no call in (another branch of a forking proxy answered
// too, or the phone dropped its call before the answer came). Each is
// acknowledged and its dialog ended with a BYE (RFC 3261 13.2.2.4), which aims
// two requests at the address the answer names; so for one INVITE (its Call-ID
// and the phone's From tag) at most kOtherBranchAnswers are taken in all, and
// none after the INVITE's transaction would have ended: 32 s (64 times T1,
// RFC 6026) after its first final answer, or after its call left the call table
// when that came first. For an INVITE of an earlier run of the program (the
// time in its From tag says when it was sent) none more than
// kEarlierRunAnswersFor after it was sent.
constexpr int kOtherBranchAnswers = 4;
constexpr std::chrono::milliseconds kOtherBranchAnswersFor{32000};
constexpr std::chrono::seconds kEarlierRunAnswersFor{180};

enum class OtherBranchAnswer {
    Taken,   // acknowledge it and end its dialog
    TooMany, // the INVITE has had its share
    TooLate, // its INVITE's transaction is over
};

// Final failure answers (300 to 699) to the phone's own INVITEs that no call holds
// and whose INVITE the SIP toolkit no longer keeps (an INVITE of before a restart,
// say): each is acknowledged with an ACK made from the answer alone, sent where the
// answer came from. For one INVITE at most kOwnFailureAnswers are taken in all
// (its copies aside, which the toolkit acknowledges again), and only while answers
// to it are in time, as for the 2xx of other branches above.
constexpr int kOwnFailureAnswers = 4;

// Notes a From tag the phone made for a request of its own (an INVITE, or one
// that never gets a 2xx to an INVITE), in this run.
void NoteOwnRequest(const char* callId, const char* localTag);
// Notes that the phone's INVITE has had its final answer, or that its call has
// left the call table; the first of them counts.
void NoteOwnInviteEnded(const char* callId, const char* localTag);
// Whether an answer of another branch to the phone's INVITE is taken, counting
// it when it is. A call in the table holds the INVITE (inCall); otherwise
// madeAt, when not negative, is the time in the INVITE's From tag (seconds of
// the phone's clock), for an INVITE of an earlier run, and now that clock's
// present time.
OtherBranchAnswer TakeOtherBranchAnswer(const char* callId, const char* localTag, bool inCall, int64_t madeAt,
                                        int64_t now);
// Whether a final failure answer to the phone's INVITE that no call holds is
// acknowledged, counting it when it is; madeAt and now as above.
OtherBranchAnswer TakeOwnFailureAnswer(const char* callId, const char* localTag, int64_t madeAt, int64_t now);
