#include "sip/ended_dialogs.h"

#include <algorithm>
#include <map>

namespace {

RecentDialogs g_ended(kEndedDialogKeptFor, kEndedDialogsKept);

using Clock = std::chrono::steady_clock;

// What is known of one INVITE of the phone's (by its Call-ID and From tag).
struct OwnInvite {
    Clock::time_point lateAfter = Clock::time_point::max(); // answers after it are too late
    Clock::time_point keepUntil;                           // forgotten after it
    int taken = 0;                                         // answers of other branches taken
    int failures = 0;                                      // failure answers of no call taken
};

// The phone's own requests of the last minutes. Most of them are not INVITEs
// (REGISTER, SUBSCRIBE), so the bound is generous; one dropped before its time
// (the soonest to go first) leaves its INVITE to the rule of an earlier run.
constexpr size_t kOwnInvitesKept = 512;
std::mutex g_invites_lock;
std::map<std::string, OwnInvite> g_invites;

std::string invite_key(const char* callId, const char* localTag) {
    return std::string(callId ? callId : "") + '\n' + (localTag ? localTag : "");
}

// Drops what is past its time, and the soonest to go while there are too many.
// The caller holds the lock.
void prune_invites(Clock::time_point now) {
    for (auto it = g_invites.begin(); it != g_invites.end();)
        it = it->second.keepUntil < now ? g_invites.erase(it) : std::next(it);
    while (g_invites.size() > kOwnInvitesKept)
        g_invites.erase(std::min_element(g_invites.begin(), g_invites.end(), [](const auto& a, const auto& b) {
            return a.second.keepUntil < b.second.keepUntil;
        }));
}

bool present(const char* text) { return text && *text; }

const char* text_of(const char* text) { return text ? text : ""; }

} // namespace

bool RecentDialogs::Note(const char* callId, const char* localTag, const char* remoteTag) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock_);
    DropExpired(now);
    auto it = Find(callId, localTag, remoteTag);
    const bool fresh = it == dialogs_.end();
    if (!fresh)
        dialogs_.erase(it);
    while (!dialogs_.empty() && dialogs_.size() >= kept_)
        dialogs_.pop_front();
    dialogs_.push_back({text_of(callId), text_of(localTag), text_of(remoteTag), now});
    return fresh;
}

bool RecentDialogs::Has(const char* callId, const char* localTag, const char* remoteTag) {
    std::lock_guard<std::mutex> guard(lock_);
    DropExpired(std::chrono::steady_clock::now());
    return Find(callId, localTag, remoteTag) != dialogs_.end();
}

bool RecentDialogs::Use(const char* callId, const char* localTag, const char* remoteTag, int limit) {
    std::lock_guard<std::mutex> guard(lock_);
    DropExpired(std::chrono::steady_clock::now());
    auto it = Find(callId, localTag, remoteTag);
    if (it == dialogs_.end() || it->used >= limit)
        return false;
    ++it->used;
    return true;
}

void RecentDialogs::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    dialogs_.clear();
}

void RecentDialogs::DropExpired(std::chrono::steady_clock::time_point now) {
    while (!dialogs_.empty() && now - dialogs_.front().noted > keptFor_)
        dialogs_.pop_front();
}

std::deque<RecentDialogs::Dialog>::iterator RecentDialogs::Find(const char* callId, const char* localTag,
                                                                const char* remoteTag) {
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it)
        if (it->callId == text_of(callId) && it->localTag == text_of(localTag) && it->remoteTag == text_of(remoteTag))
            return it;
    return dialogs_.end();
}

void RememberEndedDialog(const char* callId, const char* localTag, const char* remoteTag) {
    if (present(callId) && present(localTag) && present(remoteTag))
        g_ended.Note(callId, localTag, remoteTag);
}

void RememberEndedCall(SdfCallObject* call) {
    const SdfCommonInfo* common = call ? call->commonInfo : nullptr;
    RememberEndedCallKey(common ? common->key : nullptr);
}

void RememberEndedCallKey(const SdfCallObjectKey* key) {
    if (!key || !key->caller || !key->from)
        return;
    NoteOwnInviteEnded(key->callId, key->from->tag);
    if (key->to)
        RememberEndedDialog(key->callId, key->from->tag, key->to->tag);
}

bool IsEndedDialog(const char* callId, const char* localTag, const char* remoteTag) {
    return present(callId) && present(localTag) && present(remoteTag) && g_ended.Has(callId, localTag, remoteTag);
}

bool TakeEndedDialogCopy(const char* callId, const char* localTag, const char* remoteTag) {
    return present(callId) && present(localTag) && present(remoteTag) &&
           g_ended.Use(callId, localTag, remoteTag, kEndedDialogCopies);
}

void ForgetEndedDialogs() {
    g_ended.Clear();
    std::lock_guard<std::mutex> guard(g_invites_lock);
    g_invites.clear();
}

void NoteOwnRequest(const char* callId, const char* localTag) {
    if (!present(callId) || !present(localTag))
        return;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(g_invites_lock);
    OwnInvite& invite = g_invites[invite_key(callId, localTag)];
    invite.keepUntil = std::max(invite.keepUntil, now + kEarlierRunAnswersFor);
    prune_invites(now);
}

void NoteOwnInviteEnded(const char* callId, const char* localTag) {
    if (!present(callId) || !present(localTag))
        return;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(g_invites_lock);
    OwnInvite& invite = g_invites[invite_key(callId, localTag)];
    if (invite.lateAfter == Clock::time_point::max())
        invite.lateAfter = now + kOtherBranchAnswersFor;
    invite.keepUntil = std::max(invite.keepUntil, invite.lateAfter);
    prune_invites(now);
}

namespace {

// Counts an answer to the phone's INVITE in the counter given (of its record) when
// answers to it are in time and the counter has not reached the limit.
OtherBranchAnswer take_answer(const char* callId, const char* localTag, bool inCall, int64_t madeAt, int64_t now,
                              int OwnInvite::*counter, int limit) {
    const auto clock = Clock::now();
    std::lock_guard<std::mutex> guard(g_invites_lock);
    prune_invites(clock);
    auto it = g_invites.find(invite_key(callId, localTag));
    if (it == g_invites.end()) {
        // A call that holds the INVITE has had its final answer (else the answer
        // would be its own) and the time for more has passed since; an INVITE of
        // no call is known by its tag only when an earlier run sent it.
        if (inCall || madeAt < 0)
            return OtherBranchAnswer::TooLate;
        const int64_t age = now - madeAt;
        const int64_t maxAge = kEarlierRunAnswersFor.count();
        if (age < 0 || age > maxAge)
            return OtherBranchAnswer::TooLate;
        OwnInvite earlier;
        earlier.lateAfter = clock + std::chrono::seconds(maxAge - age);
        earlier.keepUntil = earlier.lateAfter;
        it = g_invites.emplace(invite_key(callId, localTag), earlier).first;
    }
    if (clock > it->second.lateAfter)
        return OtherBranchAnswer::TooLate;
    if (it->second.*counter >= limit)
        return OtherBranchAnswer::TooMany;
    ++(it->second.*counter);
    return OtherBranchAnswer::Taken;
}

} // namespace

OtherBranchAnswer TakeOtherBranchAnswer(const char* callId, const char* localTag, bool inCall, int64_t madeAt,
                                        int64_t now) {
    return take_answer(callId, localTag, inCall, madeAt, now, &OwnInvite::taken, kOtherBranchAnswers);
}

OtherBranchAnswer TakeOwnFailureAnswer(const char* callId, const char* localTag, int64_t madeAt, int64_t now) {
    return take_answer(callId, localTag, false, madeAt, now, &OwnInvite::failures, kOwnFailureAnswers);
}
