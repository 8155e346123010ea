// The phone's own NOTIFYs of the PBX event package wait in a queue: only the oldest
// of the subscription dialog is on the wire, the next goes out when its final
// answer (or its time-out) has been handled. This header holds the queued record,
// the queue, how a NOTIFY ended, and the paging-group event for the screen.
#pragma once

#include "core/qd_event.h"
#include "core/qd_string.h"
#include "esl/esl_sync.h"
#include "platform/sipstack/sdf_call.h"
#include "sip/sip_headers.h"

#include <cstdint>
#include <list>

class QDSessionManager;

// What a NOTIFY of the phone is for.
enum PendingNotifyKind : int32_t {
    P_NOTIFY_USER_LOGIN = 1,
    P_NOTIFY_USER_LOGOUT = 2,
    P_NOTIFY_ACD_LOGIN = 3,
    P_NOTIFY_ACD_LOGOUT = 4,
    P_NOTIFY_ACD_INFO_REQ = 5,
    P_NOTIFY_PAGING_GROUPS_REQ = 6,
    P_NOTIFY_PHONE_STATUS = 7,
    P_NOTIFY_PHONE_ACTION = 8,
};

// How a NOTIFY of the phone ended, as the SIP layer reports it.
enum PendingNotifyOutcome : int32_t {
    P_NOTIFY_OUTCOME_OK = 0,        // 200, or a 401/407 challenge (with keep)
    P_NOTIFY_OUTCOME_FAILED = 1,    // any other final answer
    P_NOTIFY_OUTCOME_TIMEOUT = 2,   // no final answer in time
    P_NOTIFY_OUTCOME_FORBIDDEN = 3, // 403
    P_NOTIFY_OUTCOME_GONE = 4,      // 481: the PBX does not know the dialog
};

// One NOTIFY the phone sent or queued. It keeps the dialog's key without a
// reference of its own (the dialog's call object keeps it alive; the queue is
// cleared whenever the dialog is forgotten), and copies of its headers and body.
class PendingTransaction {
public:
    PendingTransaction(SdfCallObjectKey* key, int32_t kind, const char* requester,
                       const std::list<SipExtraHeader>* headers, const QD::String* body);
    ~PendingTransaction();
    PendingTransaction(const PendingTransaction&) = delete;
    PendingTransaction& operator=(const PendingTransaction&) = delete;

    // "P_NOTIFY_USER_LOGIN" ... "P_NOTIFY_PHONE_ACTION"; "P_NOTIFY_UNKNOWN" otherwise.
    static const char* GetKindName(int32_t kind);

    SdfCallObjectKey* callKey;
    int32_t kind;
    char* requester; // owned copy, or null
    std::list<SipExtraHeader> extraHeaders;
    QD::String body;
    // A challenge to this NOTIFY was answered once already.
    bool authenticated = false;
    // A whole phone-status report: a newer one waiting behind it takes its place.
    bool statusReport = false;
};

// First-in first-out list of pending NOTIFYs; owns its records. Each operation
// runs under the list's own mutex.
class PendingTransactionList {
public:
    PendingTransactionList() = default;
    ~PendingTransactionList();
    PendingTransactionList(const PendingTransactionList&) = delete;
    PendingTransactionList& operator=(const PendingTransactionList&) = delete;

    // The most records the list holds.
    static constexpr size_t kMaxRecords = 64;
    enum AddResult { Added, Merged, Full };
    // Takes record over. A status NOTIFY equal to one held (same dialog and body) is
    // merged into it; a status report replaces the body of a status report of its
    // dialog that waits behind the one on the wire; with kMaxRecords held the record is
    // refused. Merged and refused records are deleted.
    AddResult Add(PendingTransaction* record);
    // The first record whose key equals key (the SIP layer's key comparison);
    // with remove it leaves the list and the caller deletes it. Null when none.
    PendingTransaction* Find(SdfCallObjectKey* key, bool remove);
    // Deletes every record.
    void Clear();
    size_t Size();

private:
    ESL_Mutex lock_;
    std::list<PendingTransaction*> records_;
};

// The subscription refresh: runs on the session manager's due-time timer.
class SubscriptionTimerEvent {
public:
    explicit SubscriptionTimerEvent(QDSessionManager* manager) : manager_(manager) {}
    // Subscribes again and clears the armed flag of the manager.
    void OnTimer();
    // Subscribes again after refusals of the PBX (see SubscribeAfterRefusal).
    void OnRefusalTimer();

private:
    QDSessionManager* manager_;
};

// Tells the screen whether the PBX's paging-group list holds a group.
class PagingGroupsEvent : public QDEvent {
public:
    explicit PagingGroupsEvent(bool hasGroups) : QDEvent(QD_PagingGroups_Event), hasGroups_(hasGroups) {}
    bool HasGroups() const { return hasGroups_; }
    QD::String dump() const override;

private:
    bool hasGroups_;
};

// While it exists, the line controller's conference reports go to the current
// session manager's UpdateCallStatus.
struct PbxCallStatusLink {
    PbxCallStatusLink();
    ~PbxCallStatusLink();
    PbxCallStatusLink(const PbxCallStatusLink&) = delete;
    PbxCallStatusLink& operator=(const PbxCallStatusLink&) = delete;
};

// Seconds until the subscription is refreshed for an expiry of e seconds: e / 2
// below 600, else e - 300, at least 1; 0 for e == 0 (no refresh).
uint32_t SubscriptionRefreshDelay(uint32_t expires);
