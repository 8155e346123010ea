#include "sip/ended_dialogs.h"

namespace {

RecentDialogs g_ended(kEndedDialogKeptFor, kEndedDialogsKept);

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
    if (!key || !key->caller || !key->from || !key->to)
        return;
    RememberEndedDialog(key->callId, key->from->tag, key->to->tag);
}

bool IsEndedDialog(const char* callId, const char* localTag, const char* remoteTag) {
    return present(callId) && present(localTag) && present(remoteTag) && g_ended.Has(callId, localTag, remoteTag);
}

void ForgetEndedDialogs() { g_ended.Clear(); }
