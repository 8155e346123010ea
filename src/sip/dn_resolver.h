// Host-name resolution without holding up the asker.
//
// A caller owns a resolver client and asks the process-wide TDnResolver to look a
// name up for it. The look-up runs on one of the resolver's five worker threads
// ("DnRes"), and the client is told the outcome once through ResolveCompleted: the
// dotted IPv4 address, or the empty text on failure. A client has at most one
// look-up under way. Texts that already are IPv4 addresses are refused; callers
// test TDnResolver::IsIpAddress first and use such a text directly. Texts of
// digits and dots go by the phone's one host rule (core/host_address.h): one with
// leading zeros gives its decimal address, one that is no address is refused.
//
// TDnResolverClient_TovUI blocks its caller until the look-up has ended and keeps
// the user interface informed with DnResolveEvents: one with the host and
// "in progress" when the look-up takes longer than 500 ms, and always a final one
// with the empty text once it has ended. A receiver tells its own look-up by the
// client id and reads the address from its client.
//
// With a simulation root, a name listed in the root's /etc/hosts is answered from
// there; every other name goes to the C library's resolver.
#pragma once

#include "core/qd_event.h"
#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/qd_timer.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_sync.h"

#include <cstdint>
#include <map>

// The debug group "DnRes" (enabled, maximum level 1, format 35).
class DnResDebugGroup : public ESL_Debug_Group {
public:
    DnResDebugGroup();
};

// Client ids of the process: 1, 2, 3 ... never reused while the process runs.
class TKrClientsIDGen : public QD::Monitor {
public:
    TKrClientsIDGen();
    int NewId();

private:
    int32_t last_id_;
};

class TKrCbClient {
public:
    // Takes a fresh id.
    TKrCbClient();
    virtual ~TKrCbClient();
    virtual int GetClientId();

private:
    int32_t client_id_;
};

class TDnResolverClient : public QD::Monitor, public TKrCbClient {
public:
    TDnResolverClient();
    ~TDnResolverClient() override;

    // Asks the resolver to look the host up for this client; false when refused.
    virtual bool Resolve(const QD::String& host);
    // Called once per look-up, on a worker thread: marks the client completed and
    // keeps the address (empty on failure; the success flag is not kept).
    virtual void ResolveCompleted(bool success, const QD::String& address);
    virtual bool IsCompleted();
    virtual void GetResolvedAddress(QD::String& out);

private:
    bool completed_;
    QD::String address_;
};

class TDnResolverClient_TovUI : public TDnResolverClient {
public:
    // How long a look-up made for the SIP dispatch thread may hold it up.
    static constexpr unsigned long SIP_WAIT_LIMIT_MS = 5000;

    // wait_limit_ms: the longest Resolve waits for the outcome; 0 waits until the
    // look-up ends. When the limit runs out the look-up is aborted and counts as
    // failed.
    explicit TDnResolverClient_TovUI(unsigned long wait_limit_ms = 0);
    ~TDnResolverClient_TovUI() override;

    // Blocks until the look-up has ended (or the wait limit ran out); true when it
    // was made, false when the resolver refused it. The outcome is then read with
    // GetResolvedAddress: the empty text means failure.
    bool Resolve(const QD::String& host) override;
    // Completes the client, posts the final DnResolveEvent and wakes the waiter.
    void ResolveCompleted(bool success, const QD::String& address) override;

private:
    unsigned long wait_limit_ms_;
    uint32_t tellings_; // counts ResolveCompleted calls, so a wait sees its own outcome
};

class TDnResolver;

// One look-up: a one-shot timer event due at once, owned by the resolver's timer.
class TDnResolverProcWrapper : public QD::TimerEventT<TDnResolverProcWrapper> {
public:
    TDnResolverProcWrapper(TDnResolver* resolver, const QD::String& host, TDnResolverClient* client);
    ~TDnResolverProcWrapper() override;

    // Runs the look-up and tells the client, unless the procedure was aborted.
    void execute() override;
    // Tells the client of failure unless it was told already, and marks the
    // procedure done, so that a late result is dropped.
    void Abort();
    // Whether a worker has taken the procedure up.
    bool IsStarted();

    long GetTimerId() const { return timer_id_; }
    void SetTimerId(long id) { timer_id_ = id; }
    TDnResolverClient* GetClient() const { return client_; }

private:
    TDnResolver* resolver_;
    long timer_id_;
    int32_t client_id_;
    QD::String host_;
    bool done_;
    bool started_;
    TDnResolverClient* client_;
    ESL_Mutex mutex_;
};

class TDnResolver : public QD::Monitor, public QD::KLog {
public:
    TDnResolver();
    ~TDnResolver() override;

    // Starts the five workers once.
    void Initialize();
    // Tells the clients whose look-up has not started of failure, stops the
    // workers (waiting for look-ups under way) and forgets all procedures.
    void Shutdown();

    // True when a look-up was queued for the client.
    bool AddRequest(const QD::String& host, TDnResolverClient* client, bool dump);
    // Ends the client's look-up at once, telling the client of failure; false
    // when the client has none.
    bool AbortRequest(int clientId, bool dump);
    // Forgets the client's finished procedure.
    void RequestCompleted(int clientId, bool dump);
    // The same for the procedure's own entry: true when the table still held
    // that procedure under the id (it was neither aborted nor forgotten).
    bool RequestCompleted(int clientId, const TDnResolverProcWrapper* procedure);
    // True for an IPv4 address as written (four decimal numbers, no leading zeros).
    static bool IsIpAddress(const QD::String& host);
    void DumpRequests();

    bool IsRunning();

    // The first IPv4 address of the host as dotted text (an address with leading
    // zeros as its decimal numbers); empty when it does not resolve or is no host.
    // Blocks for the C library's look-up.
    static QD::String LookUp(const char* host);

private:
    std::map<int, TDnResolverProcWrapper*> procedures_;
    ESL_Mutex table_mutex_;
    QD::Timer timer_;
    bool running_;
};

// Reports the progress of a UI look-up (category 13).
class DnResolveEvent : public QDEvent {
public:
    DnResolveEvent(const QD::String& host, int client_id, bool in_progress);

    const QD::String& GetHost() const { return host_; }
    int GetClientId() const { return client_id_; }
    bool IsInProgress() const { return in_progress_; }

private:
    QD::String host_;
    int32_t client_id_;
    bool in_progress_;
};
