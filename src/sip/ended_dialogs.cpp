#include "sip/ended_dialogs.h"

#include <deque>
#include <mutex>
#include <string>

namespace {

struct EndedDialog {
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    std::chrono::steady_clock::time_point ended;
};

std::mutex g_lock;
std::deque<EndedDialog> g_ended; // oldest first

bool present(const char* text) { return text && *text; }

// Drops the dialogs kept longer than their time. The caller holds the lock.
void drop_expired(std::chrono::steady_clock::time_point now) {
    while (!g_ended.empty() && now - g_ended.front().ended > kEndedDialogKeptFor)
        g_ended.pop_front();
}

} // namespace

void RememberEndedDialog(const char* callId, const char* localTag, const char* remoteTag) {
    if (!present(callId) || !present(localTag) || !present(remoteTag))
        return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(g_lock);
    drop_expired(now);
    for (auto it = g_ended.begin(); it != g_ended.end(); ++it) {
        if (it->callId == callId && it->localTag == localTag && it->remoteTag == remoteTag) {
            g_ended.erase(it);
            break;
        }
    }
    while (g_ended.size() >= kEndedDialogsKept)
        g_ended.pop_front();
    g_ended.push_back({callId, localTag, remoteTag, now});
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
    if (!present(callId) || !present(localTag) || !present(remoteTag))
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    drop_expired(std::chrono::steady_clock::now());
    for (const EndedDialog& d : g_ended)
        if (d.callId == callId && d.localTag == localTag && d.remoteTag == remoteTag)
            return true;
    return false;
}

void ForgetEndedDialogs() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_ended.clear();
}
